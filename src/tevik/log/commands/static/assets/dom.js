// Small DOM helpers. Text always goes in through textContent: archive data is never markup.

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

export function append(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : String(child));
  }
  return parent;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// A link handled by the page's router (pushState) instead of a full load.
export function navLink(href, props, ...children) {
  return h('a', { ...props, href, 'data-nav': true }, ...children);
}

const politeRegion = () => document.getElementById('status');

// Tells screen readers what changed without moving focus.
export function announce(text) {
  const region = politeRegion();
  if (!region) return;
  region.textContent = '';
  // A fresh text node in a later task is announced even when the text repeats.
  setTimeout(() => { region.textContent = text; }, 30);
}
