// One section of a result: its record, its device commands, and its log or one command's log.
//
// showSection(shell, route, page) takes the result's shell (resultview.js), whose rid, model,
// sections, tree and detail it reads and whose sectionView it keeps (the view shown, reused while
// the address stays on its section); the route of a section or of one of its commands (routes.js:
// rid, sid, eid, window); and the page's frame (main.js).
import { api, getJson } from './api.js';
import { clear, h, navLink } from './dom.js';
import { formatDuration, formatNumber, formatTime, outcomeClass } from './format.js';
import { LogPane } from './logpane.js';
import { addressState, cached, downloadButton, errorBox, keyValues, outcomeBadge, resultCrumbs, text } from './resultparts.js';
import { rememberWindow, urls } from './routes.js';

// Kept for the life of the page, like the result: the server splits the log anew on every request.
const commandLists = new Map();
const getCommands = (rid, sid) => cached(commandLists, `${rid}\n${sid}`, async () => {
  const reply = await getJson(api.commands(rid, sid));
  return Array.isArray(reply) ? reply : [];
});

function ancestorsOf(shell, record) {
  return (Array.isArray(record.parents) ? record.parents : [])
    .map((n) => shell.sections.get(String(n)))
    .filter(Boolean)
    .map(({ record: r }) => ({ text: text(r.section_name) || text(r.id), href: urls.section(shell.rid, text(r.id)) }));
}

function isRobot(shell) {
  return Boolean(shell.model && shell.model.meta && shell.model.meta.result_format === 'robot');
}

export async function showSection(shell, route, page) {
  const { rid, sid } = route;
  const entry = shell.sections && shell.sections.get(sid);
  if (!entry) {
    shell.tree && shell.tree.select(null);
    shell.sectionView = null;
    const box = h('div', { class: 'detail-body' }, h('h2', { tabindex: -1 }, `Section ${sid}`), h('p', { class: 'muted' }, 'Loading…'));
    clear(shell.detail).append(box);
    page.headingForFocus = box.querySelector('h2');
    page.setCrumbs([...resultCrumbs(shell), { text: `Section ${sid}` }]);
    try {
      await getJson(api.section(rid, sid));
      box.lastChild.replaceWith(h('p', { class: 'notice' }, 'This section is not in the result that was loaded; reload the page.'));
    } catch (err) {
      if (page.isCurrent(route)) box.lastChild.replaceWith(errorBox(`Section ${sid} could not be read.`, err));
    }
    return;
  }
  const { record } = entry;
  const name = text(record.section_name) || `Section ${sid}`;
  shell.tree.select(sid);
  const crumbs = [...resultCrumbs(shell), ...ancestorsOf(shell, record)];

  let view = shell.sectionView;
  if (!view || view.sid !== sid) {
    view = buildSectionView(shell, sid, record, page);
    shell.sectionView = view;
    clear(shell.detail).append(view.element);
  }
  page.headingForFocus = view.heading;
  view.markCommand(route.view === 'command' ? route.eid : null);

  if (route.view === 'command') {
    page.setCrumbs([...crumbs, { text: name, href: urls.section(rid, sid) }, { text: 'Command' }]);
    page.setTitle(`Command · ${name} · ${rid}`);
    await view.showCommand(route.eid, crumbs, name);
  } else {
    page.setCrumbs([...crumbs, { text: name }]);
    page.setTitle(`${name} · ${rid}`);
    view.showLog(route.window);
  }
}

function buildSectionView(shell, sid, record, page) {
  const { rid } = shell;
  const robot = isRobot(shell);
  const name = text(record.section_name) || `Section ${sid}`;
  const heading = h('h2', { tabindex: -1 }, name, ' ', outcomeBadge(text(record.result)));
  const sourceLine = record.source_line !== undefined && record.source_line !== '' ? `:${text(record.source_line)}` : '';
  const logSpan = Number(record.log_size) > 0 ? ` + ${formatNumber(Number(record.log_size))} B` : ' to the end';
  const facts = [
    ['Type', text(record.section_type)],
    ['Id', text(record.section_id)],
    ['Started', formatTime(record.start_time)],
    ['Stopped', formatTime(record.stop_time)],
    ['Run time', formatDuration(record.run_time)],
    ['Source', record.source_file ? `${text(record.source_file)}${sourceLine}` : ''],
    ['Log', record.log_file ? `${text(record.log_file)} @ ${text(record.log_start ?? 0)}${logSpan}` : ''],
  ].filter(([, v]) => v);
  const reason = record.result_reason ? h('p', { class: `reason outcome-box-${outcomeClass(text(record.result))}` }, text(record.result_reason)) : null;

  const commandsBody = h('div', { class: 'commands-body' }, h('p', { class: 'muted loading-text' }, 'Loading…'));
  const commandsCount = h('span', { class: 'count' });
  const commands = h('details', { class: 'commands', open: true },
    h('summary', {}, 'Device commands ', commandsCount), commandsBody);
  const logHost = h('div', { class: 'log-host' });

  const element = h('article', { class: 'detail-body section-view', 'aria-labelledby': `sec-${sid}` },
    h('header', { class: 'section-head' }, Object.assign(heading, { id: `sec-${sid}` }),
      h('dl', { class: 'facts' }, facts.map(([k, v]) => h('div', {}, h('dt', {}, k), h('dd', {}, v))))),
    reason,
    h('details', { class: 'record' }, h('summary', {}, 'Section record'), keyValues(record)),
    commands,
    logHost);

  const links = new Map();
  const commandsReady = getCommands(rid, sid).then((list) => {
    clear(commandsBody);
    commandsCount.textContent = `(${list.length})`;
    if (!list.length) {
      commandsBody.append(h('p', { class: 'muted' }, 'No device commands in this section\'s log.'));
      commands.open = false;
      return list;
    }
    const rows = list.map((ex, i) => {
      const eid = text(ex.execute_id);
      const title = ex.title !== undefined ? text(ex.title) : (text(ex.logs).split('\n')[0] || '(no title)');
      const link = navLink(urls.command(rid, sid, eid), { class: ex.title === undefined ? 'preview' : null }, title);
      links.set(eid, link);
      return h('tr', {},
        h('td', { class: 'num muted' }, String(i + 1)),
        h('td', { class: 'nowrap' }, text(ex.device)),
        h('td', { class: 'nowrap' }, h('span', { class: `kind kind-${text(ex.execute_type) || 'none'}` }, text(ex.execute_type))),
        h('td', { class: 'cmd' }, link),
        h('td', { class: 'num' }, text(ex.start_time)));
    });
    commandsBody.append(h('div', { class: 'table-scroll commands-scroll' }, h('table', { class: 'grid' },
      h('thead', {}, h('tr', {}, ['#', 'Device', 'Kind', 'Command', 'Time'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, rows))));
    return list;
  }, (err) => {
    clear(commandsBody).append(errorBox('The device commands could not be read.', err));
    commandsCount.textContent = '';
    return [];
  });

  let mode = null;
  const view = {
    sid, element, heading,
    focusCommand(eid) {
      const link = links.get(eid);
      if (link) link.focus();
      return Boolean(link);
    },
    markCommand(eid) {
      commandsReady.then(() => {
        for (const [key, link] of links) {
          if (key === eid) {
            link.setAttribute('aria-current', 'true');
            link.closest('tr').classList.add('current');
            link.scrollIntoView({ block: 'nearest' });
          } else {
            link.removeAttribute('aria-current');
            link.closest('tr').classList.remove('current');
          }
        }
      });
    },
    showLog(state) {
      if (mode === 'section') return;
      mode = 'section';
      if (!record.log_file && !robot) {
        logHost.replaceChildren(h('p', { class: 'notice' }, 'This section names no log file.'));
        return;
      }
      const modes = robot ? ['messages'] : ['lines', 'chars'];
      const save = robot ? null : downloadButton(page, api.sectionLogSave(rid, sid), `${text(record.section_id) || sid}.log`, 'Save log');
      const pane = new LogPane({
        label: `Log of ${name}`,
        // A Robot Framework section's messages are read through the log route, whose offset
        // and limit count messages there.
        windowUrl: (by, st) => api.sectionLog(rid, sid, by === 'messages' ? 'chars' : by, st),
        modes,
        countIsLines: false,
        wholeHint: robot ? 'The file output.xml, under Files, holds it whole.' : 'Save log gives the whole log.',
        onWindow: (st) => rememberWindow(urls.section(rid, sid, addressState(st, modes))),
        actions: save ? [save] : [],
      }, state || {});
      logHost.replaceChildren(h('h3', { class: 'pane-title' }, 'Section log'), pane.element);
      pane.load();
    },
    async showCommand(eid) {
      mode = `command:${eid}`;
      const title = h('h3', { class: 'pane-title' }, 'Command log');
      const back = navLink(urls.section(rid, sid), { class: 'button' }, '← Section log');
      const pane = new LogPane({
        label: 'Command log',
        wholeUrl: api.commandLog(rid, sid, eid),
        wholeHint: 'Save log, in the section log\'s toolbar, gives it whole.',
        actions: [back],
      });
      logHost.replaceChildren(title, pane.element);
      pane.load();
      const list = await commandsReady;
      if (mode !== `command:${eid}`) return;
      const ex = list.find((e) => text(e.execute_id) === eid);
      if (ex) {
        title.replaceChildren('Command ', h('code', {}, ex.title !== undefined ? text(ex.title) : text(ex.execute_type)),
          ex.device ? ` on ${text(ex.device)}` : '', ex.start_time ? h('span', { class: 'muted' }, ` at ${text(ex.start_time)}`) : '');
        const command = ex.title !== undefined ? text(ex.title) : 'Command';
        page.setTitle(`${command} · ${name} · ${rid}`);
        page.updateLastCrumb(command);
      }
    },
  };
  return view;
}
