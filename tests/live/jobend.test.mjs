// A viewer far behind the job at its end (stopped while the job publishes its events and ends)
// still takes every event, the end last, registers the run's archive and tells its pages: a
// page ends on the run's result with the job's final counts.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startJobsim } from '../browser/support.mjs';
import { HANG_MS, LiveClient, eventually, makeScratch, shownSections, startTevik, tailsBelow } from './support.mjs';

describe('a viewer behind the job at its end', () => {
  it('takes every event, the end last, and ends its pages on the run\'s result', async () => {
    const scratch = makeScratch();
    // 2 tasks of 40 test cases: some 1,300 events, 700 kB, several times what the sockets
    // between the job and a stopped viewer hold.
    // The job waits for its stopped viewer as long as a stuck test would: the bounds of its
    // drain count from its close, which comes while the viewer is stopped, and a loaded machine
    // may let the test go on (and the viewer with it) only seconds later.
    process.env.TEVIK_REPORTER_DRAIN_MS = `${5 * HANG_MS},${5 * HANG_MS}`;
    const jobsim = startJobsim(path.join(scratch, 'archives'), ['--hold', '--wait', '1', '--pace', '0', '-t', '2', '-s', '40']);
    delete process.env.TEVIK_REPORTER_DRAIN_MS;
    const runDir = await jobsim.runDir;
    // The viewer is stopped as long as the job takes on a loaded machine: the page's pings
    // time out only when the test is stuck.
    const viewer = startTevik(['logs', 'view', runDir, '--liveview', '--keepalive', '--no-browser', '--host', '127.0.0.1', '--port', '0'],
      scratch, undefined, { TEVIK_SIO_PING_MS: `25000,${HANG_MS}` });
    let client;
    try {
      const url = await viewer.url;
      await jobsim.held(); // the viewer has subscribed
      client = new LiveClient(url);
      await client.cmd('connect_successfully');
      client.command('get_testsuite');
      const records = [...(await client.cmd('get_testsuite')).data.sections];

      viewer.child.kill('SIGSTOP');
      try {
        assert.match(await jobsim.order('until stop_testsuite'), /^held after stop_testsuite /);
        // The job closes its reporter and waits for its subscriber, which is stopped: it is
        // behind by most of the job's events.
        jobsim.child.stdin.end('go\n');
        await eventually(() => !fs.existsSync(path.join(runDir, 'reporter.sock')), 'the job closing its reporter');
      } finally {
        viewer.child.kill('SIGCONT');
      }

      // Only a stuck test waits this long: a loaded machine catches up in seconds.
      const gone = () => client.messages.find((m) => m.event === 'reporter_gone');
      await eventually(() => client.terminations.length > 0 || gone(), 'the run\'s end', 5 * HANG_MS);
      assert.equal(gone()?.data, undefined, 'the viewer lost the end of the run');
      const [end] = client.terminations;
      assert.match(end.result_id ?? '', /^LOG\d{7}$/, 'the run\'s archive registered');
      assert.deepEqual(await jobsim.exited, { code: 0, signal: null });
      records.push(...client.messages.filter((m) => m.cmd === 'section').map((m) => m.data));
      const sections = [...shownSections(records).values()];
      assert.deepEqual(sections.filter((s) => s.result === 'running' || !s.stop_time).map((s) => s.id), [], 'every section finished');
      assert.equal(sections.find((s) => s.section_type === 'testsuite')?.event, 'stop_testsuite');
      const tasks = new Set(sections.filter((s) => s.section_type === 'task').map((s) => s.id));
      assert.equal(tasks.size, 2);
      // Each task: a common setup, 40 test cases and a common cleanup, all passed, counted as
      // the page counts them (below a task, its plugins aside) and as the run's result does.
      const counted = sections.filter((s) => tasks.has(s.parent_id) && !/plugin$/.test(s.section_type));
      const passed = counted.filter((s) => s.result === 'passed').length;
      assert.equal(passed, 84);
      assert.equal(counted.length, 84);
      const result = await (await fetch(`${url}/private/v1/standalone/results/${end.result_id}`)).json();
      assert.equal(result.summary.pass, passed);
      assert.equal(result.summary.fail, 0);
    } finally {
      client?.close();
      viewer.child.kill('SIGCONT');
      viewer.child.kill('SIGINT');
      jobsim.child.kill('SIGKILL');
      await viewer.exited;
      await jobsim.exited;
      assert.doesNotMatch(viewer.output(), /Sanitizer|runtime error:/, 'the viewer ran clean');
      await eventually(() => tailsBelow(scratch).length === 0, 'no tail left');
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  });
});
