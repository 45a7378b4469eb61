// One result: its job, scripts and sections (with logs and device commands), and its files.
// Here the shell of its page (head, tabs, sidebar, detail), its overview, and the choice of the
// view an address shows: the section tree and view (sectiontree.js, sectionview.js) or the file
// tree and view (fileview.js).
//
// The shell, which every view of the result takes first, lives while the address stays on one
// result and one tab:
//   rid, tab ('sections' or 'files'); title, facts, sidebar, detail: its elements;
//   ready: settles once the model and the sidebar's tree have been read;
//   model, modelError: the ResultsRecord, or why it could not be read;
//   tree: the sidebar's TreeView, or null; sections, scriptCount: the section tree's records;
//   sectionView: the section view shown; files, filesByPath, filesError: the archive's files.
// page: the page's frame (main.js): main, shell, setCrumbs, setTitle, updateLastCrumb, notify,
//   isCurrent(route), headingForFocus.
import { api, getJsonStreaming } from './api.js';
import { clear, h, navLink } from './dom.js';
import { formatDuration, formatRate, formatTime } from './format.js';
import { fillFileTree, filesOverview, showFile } from './fileview.js';
import { cached, counterChips, downloadButton, errorBox, keyValues, resultCrumbs, text } from './resultparts.js';
import { addScript, fillSectionTree } from './sectiontree.js';
import { showSection } from './sectionview.js';
import { urls } from './routes.js';

// Replies kept for the life of the page: the server parses anew on every request.
const models = new Map();

// onScript(script, index) sees the scripts as they arrive, and onHead(head) the members before
// them (the job's facts and summary) once they have, unless the model was read before.
const getModel = (rid, onScript = () => {}, onHead = () => {}) => cached(models, rid,
  () => getJsonStreaming(api.result(rid), 'scripts', onScript, onHead));

function summaryLine(summary) {
  if (!summary || typeof summary !== 'object') return null;
  return h('div', { class: 'summary-line' }, counterChips(summary).filter((chip) => !chip.classList.contains('zero')),
    typeof summary.success_rate === 'number' ? h('span', { class: 'rate' }, 'success ', h('b', {}, formatRate(summary.success_rate))) : null,
    typeof summary.total_tasks === 'number' ? h('span', { class: 'muted' }, `total ${summary.total_tasks}`) : null,
    typeof summary.applicable_tasks === 'number' ? h('span', { class: 'muted' }, `applicable ${summary.applicable_tasks}`) : null);
}

// ---------------------------------------------------------------- the shell

function buildShell(rid, tab, page) {
  const title = h('h1', { tabindex: -1 }, rid);
  const facts = h('p', { class: 'result-facts muted' });
  const tabs = h('nav', { class: 'tabs', 'aria-label': 'Result views' },
    navLink(urls.result(rid), { class: 'tab', 'aria-current': tab === 'sections' ? 'page' : null }, 'Sections'),
    navLink(urls.files(rid), { class: 'tab', 'aria-current': tab === 'files' ? 'page' : null }, 'Files'),
    downloadButton(page, api.downloadArchive(rid), `${rid}.zip`, 'Download archive'));
  const sidebar = h('nav', { class: 'sidebar', 'aria-label': tab === 'files' ? 'Archive files' : 'Scripts and sections' },
    h('p', { class: 'muted loading-text' }, 'Loading…'));
  const hint = h('p', { class: 'tree-hint muted' }, '↑ ↓ move · → ← open, close · Enter show · Esc back');
  const detail = h('div', { class: 'detail' });
  const root = h('div', { class: 'result-page' },
    h('header', { class: 'result-head' }, h('div', { class: 'result-title' }, title, facts), tabs),
    h('div', { class: 'split' }, h('div', { class: 'side' }, sidebar, hint), detail));
  clear(page.main).append(root);
  const shell = { rid, tab, title, facts, sidebar, detail, tree: null, head: null, model: null, modelError: null, sections: new Map(), scriptCount: 0 };
  // The head shows the job's facts as soon as they have come, ahead of a large result's scripts.
  const showHead = (head) => {
    shell.head = head;
    fillHead(shell, head);
    if (page.shell === shell) page.setCrumbs(resultCrumbs(shell));
  };
  shell.ready = (async () => {
    try {
      // The section tree grows as the scripts arrive: a large result shows its first ones early.
      shell.model = await getModel(rid, tab === 'sections' ? (script) => addScript(shell, script) : undefined, showHead);
      fillHead(shell, shell.model);
    } catch (err) {
      shell.modelError = err;
    }
    if (tab === 'sections') fillSectionTree(shell);
    else await fillFileTree(shell);
  })();
  return shell;
}

// The head from the model, or from the members of it that have come.
function fillHead(shell, model) {
  const meta = (model && model.meta) || {};
  const suite = text(meta.suite_name);
  if (suite) shell.title.replaceChildren(suite, ' ', h('span', { class: 'rid muted' }, shell.rid));
  const facts = [
    meta.submitter && `by ${meta.submitter}`, meta.testbed && `on ${meta.testbed}`,
    meta.start_time && `started ${formatTime(meta.start_time)}`, meta.run_time !== undefined && meta.run_time !== '' && `ran ${formatDuration(meta.run_time)}`,
  ].filter(Boolean);
  shell.facts.replaceChildren(facts.join(' · '), ' ', summaryLine(model.summary) || '');
}

function overview(shell) {
  const model = shell.model;
  const scripts = Array.isArray(model.scripts) ? model.scripts : [];
  const rows = scripts.map((script) => {
    const meta = script.meta || {};
    const first = Array.isArray(script.sections) && script.sections[0];
    const label = text(meta.task_id);
    return h('tr', {},
      h('td', {}, first ? navLink(urls.section(shell.rid, text(first.id)), {}, label) : label),
      h('td', {}, text(meta.name)),
      h('td', { class: 'path' }, text(meta.path)),
      h('td', { class: 'chips' }, script.summary ? counterChips(script.summary).filter((c) => !c.classList.contains('zero')) : h('span', { class: 'muted' }, 'no summary')),
      h('td', { class: 'num' }, script.summary ? formatRate(script.summary.success_rate) : ''));
  });
  return h('div', { class: 'detail-body overview' },
    h('h2', { tabindex: -1 }, 'Overview'),
    h('section', { 'aria-labelledby': 'ov-scripts' }, h('h3', { id: 'ov-scripts' }, 'Scripts'),
      rows.length ? h('div', { class: 'table-scroll' }, h('table', { class: 'grid' },
        h('thead', {}, h('tr', {}, ['Task', 'Script', 'Path', 'Summary', 'Success'].map((t) => h('th', { scope: 'col' }, t)))),
        h('tbody', {}, rows))) : h('p', { class: 'muted' }, 'No scripts.')),
    h('section', { 'aria-labelledby': 'ov-job' }, h('h3', { id: 'ov-job' }, 'Job information'), keyValues(model.meta || {})));
}

// ---------------------------------------------------------------- entry

export async function showResult(route, page) {
  const tab = route.view === 'files' || route.view === 'file' ? 'files' : 'sections';
  let shell = page.shell;
  const fresh = !shell || shell.rid !== route.rid || shell.tab !== tab;
  if (fresh) {
    shell = buildShell(route.rid, tab, page);
    page.shell = shell;
    page.headingForFocus = shell.title;
  }
  // The result's own breadcrumb and title at once, until its model says more.
  page.setCrumbs(shell.head ? resultCrumbs(shell) : [{ text: 'Archives', href: '/results' }, { text: route.rid }]);
  if (fresh) page.setTitle(route.rid);
  await shell.ready;
  if (!page.isCurrent(route)) return;

  if (tab === 'files') {
    if (route.view === 'files') {
      if (shell.tree) shell.tree.select(null);
      page.setCrumbs([...resultCrumbs(shell), { text: 'Files' }]);
      page.setTitle(`Files · ${route.rid}`);
      const view = filesOverview(shell, page);
      clear(shell.detail).append(view);
      if (!fresh) page.headingForFocus = view.querySelector('h2');
    } else {
      showFile(shell, route, page);
    }
    return;
  }

  if (!shell.model) {
    shell.sectionView = null;
    page.setCrumbs(resultCrumbs(shell));
    page.setTitle(route.rid);
    clear(shell.detail).append(h('div', { class: 'detail-body' }, errorBox(`Result ${route.rid} could not be read.`, shell.modelError)));
    return;
  }
  if (route.view === 'result') {
    shell.sectionView = null;
    if (shell.tree) shell.tree.select(null);
    page.setCrumbs(resultCrumbs(shell));
    page.setTitle(`${text(shell.model.meta && shell.model.meta.suite_name) || route.rid} · ${route.rid}`);
    const view = overview(shell);
    clear(shell.detail).append(view);
    if (!fresh) page.headingForFocus = view.querySelector('h2');
    return;
  }
  if (route.view === 'section' || route.view === 'command') {
    await showSection(shell, route, page);
    return;
  }
  clear(shell.detail).append(h('div', { class: 'detail-body' }, h('p', { class: 'notice' }, 'There is no such page of this result.'),
    navLink(urls.result(route.rid), { class: 'button' }, 'Back to the result')));
}

// Where Escape leads from a route: one level up, or nowhere.
export function parentOf(route) {
  if (route.view === 'command') return urls.section(route.rid, route.sid);
  if (route.view === 'section') return urls.result(route.rid);
  if (route.view === 'file') return urls.files(route.rid);
  return null;
}

// The tree item to focus after going up with Escape.
export function focusAfterEscape(page, fromRoute) {
  const shell = page.shell;
  if (fromRoute.view === 'command' && shell && shell.sectionView && shell.sectionView.sid === fromRoute.sid) {
    return shell.sectionView.focusCommand(fromRoute.eid);
  }
  if (!shell || !shell.tree) return false;
  if (fromRoute.view === 'section') return shell.tree.focusItem(fromRoute.sid);
  if (fromRoute.view === 'file') {
    shell.tree.focusCurrent();
    return true;
  }
  return false;
}
