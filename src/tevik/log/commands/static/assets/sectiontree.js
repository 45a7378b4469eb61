// The tree of a result's scripts and sections in the sidebar, grown as the scripts arrive.
//
// fillSectionTree(shell) and addScript(shell, script) take the result's shell (resultview.js):
// from its rid and model they fill its sidebar, tree, sections (section id -> {record, script})
// and scriptCount (the scripts in the tree so far).
import { clear, h, navLink } from './dom.js';
import { formatDuration, outcomeClass, sectionTypeLabel, summaryOutcome } from './format.js';
import { errorBox, text } from './resultparts.js';
import { buildForest, TreeView } from './tree.js';
import { urls } from './routes.js';

export function fillSectionTree(shell) {
  if (!shell.model) {
    shell.tree = null;
    clear(shell.sidebar).append(errorBox('The result could not be read.', shell.modelError,
      h('p', {}, 'Its files may still be readable: ', navLink(urls.files(shell.rid), {}, 'browse the files'), '.')));
    return;
  }
  const scripts = Array.isArray(shell.model.scripts) ? shell.model.scripts : [];
  // A model read before comes here whole: its scripts join one by one, as they do while arriving.
  for (const script of scripts.slice(shell.scriptCount)) addScript(shell, script);
  if (!shell.tree) clear(shell.sidebar).append(h('p', { class: 'notice' }, 'This result holds no scripts.'));
}

// A script, in the model's order, joins the tree: the first one makes it.
export function addScript(shell, script) {
  const index = shell.scriptCount;
  shell.scriptCount += 1;
  const sections = Array.isArray(script.sections) ? script.sections : [];
  const items = sections.map((record) => {
    const key = text(record.id);
    shell.sections.set(key, { record, script });
    return { key, parent: record.parent_id ?? null, script, record };
  });
  if (!items.length) items.push({ key: `script-${index}`, parent: null, script, record: null });
  const roots = buildForest(items, (i) => i.key, (i) => i.parent);
  if (shell.tree) {
    for (const root of roots) shell.tree.insert(root, root.item.parent);
    return;
  }
  shell.tree = new TreeView({
    label: 'Scripts and sections',
    roots,
    // A large result opens its scripts only.
    expandedAtStart: (_node, level) => shell.sections.size <= 400 || level === 1,
    render: (node) => sectionItem(shell, node.item),
  });
  clear(shell.sidebar).append(shell.tree.element);
}

function sectionItem(shell, { record, script }) {
  if (!record) {
    const meta = script.meta || {};
    return {
      label: h('span', { class: 'node' }, h('span', { class: 'node-type' }, 'plugin'), h('span', { class: 'node-name' }, text(meta.task_id || meta.name))),
      disabled: true,
      title: 'No sections',
    };
  }
  const isRoot = !record.parents || record.parents.length === 0;
  let result = text(record.result);
  let derived = false;
  if (!result && isRoot) {
    result = summaryOutcome(script.summary) || '';
    derived = Boolean(result);
  }
  const name = text(record.section_name);
  const id = text(record.section_id);
  const outcome = result ? ` — ${result}` : '';
  const derivedClass = derived ? ' derived' : '';
  return {
    href: urls.section(shell.rid, text(record.id)),
    title: `${text(record.section_type)} ${name}${outcome}`,
    label: h('span', { class: 'node' },
      h('span', { class: 'node-type' }, sectionTypeLabel(record.section_type)),
      h('span', { class: 'node-name' }, isRoot && id && id !== name ? h('span', { class: 'muted' }, `${id} `) : null, name),
      result ? h('span', { class: `node-result outcome-text-${outcomeClass(result)}${derivedClass}` }, result) : null,
      h('span', { class: 'node-time' }, formatDuration(record.run_time))),
  };
}
