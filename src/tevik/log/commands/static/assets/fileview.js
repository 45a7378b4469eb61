// The files of a result: the archive's file tree, its list of files and one file's text.
//
// fillFileTree(shell) takes the result's shell (resultview.js) and fills its sidebar, tree,
// files, filesByPath and filesError from the archive's listing; filesOverview(shell, page) and
// showFile(shell, route, page) read those and show in its detail, for the route of the file list
// or of one file (routes.js: rid, path, window) and the page's frame (main.js).
import { api, getJson, isReport } from './api.js';
import { clear, h, navLink } from './dom.js';
import { formatNumber, formatSize } from './format.js';
import { LogPane } from './logpane.js';
import { addressState, cached, downloadButton, errorBox, resultCrumbs, text } from './resultparts.js';
import { buildPathForest, folderOf, TreeView } from './tree.js';
import { rememberWindow, urls } from './routes.js';

// Kept for the life of the page, like the result: the server lists the archive anew on every request.
const fileLists = new Map();
const getFiles = (rid) => cached(fileLists, rid, async () => {
  const reply = await getJson(api.files(rid));
  return Array.isArray(reply && reply.results) ? reply.results : [];
});

const BINARY = /\.(zip|gz|tgz|bz2|xz|zst|7z|tar|rar|png|jpe?g|gif|bmp|ico|webp|pdf|pcapng|pcap|bin|img|iso|so|o|a|pyc|pyo|class|jar|whl|exe|dll|db|sqlite)$/i;

export async function fillFileTree(shell) {
  clear(shell.sidebar);
  try {
    shell.files = await getFiles(shell.rid);
  } catch (err) {
    shell.filesError = err;
    shell.sidebar.append(errorBox('The file list could not be read.', err));
    return;
  }
  shell.filesByPath = new Map(shell.files.map((f) => [text(f.item_path), f]));
  if (!shell.files.length) {
    shell.sidebar.append(h('p', { class: 'notice' }, 'The archive holds no files.'));
    return;
  }
  const roots = buildPathForest(shell.files, (f) => text(f.item_path));
  const few = shell.files.length <= 200;
  shell.tree = new TreeView({
    label: 'Archive files',
    roots,
    expandedAtStart: () => few,
    render: ({ item }) => {
      const size = item.is_dir ? '' : ` (${formatSize(item.file_size)})`;
      const kind = item.is_dir ? 'dir' : 'file';
      return {
        href: item.is_dir ? null : urls.file(shell.rid, text(item.item_path)),
        title: `${text(item.item_path)}${size}`,
        label: h('span', { class: `node ${kind}` },
          h('span', { class: 'node-name' }, text(item.file_name), item.is_dir ? '/' : ''),
          item.is_dir ? null : h('span', { class: 'node-time' }, formatSize(item.file_size))),
      };
    },
  });
  shell.sidebar.append(shell.tree.element);
}

// In a list of files every control names its file; on a file's own page the short names do.
function fileActions(shell, page, path, entry, { inList = false } = {}) {
  const name = path.split('/').pop();
  const open = path.endsWith('.pdf') ? 'Open document' : 'Open report';
  return [
    entry && entry.is_dir ? null : downloadButton(page, api.downloadFile(shell.rid, path), name, 'Download', inList ? `Download ${path}` : null),
    isReport(path) ? h('a', {
      class: 'button', href: api.report(shell.rid, path), target: '_blank', rel: 'noopener', 'aria-label': inList ? `${open} ${path}` : null,
    }, open) : null,
  ];
}

export function filesOverview(shell, page) {
  const files = (shell.files || []).filter((f) => !f.is_dir);
  const total = files.reduce((sum, f) => sum + (typeof f.file_size === 'number' ? f.file_size : 0), 0);
  const rows = files.map((f) => {
    const path = text(f.item_path);
    return h('tr', {},
      h('td', {}, navLink(urls.file(shell.rid, path), {}, path)),
      h('td', { class: 'num', title: `${f.file_size} bytes` }, formatSize(f.file_size)),
      h('td', { class: 'actions' }, fileActions(shell, page, path, f, { inList: true })));
  });
  return h('div', { class: 'detail-body' },
    h('h2', { tabindex: -1 }, 'Files'),
    shell.filesError ? errorBox('The file list could not be read.', shell.filesError)
      : h('p', { class: 'muted' }, `${formatNumber(files.length)} files, ${formatSize(total)}`),
    rows.length ? h('div', { class: 'table-scroll' }, h('table', { class: 'grid files' },
      h('thead', {}, h('tr', {}, ['File', 'Size', ''].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, rows))) : null);
}

export function showFile(shell, route, page) {
  const { rid, path } = route;
  const entry = shell.filesByPath && shell.filesByPath.get(path);
  if (shell.tree) shell.tree.select(entry ? path : null);
  const parts = path.split('/');
  page.setCrumbs([...resultCrumbs(shell), { text: 'Files', href: urls.files(rid) }, { text: path }]);
  page.setTitle(`${parts[parts.length - 1]} · ${rid}`);
  const heading = h('h2', { tabindex: -1, class: 'path' }, path);
  const head = h('header', { class: 'file-head' }, heading,
    entry && !entry.is_dir ? h('span', { class: 'muted', title: `${entry.file_size} bytes` }, formatSize(entry.file_size)) : null);
  const body = h('div', { class: 'detail-body file-view' }, head);
  clear(shell.detail).append(body);
  page.headingForFocus = heading;

  if (entry && entry.is_dir) {
    const inside = shell.files.filter((f) => folderOf(text(f.item_path)) === path);
    body.append(h('ul', { class: 'plain' }, inside.map((f) => h('li', {},
      f.is_dir ? `${text(f.file_name)}/` : navLink(urls.file(rid, text(f.item_path)), {}, text(f.file_name))))));
    return;
  }
  const actions = fileActions(shell, page, path, entry);
  if (BINARY.test(path)) {
    body.append(h('div', { class: 'notice' }, h('p', {}, 'This file is not text. '), h('p', { class: 'actions' }, actions)));
    return;
  }
  const modes = ['lines', 'chars'];
  const pane = new LogPane({
    label: path,
    windowUrl: (by, st) => api.fileWindow(rid, path, by, st),
    modes,
    countIsLines: true,
    wholeHint: 'Download gives the whole file.',
    onWindow: (st) => rememberWindow(urls.file(rid, path, addressState(st, modes))),
    actions,
  }, route.window || {});
  body.append(pane.element);
  pane.load();
}
