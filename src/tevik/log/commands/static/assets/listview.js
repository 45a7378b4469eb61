// The archive list: newest first, one page at a time.
import { api, describeError, followsRunningJob, getJson, isRunningJob } from './api.js';
import { announce, clear, h, navLink } from './dom.js';
import { formatDuration, formatNumber, formatRate, formatTime, outcomeClass, summaryCounters, summaryOutcome } from './format.js';
import { showLive } from './liveview.js';
import { LIST_LIMITS, navigate, urls } from './routes.js';

function counterChips(summary) {
  return summaryCounters(summary)
    .filter((c) => c.value)
    .map((c) => h('span', { class: `chip outcome-${c.outcome}`, title: `${c.value} ${c.label}` }, `${formatNumber(c.value)} ${c.label}`));
}

function rowOf(row) {
  const rid = String(row.result_id ?? '');
  const link = navLink(urls.result(rid), { class: 'rid' }, rid);
  if (row.status === 'errored') {
    return h('tr', { class: 'errored-row' },
      h('td', {}, link),
      h('td', {}, h('span', { class: 'status status-errored' }, 'errored')),
      h('td', { colspan: 6 },
        h('span', { class: 'muted' }, 'Could not be read: '),
        h('span', { class: 'path' }, String(row.archive_location ?? ''))));
  }
  const summary = row.summary || {};
  const outcome = summaryOutcome(summary);
  return h('tr', {},
    h('td', {}, link),
    h('td', {}, h('span', { class: `status status-${row.status === 'completed' ? 'completed' : 'other'}` }, String(row.status ?? ''))),
    h('td', {}, h('span', { class: 'suite' }, String(row.suite_name ?? '')),
      row.testbed ? h('span', { class: 'muted sub' }, ` on ${row.testbed}`) : null),
    h('td', {}, String(row.submitter ?? '')),
    h('td', { class: 'num' }, h('time', {}, formatTime(row.start_time))),
    h('td', { class: 'num' }, formatDuration(row.run_time)),
    h('td', { class: 'chips' }, counterChips(summary)),
    h('td', { class: `num outcome-text-${outcome || 'none'}` }, formatRate(summary.success_rate)));
}

function pager(offset, limit, count, rows) {
  const from = rows ? offset + 1 : 0;
  const to = offset + rows;
  const prev = offset > 0 ? navLink(urls.list(Math.max(0, offset - limit), limit), { class: 'button', rel: 'prev' }, '← Newer') : h('span', { class: 'button disabled', 'aria-disabled': 'true' }, '← Newer');
  const next = to < count ? navLink(urls.list(offset + limit, limit), { class: 'button', rel: 'next' }, 'Older →') : h('span', { class: 'button disabled', 'aria-disabled': 'true' }, 'Older →');
  const size = h('select', { 'aria-label': 'Archives per page', onchange: (e) => navigate(urls.list(0, Number(e.target.value))) },
    [...new Set([...LIST_LIMITS, limit])].sort((a, b) => a - b).map((n) => h('option', { value: n, selected: n === limit }, `${n} per page`)));
  return h('nav', { class: 'list-pager', 'aria-label': 'Archive pages' },
    prev, next, h('span', { class: 'muted' }, `${formatNumber(from)}–${formatNumber(to)} of ${formatNumber(count)}`), size);
}

export async function showList(route, page) {
  const { offset, limit } = route;
  // A viewer opened on a running job has no archive to list until the job ends, and says so
  // with a 400: the page follows the run instead of asking.
  if (await followsRunningJob()) {
    if (page.isCurrent(route)) await showLive(route, page);
    return;
  }
  if (!page.isCurrent(route)) return;
  page.setCrumbs([{ text: 'Archives' }]);
  page.setTitle('Archives');
  const main = clear(page.main);
  const heading = h('h1', { tabindex: -1 }, 'Result archives');
  const body = h('div', { class: 'list-body', 'aria-busy': 'true' }, h('p', { class: 'muted loading-text' }, 'Loading the archives…'));
  main.append(h('div', { class: 'list-page' }, h('div', { class: 'page-head' }, heading), body));
  page.headingForFocus = heading;

  let reply;
  try {
    reply = await getJson(api.list(offset, limit));
  } catch (err) {
    if (!page.isCurrent(route)) return;
    // Refused for a running job all the same (the probe went unanswered, or the run's archive
    // is not registered after all): the page follows the run.
    if (isRunningJob(err)) {
      await showLive(route, page);
      return;
    }
    body.setAttribute('aria-busy', 'false');
    clear(body).append(h('div', { class: 'error', role: 'alert' }, h('p', {}, `The archive list could not be read. ${describeError(err)}`)));
    return;
  }
  if (!page.isCurrent(route)) return;
  const rows = Array.isArray(reply && reply.results) ? reply.results : [];
  const count = typeof reply.count === 'number' ? reply.count : rows.length;
  body.setAttribute('aria-busy', 'false');
  clear(body);
  if (!rows.length) {
    body.append(h('p', { class: 'notice' }, count ? 'No archives on this page.' : 'No result archives were found.'),
      offset > 0 ? navLink(urls.list(0, limit), { class: 'button' }, 'First page') : null);
    announce('No archives');
    return;
  }
  const table = h('table', { class: 'grid archives' },
    h('caption', { class: 'visually-hidden' }, 'Result archives, newest first'),
    h('thead', {}, h('tr', {},
      ['Result', 'Status', 'Suite', 'Submitter', 'Started', 'Run time', 'Summary', 'Success'].map((t) => h('th', { scope: 'col' }, t)))),
    h('tbody', {}, rows.map(rowOf)));
  body.append(pager(offset, limit, count, rows.length), h('div', { class: 'table-scroll' }, table));
  announce(`Archives ${offset + 1} to ${offset + rows.length} of ${count}`);
}
