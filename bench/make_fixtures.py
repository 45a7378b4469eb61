#!/usr/bin/env python3
"""Writes the large result archives that bench/compare.sh serves, into a directory:

  big.zip       a results.yaml of 20,000 section records (40 tasks of 500, 5.5 MB) and 40 task
                logs, each record's span the exact byte range of its lines
  big-results.yaml   the same results.yaml, for the YAML loader run beside the server
  logs.zip      two task logs stored uncompressed: TaskLog.split (200 MB, one section over
                all of it) and TaskLog.span (1 GB, one section over all of it)
  split.log     the 200 MB task log, for grep
  span.lines    the number of lines of the 1 GB task log

The files are made on every run and never committed. Only the standard library is used.

Usage: python3 bench/make_fixtures.py [--big-only] OUTPUT-DIRECTORY
  --big-only    big.zip alone (the browser tests' large section tree)
"""

import os
import sys
import zipfile

HOST = "ci-exec-03"
TASKS = 40
TESTCASES = 99  # and one common setup: 1 + 4 + 99 * 5 = 500 records a task
SUBSECTIONS = 4


class TaskLog:
    """Lines in the task-log format with a running sequence number and byte position."""

    def __init__(self, pname):
        self.pname = pname
        self.parts = []
        self.pos = 0
        self.seq = 0
        self.second = 0

    def line(self, app, text):
        self.second += 1
        stamp = "2024-03-18T%02d:%02d:%02d" % (2 + self.second // 3600 % 20, self.second // 60 % 60, self.second % 60)
        self.raw("%d: %s: %s: %%%s-6-INFO: %%[pid=4242][pname=%s]: %s\n" % (self.seq, HOST, stamp, app, self.pname, text))
        self.seq += 1

    def raw(self, text):
        data = text.encode()
        self.parts.append(data)
        self.pos += len(data)

    def command(self, device, command, output_lines):
        self.line("CONN", "+++ %s: executing command '%s' +++" % (device, command))
        self.raw("%s#%s\n" % (device, command))
        for k in range(output_lines):
            self.raw("GigabitEthernet0/%d    up    up    10.%d.0.%d    full    1000\n" % (k, k % 7, k))
        self.raw("%s#\n" % device)

    def data(self):
        return b"".join(self.parts)


def clock(position):
    """A time of day that grows with the position in the log."""
    second = position // 2000
    return "%02d:%02d:%02d" % (2 + second // 3600 % 20, second // 60 % 60, second % 60)


def section_yaml(out, indent, name, kind, log, begin, end, children=None):
    pad = " " * indent
    out.append("%s- name: %s\n" % (pad, name))
    out.append("%s  type: %s\n" % (pad, kind))
    out.append("%s  starttime: 2024-03-18 %s\n" % (pad, clock(begin)))
    out.append("%s  stoptime: 2024-03-18 %s\n" % (pad, clock(end)))
    out.append("%s  runtime: 1.0\n" % pad)
    out.append("%s  result: {value: passed}\n" % pad)
    out.append("%s  logs: {file: %s, begin: %d, size: %d}\n" % (pad, log, begin, end - begin))
    if children:
        out.append("%s  sections:\n" % pad)
        out.extend(children)


def subsection(log, name, index):
    """One subsection's lines; gives its record's YAML and its span."""
    begin = log.pos
    log.line("SCRIPT", "Starting section %s" % name)
    log.command("edge-r%d" % (index % 4), "show interfaces brief", 6)
    log.line("SCRIPT", "The result of section %s is => PASSED" % name)
    return begin, log.pos


def task(number):
    name = "Task-%d" % number
    log = TaskLog(name)
    records = []
    log.line("RUNNER", "Task %s starting" % name)

    def testcase(case_name, kind, sub_kind, count):
        begin = log.pos
        log.line("SCRIPT", "Starting %s %s" % (kind, case_name))
        children = []
        for s in range(count):
            sub_name = "%s_step%d" % (case_name, s)
            sub_begin, sub_end = subsection(log, sub_name, s)
            section_yaml(children, 12, sub_name, sub_kind, "TaskLog." + name, sub_begin, sub_end)
        log.line("SCRIPT", "The result of %s %s is => PASSED" % (kind, case_name))
        section_yaml(records, 8, case_name, kind, "TaskLog." + name, begin, log.pos, children)

    testcase("common_setup", "CommonSetup", "SetupSection", SUBSECTIONS - 1)
    for t in range(TESTCASES):
        testcase("tc_%03d" % t, "Testcase", "TestSection", SUBSECTIONS)
    log.line("RUNNER", "Task %s done" % name)

    head = [
        "    - id: %s\n" % name,
        "      name: suite_%d\n" % number,
        "      type: Task\n",
        "      testscript: /srv/regression/suite_%d.py\n" % number,
        "      logfile: TaskLog.%s\n" % name,
        "      starttime: 2024-03-18 02:10:11.202955\n",
        "      stoptime: 2024-03-18 02:13:34.871468\n",
        "      runtime: 203.669\n",
        "      summary: {passed: 100, failed: 0, success_rate: 100.0, total: 100}\n",
        "      sections:\n",
    ]
    return "".join(head + records), log.data()


def results_yaml(tasks_yaml):
    head = (
        "version: 3\n"
        "report:\n"
        "  name: nightly_scale\n"
        "  id: nightly_scale.4172381-20240318\n"
        "  submitter: dkarsten\n"
        "  runtime: 9000.0\n"
        "  starttime: 2024-03-18 02:10:04.318207\n"
        "  stoptime: 2024-03-18 04:40:04.318207\n"
        "  host: %s\n"
        "  totaltasks: %d\n"
        "  summary: {passed: %d, failed: 0, success_rate: 100.0, total: %d}\n"
        "  tasks:\n" % (HOST, len(tasks_yaml), 100 * len(tasks_yaml), 100 * len(tasks_yaml))
    )
    return head + "".join(tasks_yaml)


def big_log(path, target):
    """A task log of about `target` bytes: a block of task lines and banners, repeated."""
    log = TaskLog("Task-1")
    while log.pos < 4 << 20:
        log.line("SCRIPT", "Checking the routing table of every device")
        log.command("core-r%d" % (log.seq % 5), "show ip route summary", 48)
        log.line("SCRIPT", "Step passed: the routing table holds every prefix")
        log.line("CONN", "+++ edge-r1: config +++")
        log.raw("interface Loopback0\n no shutdown\n")
    block = log.data()
    written = lines = 0
    with open(path, "wb") as out:
        while written < target:
            out.write(block)
            written += len(block)
            lines += block.count(b"\n")
    with open(path + "-lines", "w") as out:
        out.write("%d\n" % lines)
    return written


def log_section_yaml(log_name, size):
    return (
        "version: 3\n"
        "report:\n"
        "  name: long_logs\n"
        "  id: long_logs.1-20240318\n"
        "  host: %s\n"
        "  runtime: 60.0\n"
        "  starttime: 2024-03-18 02:10:04.318207\n"
        "  stoptime: 2024-03-18 02:11:04.318207\n"
        "  submitter: dkarsten\n"
        "  summary: {passed: 2, total: 2}\n"
        "  tasks:\n"
        "    - id: Task-1\n"
        "      name: long_logs\n"
        "      type: Task\n"
        "      testscript: /srv/regression/long_logs.py\n"
        "      logfile: %s\n"
        "      starttime: 2024-03-18 02:10:04.318207\n"
        "      stoptime: 2024-03-18 02:11:04.318207\n"
        "      runtime: 60.0\n"
        "      summary: {passed: 2, total: 2}\n"
        "      sections:\n"
        "        - name: whole_log\n"
        "          type: Testcase\n"
        "          starttime: 2024-03-18 02:10:04.318207\n"
        "          stoptime: 2024-03-18 02:11:04.318207\n"
        "          runtime: 60.0\n"
        "          result: {value: passed}\n"
        "          logs: {file: %s, begin: 0, size: %d}\n" % (HOST, log_name, log_name, size)
    )


def main():
    big_only = sys.argv[1:2] == ["--big-only"]
    out_dir = sys.argv[2 if big_only else 1]
    os.makedirs(out_dir, exist_ok=True)

    tasks_yaml = []
    with zipfile.ZipFile(os.path.join(out_dir, "big.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        for number in range(1, TASKS + 1):
            text, data = task(number)
            tasks_yaml.append(text)
            zf.writestr("TaskLog.Task-%d" % number, data)
        document = results_yaml(tasks_yaml)
        zf.writestr("results.yaml", document)
    if big_only:
        return
    with open(os.path.join(out_dir, "big-results.yaml"), "w") as out:
        out.write(document)

    # The two long task logs: one section spans each whole file.
    split_path = os.path.join(out_dir, "split.log")
    span_path = os.path.join(out_dir, "span.log")
    split_size = big_log(split_path, 200 << 20)
    span_size = big_log(span_path, 1 << 30)
    two = log_section_yaml("TaskLog.split", split_size) + (
        "        - name: whole_span\n"
        "          type: Testcase\n"
        "          starttime: 2024-03-18 02:10:04.318207\n"
        "          stoptime: 2024-03-18 02:11:04.318207\n"
        "          runtime: 60.0\n"
        "          result: {value: passed}\n"
        "          logs: {file: TaskLog.span, begin: 0, size: %d}\n" % span_size
    )
    with zipfile.ZipFile(os.path.join(out_dir, "logs.zip"), "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("results.yaml", two)
        zf.write(split_path, "TaskLog.split")
        zf.write(span_path, "TaskLog.span")
    os.unlink(span_path)
    os.replace(span_path + "-lines", os.path.join(out_dir, "span.lines"))
    os.unlink(split_path + "-lines")
    print("big.zip: %d tasks, results.yaml %d bytes; split.log %d bytes; span %d bytes"
          % (TASKS, len(document), split_size, span_size))


if __name__ == "__main__":
    main()
