// The viewer page: picks the view of the address and keeps focus where keyboard users expect it.
import { clear, h, navLink } from './dom.js';
import { showList } from './listview.js';
import { focusAfterEscape, parentOf, showResult } from './resultview.js';
import { navigate, parseRoute, startRouter } from './routes.js';

const main = document.getElementById('main');
const crumbs = document.getElementById('crumbs');
const toast = h('div', { class: 'toast', role: 'alert', hidden: true });
document.body.append(toast);

let currentRoute = null;
let escapedFrom = null;

function hideToast() {
  toast.hidden = true;
  clear(toast);
}

const page = {
  main,
  shell: null,
  headingForFocus: null,
  leave: null,
  isCurrent: (route) => route === currentRoute,
  setTitle(title) {
    document.title = `${title} · tevik logs`;
  },
  setCrumbs(items) {
    clear(crumbs);
    items.forEach((item, i) => {
      const last = i === items.length - 1;
      crumbs.append(h('li', {}, item.href && !last
        ? navLink(item.href, {}, item.text)
        : h('span', { 'aria-current': last ? 'page' : null }, item.text)));
    });
  },
  updateLastCrumb(text) {
    const last = crumbs.lastElementChild;
    if (last) last.firstElementChild.textContent = text;
  },
  notify(message) {
    clear(toast).append(h('p', {}, message), h('button', { type: 'button', onclick: hideToast }, 'Dismiss'));
    toast.hidden = false;
  },
};

function focusLost() {
  const active = document.activeElement;
  return !active || active === document.body || !document.contains(active);
}

function placeFocus() {
  if (page.headingForFocus && document.contains(page.headingForFocus) && focusLost()) {
    page.headingForFocus.focus();
  }
}

async function render({ source }) {
  const route = parseRoute(location);
  currentRoute = route;
  // A view that holds a connection or a follow lets it go before the next one shows.
  if (page.leave) {
    const leave = page.leave;
    page.leave = null;
    leave();
  }
  page.headingForFocus = null;
  hideToast();
  const show = route.view === 'list' ? showList : showResult;
  if (route.view === 'list') page.shell = null;
  const done = show(route, page);
  if (source !== 'load') placeFocus();
  try {
    await done;
  } catch (err) {
    // A view that fails outside its own error handling still leaves a message.
    if (page.isCurrent(route)) page.notify(`This page failed: ${err && err.message ? err.message : err}`);
    console.error(err);
    return;
  }
  if (!page.isCurrent(route) || source === 'load') return;
  const from = escapedFrom;
  escapedFrom = null;
  if (from && focusAfterEscape(page, from)) return;
  placeFocus();
}

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || event.defaultPrevented) return;
  if (event.target.closest && event.target.closest('input, select, textarea')) return;
  if (!toast.hidden) {
    hideToast();
    event.preventDefault();
    return;
  }
  const up = currentRoute && parentOf(currentRoute);
  if (!up) return;
  event.preventDefault();
  escapedFrom = currentRoute;
  navigate(up);
});

startRouter(render);
