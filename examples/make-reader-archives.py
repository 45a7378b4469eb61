#!/usr/bin/env python3
"""Writes the example archives of the Robot Framework and device-clean readers.

examples/robot-archive/output.xml
    A Robot Framework 4 run of one suite of edge-router smoke tests: tests with
    documented library keywords whose messages carry device output, one failing
    test, one skipped test, a suite setup and teardown.

examples/clean-archive/CleanResultsDetails.yaml, TaskLog.Task-1, TaskLog.Task-2
    A device-clean run of three routers in two tasks, each device cleaned in
    steps; one device fails its version check. Every `logfile` span (begin,
    size, begin_lines, size_lines) is the exact byte and line range of its lines
    in its task log; the script reads the written files back and checks every
    span before it ends.

The output is deterministic (fixed clock, no randomness). Only the Python 3
standard library is used.

Usage: python3 examples/make-reader-archives.py
"""

import datetime
import os
import sys
from xml.sax.saxutils import escape, quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
ROBOT_OUT = os.path.join(HERE, "robot-archive")
CLEAN_OUT = os.path.join(HERE, "clean-archive")

RELEASE = "9.3.2"
OLD_RELEASE = "9.3.1"


def show_version(dev, release):
    return "\n".join([
        "{}#show version".format(dev),
        "Router Operating System, release {} (build 4411, 2023-11-02)".format(release),
        "System image file: flash:/ros-{}-x86_64.bin".format(release),
        "{} uptime is 0 days, 0 hours, 4 minutes".format(dev),
        "Last reload reason: clean",
        "{}#".format(dev),
    ])


def show_interfaces(dev, down=()):
    rows = ["{}#show interfaces brief".format(dev),
            "Interface   Admin  Oper   Address"]
    for index, name in enumerate(["eth1/1", "eth1/2", "eth1/3", "mgmt0"]):
        oper = "down" if name in down else "up"
        rows.append("{:<11} up     {:<6} 10.0.{}.{}/30".format(name, oper, 10 + index, 1 if dev < "m" else 2))
    rows.append("{}#".format(dev))
    return "\n".join(rows)


# ---------------------------------------------------------------------------
# Robot Framework output
# ---------------------------------------------------------------------------

class RobotClock:
    def __init__(self, start):
        self.now = start

    def stamp(self):
        return self.now.strftime("%Y%m%d %H:%M:%S.") + "{:03d}".format(self.now.microsecond // 1000)

    def advance(self, milliseconds):
        self.now += datetime.timedelta(milliseconds=milliseconds)


def robot_output():
    clock = RobotClock(datetime.datetime(2024, 3, 18, 3, 2, 11, 482000))
    out = []

    def status(result, start, text=""):
        body = escape(text)
        return "<status status={} starttime={} endtime={}>{}</status>".format(
            quoteattr(result), quoteattr(start), quoteattr(clock.stamp()), body) if text else \
            "<status status={} starttime={} endtime={}/>".format(quoteattr(result), quoteattr(start),
                                                                  quoteattr(clock.stamp()))

    def keyword(name, library, doc, args=(), messages=(), result="PASS", kind=None, took=250, inner=None):
        start = clock.stamp()
        head = "<kw name={} library={}{}>".format(quoteattr(name), quoteattr(library),
                                                  " type={}".format(quoteattr(kind)) if kind else "")
        lines = [head]
        if doc:
            lines.append("<doc>{}</doc>".format(escape(doc)))
        lines += ["<arg>{}</arg>".format(escape(a)) for a in args]
        for inner_kw in inner or []:
            lines.append(inner_kw())
        for level, text in messages:
            clock.advance(took // (len(messages) + 1))
            lines.append("<msg timestamp={} level={}>{}</msg>".format(quoteattr(clock.stamp()), quoteattr(level),
                                                                     escape(text)))
        clock.advance(took // (len(messages) + 1))
        lines.append(status(result, start))
        lines.append("</kw>")
        return "\n".join(lines)

    def test(test_id, name, doc, keywords, result="PASS", reason="", tags=("smoke",)):
        start = clock.stamp()
        body = [k() for k in keywords]
        lines = ["<test id={} name={}>".format(quoteattr(test_id), quoteattr(name))] + body
        lines.append("<doc>{}</doc>".format(escape(doc)))
        lines += ["<tag>{}</tag>".format(escape(t)) for t in tags]
        clock.advance(5)
        lines.append(status(result, start, reason))
        lines.append("</test>")
        return "\n".join(lines)

    def show(dev, command, text):
        return ("INFO", "+++ {}: executing command '{}' +++\n{}".format(dev, command, text))

    out.append('<?xml version="1.0" encoding="UTF-8"?>')
    out.append('<robot generator="Robot 4.1.3 (Python 3.9.2 on linux)" generated={} rpa="false" schemaversion="2">'
               .format(quoteattr(clock.stamp())))
    suite_start = clock.stamp()
    out.append('<suite id="s1" name="Edge Smoke" source="/srv/robot/edge_smoke.robot">')
    out.append(keyword("Connect To Testbed", "LabDevices", "Opens a session to every device of the testbed.",
                       ["lab-bb-17"], [("INFO", "Testbed 'lab-bb-17' loaded: 3 devices"),
                                       ("INFO", "Connected to edge-r1, edge-r4, core-r2")], kind="SETUP", took=1800))

    out.append(test("s1-t1", "Interfaces Are Up", "Every interface of the edge routers reports up/up.", [
        lambda: keyword("Show Command", "LabDevices", "Runs a show command on a device and returns its output.",
                        ["edge-r1", "show interfaces brief"], [show("edge-r1", "show interfaces brief",
                                                                     show_interfaces("edge-r1"))]),
        lambda: keyword("Should Not Contain", "BuiltIn", "Fails if ``container`` contains ``item`` one or more times.",
                        ["${output}", "down"], took=2),
        lambda: keyword("Log", "BuiltIn", "Logs the given message with the given level.",
                        ["4 interfaces up on edge-r1"], [("INFO", "4 interfaces up on edge-r1")], took=3),
    ]))

    out.append(test("s1-t2", "Software Release Matches", "Each router runs release {}.".format(RELEASE), [
        lambda: keyword("Show Version", "LabDevices", "Runs 'show version' on a device.",
                        ["edge-r4"], [show("edge-r4", "show version", show_version("edge-r4", OLD_RELEASE))]),
        lambda: keyword("Should Contain", "BuiltIn", "Fails if ``container`` does not contain ``item`` one or more times.",
                        ["${version}", "release {}".format(RELEASE)],
                        [("FAIL", "'release {}' does not contain 'release {}'".format(OLD_RELEASE, RELEASE))],
                        result="FAIL", took=4),
    ], result="FAIL", reason="'release {}' does not contain 'release {}'".format(OLD_RELEASE, RELEASE)))

    out.append(test("s1-t3", "Core Loopbacks Answer", "The edge routers reach every core loopback.", [
        lambda: keyword("Ping", "LabDevices", "Pings an address from a device and returns the success rate.",
                        ["edge-r1", "10.255.0.2"],
                        [("INFO", "+++ edge-r1: executing command 'ping 10.255.0.2 repeat 5' +++\n"
                                  "edge-r1#ping 10.255.0.2 repeat 5\n!!!!!\n"
                                  "Success rate is 100 percent (5/5), round-trip min/avg/max = 1/1/3 ms\nedge-r1#")],
                        took=900,
                        inner=[lambda: keyword("Open Channel", "LabDevices", "Opens a command channel.", ["edge-r1"],
                                       [("DEBUG", "channel 3 opened")], took=20)]),
        lambda: keyword("Sleep", "BuiltIn", "", ["1s"], [("INFO", "Slept 1 second")], took=1000),
        lambda: keyword("Traceroute", "LabDevices", "Traces the path from a device to an address.",
                        ["edge-r4", "10.255.0.2"],
                        [("INFO", "+++ edge-r4: executing command 'traceroute 10.255.0.2' +++\n"
                                  "edge-r4#traceroute 10.255.0.2\n"
                                  " 1  10.0.24.1  1.9 ms  2.2 ms  4.1 ms\nedge-r4#"),
                         ("WARN", "hop 1 answered above 3 ms")],
                        took=950),
    ]))

    out.append(test("s1-t4", "Optical Levels", "Optical receive levels stay within the module's range.", [
        lambda: keyword("Skip", "BuiltIn", "Skips the rest of the current test.", ["no optical modules in lab-bb-17"],
                        [("SKIP", "no optical modules in lab-bb-17")], result="SKIP", took=1),
    ], result="SKIP", reason="no optical modules in lab-bb-17", tags=("optics",)))

    out.append(keyword("Disconnect All", "LabDevices", "Closes every open session.", [],
                       [("INFO", "3 sessions closed")], kind="TEARDOWN", took=300))
    out.append("<doc>Smoke checks of the edge routers after a clean.</doc>")
    clock.advance(7)
    out.append(status("FAIL", suite_start))
    out.append("</suite>")
    out.append("<statistics>")
    out.append("<total>")
    out.append('<stat pass="2" fail="1" skip="1">All Tests</stat>')
    out.append("</total>")
    out.append("<tag>")
    out.append('<stat pass="0" fail="0" skip="1">optics</stat>')
    out.append('<stat pass="2" fail="1" skip="0">smoke</stat>')
    out.append("</tag>")
    out.append("<suite>")
    out.append('<stat pass="2" fail="1" skip="1" id="s1" name="Edge Smoke">Edge Smoke</stat>')
    out.append("</suite>")
    out.append("</statistics>")
    out.append("<errors>")
    out.append("</errors>")
    out.append("</robot>")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# Device-clean run
# ---------------------------------------------------------------------------

HOST = "clean-exec-01"
STAMP = "%Y-%m-%dT%H:%M:%S"


class TaskLog:
    """One task log in the task-log line format, with a running clock."""

    def __init__(self, name, pid, start):
        self.name = name
        self.pid = pid
        self.clock = start
        self.seqnum = 0
        self.data = b""
        self.lines = 0

    def _put(self, text):
        self.data += (text + "\n").encode("utf-8")
        self.lines += 1

    def log(self, message, app="BRISVAL", level="INFO", seconds=0.4):
        self.clock += datetime.timedelta(seconds=seconds)
        severity = {"INFO": 6, "WARNING": 4, "ERROR": 3}[level]
        self._put("{}: {}: {}: %{}-{}-{}: %[pid={}][pname={}]: {}".format(
            self.seqnum, HOST, self.clock.strftime(STAMP), app, severity, level, self.pid, self.name[8:], message))
        self.seqnum += 1

    def command(self, dev, command, output, seconds=1.5):
        self.log("+++ {}: executing command '{}' +++".format(dev, command), app="CONN", seconds=seconds)
        for line in output.split("\n"):
            self._put(line)


class Span:
    """The byte and line range that the lines logged inside it take in their task log."""

    CHECKS = []

    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.begin, self.first, self.start = len(self.log.data), self.log.lines, self.log.clock
        return self

    def __exit__(self, *exc):
        self.size = len(self.log.data) - self.begin
        self.count = self.log.lines - self.first
        self.stop = self.log.clock
        Span.CHECKS.append(self)

    def logfile(self):
        return "{{name: {}, begin: {}, size: {}, begin_lines: {}, size_lines: {}}}".format(
            self.log.name, self.begin, self.size, self.first + 1, self.count)

    def times(self, indent):
        return ("{0}starttime: {1}\n{0}stoptime: {2}\n{0}runtime: {3}\n".format(
            indent, self.start.isoformat(" "), self.stop.isoformat(" "),
            round((self.stop - self.start).total_seconds(), 1)))


def clean_step(log, dev, name, body):
    with Span(log) as span:
        log.log("Step '{}' of {} started".format(name, dev))
        result = body() or "passed"
        log.log("Step '{}' of {} {}".format(name, dev, result), level="INFO" if result == "passed" else "ERROR")
    return span, result


def clean_device(log, dev, release):
    steps = []

    def run(name, body):
        span, result = clean_step(log, dev, name, body)
        steps.append((name, span, result))
        return result

    with Span(log) as device:
        log.log("Cleaning {} to release {}".format(dev, RELEASE))
        run("connect", lambda: log.command(dev, "show clock", "{}#show clock\n*03:00:{:02d} UTC Mon Mar 18 2024\n{}#"
                                           .format(dev, log.seqnum % 60, dev)))
        run("backup_config", lambda: log.command(
            dev, "copy running-config tftp://10.1.0.5/{}.cfg".format(dev),
            "{}#copy running-config tftp://10.1.0.5/{}.cfg\n7342 bytes copied in 0.8 secs\n{}#".format(dev, dev, dev)))
        run("erase_startup", lambda: log.command(
            dev, "erase startup-config", "{}#erase startup-config\n[OK]\n{}#".format(dev, dev)))
        run("install_image", lambda: log.command(
            dev, "install add file flash:/ros-{}-x86_64.bin activate".format(release),
            "{}#install add file flash:/ros-{}-x86_64.bin activate\ninstall: image verified\n"
            "install: activation scheduled for next reload\n{}#".format(dev, release, dev), seconds=48.0))
        run("reload", lambda: log.command(dev, "reload", "{}#reload\nProceed with reload? [confirm]\n"
                                          "%SYS-5-RELOAD: Reload requested by brisval".format(dev), seconds=95.0))

        def verify():
            log.command(dev, "show version", show_version(dev, release))
            if release != RELEASE:
                log.log("{} runs release {}, expected {}".format(dev, release, RELEASE), level="ERROR")
                return "failed"
            return None

        verified = run("verify_version", verify)
        if verified == "passed":
            run("apply_base_config", lambda: log.command(
                dev, "copy tftp://10.1.0.5/base/{}.cfg running-config".format(dev),
                "{}#copy tftp://10.1.0.5/base/{}.cfg running-config\n2214 bytes copied in 0.3 secs\n{}#"
                .format(dev, dev, dev)))
        result = "passed" if all(r == "passed" for _, _, r in steps) else "failed"
        log.log("Clean of {} {}".format(dev, result), level="INFO" if result == "passed" else "ERROR")
    return device, steps, result


def clean_task(name, pid, start, devices):
    log = TaskLog("TaskLog." + name, pid, start)
    cleaned = []
    with Span(log) as task:
        log.log("Task {} cleaning {}".format(name, ", ".join(d for d, _ in devices)), app="RUNNER")
        for dev, release in devices:
            cleaned.append((dev,) + clean_device(log, dev, release))
        result = "passed" if all(r == "passed" for *_, r in cleaned) else "failed"
        log.log("Task {} {}".format(name, result), app="RUNNER")
    return log, task, cleaned, result


def clean_results():
    start = datetime.datetime(2024, 3, 18, 2, 31, 5, 120400)
    tasks = [
        ("Task-1", 30411, start, [("edge-r1", RELEASE), ("edge-r4", OLD_RELEASE)]),
        ("Task-2", 30412, start + datetime.timedelta(seconds=0.8), [("core-r2", RELEASE)]),
    ]
    done = [clean_task(*t) for t in tasks]
    stop = max(log.clock for log, *_ in done) + datetime.timedelta(seconds=1.2)
    devices = [r for _, _, cleaned, _ in done for *_, r in cleaned]

    y = ["# Device clean of lab-bb-17 before the routing regression."]
    y.append("initinfo:")
    y.append("  resultid: CLN-20240318-0113")
    y.append("  submitter: dkarsten")
    y.append("  cli: brisval clean --testbed lab-bb-17.yaml --image ros-{}-x86_64.bin".format(RELEASE))
    y.append("  testbed_name: lab-bb-17")
    y.append("  host: {}".format(HOST))
    y.append("starttime: {}".format(start.isoformat(" ")))
    y.append("stoptime: {}".format(stop.isoformat(" ")))
    y.append("runtime: {}".format(round((stop - start).total_seconds(), 1)))
    y.append("summary:")
    y.append("  pass: {}".format(devices.count("passed")))
    y.append("  fail: {}".format(devices.count("failed")))
    y.append("  total: {}".format(len(devices)))
    y.append("tasks:")
    for (name, *_), (log, task, cleaned, result) in zip(tasks, done):
        y.append("  {}:".format(name))
        y.append(task.times("    ").rstrip("\n"))
        y.append("    result: {}".format(result))
        y.append("    logfile: {}".format(task.logfile()))
        y.append("    devices:")
        for dev, device, steps, dev_result in cleaned:
            y.append("      {}:".format(dev))
            y.append(device.times("        ").rstrip("\n"))
            y.append("        result: {}".format(dev_result))
            y.append("        logfile: {}".format(device.logfile()))
            y.append("        steps:")
            for index, (step, span, step_result) in enumerate(steps, 1):
                y.append("          {}:".format(index))
                y.append("            name: {}".format(step))
                y.append(span.times("            ").rstrip("\n"))
                y.append("            result: {}".format(step_result))
                y.append("            logfile: {}".format(span.logfile()))
        results = [r for *_, r in cleaned]
        y.append("    summary: {{pass: {}, fail: {}}}".format(results.count("passed"), results.count("failed")))
    return "\n".join(y) + "\n", [log for log, *_ in done]


def check_spans(directory):
    """Reads the written task logs back: every span starts and ends on a line boundary."""
    for span in Span.CHECKS:
        with open(os.path.join(directory, span.log.name), "rb") as f:
            data = f.read()
        piece = data[span.begin:span.begin + span.size]
        assert span.begin == 0 or data[span.begin - 1:span.begin] == b"\n", span.log.name
        assert piece.endswith(b"\n") and piece.count(b"\n") == span.count, (span.log.name, span.begin)
        assert data[:span.begin].count(b"\n") == span.first, (span.log.name, span.begin)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    write(os.path.join(ROBOT_OUT, "output.xml"), robot_output())
    details, logs = clean_results()
    write(os.path.join(CLEAN_OUT, "CleanResultsDetails.yaml"), details)
    for log in logs:
        write(os.path.join(CLEAN_OUT, log.name), log.data.decode("utf-8"))
    check_spans(CLEAN_OUT)
    print("wrote {} and {}".format(os.path.relpath(ROBOT_OUT), os.path.relpath(CLEAN_OUT)), file=sys.stderr)


if __name__ == "__main__":
    main()
