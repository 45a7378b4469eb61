// Page addresses and window arithmetic of the viewer page, without a browser.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { api } from '../../src/tevik/log/commands/static/assets/api.js';
import { splitLines, utf8Length, windowLines, windowMessages } from '../../src/tevik/log/commands/static/assets/format.js';
import { parseRoute, urls } from '../../src/tevik/log/commands/static/assets/routes.js';

const at = (href) => {
  const url = new URL(href, 'http://viewer');
  return parseRoute({ pathname: url.pathname, search: url.search });
};

describe('page addresses', () => {
  it('give back the file path, section and command they were made from', () => {
    for (const path of ['TaskLog.Task-1', 'snapshots/core-r2 running#1.txt', 'a/b/100%?.log', 'über/ß.txt']) {
      assert.deepEqual(at(urls.file('LOG0000001', path)).path, path);
    }
    const route = at(urls.command('LOG0000001', '21', 'eb61f82e-9f99-3ee4-a54c-36aae4836811'));
    assert.deepEqual([route.view, route.rid, route.sid, route.eid], ['command', 'LOG0000001', '21', 'eb61f82e-9f99-3ee4-a54c-36aae4836811']);
  });

  it('keep a log window across a reload and ignore malformed numbers', () => {
    const route = at(urls.section('LOG0000001', '21', { by: 'chars', offset: 20480, limit: 65536, raw: true }));
    assert.deepEqual(route.window, { by: 'chars', offset: 20480, limit: 65536, raw: true });
    assert.deepEqual(at('/results/LOG0000001/sections/21?offset=-5&limit=0&by=bytes').window,
      { by: null, offset: 0, limit: null, raw: false });
    assert.deepEqual(at('/results?offset=50&limit=10'), { view: 'list', offset: 50, limit: 10 });
    assert.equal(at('/results/LOG0000001/').view, 'result');
  });

  it('reach the API routes of a file in a sub-folder', () => {
    assert.equal(api.fileWindow('LOG0000001', 'snapshots/a b.txt', 'lines', { offset: 100, limit: 100 }),
      '/private/v1/standalone/results/LOG0000001/filelines/snapshots/a%20b.txt?offset=100&limit=100');
    assert.equal(api.sectionLog('LOG0000001', '21', 'chars', { offset: 0, limit: 20480, raw: true }),
      '/private/v1/standalone/results/LOG0000001/sections/21/log?offset=0&limit=20480&raw=true');
    assert.equal(api.report('LOG0000001', 'reports/report.html'), '/results/LOG0000001/archive/reports/report.html');
  });
});

describe('window text', () => {
  it('counts UTF-8 bytes, the unit of character-window offsets', () => {
    assert.equal(utf8Length('abc'), 3);
    assert.equal(utf8Length('é→😀'), 2 + 3 + 4);
  });

  it('splits lines at "\\n" only, keeping "\\r" and a last line without an end', () => {
    assert.deepEqual(splitLines('a\r\nb\n\nc'), ['a\r', 'b', '', 'c']);
    assert.deepEqual(splitLines('a\n'), ['a']);
    assert.deepEqual(splitLines(''), []);
  });

  it('show the whole lines of a cut window and leave the piece of the next to the next page', () => {
    const cases = [
      // [text, truncated, lines shown, text shown, cut]
      ['a\nb\nc', false, ['a', 'b', 'c'], 'a\nb\nc', false],
      ['a\nb\npiece', true, ['a', 'b'], 'a\nb\n', false],
      ['a\nb\n', true, ['a', 'b'], 'a\nb\n', false], // the bound fell at a line's end
      ['start of one long line', true, ['start of one long line'], 'start of one long line', true],
    ];
    for (const [text, truncated, lines, shown, cut] of cases) {
      assert.deepEqual(windowLines(text, truncated), { text: shown, lines, cut }, JSON.stringify(text));
    }
    const m = (n) => ['t', 'INFO', `m${n}`];
    assert.deepEqual(windowMessages([m(1), m(2), m(3)], true), { messages: [m(1), m(2)], cut: false });
    assert.deepEqual(windowMessages([m(1)], true), { messages: [m(1)], cut: true });
    assert.deepEqual(windowMessages([m(1), m(2)], false), { messages: [m(1), m(2)], cut: false });
  });
});
