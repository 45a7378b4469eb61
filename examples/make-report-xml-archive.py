#!/usr/bin/env python3
"""Writes the report XML result archive in examples/report-xml-archive/.

The archive is a made-up link health run of one script, reported in the report XML
format ("ResultsDetails.xml") instead of results.yaml: a common setup and a common
cleanup with subsections, a test case with two subtests and test sections, and a test
case whose second step fails. Sections and steps point at their exact byte spans of
TaskLog.Task-1.

The task log is written with the demo archive's log writer (make-demo-archive.py), and
the same checks run on it: every span is the exact bytes of its lines and every device
command closes inside its span. The output is deterministic, so running the script again
gives the same files. Only the Python 3 standard library is used.

Usage: python3 examples/make-report-xml-archive.py [output-directory]
"""

import datetime
import importlib.util
import os
import shutil
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "report-xml-archive")

# The report schema namespace: the value of HalvoXMLResultParser::NS, which reads it.
NS = "http://tevik.example/xml/schema/zenreport"

_spec = importlib.util.spec_from_file_location("demo", os.path.join(HERE, "make-demo-archive.py"))
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)

JOB_START = datetime.datetime(2024, 3, 19, 4, 30, 12, 51200)
SCRIPT_DIR = "/srv/regression/platform/"
SCRIPT_NAME = "link_health.py"
SCRIPT = SCRIPT_DIR + SCRIPT_NAME
TIME_TEXT = "%Y-%m-%d %H:%M:%S"
ROUTERS = ["edge-r1", "core-r2"]
EXPECTED_PREFIXES = demo.ADVERTISED[:8]
MISSING_PREFIX = "10.44.5.0/24"


# ---------------------------------------------------------------------------
# The run: sections and steps written to the task log
# ---------------------------------------------------------------------------

class Step:
    """One step of a section, with its own span of the log and nested steps."""

    def __init__(self, log, number, name, line):
        self.log = log
        self.number = number
        self.name = name
        self.line = line
        self.result = "passed"
        self.children = []

    def __enter__(self):
        self.span = demo.Span(self.log, "step {} {}".format(self.number, self.name)).__enter__()
        self.log.log("STEP {}: {}".format(self.number, self.name), app=demo.SCRIPT, low=0.05, high=0.2)
        return self

    def child(self, name, line):
        step = Step(self.log, "{}.{}".format(self.number, len(self.children) + 1), name, line)
        self.children.append(step)
        return step

    def __exit__(self, *exc):
        if exc[0] is not None:
            return False
        if any(c.result == "failed" for c in self.children):
            self.result = "failed"
        self.log.log("STEP {} result: {}".format(self.number, self.result.upper()), app=demo.SCRIPT,
                     level="INFO" if self.result == "passed" else "ERROR", low=0.02, high=0.1)
        self.span.__exit__(None, None, None)
        return False


def steps_of(section):
    section.steps = []
    return section.steps


def step(section, name, line):
    s = Step(section.log, str(len(section.steps) + 1), name, line)
    section.steps.append(s)
    return s


def run_job(log):
    """Runs the script into `log`; gives the common setup, the test cases and the common cleanup."""
    src = SCRIPT
    setup = demo.Section(log, "common_setup", "CommonSetup", src, 28, "Connect to the routers of the testbed")
    with setup:
        with setup.child("connect_devices", "SubSection", 34) as sub:
            for dev in ROUTERS:
                demo.connect(log, dev)
        with setup.child("check_clocks", "SubSection", 47) as sub:
            for dev in ROUTERS:
                demo.execute(log, dev, "show clock", demo.show_clock(dev, log.clock))
            demo.step(log, "Clocks of {} agree within 1 second".format(" and ".join(ROUTERS)))
            sub.set("passed")

    links = demo.Section(log, "verify_links", "TestCase", src, 61, "Links are up with the expected MTU")
    links.id = "verify_links[edge-r1,core-r2]"
    steps_of(links)
    with links:
        with step(links, "collect interface status", 66) as collect:
            for dev in ROUTERS:
                with collect.child(dev, 69):
                    demo.execute(log, dev, "show ip interface brief", demo.show_ip_interface_brief(dev))
        for dev in ROUTERS:
            subtest = links.child(dev, "SubTest", 75, "Links of {}".format(dev))
            with subtest:
                ifname, peer, _, _, _ = demo.links_of(dev)[0]
                with subtest.child("check_mtu", "TestSection", 80) as ts:
                    demo.execute(log, dev, "show interface {}".format(ifname),
                                 demo.show_interface(dev, ifname, peer))
                    demo.step(log, "MTU of {} {} is 9100".format(dev, ifname))
                    ts.set("passed")
        with links.child("check_error_counters", "TestSection", 92) as ts:
            demo.step(log, "No input or output errors on any link")
            ts.set("passed")

    prefixes = demo.Section(log, "verify_bgp_prefixes", "TestCase", src, 104,
                            "The edge router learns every prefix that edge-r4 advertises")
    prefixes.id = "verify_bgp_prefixes"
    steps_of(prefixes)
    with prefixes:
        with step(prefixes, "read the BGP table of edge-r1", 109):
            demo.execute(log, "edge-r1", "show bgp ipv4 unicast regexp _65020$",
                         demo.show_bgp_prefixes("edge-r1", EXPECTED_PREFIXES, missing=(MISSING_PREFIX,)))
        with step(prefixes, "compare with the advertised prefixes", 115) as compare:
            demo.step(log, "Expected {} prefixes, found {}".format(len(EXPECTED_PREFIXES), len(EXPECTED_PREFIXES) - 1))
            demo.step(log, "Prefix {} is missing on edge-r1".format(MISSING_PREFIX), level="ERROR")
            compare.result = "failed"
        prefixes.set("failed", "prefix {} is missing".format(MISSING_PREFIX))

    cleanup = demo.Section(log, "common_cleanup", "CommonCleanup", src, 130, "Disconnect from the routers")
    with cleanup:
        with cleanup.child("disconnect_devices", "SubSection", 133):
            for dev in ROUTERS:
                demo.disconnect(log, dev)
    return setup, [links, prefixes], cleanup


# ---------------------------------------------------------------------------
# The report document
# ---------------------------------------------------------------------------

def el(parent, tag, text=None, **attrs):
    node = ET.SubElement(parent, "{%s}%s" % (NS, tag), {k: str(v) for k, v in attrs.items()})
    if text is not None:
        node.text = str(text)
    return node


def runtime(start, stop):
    whole = round((stop - start).total_seconds())
    return "{}:{:02d}:{:02d}".format(whole // 3600, whole % 3600 // 60, whole % 60)


def times(node, span, result=None):
    if result is not None:
        el(node, "result", result.upper())
    el(node, "starttime", span.start.strftime(TIME_TEXT))
    el(node, "stoptime", span.stop.strftime(TIME_TEXT))
    el(node, "runtime", runtime(span.start, span.stop))


def span_and_source(node, log, span, source, line):
    el(node, "logfile", log.name, begin=span.begin, size=span.size)
    xref = el(node, "xref")
    el(xref, "file", source)
    el(xref, "line", line)


def step_element(parent, s):
    node = el(parent, "step")
    el(node, "id", s.number)
    el(node, "name", s.name)
    times(node, s.span, s.result)
    span_and_source(node, s.log, s.span, SCRIPT, s.line)
    for c in s.children:
        step_element(node, c)


def init_fields(node, section, with_id=True):
    """Name, id, description, log span, source reference and steps of a section."""
    el(node, "name", section.name)
    if with_id:
        el(node, "id", name=getattr(section, "id", section.name))
    if section.description:
        el(node, "description", section.description)
    span_and_source(node, section.log, section.span, section.source, section.line)
    for s in getattr(section, "steps", []):
        step_element(node, s)


def in_place(parent, tag, section):
    """A section read in place: its fields are its own children."""
    node = el(parent, tag)
    times(node, section.span, section.result)
    init_fields(node, section)
    return node


def with_initinfo(parent, tag, section):
    """A test case or subtest: result and times on the element, the rest in its initinfo."""
    node = el(parent, tag)
    times(node, section.span, section.result)
    init_fields(el(node, "initinfo"), section)
    for child in section.children:
        if child.stype == "SubTest":
            with_initinfo(node, "subtest", child)
        else:
            in_place(node, "testsection", child)
    return node


def summary(parent, results):
    passed, failed = results.count("passed"), results.count("failed")
    node = el(parent, "summary")
    el(node, "total", len(results))
    el(node, "pass", passed)
    el(node, "fail", failed)
    el(node, "error", 0)
    el(node, "skip", results.count("skipped"))
    el(node, "success_rate", "{:.1f}".format(100.0 * passed / len(results)))


def report(log, start, setup, testcases, cleanup):
    ET.register_namespace("", NS)
    root = ET.Element("{%s}zenreport" % NS)
    suite = el(root, "testsuite")
    info = el(suite, "initinfo")
    el(info, "name", "link_health_smoke")
    el(info, "jobid", "link_health_smoke.5120447-20240319")
    el(info, "submitter", "mnovak")
    el(info, "testbed", "lab-bb-17")
    el(el(info, "qor"), "path", "/opt/tevik/venvs/tevik-24.2")
    el(info, "host", demo.HOST)
    el(suite, "runtime", runtime(start, log.clock))
    el(suite, "starttime", start.strftime(TIME_TEXT))
    el(suite, "stoptime", log.clock.strftime(TIME_TEXT))
    results = [t.result for t in testcases]
    summary(suite, results)

    script = el(el(suite, "jobexecution"), "testscript")
    info = el(script, "initinfo")
    el(info, "taskid", "Task-1")
    source = el(info, "script")
    el(source, "name", SCRIPT_NAME)
    el(source, "path", SCRIPT_DIR)
    el(info, "logfile", log.name)
    el(info, "description", "Link state, MTU and BGP prefix checks on the edge")
    el(script, "starttime", start.strftime(TIME_TEXT))
    el(script, "stoptime", log.clock.strftime(TIME_TEXT))
    el(script, "runtime", runtime(start, log.clock))
    summary(script, results)
    common = in_place(script, "commonSetup", setup)
    for sub in setup.children:
        in_place(common, "subSection", sub)
    for testcase in testcases:
        with_initinfo(script, "testcase", testcase)
    common = in_place(script, "commonCleanup", cleanup)
    for sub in cleanup.children:
        in_place(common, "subSection", sub)
    ET.indent(root, "  ")
    return ET.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


# ---------------------------------------------------------------------------
# Checks of what was written
# ---------------------------------------------------------------------------

def check(out_dir, log, document_text):
    problems, files = demo.check_logs(out_dir, [log])
    with open(os.path.join(out_dir, "ResultsDetails.xml"), encoding="utf-8") as f:
        if f.read() != document_text:
            problems.append("ResultsDetails.xml: file differs from what was generated")
    root = ET.fromstring(document_text)
    if root.tag != "{%s}zenreport" % NS:
        problems.append("ResultsDetails.xml: the root is not in the report namespace")
    # Every log span of the document is a generated span that starts with its element's
    # header line and ends with its result line.
    written = []
    for node in root.iter():
        logfile = node.find("{%s}logfile" % NS)
        if logfile is None or "begin" not in logfile.attrib:
            continue
        begin, size = int(logfile.get("begin")), int(logfile.get("size"))
        written.append((logfile.text, begin, size))
        name = node.findtext("{%s}name" % NS)
        lines = files[log.name][begin:begin + size].decode("utf-8").split("\n")
        if "'{}'".format(name) not in lines[0] and ": {}".format(name) not in lines[0]:
            problems.append("ResultsDetails.xml: span of {} does not start with its header".format(name))
        if "result: " not in lines[-2]:
            problems.append("ResultsDetails.xml: span of {} does not end with its result".format(name))
    generated = sorted((span_log.name, begin, size) for span_log, begin, size, _, _, _ in demo.SPANS)
    if sorted(written) != generated:
        problems.append("ResultsDetails.xml: the log spans differ from the generated spans")
    return problems


def main():
    out_dir = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else OUT
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)

    log = demo.LogFile("TaskLog.Task-1", 31877, "Task-1", JOB_START)
    demo.task_header(log, "Task-1", "link_health", SCRIPT, {"mtu": 9100, "peer_as": 65020})
    setup, testcases, cleanup = run_job(log)
    demo.task_footer(log, "Task-1", [setup] + testcases + [cleanup])
    document_text = report(log, JOB_START, setup, testcases, cleanup)

    for name, text in ((log.name, log.content()), ("ResultsDetails.xml", document_text)):
        with open(os.path.join(out_dir, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)

    problems = check(out_dir, log, document_text)
    for p in problems:
        print("error:", p, file=sys.stderr)
    if problems:
        return 1
    print("wrote {}: {} log lines, {} device command banners, {} spans checked".format(
        out_dir, len(log.lines), log.banners, len(demo.SPANS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
