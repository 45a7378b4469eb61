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
// A tree whose model changes all the time (rows coming by the thousand) is drawn for its changes
// at most this often: each draw lays out and paints the page again.
const MODEL_DRAW_MS = 100;

const isScroller = (el) => /(auto|scroll)/.test(getComputedStyle(el).overflowY);

// The tree is a model (the nodes, which groups are open, the selection and the tab stop) and
// a view drawn from it: every change goes through the model, then #draw() (or #schedule()).
// Rows are made in one place: #row makes an item's row and #link its link, the only call of
// `render`; insert() and refresh() go through them.
// Each node keeps how many rows its part of the tree takes (itself, and below it while it is
// open): a row's place and the rows in view follow from these counts along one path, so that
// drawing a tree that grows by thousands of nodes costs the rows in view, not every row.
export class TreeView {
  // key -> { node, parent (info), level, open (null: no children), position (among its
  // siblings, from 1), rows (of this node and, while open, below it), below (rows of its
  // children) }
  #info = new Map();
  #roots = [];
  #total = 0; // rows of the roots
  #shown = new Map(); // key -> li in the page
  #stale = new Set(); // keys whose rows are rendered again at the next draw
  #tabStop = null;
  #selected = null;
  #scroller = null;
  #drawPending = false;
  #height = '';
  #view = undefined; // the last #measure(); undefined: none yet
  #drawnAt = -Infinity; // performance.now() of the last draw
  #onScroll = () => this.#draw();
  // Attached, shown or resized: the rows in view may change. Its callback comes once the frame
  // is laid out, where the view is read at no cost; a tree that only grew below keeps its view.
  #resize = new ResizeObserver(() => {
    const view = this.#measure();
    const moved = !view || !this.#view || view.from !== this.#view.from || view.to !== this.#view.to;
    this.#view = view;
    if (moved) this.#schedule();
  });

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
      this.#total += this.#add(root, null, this.#roots.length).rows;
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

  // Takes `node` and the nodes below it into the model; gives its info.
  #add(node, parent, position) {
    const info = { node, parent, level: parent ? parent.level + 1 : 1, open: null, position, rows: 1, below: 0 };
    this.nodes.set(node.key, node);
    this.#info.set(node.key, info);
    if (node.children.length) {
      info.open = Boolean(this.expandedAtStart(node, info.level));
      node.children.forEach((child, i) => {
        info.below += this.#add(child, info, i + 1).rows;
      });
      if (info.open) info.rows += info.below;
    }
    return info;
  }

  // The rows below `parent` (null: the roots) grew by `delta`: so did those of each open
  // group above it, up to the first closed one.
  #grow(parent, delta) {
    for (let p = parent; p; p = p.parent) {
      p.below += delta;
      if (!p.open) return;
      p.rows += delta;
    }
    this.#total += delta;
  }

  #setOpen(info, open) {
    if (info.open === open) return;
    info.open = open;
    const delta = open ? info.below : -info.below;
    info.rows += delta;
    this.#grow(info.parent, delta);
  }

  // The siblings from index `from` on are numbered again.
  #renumber(siblings, from) {
    for (let i = from; i < siblings.length; i += 1) this.#info.get(siblings[i].key).position = i + 1;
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
    const at = index === undefined || index >= siblings.length ? siblings.length : Math.max(index, 0);
    siblings.splice(at, 0, node);
    if (parent && parent.open === null) parent.open = Boolean(this.expandedAtStart(parent.node, parent.level));
    const info = this.#add(node, parent, at + 1);
    if (at < siblings.length - 1) this.#renumber(siblings, at + 1);
    this.#grow(parent, info.rows);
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
    const at = info.position - 1;
    siblings.splice(at, 1);
    this.#renumber(siblings, at);
    this.#grow(info.parent, -info.rows);
    if (info.parent && !siblings.length) info.parent.open = null;
    const hadFocus = this.element.contains(document.activeElement);
    let stopGone = false;
    const forget = (node) => {
      const k = node.key;
      stopGone ||= k === this.#tabStop;
      if (k === this.#selected) this.#selected = null;
      this.#info.delete(k);
      this.nodes.delete(k);
      this.#stale.delete(k);
      const li = this.#shown.get(k);
      if (li) {
        li.remove();
        this.#shown.delete(k);
      }
      for (const child of node.children) forget(child);
    };
    forget(info.node);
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

  // Renders the node of `key` again (its label changed), keeping its focus and selection: at
  // the next frame, and only while its row is in the page, however often its item changes.
  refresh(key) {
    const k = String(key);
    if (!this.#shown.has(k)) return;
    this.#stale.add(k);
    this.#schedule();
  }

  // Whether the group of `key` is open (for a tree built afresh to open the same ones);
  // undefined when there is no such group.
  isOpen(key) {
    const info = this.#info.get(String(key));
    return info && info.open !== null ? info.open : undefined;
  }

  // The items of the nodes changed, the tree's shape did not: the rows drawn are rendered again.
  rerender() {
    for (const key of this.#shown.keys()) this.#stale.add(key);
    this.#schedule();
  }

  expand(key, open) {
    const info = this.#info.get(String(key));
    if (!info || info.open === null || info.open === open) return;
    this.#setOpen(info, open);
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
    for (let p = this.#info.get(key).parent; p; p = p.parent) this.#setOpen(p, true);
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
    const inTree = this.#inTree(this.#info.get(key));
    if (inTree) this.#tabStop = key;
    this.#draw();
    if (inTree && focus) this.#linkOf(this.#shown.get(key)).focus({ preventScroll: true });
    return inTree;
  }

  // ---------------------------------------------------------------- rows

  // Whether the node of `info` has a row: every group above it is open.
  #inTree(info) {
    if (!info) return false;
    for (let p = info.parent; p; p = p.parent) if (!p.open) return false;
    return true;
  }

  #siblingsOf(info) {
    return info.parent ? info.parent.node.children : this.#roots;
  }

  // The index of the row of `info` (which has one): the rows before it along its path.
  #indexOf(info) {
    let index = 0;
    for (let n = info; n; n = n.parent) {
      const siblings = this.#siblingsOf(n);
      for (let i = 0; i < n.position - 1; i += 1) index += this.#info.get(siblings[i].key).rows;
      if (n.parent) index += 1;
    }
    return index;
  }

  // The info of the row at `index` (below #total).
  #rowAt(index) {
    let siblings = this.#roots;
    let left = index;
    for (;;) {
      let below = null;
      for (const node of siblings) {
        const info = this.#info.get(node.key);
        if (left < info.rows) {
          if (left === 0) return info;
          left -= 1;
          below = node.children;
          break;
        }
        left -= info.rows;
      }
      if (!below) return null;
      siblings = below;
    }
  }

  // The row after the row of `info`, or null.
  #next(info) {
    if (info.open && info.node.children.length) return this.#info.get(info.node.children[0].key);
    for (let n = info; n; n = n.parent) {
      const siblings = this.#siblingsOf(n);
      if (n.position < siblings.length) return this.#info.get(siblings[n.position].key);
    }
    return null;
  }

  // The row before the row of `info`, or null.
  #previous(info) {
    if (info.position === 1) return info.parent;
    return this.#lastBelow(this.#info.get(this.#siblingsOf(info)[info.position - 2].key));
  }

  // The last row of the part of the tree that `info` heads.
  #lastBelow(info) {
    let last = info;
    while (last.open && last.node.children.length) last = this.#info.get(last.node.children.at(-1).key);
    return last;
  }

  // ---------------------------------------------------------------- the view

  #schedule() {
    if (this.#drawPending) return;
    this.#drawPending = true;
    const frame = () => requestAnimationFrame(() => {
      this.#drawPending = false;
      this.#draw(true);
    });
    // A hidden page has no frames: its first one once shown draws (its timers are slowed down).
    const wait = this.#drawnAt + MODEL_DRAW_MS - performance.now();
    if (wait > 0 && !document.hidden) setTimeout(frame, wait);
    else frame();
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

  // Where the view lies over the tree: {from, to} in px from the tree's top, or null while the
  // tree is not laid out (hidden or not yet attached). Reads the layout.
  #measure() {
    if (!this.element.isConnected || !this.element.getClientRects().length) {
      if (!this.element.isConnected) this.#forget(); // taken out of the page: nothing to listen to
      return null;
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
    return { from: top - origin, to: bottom - origin };
  }

  // [first, last] indices of the rows in `view`, with the overscan.
  #window(count, view) {
    if (!view) return [0, Math.min(count, UNSEEN_ROWS) - 1];
    const first = Math.max(0, Math.floor(view.from / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(count - 1, Math.ceil(view.to / ROW_HEIGHT) + OVERSCAN);
    return [first, last];
  }

  // Draws the rows in view. A draw for the model's changes (`measured`) takes the view where the
  // last layout left it: reading it anew would lay out at once what the frame has changed so
  // far (a followed log's lines, say), and again once the frame goes on.
  #draw(measured = false) {
    this.#drawnAt = performance.now();
    const height = `${this.#total * ROW_HEIGHT}px`;
    if (height !== this.#height) this.element.style.height = height;
    this.#height = height;
    if (!measured || this.#view === undefined) this.#view = this.#measure();
    const [first, last] = this.#window(this.#total, this.#view);
    const wanted = []; // [info, index]
    for (let i = first, info = first <= last ? this.#rowAt(first) : null; i <= last && info; i += 1, info = this.#next(info)) wanted.push([info, i]);
    const stopInfo = this.#tabStop === null ? undefined : this.#info.get(this.#tabStop);
    if (stopInfo && this.#inTree(stopInfo)) {
      const stop = this.#indexOf(stopInfo);
      if (stop < first || stop > last) wanted.splice(stop < first ? 0 : wanted.length, 0, [stopInfo, stop]);
    }

    const keep = new Set(wanted.map(([info]) => info.node.key));
    const active = document.activeElement;
    for (const [key, li] of this.#shown) {
      // The row that holds the focus stays until the focus moves on.
      if (keep.has(key) || (li.contains(active) && this.#inTree(this.#info.get(key)))) continue;
      li.remove();
      this.#shown.delete(key);
    }
    // Rows whose items changed are rendered again where they stay.
    for (const key of this.#stale) {
      const li = this.#shown.get(key);
      if (!li) continue;
      const old = this.#linkOf(li);
      old.replaceWith(this.#link(this.nodes.get(key)));
      if (old === active) this.#linkOf(li).focus({ preventScroll: true });
    }
    this.#stale.clear();
    // Rows in the page's order are rows in view order, moved as little as possible.
    let previous = null;
    for (const [info, i] of wanted) {
      const { key } = info.node;
      let li = this.#shown.get(key);
      if (!li) {
        li = this.#row(key);
        this.#shown.set(key, li);
      }
      this.#mark(li, info, i);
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

  // Brings a drawn row up to the model: its place, group state, selection and tab stop. Only
  // what differs is written: a row written alike is styled again all the same.
  #mark(li, info, index) {
    const { key } = info.node;
    const set = (el, name, value) => {
      if (value === null) el.removeAttribute(name);
      else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
    };
    const top = `${index * ROW_HEIGHT}px`;
    if (li.style.top !== top) li.style.top = top;
    set(li, 'aria-setsize', String(this.#siblingsOf(info).length));
    set(li, 'aria-posinset', String(info.position));
    set(li, 'aria-expanded', info.open === null ? null : String(info.open));
    const twisty = li.firstElementChild.firstElementChild;
    if (twisty.classList.contains('leaf') !== (info.open === null)) twisty.classList.toggle('leaf', info.open === null);
    const selected = key === this.#selected;
    set(li, 'aria-selected', String(selected));
    const link = this.#linkOf(li);
    set(link, 'aria-current', selected ? 'page' : null);
    const tabIndex = key === this.#tabStop ? 0 : -1;
    if (link.tabIndex !== tabIndex) link.tabIndex = tabIndex;
  }

  #linkOf(li) {
    return li.firstElementChild.lastElementChild;
  }

  // ---------------------------------------------------------------- keys

  #onKey(e) {
    const li = e.target.closest('li[role="treeitem"]');
    if (!li || e.altKey || e.ctrlKey || e.metaKey) return;
    const key = li.dataset.key;
    const info = this.#info.get(key);
    if (!info) return;
    const go = (node) => {
      if (node) this.#reveal(node.key, true);
    };
    const last = this.#roots.length ? this.#lastBelow(this.#info.get(this.#roots.at(-1).key)) : null;
    switch (e.key) {
      case 'ArrowDown': go(this.#next(info)?.node); break;
      case 'ArrowUp': go(this.#previous(info)?.node); break;
      case 'Home': go(this.#roots[0]); break;
      case 'End': go(last && last.node); break;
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
