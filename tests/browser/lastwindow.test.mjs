// The Last window of a log or file read by characters: it ends at the total the window's reply
// gives ("Bytes 0–1,000 of 16,348"), a section's span or a file's size, as Last of the Lines
// view does where it knows the number of lines. Counted back from the total in bytes, it may
// start inside a character of UTF-8 text, which the viewer refuses to read: the page starts it
// at that character's first byte.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, openViewer, textMatches } from './support.mjs';

const API = '/private/v1/standalone/results';
const SECTION = 'check_prefixes_on_edge'; // of the demo archive: a span of 16,348 bytes

const pagerButton = (page, name) => page.locator('.logpane .pager button', { hasText: name });

// Opens a viewer on `archive` and resolves with it and the identifier of its result.
async function viewerOn(archive) {
  const opened = await openViewer(archive);
  const list = await (await opened.page.request.get(`${opened.base}${API}`)).json();
  return { opened, rid: list.results[0].result_id };
}

describe('the Last window of a section log by characters', () => {
  let opened;
  let rid;

  before(async () => {
    ({ opened, rid } = await viewerOn(path.join(buildDir, 'demo.zip')));
  });

  after(async () => {
    if (opened) await opened.close();
  });

  it('ends at the section\'s span, and Next and Last stop there', async () => {
    const { page, base } = opened;
    const result = await (await page.request.get(`${base}${API}/${rid}`)).json();
    const sections = result.scripts.flatMap((script) => script.sections);
    const section = sections.find((each) => each.section_name === SECTION);
    await page.goto(`${base}/results/${rid}/sections/${section.id}?by=chars&limit=1000`);
    await textMatches(page, '.log-position', /^Bytes 0–1,000 of 16,348$/);
    await pagerButton(page, 'Last').click();
    await textMatches(page, '.log-position', /^Bytes 15,348–16,348 of 16,348$/);
    assert.match(page.url(), /[?&]offset=15348\b/);
    assert.ok(await pagerButton(page, 'Next').isDisabled());
    assert.ok(await pagerButton(page, 'Last').isDisabled());
    await pagerButton(page, 'Previous').click();
    await textMatches(page, '.log-position', /^Bytes 14,348–15,348 of 16,348$/);
    assert.deepEqual(opened.pageErrors, []);
  });
});

describe('the Last window of a file by characters', () => {
  // 20,005 characters of 1 byte, 10,000 of 3 bytes, then 7 of 1: 50,012 bytes. The last
  // 20,480 characters counted back from there would start at byte 29,532, the last byte of a
  // character that starts at 29,530.
  const TEXT = `head\n${'a'.repeat(20000)}${'\u20ac'.repeat(10000)}\nended\n`;
  let folder;
  let opened;
  let rid;

  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-lastwindow-'));
    fs.writeFileSync(path.join(folder, 'TaskLog.Task-1'), 'task log\n');
    fs.writeFileSync(path.join(folder, 'euros.txt'), TEXT);
    const archive = path.join(folder, 'euros.zip');
    execFileSync('zip', ['-q', '-j', archive, path.join(folder, 'TaskLog.Task-1'), path.join(folder, 'euros.txt')]);
    ({ opened, rid } = await viewerOn(archive));
  });

  after(async () => {
    if (opened) await opened.close();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  it('ends at the file\'s size and starts at a character\'s first byte', async () => {
    const { page, base } = opened;
    assert.equal(Buffer.byteLength(TEXT), 50012);
    await page.goto(`${base}/results/${rid}/files/euros.txt`);
    await textMatches(page, '.log-position', /^Lines 1–3 of 3$/);
    await page.getByRole('button', { name: 'Characters' }).click();
    await textMatches(page, '.log-position', /^Bytes 0–21,430 of 50,012$/);
    await pagerButton(page, 'Last').click();
    await textMatches(page, '.log-position', /^Bytes 29,530–50,012 of 50,012$/);
    const shown = await page.locator('.log-lines .ln').allTextContents();
    assert.deepEqual(shown, ['\u20ac'.repeat(6825), 'ended']);
    assert.match(page.url(), /[?&]offset=29530\b/);
    assert.ok(await pagerButton(page, 'Next').isDisabled());
    assert.deepEqual(opened.pageErrors, []);
  });
});
