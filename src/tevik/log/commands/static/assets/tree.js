// A keyboard-navigable tree of links (one tab stop; arrows move, open and close). Only the rows
// in view, a few around them and the tab stop's row are in the page: a tree of tens of
// thousands of items opens and scrolls as fast as a short one.
import { h } from './dom.js';

// Nodes from a flat list: `parentOf(item)` names the parent's key; items whose parent
// is not in the list become roots. Order within a parent is the list's order.
export function buildForest(items, keyOf, parentOf) {
  const nodes = new Map();
  for (const item of items) nodes.set(String(keyOf(item)), { key: String(keyOf(item)), item, children: [] });
  const roots = [];
  for (const node of nodes.values()) {
    const parentKey = parentOf(node.item);
    const parent = parentKey === null || parentKey === undefined ? null : nodes.get(String(parentKey));
    if (parent && parent !== node) parent.children.push(node);
    else roots.push(node);
  }
  return roots;
}

// The folder part of a "/"-separated path: "a/b/x.txt" is in "a/b"; null for a name alone.
export const folderOf = (path) => {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? null : path.slice(0, slash);
};

// Nodes of items named by "/"-separated paths, keyed by their paths: an item's parent is the
// item of its folder. Keys of a directory listing by depth and index repeat from one folder to
// the next; paths do not. (buildForest with folderOf, each path read once: a listing of the run
// directory has tens of thousands of entries, built anew when one comes.) `nodes`: the node of
// each item, in the items' order.
export function pathForest(items, pathOf) {
  const byKey = new Map();
  const nodes = items.map((item) => {
    const key = String(pathOf(item));
    const node = { key, item, children: [] };
    byKey.set(key, node);
    return node;
  });
  const roots = [];
  for (const node of byKey.values()) {
    const slash = node.key.lastIndexOf('/');
    const parent = slash < 0 ? undefined : byKey.get(node.key.slice(0, slash));
    if (parent && parent !== node) parent.children.push(node);
    else roots.push(node);
  }
  return { roots, nodes };
}

export const buildPathForest = (items, pathOf) => pathForest(items, pathOf).roots;

const ROW_HEIGHT = 22; // px: every row has this height, so a row's place follows from its index
const OVERSCAN = 20; // rows drawn beyond each edge of the view
const UNSEEN_ROWS = 60; // rows drawn while the tree is not laid out (hidden or not yet attached)

const isScroller = (el) => /(auto|scroll)/.test(getComputedStyle(el).overflowY);

// The tree is a model (the nodes, which groups are open, the selection and the tab stop) and
// a view drawn from it: every change goes through the model, then #draw() (or #schedule()).
// Rows are made in one place: #row makes an item's row and #link its link, the only call of
// `render`; insert() and refresh() go through them.
export class TreeView {
  #info = new Map(); // key -> { node, parent (info), level, open (null: no children), position }
  #roots = [];
  #rows = []; // the nodes in view order: roots and the children of open groups
  #index = new Map(); // key -> index in #rows
  #dirty = true; // #rows is out of date
  #shown = new Map(); // key -> li in the page
  #tabStop = null;
  #selected = null;
  #scroller = null;
  #drawPending = false;
  #onScroll = () => this.#draw();
  #resize = new ResizeObserver(() => this.#schedule());

  // render(node) gives { href (none: not a link), onSelect (instead of href: chosen in the page
  // without an address of its own), label (Node), disabled, title };
  // expandedAtStart(node, level) opens groups when they are made.
  constructor({ label, roots, render, expandedAtStart = () => true }) {
    this.nodes = new Map();
    this.element = h('ul', { class: 'tree', role: 'tree', 'aria-label': label, style: `--row-height:${ROW_HEIGHT}px` });
    this.render = render;
    this.expandedAtStart = expandedAtStart;
    for (const root of roots) {
      this.#roots.push(root);
      this.#add(root, null);
    }
    this.#tabStop = this.#roots.length ? this.#roots[0].key : null;
    this.element.addEventListener('keydown', (e) => this.#onKey(e));
    this.element.addEventListener('focusin', (e) => {
      const li = e.target.closest('li[role="treeitem"]');
      if (li && li.dataset.key !== this.#tabStop) {
        this.#tabStop = li.dataset.key;
        this.#draw();
      }
    });
    // Attached, shown or resized: the rows in view change.
    this.#resize.observe(this.element);
    this.#draw();
  }

  #add(node, parent) {
    const info = { node, parent, level: parent ? parent.level + 1 : 1, open: null };
    this.nodes.set(node.key, node);
    this.#info.set(node.key, info);
    if (node.children.length) {
      info.open = Boolean(this.expandedAtStart(node, info.level));
      for (const child of node.children) this.#add(child, info);
    }
    this.#dirty = true;
  }

  has(key) {
    return this.#info.has(String(key));
  }

  // Adds a node (and its children) below the node of `parentKey`, or as a root when there is
  // no such node, after the ones there, or with `index` at that place among them. A new group
  // starts as expandedAtStart says.
  insert(node, parentKey, index = undefined) {
    const parent = parentKey === null || parentKey === undefined ? null : this.#info.get(String(parentKey)) || null;
    const siblings = parent ? parent.node.children : this.#roots;
    if (index === undefined || index >= siblings.length) siblings.push(node);
    else siblings.splice(Math.max(index, 0), 0, node);
    if (parent && parent.open === null) parent.open = Boolean(this.expandedAtStart(parent.node, parent.level));
    this.#add(node, parent);
    if (this.#tabStop === null) this.#tabStop = node.key;
    this.#schedule();
  }

  // Takes the node of `key` out, with its children; a group left empty is a leaf. Its rows
  // leave the page now. The tab stop of a row that went moves to the row that takes its place
  // (the next sibling, else the one before, else the parent), with the focus when it had it.
  remove(key) {
    const info = this.#info.get(String(key));
    if (!info) return;
    const siblings = info.parent ? info.parent.node.children : this.#roots;
    const at = siblings.indexOf(info.node);
    if (at >= 0) siblings.splice(at, 1);
    if (info.parent && !siblings.length) info.parent.open = null;
    const hadFocus = this.element.contains(document.activeElement);
    let stopGone = false;
    const forget = (node) => {
      const k = node.key;
      stopGone ||= k === this.#tabStop;
      if (k === this.#selected) this.#selected = null;
      this.#info.delete(k);
      this.nodes.delete(k);
      const li = this.#shown.get(k);
      if (li) {
        li.remove();
        this.#shown.delete(k);
      }
      for (const child of node.children) forget(child);
    };
    forget(info.node);
    this.#dirty = true;
    if (!stopGone) {
      this.#schedule();
      return;
    }
    const next = siblings[Math.min(at, siblings.length - 1)] || (info.parent && info.parent.node) || this.#roots[0];
    this.#tabStop = next ? next.key : null;
    const focusGone = hadFocus && !this.element.contains(document.activeElement);
    this.#draw();
    const li = next && this.#shown.get(next.key);
    if (focusGone && li) this.#linkOf(li).focus({ preventScroll: true });
  }

  // Renders the node of `key` again (its label changed), keeping its focus and selection.
  refresh(key) {
    const li = this.#shown.get(String(key));
    if (!li) return;
    const old = this.#linkOf(li);
    const focused = document.activeElement === old;
    old.replaceWith(this.#link(this.nodes.get(String(key))));
    this.#mark(li, String(key));
    if (focused) this.#linkOf(li).focus({ preventScroll: true });
  }

  // Whether the group of `key` is open (for a tree built afresh to open the same ones);
  // undefined when there is no such group.
  isOpen(key) {
    const info = this.#info.get(String(key));
    return info && info.open !== null ? info.open : undefined;
  }

  // The items of the nodes changed, the tree's shape did not: the rows drawn are rendered again.
  rerender() {
    for (const key of this.#shown.keys()) this.refresh(key);
  }

  expand(key, open) {
    const info = this.#info.get(String(key));
    if (!info || info.open === null || info.open === open) return;
    info.open = open;
    this.#dirty = true;
    // The tab stop does not stay behind in a closed group: it moves to the group.
    if (!open && this.#isBelow(this.#tabStop, info)) {
      const hadFocus = this.element.contains(document.activeElement);
      this.#tabStop = info.node.key;
      if (hadFocus) {
        this.#reveal(info.node.key, true);
        return;
      }
    }
    this.#draw();
  }

  toggle(key) {
    const info = this.#info.get(String(key));
    if (info) this.expand(key, !info.open);
  }

  // Marks the item of `key` as the current one (none for null), opening its ancestors and
  // scrolling it into view. With `scroll` false nothing moves (a tree made anew keeps the
  // reader's place and folders): the item is marked, and is the tab stop when its row is in
  // the tree.
  select(key, { focus = false, scroll = true } = {}) {
    if (key === null || !this.has(key)) {
      if (this.#selected !== null) {
        this.#selected = null;
        this.#draw();
      }
      return false;
    }
    this.#selected = String(key);
    if (scroll) this.#reveal(this.#selected, focus);
    else this.#place(this.#selected, focus);
    return true;
  }

  // Focuses the item of `key`, opening its ancestors; false when there is none. With `scroll`
  // false, only a row in the tree (its ancestors open) is focused, where it is.
  focusItem(key, { scroll = true } = {}) {
    if (!this.has(key)) return false;
    if (!scroll) return this.#place(String(key), true);
    this.#reveal(String(key), true);
    return true;
  }

  focusCurrent({ scroll = true } = {}) {
    if (this.#tabStop === null) return;
    if (scroll) this.#reveal(this.#tabStop, true);
    else this.#place(this.#tabStop, true);
  }

  #isBelow(key, ancestor) {
    for (let p = key === null ? null : this.#info.get(key).parent; p; p = p.parent) if (p === ancestor) return true;
    return false;
  }

  // Opens the ancestors of `key`, makes it the tab stop and scrolls its row into view.
  #reveal(key, focus) {
    for (let p = this.#info.get(key).parent; p; p = p.parent) {
      if (!p.open) {
        p.open = true;
        this.#dirty = true;
      }
    }
    this.#tabStop = key;
    this.#draw(); // the tab stop's row is always drawn
    const link = this.#linkOf(this.#shown.get(key));
    link.scrollIntoView({ block: 'nearest' });
    this.#draw(); // the rows around it, before the scroll event says so
    if (focus) link.focus({ preventScroll: true });
  }

  // Makes the row of `key` the tab stop (and focuses it) without opening or scrolling
  // anything: the tab stop's row is drawn wherever it is. False when the row is inside a
  // closed group.
  #place(key, focus) {
    if (this.#dirty) this.#flatten();
    const inTree = this.#index.has(key);
    if (inTree) this.#tabStop = key;
    this.#draw();
    if (inTree && focus) this.#linkOf(this.#shown.get(key)).focus({ preventScroll: true });
    return inTree;
  }

  // ---------------------------------------------------------------- the view

  #flatten() {
    const rows = [];
    const index = new Map();
    const walk = (nodes) => {
      nodes.forEach((node, i) => {
        const info = this.#info.get(node.key);
        info.position = i + 1;
        index.set(node.key, rows.length);
        rows.push(node);
        if (info.open) walk(node.children);
      });
    };
    walk(this.#roots);
    this.#rows = rows;
    this.#index = index;
    this.#dirty = false;
  }

  #schedule() {
    if (this.#drawPending) return;
    this.#drawPending = true;
    requestAnimationFrame(() => {
      this.#drawPending = false;
      this.#draw();
    });
  }

  // The nearest ancestor that scrolls the tree; its scrolling and resizing redraw.
  #findScroller() {
    let el = this.element.parentElement;
    while (el && el !== document.body && !isScroller(el)) el = el.parentElement;
    const scroller = el && el !== document.body ? el : window;
    if (scroller === this.#scroller) return scroller;
    if (this.#scroller) {
      this.#scroller.removeEventListener('scroll', this.#onScroll);
      if (this.#scroller !== window) this.#resize.unobserve(this.#scroller);
    }
    this.#scroller = scroller;
    scroller.addEventListener('scroll', this.#onScroll, { passive: true });
    if (scroller !== window) this.#resize.observe(scroller);
    else window.addEventListener('resize', this.#onScroll, { passive: true });
    return scroller;
  }

  #forget() {
    if (!this.#scroller) return;
    this.#scroller.removeEventListener('scroll', this.#onScroll);
    window.removeEventListener('resize', this.#onScroll);
    this.#resize.disconnect();
    this.#resize.observe(this.element);
    this.#scroller = null;
  }

  // [first, last] indices of the rows in view, with the overscan.
  #window(count) {
    if (!this.element.isConnected || !this.element.getClientRects().length) {
      if (!this.element.isConnected) this.#forget(); // taken out of the page: nothing to listen to
      return [0, Math.min(count, UNSEEN_ROWS) - 1];
    }
    const scroller = this.#findScroller();
    let top = 0;
    let bottom = window.innerHeight;
    if (scroller !== window) {
      const box = scroller.getBoundingClientRect();
      top = Math.max(top, box.top + scroller.clientTop);
      bottom = Math.min(bottom, box.top + scroller.clientTop + scroller.clientHeight);
    }
    const origin = this.element.getBoundingClientRect().top;
    const first = Math.max(0, Math.floor((top - origin) / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(count - 1, Math.ceil((bottom - origin) / ROW_HEIGHT) + OVERSCAN);
    return [first, last];
  }

  #draw() {
    if (this.#dirty) this.#flatten();
    const rows = this.#rows;
    this.element.style.height = `${rows.length * ROW_HEIGHT}px`;
    const [first, last] = this.#window(rows.length);
    const wanted = [];
    for (let i = first; i <= last; i += 1) wanted.push(i);
    const stop = this.#tabStop === null ? undefined : this.#index.get(this.#tabStop);
    if (stop !== undefined && (stop < first || stop > last)) wanted.splice(stop < first ? 0 : wanted.length, 0, stop);

    const keep = new Set(wanted.map((i) => rows[i].key));
    const active = document.activeElement;
    for (const [key, li] of this.#shown) {
      // The row that holds the focus stays until the focus moves on.
      if (keep.has(key) || (li.contains(active) && this.#index.has(key))) continue;
      li.remove();
      this.#shown.delete(key);
    }
    // Rows in the page's order are rows in view order, moved as little as possible.
    let previous = null;
    for (const i of wanted) {
      const key = rows[i].key;
      let li = this.#shown.get(key);
      if (!li) {
        li = this.#row(key);
        this.#shown.set(key, li);
      }
      this.#mark(li, key, i);
      const place = previous ? previous.nextElementSibling : this.element.firstElementChild;
      if (li !== place) this.element.insertBefore(li, place);
      previous = li;
    }
    // A focused row that had to move lost its focus: it gets it back.
    if (active && active !== document.activeElement && this.element.contains(active)) active.focus({ preventScroll: true });
  }

  #row(key) {
    const info = this.#info.get(key);
    const li = h('li', { role: 'treeitem', 'aria-level': info.level, dataset: { key } });
    const twisty = h('span', { class: 'twisty', 'aria-hidden': 'true', onclick: (e) => { e.preventDefault(); this.toggle(key); } });
    li.append(h('div', { class: 'tree-row', style: `--level:${info.level}` }, twisty, this.#link(info.node)));
    return li;
  }

  #link(node) {
    const view = this.render(node);
    if (view.onSelect) {
      // An anchor without data-nav: Enter and clicks reach it, the router does not.
      const select = (e) => { e.preventDefault(); view.onSelect(); };
      return h('a', { class: 'tree-link', href: '#', tabindex: -1, title: view.title, onclick: select }, view.label);
    }
    return !view.href
      ? h('span', { class: `tree-link${view.disabled ? ' disabled' : ''}`, tabindex: -1, title: view.title }, view.label)
      : h('a', { class: 'tree-link', href: view.href, 'data-nav': true, tabindex: -1, title: view.title }, view.label);
  }

  // Brings a drawn row up to the model: its place, group state, selection and tab stop.
  #mark(li, key, index = this.#index.get(key)) {
    const info = this.#info.get(key);
    li.style.top = `${index * ROW_HEIGHT}px`;
    li.setAttribute('aria-setsize', (info.parent ? info.parent.node.children : this.#roots).length);
    li.setAttribute('aria-posinset', info.position);
    if (info.open === null) li.removeAttribute('aria-expanded');
    else li.setAttribute('aria-expanded', String(info.open));
    li.querySelector(':scope > .tree-row > .twisty').classList.toggle('leaf', info.open === null);
    const selected = key === this.#selected;
    li.setAttribute('aria-selected', String(selected));
    const link = this.#linkOf(li);
    if (selected) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
    link.tabIndex = key === this.#tabStop ? 0 : -1;
  }

  #linkOf(li) {
    return li.querySelector(':scope > .tree-row > .tree-link');
  }

  // ---------------------------------------------------------------- keys

  #onKey(e) {
    const li = e.target.closest('li[role="treeitem"]');
    if (!li || e.altKey || e.ctrlKey || e.metaKey) return;
    if (this.#dirty) this.#flatten();
    const key = li.dataset.key;
    const info = this.#info.get(key);
    const index = this.#index.get(key);
    const rows = this.#rows;
    const go = (node) => {
      if (node) this.#reveal(node.key, true);
    };
    switch (e.key) {
      case 'ArrowDown': go(rows[index + 1]); break;
      case 'ArrowUp': go(rows[index - 1]); break;
      case 'Home': go(rows[0]); break;
      case 'End': go(rows[rows.length - 1]); break;
      case 'ArrowRight':
        if (info.open === false) this.expand(key, true);
        else if (info.open) go(info.node.children[0]);
        break;
      case 'ArrowLeft':
        if (info.open) this.expand(key, false);
        else go(info.parent && info.parent.node);
        break;
      case 'Enter':
      case ' ':
        if (e.target.matches('a')) {
          if (e.key === 'Enter') return; // the link's own activation
          e.target.click();
        } else if (info.open !== null) this.toggle(key);
        break;
      default:
        return;
    }
    e.preventDefault();
  }
}
