// Archive files whose names hold blanks, a tab, a "%" or letters that are not ASCII: the page
// links them so that their names come back whole, opens them, shows their report and
// downloads them under their own names. The archive is made here.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openViewer, textMatches as matches } from './support.mjs';

const API = '/private/v1/standalone/results';
const FILES = {
  'TaskLog.Task-1': 'task log\n',
  'run notes.txt': 'first note\nsecond note\n',
  'tab\tname.log': 'tabbed\n',
  '100%41.txt': 'percent\n',
  'r\u00e9sum\u00e9 \u20ac.log': 'accents\n',
  'screen shot 1.png': '\x89PNG not really\n',
  'run report.html': '<!DOCTYPE html><title>run report</title><p>report</p>\n',
};

describe('archive files with unusual names', () => {
  let opened;
  let folder;
  let page;
  let base;
  let rid;
  let pageErrors;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  const downloadBy = async (click) => {
    const [download] = await Promise.all([page.waitForEvent('download'), click()]);
    return { name: download.suggestedFilename(), body: fs.readFileSync(await download.path(), 'utf8') };
  };
  const openFromList = async (name) => {
    await page.goto(`${base}/results/${rid}/files`);
    await page.locator('table.files a', { hasText: name }).click();
    await page.waitForURL(`${base}/results/${rid}/files/${encodeURIComponent(name)}`);
  };

  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-names-'));
    for (const [name, text] of Object.entries(FILES)) fs.writeFileSync(path.join(folder, name), text);
    const archive = path.join(folder, 'names.zip');
    execFileSync('zip', ['-q', '-j', archive, ...Object.keys(FILES).map((name) => path.join(folder, name))]);
    opened = await openViewer(archive);
    ({ page, base, pageErrors } = opened);
    rid = (await (await page.request.get(`${base}${API}`)).json()).results[0].result_id;
  });

  after(async () => {
    if (opened) await opened.close();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  it('opens a file whose name holds blanks from the list and again from its address', async () => {
    await openFromList('run notes.txt');
    await textMatches('.log-position', /^Lines 1–2 of 2$/);
    assert.equal(await page.locator('.log-lines .ln').nth(1).textContent(), 'second note');
    await page.reload();
    await textMatches('.log-position', /^Lines 1–2 of 2$/);
    const file = await downloadBy(() => page.getByRole('button', { name: 'Download', exact: true }).click());
    assert.deepEqual(file, { name: 'run notes.txt', body: FILES['run notes.txt'] });
  });

  it('opens and downloads a name with a tab, saved with "_" for it', async () => {
    await openFromList('tab\tname.log');
    await textMatches('.log-lines', /tabbed/);
    const file = await downloadBy(() => page.getByRole('button', { name: 'Download', exact: true }).click());
    assert.deepEqual(file, { name: 'tab_name.log', body: FILES['tab\tname.log'] });
  });

  it('downloads each file under its own name', async () => {
    await page.goto(`${base}/results/${rid}/files`);
    await page.locator('table.files tbody tr').first().waitFor();
    for (const name of ['100%41.txt', 'r\u00e9sum\u00e9 \u20ac.log', 'screen shot 1.png']) {
      const file = await downloadBy(() => page.getByRole('button', { name: `Download ${name}`, exact: true }).click());
      assert.deepEqual(file, { name, body: FILES[name] });
    }
  });

  it('shows an HTML report whose name holds a blank', async () => {
    await openFromList('run report.html');
    const report = page.getByRole('link', { name: 'Open report' });
    const href = await report.getAttribute('href');
    assert.equal(href, `/results/${rid}/archive/run%20report.html`);
    const reply = await page.request.get(`${base}${href}`);
    assert.equal(reply.status(), 200);
    assert.equal(await reply.text(), FILES['run report.html']);
    assert.deepEqual(pageErrors, []);
  });
});
