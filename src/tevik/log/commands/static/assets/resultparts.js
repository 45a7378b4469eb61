// Pieces that the result's views share: texts, boxes, buttons, records as tables, the way back.
import { describeError, download } from './api.js';
import { announce, h } from './dom.js';
import { asText as text, displayValue, formatDuration, formatNumber, formatTime, outcomeClass, summaryCounters } from './format.js';
import { PAGE_SIZES } from './logpane.js';
import { urls } from './routes.js';

export function cached(map, key, load) {
  if (!map.has(key)) {
    const promise = load();
    map.set(key, promise);
    promise.catch(() => map.delete(key)); // a later visit asks again
  }
  return map.get(key);
}

// The result's views take a record's value as text from here, with the rest of their pieces.
export { text };

export function errorBox(message, err, ...extra) {
  return h('div', { class: 'error', role: 'alert' }, h('p', {}, message, ' ', describeError(err)), extra);
}

export function outcomeBadge(result, { derived = false } = {}) {
  if (!result) return null;
  const cls = outcomeClass(result);
  const derivedClass = derived ? ' derived' : '';
  return h('span', { class: `badge outcome-${cls}${derivedClass}`, title: derived ? 'Worst outcome in the summary' : null }, result);
}

export function downloadButton(page, url, fallbackName, label, ariaLabel = null) {
  const button = h('button', { type: 'button', class: 'button', 'aria-label': ariaLabel }, label);
  button.addEventListener('click', async () => {
    button.disabled = true;
    announce(`Downloading ${fallbackName}`);
    try {
      const name = await download(url, fallbackName);
      announce(`Downloaded ${name}`);
    } catch (err) {
      page.notify(`${label} failed. ${describeError(err)}`);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

export function counterChips(summary) {
  return summaryCounters(summary).map((c) => {
    const zeroClass = c.value ? '' : ' zero';
    return h('span', { class: `chip outcome-${c.outcome}${zeroClass}` }, h('b', {}, formatNumber(c.value)), ` ${c.label}`);
  });
}

const KEY_LABELS = {
  suite_name: 'Suite', result_id: 'Result id', result_format: 'Format', submitter: 'Submitter', testbed: 'Testbed',
  run_time: 'Run time', start_time: 'Started', stop_time: 'Stopped', qor_tree: 'Tree', exec_host: 'Host',
  archive_location: 'Archive', job: 'Job', related_id: 'Related id', component: 'Component', branch: 'Branch',
  created_by: 'Created by', meta_info: 'Meta info', totaltasks: 'Tasks', extra: 'Extra',
  section_id: 'Section id', section_name: 'Name', section_type: 'Type', sequence_number: 'Number',
  parent_id: 'Parent', log_file: 'Log file', log_start: 'Log start', log_size: 'Log size',
  source_file: 'Source file', source_line: 'Source line', result: 'Result', result_reason: 'Reason',
  result_data: 'Result data', description: 'Description', fullid: 'Full id',
};

function valueCell(key, value) {
  if (key === 'run_time') {
    const shown = formatDuration(value);
    return h('span', { title: typeof value === 'number' ? `${value} s` : null }, shown);
  }
  if (key === 'start_time' || key === 'stop_time') return h('time', {}, formatTime(value));
  if (key === 'result') return outcomeBadge(text(value)) || '';
  if (value !== null && typeof value === 'object') {
    if (!Array.isArray(value) && Object.values(value).every((v) => v === null || typeof v !== 'object')) {
      return Object.keys(value).length ? keyValues(value) : h('span', { class: 'muted' }, '(none)');
    }
    return h('pre', { class: 'json' }, JSON.stringify(value, null, 2));
  }
  return displayValue(value);
}

export function keyValues(record, { skipEmpty = false } = {}) {
  const rows = [];
  for (const [key, value] of Object.entries(record)) {
    if (skipEmpty && (value === null || value === '' || (typeof value === 'object' && Object.keys(value).length === 0))) continue;
    rows.push(h('div', { class: 'kv-row' }, h('dt', { title: key }, KEY_LABELS[key] || key), h('dd', {}, valueCell(key, value))));
  }
  return h('dl', { class: 'kv' }, rows);
}

// The result's breadcrumb, with the suite's name once the model's head has come.
export function resultCrumbs(shell) {
  const model = shell.model || shell.head;
  const suite = model && model.meta && model.meta.suite_name;
  return [{ text: 'Archives', href: '/results' }, { text: suite ? `${shell.rid} ${suite}` : shell.rid, href: urls.result(shell.rid) }];
}

// Window state as kept in the address: defaults left out.
export function addressState(state, modes) {
  return {
    by: state.by === modes[0] ? null : state.by,
    offset: state.offset,
    limit: state.limit === PAGE_SIZES[state.by][0] ? null : state.limit,
    raw: state.raw,
  };
}
