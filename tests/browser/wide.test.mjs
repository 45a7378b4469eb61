// Logs whose lines are too wide for one window (the server cuts a window at 4 MiB of text and
// says so): paged in a real browser, every line and message is shown once, and a line that
// alone passes the bound is shown cut with a word saying how to get it whole. The archives are
// made here: a task log of 100 KB lines with one line of 4.5 MiB, and a Robot Framework output
// of 200 KB messages with one of 4.25 MiB.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { artifacts, openViewer, textMatches as matches } from './support.mjs';

const API = '/private/v1/standalone/results';
const MiB = 1 << 20;
// Each page of these logs is megabytes of text, read, sent and drawn: a stuck test ends here.
const WAIT = 120000;

// Lines 1-2 and 63 are task-log lines of host h1 (line 2 opens a device command that line 63
// closes); the others are a tag ("w0003") and a filler. Lines 65-80 are of two-byte characters.
const HEADS = {
  1: "1: h1: 2024-03-18T02:10:12: %TEST-6-INFO: %[pid=7][pname=Task-1]: Starting section 'wide'",
  2: "2: h1: 2024-03-18T02:10:13: %CONN-6-INFO: %[pid=7][pname=Task-1]: +++ r1: executing command 'show wide' +++",
  63: '3: h1: 2024-03-18T02:10:14: %TEST-6-INFO: %[pid=7][pname=Task-1]: The command has ended',
};
const tag = (n) => `w${String(n).padStart(4, '0')} `;
function taskLogLine(n) {
  if (HEADS[n]) return HEADS[n];
  if (n === 64) return tag(n) + 'y'.repeat(4.5 * MiB);
  return tag(n) + (n > 64 ? 'ü' : 'x').repeat(100000);
}
const TASK_LINES = Array.from({ length: 80 }, (_, i) => taskLogLine(i + 1));
const TASK_LOG = `${TASK_LINES.join('\n')}\n`;

const resultsYaml = (size) => `version: 3
report:
  name: wide_lines
  id: wide_lines-1
  submitter: tester
  runtime: 3.0
  starttime: 2024-03-18 02:10:12
  stoptime: 2024-03-18 02:10:15
  host: h1
  summary: {passed: 1, success_rate: 100.0, total: 1}
  tasks:
    - id: Task-1
      name: wide
      type: Task
      testscript: /srv/wide.py
      logfile: TaskLog.Task-1
      starttime: 2024-03-18 02:10:12
      stoptime: 2024-03-18 02:10:15
      runtime: 3.0
      summary: {passed: 1, success_rate: 100.0, total: 1}
      sections:
        - name: wide_case
          id: wide_case
          type: TestCase
          starttime: 2024-03-18 02:10:12
          stoptime: 2024-03-18 02:10:15
          runtime: 3.0
          result: {value: passed}
          logs: {file: TaskLog.Task-1, begin: 0, size: ${size}}
`;

// 30 messages of one keyword; message 25 alone passes the bound.
const message = (n) => `m${String(n).padStart(4, '0')} ${(n === 25 ? 'q' : 'r').repeat(n === 25 ? 4.25 * MiB : 200000)}`;
const MESSAGES = Array.from({ length: 30 }, (_, i) => message(i + 1));
const outputXml = () => `<?xml version="1.0" encoding="UTF-8"?>
<robot generator="Robot 4.1.3 (Python 3.9.2 on linux)" generated="20240318 03:02:11.482" rpa="false" schemaversion="2">
<suite id="s1" name="Wide" source="/srv/robot/wide.robot">
<test id="s1-t1" name="Wide Messages">
<kw name="Show Command" library="LabDevices">
<doc>Runs a show command on a device and returns its output.</doc>
${MESSAGES.map((text) => `<msg timestamp="20240318 03:02:13.407" level="INFO">${text}</msg>`).join('\n')}
<status status="PASS" starttime="20240318 03:02:13.282" endtime="20240318 03:02:13.532"/>
</kw>
<status status="PASS" starttime="20240318 03:02:13.282" endtime="20240318 03:02:13.541"/>
</test>
<status status="PASS" starttime="20240318 03:02:11.482" endtime="20240318 03:02:16.985"/>
</suite>
<statistics>
<total>
<stat pass="1" fail="0" skip="0">All Tests</stat>
</total>
<tag>
</tag>
<suite>
<stat pass="1" fail="0" skip="0" id="s1" name="Wide">Wide</stat>
</suite>
</statistics>
<errors>
</errors>
</robot>
`;

// The viewer and a page (openViewer) on a zip of `files` ({name: text}) made in a scratch
// folder of its own, which close() removes too.
async function openArchive(files) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-wide-'));
  const removeFolder = () => fs.rmSync(folder, { recursive: true, force: true });
  try {
    for (const [file, text] of Object.entries(files)) fs.writeFileSync(path.join(folder, file), text);
    const archive = path.join(folder, 'wide.zip');
    execFileSync('zip', ['-q', '-j', archive, ...Object.keys(files).map((file) => path.join(folder, file))]);
    const opened = await openViewer(archive);
    opened.page.setDefaultTimeout(WAIT);
    return { ...opened, close: () => opened.close().finally(removeFolder) };
  } catch (err) {
    removeFolder();
    throw err;
  }
}

// What a page shows: its position, its word (if any) and its lines or messages (number, tag,
// length, whether cut). Runs in the page.
function shownLines() {
  return {
    position: document.querySelector('.log-position').textContent,
    note: document.querySelector('.log-note')?.textContent ?? null,
    lines: [...document.querySelectorAll('.log-lines .ln')].map((el) => {
      const text = el.classList.contains('msg') ? el.lastChild.textContent : el.textContent;
      return { n: Number(el.dataset.n), head: text.slice(0, 6), length: text.length, cut: el.classList.contains('cut') };
    }),
  };
}

// Walks a pane from the page shown now through Next until Next is disabled: what `read` (run
// in the page) gives of each page.
async function pageThrough(page, read = shownLines) {
  const pages = [];
  for (;;) {
    await page.locator('.log-body[aria-busy="false"]').waitFor();
    pages.push(await page.evaluate(read));
    const next = page.getByRole('button', { name: 'Next', exact: true });
    if (await next.isDisabled()) return pages;
    const before = await page.locator('.log-position').textContent();
    await next.click();
    await page.waitForFunction((shown) => document.querySelector('.log-position').textContent !== shown, before);
  }
}

// Every item 1..count once and in order, each whole but the ones named in `cut`, which are
// the start of their item.
function assertEachOnce(pages, items, cut) {
  const seen = pages.flatMap((p) => p.lines);
  assert.deepEqual(seen.map((line) => line.n), items.map((_, i) => i + 1));
  for (const line of seen) {
    const expected = items[line.n - 1];
    assert.equal(line.head, expected.slice(0, 6), `item ${line.n}`);
    assert.equal(line.cut, cut.includes(line.n), `item ${line.n} cut`);
    if (line.cut) assert.ok(line.length > 0 && line.length < expected.length, `item ${line.n} is cut`);
    else assert.equal(line.length, expected.length, `item ${line.n} is whole`);
  }
}

describe('a task log of wide lines', () => {
  let opened;
  let page;
  let base;
  let rid;
  let sid;
  let pageErrors;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);

  before(async () => {
    opened = await openArchive({ 'results.yaml': resultsYaml(Buffer.byteLength(TASK_LOG)), 'TaskLog.Task-1': TASK_LOG });
    ({ page, base, pageErrors } = opened);
    rid = (await (await page.request.get(`${base}${API}`)).json()).results[0].result_id;
    const model = await (await page.request.get(`${base}${API}/${rid}`)).json();
    sid = model.scripts[0].sections.find((s) => s.section_name === 'wide_case').id;
  });

  after(async () => {
    if (opened) await opened.close();
  });

  // Lines 3-62 take 100,006 bytes each: 41 of them fill a page, and line 64 needs a page of its own.
  const LINE_PAGES = ['1–43', '44–63', '64–64', '65–80'];

  it('pages a file by lines: every line once, the one too wide shown cut', async () => {
    await page.goto(`${base}/results/${rid}/files/TaskLog.Task-1`);
    const pages = await pageThrough(page);
    assert.deepEqual(pages.map((p) => p.position), LINE_PAGES.map((range) => `Lines ${range} of 80`));
    assertEachOnce(pages, TASK_LINES, [64]);
    assert.match(pages[0].note, /ends before line 44.*Next starts with it/);
    assert.match(pages[2].note, /^Line 64 is longer than the 4 MiB a page holds and is shown cut\. Download gives the whole file\.$/);
    assert.equal(pages[3].note, null);
  });

  it('pages the section log by lines, whose count is no number of lines', async () => {
    await page.goto(`${base}/results/${rid}/sections/${sid}`);
    await textMatches('.section-view h2', /wide_case/);
    const pages = await pageThrough(page);
    assert.deepEqual(pages.map((p) => p.position), LINE_PAGES.map((range) => `Lines ${range}`));
    assertEachOnce(pages, TASK_LINES, [64]);
    assert.match(pages[2].note, /Line 64 is longer.*Save log gives the whole log\.$/);

    // Previous goes back over pages of any length.
    await page.getByRole('button', { name: 'Previous', exact: true }).click();
    await textMatches('.log-position', /^Lines 64–64$/);
    await page.screenshot({ path: path.join(artifacts, 'wide-cut-line.png') });
  });

  it('pages a raw character window larger than the bound, byte for byte', async () => {
    await page.goto(`${base}/results/${rid}/files/TaskLog.Task-1?by=chars&limit=5000000&raw=1`);
    const texts = await pageThrough(page, () => document.querySelector('pre.raw').textContent);
    assert.ok(texts.length >= 3, `${texts.length} pages`);
    assert.ok(texts.every((text) => Buffer.byteLength(text) <= 4 * MiB));
    assert.ok(texts.join('') === TASK_LOG, 'the pages join into the file');
  });

  it('says that a command log is cut and where the whole log is', async () => {
    await page.goto(`${base}/results/${rid}/sections/${sid}`);
    await page.locator('.commands a', { hasText: 'show wide' }).click();
    await page.waitForURL(/\/commands\/[^/]+$/);
    // The banner and the 41 wide lines that fill the window, then the start of the next one.
    await textMatches('.log-position', /^43 lines, cut at 4 MiB$/);
    assert.match(await page.locator('.log-note').textContent(), /^Only the first 4 MiB of this log are shown\. Save log, in the section log's toolbar, gives it whole\.$/);
    const lines = page.locator('.log-lines .ln');
    assert.match(await lines.first().textContent(), /\+\+\+ r1: executing command 'show wide' \+\+\+/);
    assert.equal(await lines.last().getAttribute('class'), 'ln cut');
    assert.deepEqual(pageErrors, []);
  });
});

describe('Robot Framework messages too wide for one window', () => {
  let opened;
  let page;
  let base;
  let pageErrors;

  before(async () => {
    opened = await openArchive({ 'output.xml': outputXml() });
    ({ page, base, pageErrors } = opened);
  });

  after(async () => {
    if (opened) await opened.close();
  });

  it('pages the messages: every one once, the one too long shown cut', async () => {
    await page.goto(`${base}/`);
    await page.waitForURL(/\/results\/LOG\d+$/);
    await page.locator('[role="tree"] .tree-link', { hasText: 'Wide Messages' }).click();
    await page.waitForURL(/\/sections\/\d+$/);
    const pages = await pageThrough(page);
    // 20 messages of 200 KB fill a page; message 25 needs one of its own.
    assert.deepEqual(pages.map((p) => p.position), ['1–20', '21–24', '25–25', '26–30'].map((range) => `Messages ${range} of 30`));
    assertEachOnce(pages, MESSAGES, [25]);
    assert.match(pages[2].note, /^Message 25 is longer.*output\.xml, under Files, holds it whole\.$/);
    assert.deepEqual(pageErrors, []);
  });
});
