// A Robot Framework result in a real browser: the example archive examples/robot-archive
// (build/robot.zip), opened once; a test's and a keyword's messages in the section log, paged
// by a number of messages.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifacts, buildDir, openViewer, textMatches as matches } from './support.mjs';

describe('Robot Framework result page', () => {
  let opened;
  let base;
  let page;
  let pageErrors;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `robot-${name}.png`) });
  const treeLink = (name) => page.locator('[role="tree"] .tree-link', { hasText: name });
  const messages = () => page.locator('.log-lines.messages .ln').allTextContents();
  const openSection = async (name) => {
    await treeLink(name).first().click();
    await page.waitForURL(/\/sections\/\d+$/);
    await textMatches('.section-view h2', new RegExp(name));
  };

  before(async () => {
    opened = await openViewer(path.join(buildDir, 'robot.zip'));
    ({ base, page, pageErrors } = opened);
  });

  after(async () => {
    if (opened) await opened.close();
  });

  it('shows a test and one of its keywords with their own messages', async () => {
    // The archive named on the command line opens at once.
    await page.goto(`${base}/`);
    await page.waitForURL(/\/results\/LOG\d+$/);
    await textMatches('.result-page h1', /Edge Smoke/);
    assert.match(await treeLink('Software Release Matches').textContent(), /failed/);

    await openSection('Interfaces Are Up');
    await textMatches('.log-position', /^Messages 1–2 of 2$/);
    const ofTest = await messages();
    assert.match(ofTest[0], /INFO.*\+\+\+ edge-r1: executing command 'show interfaces brief' \+\+\+/s);
    assert.match(ofTest[1], /4 interfaces up on edge-r1/);
    await shot('test');

    // A keyword's window holds only its own messages.
    await openSection('Show Command');
    await textMatches('.log-position', /^Messages 1–1 of 1$/);
    const ofKeyword = await messages();
    assert.equal(ofKeyword.length, 1);
    assert.match(ofKeyword[0], /mgmt0\s+up\s+up/);
    // Undocumented keywords and keywords inside keywords give no sections.
    assert.equal(await treeLink('Sleep').count(), 0);
    assert.equal(await treeLink('Open Channel').count(), 0);
    await shot('keyword');
    assert.deepEqual(pageErrors, []);
  });

  it('offers page sizes in messages, and asks the log window for that many', async () => {
    await openSection('Interfaces Are Up');
    await textMatches('.log-position', /^Messages 1–2 of 2$/);
    const size = page.getByLabel('Page size');
    assert.deepEqual(await size.locator('option').allTextContents(), ['100 messages', '250 messages', '500 messages', '1,000 messages']);
    // The window's offset and limit count messages on the log route.
    const asked = page.waitForRequest((request) => /\/sections\/\d+\/log\?/.test(request.url()));
    await size.selectOption({ label: '250 messages' });
    const query = new URL((await asked).url()).searchParams;
    assert.deepEqual([query.get('offset'), query.get('limit')], ['0', '250']);
    await textMatches('.log-position', /^Messages 1–2 of 2$/);
    assert.equal(new URL(page.url()).search, '?limit=250');
    assert.equal((await messages()).length, 2);
    assert.deepEqual(pageErrors, []);
  });
});
