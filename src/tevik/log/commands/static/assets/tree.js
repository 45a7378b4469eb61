// A keyboard-navigable tree of links (one tab stop; arrows move, open and close).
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

// Items are rendered in one place: #build makes an item's element (with its children) and
// #link its row's link, the only call of `render`; insert() and refresh() go through them.
export class TreeView {
  // render(node) gives { href (none: not a link), onSelect (instead of href: chosen in the page
  // without an address of its own), label (Node), disabled, title };
  // expandedAtStart(node, level) opens groups when they are built.
  constructor({ label, roots, render, expandedAtStart = () => true }) {
    this.items = new Map();
    this.nodes = new Map();
    this.element = h('ul', { class: 'tree', role: 'tree', 'aria-label': label });
    this.render = render;
    this.expandedAtStart = expandedAtStart;
    for (const root of roots) this.element.append(this.#build(root, 1, expandedAtStart));
    this.element.addEventListener('keydown', (e) => this.#onKey(e));
    this.element.addEventListener('focusin', (e) => {
      const focusable = e.target.closest('.tree-link');
      if (focusable) this.#setTabStop(focusable);
    });
    const first = this.element.querySelector('.tree-link');
    if (first) first.tabIndex = 0;
  }

  #build(node, level, expandedAtStart) {
    const hasChildren = node.children.length > 0;
    const li = h('li', { role: 'treeitem', 'aria-level': level, 'aria-selected': 'false', dataset: { key: node.key } });
    const twisty = h('span', { class: 'twisty leaf', 'aria-hidden': 'true', onclick: (e) => { e.preventDefault(); this.toggle(li); } });
    li.append(h('div', { class: 'tree-row', style: `--level:${level}` }, twisty, this.#link(node)));
    this.items.set(node.key, li);
    this.nodes.set(node.key, node);
    if (hasChildren) {
      const group = this.#group(li, expandedAtStart(node, level));
      for (const child of node.children) group.append(this.#build(child, level + 1, expandedAtStart));
    }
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

  // Makes `li` a group (open or closed) and returns the list that holds its children.
  #group(li, open) {
    li.querySelector(':scope > .tree-row > .twisty').classList.remove('leaf');
    li.setAttribute('aria-expanded', String(open));
    const group = h('ul', { role: 'group', hidden: !open });
    li.append(group);
    return group;
  }

  // Adds a node (without children) below the node of `parentKey`, or as a root when there is
  // no such node, after the ones there. A new group starts as expandedAtStart says.
  insert(node, parentKey) {
    const parent = parentKey === null || parentKey === undefined ? null : this.items.get(String(parentKey));
    const level = parent ? Number(parent.getAttribute('aria-level')) + 1 : 1;
    const group = !parent ? this.element
      : parent.querySelector(':scope > [role="group"]') || this.#group(parent, this.expandedAtStart(this.nodes.get(parent.dataset.key), level - 1));
    const li = this.#build(node, level, this.expandedAtStart);
    group.append(li);
    if (!this.element.querySelector('.tree-link[tabindex="0"]')) this.#linkOf(li).tabIndex = 0;
    return li;
  }

  // Renders the node of `key` again (its label changed), keeping its focus and selection.
  refresh(key) {
    const li = this.items.get(String(key));
    if (!li) return;
    const old = this.#linkOf(li);
    const link = this.#link(this.nodes.get(String(key)));
    link.tabIndex = old.tabIndex;
    if (old.hasAttribute('aria-current')) link.setAttribute('aria-current', old.getAttribute('aria-current'));
    const focused = document.activeElement === old;
    old.replaceWith(link);
    if (focused) link.focus();
  }

  // [key, open] of every group, for a tree built afresh to open the same ones.
  *expandedState() {
    for (const [key, li] of this.items) {
      if (li.hasAttribute('aria-expanded')) yield [key, li.getAttribute('aria-expanded') === 'true'];
    }
  }

  #linkOf(li) {
    return li.querySelector(':scope > .tree-row > .tree-link');
  }

  #setTabStop(link) {
    for (const el of this.element.querySelectorAll('.tree-link[tabindex="0"]')) if (el !== link) el.tabIndex = -1;
    link.tabIndex = 0;
  }

  #visible() {
    return [...this.element.querySelectorAll('li[role="treeitem"]')].filter((li) => !li.parentElement.closest('[role="group"][hidden]'));
  }

  #focus(li) {
    if (!li) return;
    const link = this.#linkOf(li);
    this.#setTabStop(link);
    link.focus();
  }

  expand(li, open) {
    if (!li.hasAttribute('aria-expanded')) return;
    li.setAttribute('aria-expanded', String(open));
    li.querySelector(':scope > [role="group"]').hidden = !open;
  }

  toggle(li) {
    this.expand(li, li.getAttribute('aria-expanded') !== 'true');
  }

  // Marks the item of `key` as the current one (none for null), opening its ancestors.
  select(key, { focus = false } = {}) {
    for (const li of this.element.querySelectorAll('li[aria-selected="true"]')) {
      li.setAttribute('aria-selected', 'false');
      this.#linkOf(li).removeAttribute('aria-current');
    }
    const li = key === null ? null : this.items.get(String(key));
    if (!li) return false;
    for (let p = li.parentElement.closest('li[role="treeitem"]'); p; p = p.parentElement.closest('li[role="treeitem"]')) this.expand(p, true);
    li.setAttribute('aria-selected', 'true');
    const link = this.#linkOf(li);
    link.setAttribute('aria-current', 'page');
    this.#setTabStop(link);
    link.scrollIntoView({ block: 'nearest' });
    if (focus) link.focus();
    return true;
  }

  focusCurrent() {
    const link = this.element.querySelector('.tree-link[tabindex="0"]');
    if (link) link.focus();
  }

  #onKey(e) {
    const current = e.target.closest('li[role="treeitem"]');
    if (!current || e.altKey || e.ctrlKey || e.metaKey) return;
    const visible = this.#visible();
    const index = visible.indexOf(current);
    const expanded = current.getAttribute('aria-expanded');
    switch (e.key) {
      case 'ArrowDown': this.#focus(visible[index + 1]); break;
      case 'ArrowUp': this.#focus(visible[index - 1]); break;
      case 'Home': this.#focus(visible[0]); break;
      case 'End': this.#focus(visible[visible.length - 1]); break;
      case 'ArrowRight':
        if (expanded === 'false') this.expand(current, true);
        else if (expanded === 'true') this.#focus(current.querySelector(':scope > [role="group"] > li'));
        break;
      case 'ArrowLeft':
        if (expanded === 'true') this.expand(current, false);
        else this.#focus(current.parentElement.closest('li[role="treeitem"]'));
        break;
      case 'Enter':
      case ' ':
        if (e.target.matches('a')) {
          if (e.key === 'Enter') return; // the link's own activation
          e.target.click();
        } else if (expanded !== null) this.toggle(current);
        break;
      default:
        return;
    }
    e.preventDefault();
  }
}
