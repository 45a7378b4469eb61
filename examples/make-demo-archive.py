#!/usr/bin/env python3
"""Writes the demo result archive in examples/demo-archive/.

The archive is a made-up nightly routing regression run: two job-level plugins
before and after three tasks, each task with a common setup, testcases with
subsections, processors and task plugins, and a task log per task.

Every section's `logs` span (begin, size) in results.yaml is the exact byte range
of that section's lines in its log file; the script reads the written files back
and checks every span, the line format and the device command banners before it
ends. The output is deterministic (fixed seed, fixed clock), so running it again
gives the same files. Only the Python 3 standard library is used.

Usage: python3 examples/make-demo-archive.py [output-directory]
"""

import datetime
import html
import json
import os
import random
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "demo-archive")

HOST = "ci-exec-03"
TIME_FORMAT = "%Y-%m-%dT%H:%M:%S"
SEVERITY = {"CRITICAL": 2, "ERROR": 3, "WARNING": 4, "INFO": 6, "DEBUG": 7}
JOB_START = datetime.datetime(2024, 3, 18, 2, 10, 4, 318207)
RELEASE = "9.3.2"

rng = random.Random(20240318)

# Applications of the log lines: the harness, the test scripts, the device
# connections and the job runner.
HARNESS = "ZENTAR"
SCRIPT = "SCRIPT"
CONN = "CONN"
RUNNER = "RUNNER"


# ---------------------------------------------------------------------------
# Log files
# ---------------------------------------------------------------------------

class LogFile:
    """One log file in the task-log line format, with a running clock."""

    def __init__(self, name, pid, pname, start):
        self.name = name
        self.pid = pid
        self.pname = pname
        self.clock = start
        self.seqnum = 0
        self.pos = 0
        self.lines = []          # (byte offset, text with its "\n", prefixed?)
        self.banners = 0

    def tick(self, low, high):
        self.clock += datetime.timedelta(microseconds=rng.randint(int(low * 1e6), int(high * 1e6)))

    def _put(self, text, prefixed):
        assert text.endswith("\n") and "\n" not in text[:-1]
        assert text.isascii(), text
        self.lines.append((self.pos, text, prefixed))
        self.pos += len(text.encode("utf-8"))

    def log(self, message, app=HARNESS, level="INFO", low=0.01, high=0.35):
        """One log call; a message of several lines gives one full line per line."""
        self.tick(low, high)
        stamp = self.clock.strftime(TIME_FORMAT)
        head = "%{}-{}-{}".format(app, SEVERITY[level], level)
        parts = message.split("\n")
        first = self.seqnum
        self.seqnum += 1
        for index, part in enumerate(parts, 1):
            if len(parts) == 1:
                seq, tags = first, ""
            else:
                if index == 1:
                    seq = first
                else:
                    seq = self.seqnum
                    self.seqnum += 1
                tags = "[part={}.{}/{}]".format(first, index, len(parts))
            tags = "%{}[pid={}][pname={}]: ".format(tags, self.pid, self.pname)
            self._put("{}: {}: {}: {}: {}{}\n".format(seq, HOST, stamp, head, tags, part), True)

    def raw(self, text, low=0.0, high=0.02):
        """Device output: lines without the task-log line prefix."""
        for line in text.split("\n"):
            self.tick(low, high)
            self._put(line + "\n", False)

    def content(self):
        return "".join(text for _, text, _ in self.lines)


SPANS = []  # (log, begin, end line index, first line index, what) for the checks


class Span:
    def __init__(self, log, what):
        self.log = log
        self.what = what

    def __enter__(self):
        self.begin = self.log.pos
        self.first = len(self.log.lines)
        self.start = self.log.clock
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.size = self.log.pos - self.begin
            self.stop = self.log.clock
            SPANS.append((self.log, self.begin, self.size, self.first, len(self.log.lines), self.what))

    def logs(self):
        return {"file": self.log.name, "begin": self.begin, "size": self.size}


def seconds(start, stop):
    return round((stop - start).total_seconds(), 3)


# ---------------------------------------------------------------------------
# The testbed and device output
# ---------------------------------------------------------------------------

DEVICES = {
    "edge-r1": {"role": "edge", "asn": 65010, "loopback": "10.255.0.1", "mgmt": "172.20.14.11"},
    "core-r2": {"role": "core", "asn": 65000, "loopback": "10.255.0.2", "mgmt": "172.20.14.12"},
    "core-r3": {"role": "core", "asn": 65000, "loopback": "10.255.0.3", "mgmt": "172.20.14.13"},
    "edge-r4": {"role": "edge", "asn": 65020, "loopback": "10.255.0.4", "mgmt": "172.20.14.14"},
    "dist-sw1": {"role": "distribution", "asn": None, "loopback": "10.255.1.1", "mgmt": "172.20.14.21"},
    "dist-sw2": {"role": "distribution", "asn": None, "loopback": "10.255.1.2", "mgmt": "172.20.14.22"},
}
ROUTERS = ["edge-r1", "core-r2", "core-r3", "edge-r4"]
SWITCHES = ["dist-sw1", "dist-sw2"]

# Point-to-point links: (device a, interface a, device b, interface b, subnet index)
LINKS = [
    ("edge-r1", "eth1/1", "core-r2", "eth1/1", 12),
    ("edge-r1", "eth1/2", "core-r3", "eth1/1", 13),
    ("core-r2", "eth1/2", "core-r3", "eth1/2", 23),
    ("core-r2", "eth1/3", "edge-r4", "eth1/1", 24),
    ("core-r3", "eth1/3", "edge-r4", "eth1/2", 34),
    ("core-r2", "eth2/1", "dist-sw1", "eth1/49", 51),
    ("core-r3", "eth2/1", "dist-sw2", "eth1/49", 52),
    ("dist-sw1", "eth1/50", "dist-sw2", "eth1/50", 60),
]


def links_of(dev):
    out = []
    for a, ia, b, ib, net in LINKS:
        if a == dev:
            out.append((ia, b, ib, "10.0.{}.1".format(net), "10.0.{}.2".format(net)))
        elif b == dev:
            out.append((ib, a, ia, "10.0.{}.2".format(net), "10.0.{}.1".format(net)))
    return out


def address_on_link(dev, peer):
    for ifname, other, _, mine, theirs in links_of(dev):
        if other == peer:
            return ifname, mine, theirs
    raise KeyError(peer)


def prompt(dev, mode=""):
    return "{}{}#".format(dev, "({})".format(mode) if mode else "")


def show_version(dev):
    up = rng.randint(3, 40)
    return "\n".join([
        "{}#show version".format(dev),
        "Router Operating System, release {} (build 4411, 2023-11-02)".format(RELEASE),
        "Copyright (c) 2016-2023 lab build, all rights reserved.",
        "",
        "System image file: flash:/ros-{}-x86_64.bin".format(RELEASE),
        "Boot loader:       1.14.0",
        "",
        "{} uptime is {} days, {} hours, {} minutes".format(dev, up, rng.randint(0, 23), rng.randint(0, 59)),
        "Last reload reason: scheduled maintenance",
        "",
        "Chassis:          virtual router, 2 line cards",
        "Processor:        8 cores, 2.4 GHz",
        "Memory:           16384 MB total, {} MB free".format(rng.randint(7000, 11000)),
        "Flash:            8192 MB",
        "Serial number:    LAB{:07d}".format(rng.randint(0, 9999999)),
        "Configuration register is 0x2102",
        prompt(dev),
    ])


def show_ip_interface_brief(dev):
    rows = ["{}#show ip interface brief".format(dev),
            "{:<14}{:<17}{:<8}{:<10}{}".format("Interface", "IP-Address", "OK?", "Method", "Status   Protocol")]
    rows.append("{:<14}{:<17}{:<8}{:<10}{}".format("mgmt0", DEVICES[dev]["mgmt"], "YES", "manual", "up       up"))
    rows.append("{:<14}{:<17}{:<8}{:<10}{}".format("loopback0", DEVICES[dev]["loopback"], "YES", "manual", "up       up"))
    for ifname, _, _, mine, _ in links_of(dev):
        rows.append("{:<14}{:<17}{:<8}{:<10}{}".format(ifname, mine, "YES", "manual", "up       up"))
    for n in range(4, 9):
        rows.append("{:<14}{:<17}{:<8}{:<10}{}".format("eth1/{}".format(n), "unassigned", "YES", "unset",
                                                      "admin-down down"))
    rows.append(prompt(dev))
    return "\n".join(rows)


def bgp_neighbors(dev):
    out = []
    for ifname, peer, _, mine, theirs in links_of(dev):
        if peer in ROUTERS:
            out.append((peer, theirs, DEVICES[peer]["asn"]))
    return out


def show_bgp_summary(dev, family="ipv4", down=()):
    asn = DEVICES[dev]["asn"]
    rows = ["{}#show bgp {} unicast summary".format(dev, family),
            "BGP router identifier {}, local AS number {}".format(DEVICES[dev]["loopback"], asn),
            "BGP table version is {}, main routing table version {}".format(rng.randint(300, 900), rng.randint(300, 900)),
            "{} network entries using {} bytes of memory".format(rng.randint(380, 420), rng.randint(90000, 99000)),
            "",
            "{:<16}{:<3}{:<7}{:<8}{:<8}{:<8}{:<5}{:<5}{:<10}{}".format(
                "Neighbor", "V", "AS", "MsgRcvd", "MsgSent", "TblVer", "InQ", "OutQ", "Up/Down", "State/PfxRcd")]
    for peer, addr, peer_asn in bgp_neighbors(dev):
        if family == "ipv6":
            addr = "fd00:{}::{}".format(addr.split(".")[2], addr.split(".")[3])
        state = "Idle" if peer in down else str(rng.randint(96, 140))
        rows.append("{:<16}{:<3}{:<7}{:<8}{:<8}{:<8}{:<5}{:<5}{:<10}{}".format(
            addr, "4", peer_asn, rng.randint(2000, 9000), rng.randint(2000, 9000), rng.randint(300, 900), 0, 0,
            "never" if peer in down else "{}d{:02d}h".format(rng.randint(1, 20), rng.randint(0, 23)), state))
    rows.append("")
    rows.append("Total number of neighbors {}".format(len(bgp_neighbors(dev))))
    rows.append(prompt(dev))
    return "\n".join(rows)


def show_ip_route(dev, count, missing=()):
    rows = ["{}#show ip route".format(dev),
            "Codes: C - connected, S - static, O - ospf, B - bgp, L - local",
            "       IA - ospf inter area, E2 - ospf external type 2, * - candidate default",
            "",
            "Gateway of last resort is 10.0.12.1 to network 0.0.0.0",
            ""]
    rows.append("S*    0.0.0.0/0 [1/0] via 10.0.12.1")
    for ifname, _, _, mine, _ in links_of(dev):
        net = mine.rsplit(".", 1)[0] + ".0/30"
        rows.append("C     {} is directly connected, {}".format(net, ifname))
        rows.append("L     {}/32 is directly connected, {}".format(mine, ifname))
    for peer in ROUTERS:
        if peer != dev:
            rows.append("O     {}/32 [110/{}] via 10.0.{}.2, 3d02h, eth1/1".format(
                DEVICES[peer]["loopback"], rng.choice([2, 3, 12, 21]), rng.choice([12, 13, 23])))
    for n in range(count):
        prefix = "10.{}.{}.0/24".format(40 + n // 200, n % 200)
        if prefix in missing:
            continue
        rows.append("B     {} [{}/0] via 10.255.0.{}, {}d{:02d}h".format(
            prefix, rng.choice([20, 200]), rng.choice([2, 3, 4]), rng.randint(1, 9), rng.randint(0, 23)))
    rows.append(prompt(dev))
    return "\n".join(rows)


def show_bgp_prefixes(dev, prefixes, missing=()):
    rows = ["{}#show bgp ipv4 unicast regexp _65020$".format(dev),
            "BGP table version is 812, local router ID is {}".format(DEVICES[dev]["loopback"]),
            "Status codes: * valid, > best, i - internal",
            "Origin codes: i - IGP, e - EGP, ? - incomplete",
            "",
            "     Network            Next Hop            Metric LocPrf Weight Path"]
    for p in prefixes:
        if p in missing:
            continue
        rows.append(" *>  {:<19}{:<20}{:>6} {:>6} {:>6} 65000 65020 i".format(
            p, "10.255.0.{}".format(rng.choice([2, 3])), 0, 100, 0))
    rows.append("")
    rows.append("Displayed {} out of {} total prefixes".format(len(prefixes) - len(missing), len(prefixes)))
    rows.append(prompt(dev))
    return "\n".join(rows)


def running_config(dev):
    d = DEVICES[dev]
    rows = ["!", "! Last configuration change at 01:58:12 UTC Mon Mar 18 2024 by automation", "!",
            "version {}".format(RELEASE), "hostname {}".format(dev), "!",
            "logging buffered 262144 informational", "logging host 172.20.1.40 vrf mgmt",
            "ntp server 172.20.1.10 vrf mgmt", "ntp server 172.20.1.11 vrf mgmt", "!",
            "username automation privilege 15 secret <removed>", "!",
            "vrf definition mgmt", " address-family ipv4 unicast", " exit-address-family", "!",
            "interface mgmt0", " vrf forwarding mgmt", " ip address {} 255.255.255.0".format(d["mgmt"]),
            " no shutdown", "!",
            "interface loopback0", " ip address {} 255.255.255.255".format(d["loopback"]),
            " ip ospf 1 area 0", "!"]
    for ifname, peer, pif, mine, _ in links_of(dev):
        rows += ["interface {}".format(ifname),
                 " description link to {} {}".format(peer, pif),
                 " mtu 9100",
                 " ip address {} 255.255.255.252".format(mine),
                 " ip ospf network point-to-point",
                 " ip ospf 1 area 0",
                 " bfd interval 300 min_rx 300 multiplier 3",
                 " no shutdown", "!"]
    for n in range(4, 9):
        rows += ["interface eth1/{}".format(n), " shutdown", "!"]
    rows += ["router ospf 1", " router-id {}".format(d["loopback"]), " auto-cost reference-bandwidth 100000",
             " timers throttle spf 50 200 5000", " passive-interface loopback0", "!"]
    if d["asn"]:
        rows += ["router bgp {}".format(d["asn"]), " bgp router-id {}".format(d["loopback"]),
                 " bgp log-neighbor-changes", " bgp graceful-restart"]
        for peer, addr, asn in bgp_neighbors(dev):
            rows += [" neighbor {} remote-as {}".format(addr, asn),
                     " neighbor {} description {}".format(addr, peer),
                     " neighbor {} timers 10 30".format(addr)]
        rows += [" address-family ipv4 unicast", "  redistribute connected route-map LOOPBACKS"]
        for peer, addr, asn in bgp_neighbors(dev):
            rows.append("  neighbor {} activate".format(addr))
            rows.append("  neighbor {} send-community both".format(addr))
        rows += [" exit-address-family", "!"]
    rows += ["route-map LOOPBACKS permit 10", " match interface loopback0", "!",
             "line console 0", " exec-timeout 0 0", "line vty 0 15", " transport input ssh", "!", "end"]
    return rows


def show_running_config(dev):
    return "\n".join(["{}#show running-config".format(dev), "Building configuration...", ""]
                     + running_config(dev) + [prompt(dev)])


def show_interface(dev, ifname, peer=None, mtu=9100):
    pkts_in, pkts_out = rng.randint(10 ** 6, 10 ** 8), rng.randint(10 ** 6, 10 ** 8)
    return "\n".join([
        "{}#show interface {}".format(dev, ifname),
        "{} is up, line protocol is up".format(ifname),
        "  Hardware is 100G ethernet, address is 02:1a:{:02x}:{:02x}:00:{:02x}".format(
            rng.randint(0, 255), rng.randint(0, 255), rng.randint(0, 255)),
        "  Description: link to {}".format(peer) if peer else "  Description: (none)",
        "  MTU {} bytes, BW 100000000 Kbit/sec, DLY 10 usec".format(mtu),
        "     reliability 255/255, txload 1/255, rxload 1/255",
        "  Full-duplex, 100Gb/s, media type is QSFP28",
        "  Last input 00:00:00, output 00:00:00, output hang never",
        "  Last clearing of counters 1d04h",
        "  Input queue: 0/2000/0/0 (size/max/drops/flushes); Total output drops: 0",
        "  5 minute input rate {} bits/sec, {} packets/sec".format(rng.randint(10 ** 5, 10 ** 7), rng.randint(100, 9000)),
        "  5 minute output rate {} bits/sec, {} packets/sec".format(rng.randint(10 ** 5, 10 ** 7), rng.randint(100, 9000)),
        "     {} packets input, {} bytes, 0 no buffer".format(pkts_in, pkts_in * rng.randint(80, 900)),
        "     Received {} broadcasts (0 multicasts)".format(rng.randint(0, 100)),
        "     0 runts, 0 giants, 0 throttles",
        "     0 input errors, 0 CRC, 0 frame, 0 overrun, 0 ignored",
        "     {} packets output, {} bytes, 0 underruns".format(pkts_out, pkts_out * rng.randint(80, 900)),
        "     0 output errors, 0 collisions, 0 interface resets",
        prompt(dev),
    ])


def show_ospf_neighbor(dev, states=None):
    rows = ["{}#show ip ospf neighbor".format(dev), "",
            "{:<16}{:<5}{:<16}{:<12}{:<16}{}".format("Neighbor ID", "Pri", "State", "Dead Time", "Address", "Interface")]
    for ifname, peer, _, _, theirs in links_of(dev):
        state = (states or {}).get(peer, "FULL/  -")
        rows.append("{:<16}{:<5}{:<16}{:<12}{:<16}{}".format(
            DEVICES[peer]["loopback"], 0, state, "00:00:{:02d}".format(rng.randint(30, 39)), theirs, ifname))
    rows.append(prompt(dev))
    return "\n".join(rows)


def show_ospf_database(dev):
    rows = ["{}#show ip ospf database".format(dev), "",
            "            OSPF Router with ID ({}) (Process ID 1)".format(DEVICES[dev]["loopback"]), "",
            "                Router Link States (Area 0)", "",
            "Link ID         ADV Router      Age         Seq#       Checksum Link count"]
    for peer in ROUTERS + SWITCHES:
        lo = DEVICES[peer]["loopback"]
        rows.append("{:<16}{:<16}{:<12}0x8000{:04X} 0x00{:04X} {}".format(
            lo, lo, rng.randint(10, 1700), rng.randint(0x100, 0xFFF), rng.randint(0, 0xFFFF), len(links_of(peer)) * 2 + 1))
    rows += ["", "                Type-5 AS External Link States", "",
             "Link ID         ADV Router      Age         Seq#       Checksum Tag"]
    for n in range(48):
        rows.append("{:<16}{:<16}{:<12}0x8000{:04X} 0x00{:04X} 0".format(
            "10.{}.{}.0".format(50 + n // 24, n % 24), "10.255.0.{}".format(rng.choice([1, 4])),
            rng.randint(10, 1700), rng.randint(0x100, 0xFFF), rng.randint(0, 0xFFFF)))
    rows.append(prompt(dev))
    return "\n".join(rows)


def show_processes_cpu(dev):
    rows = ["{}#show processes cpu sorted".format(dev),
            "CPU utilization for five seconds: {}%; one minute: {}%; five minutes: {}%".format(
                rng.randint(2, 15), rng.randint(2, 12), rng.randint(2, 10)),
            " PID Runtime(ms)     Invoked      uSecs   5Sec   1Min   5Min TTY Process"]
    for pid, name in enumerate(["routing-mgr", "bgp", "ospf", "bfd", "ifmgr", "fib-agent", "lldp", "snmpd",
                                "sshd", "logger", "ntpd", "hw-monitor", "acl-mgr", "arp", "ipv6-nd"], 101):
        rows.append("{:>4} {:>11} {:>11} {:>10} {:>5.2f}% {:>5.2f}% {:>5.2f}%   0 {}".format(
            pid, rng.randint(1000, 900000), rng.randint(1000, 90000), rng.randint(10, 900),
            rng.random() * 4, rng.random() * 3, rng.random() * 2, name))
    rows.append(prompt(dev))
    return "\n".join(rows)


def show_logging(dev, events):
    rows = ["{}#show logging last 40".format(dev),
            "Syslog logging: enabled (0 messages dropped, 0 flushes)",
            "    Buffer logging: level informational, 1841 messages logged", "",
            "Log Buffer (262144 bytes):"]
    t = JOB_START - datetime.timedelta(hours=6)
    base = ["%SYS-5-CONFIG: Configured from vty by automation",
            "%LINEPROTO-5-UPDOWN: Line protocol on interface eth1/{} changed state to up",
            "%OSPF-5-ADJCHG: Process 1, Nbr 10.255.0.{} on eth1/{} from LOADING to FULL, Loading Done",
            "%BGP-5-ADJCHANGE: neighbor 10.0.{}.2 Up",
            "%NTP-6-SYNC: clock synchronized to 172.20.1.10",
            "%SSH-6-LOGIN: user automation logged in from 172.20.1.40"]
    for _ in range(40 - len(events)):
        t += datetime.timedelta(seconds=rng.randint(30, 700))
        msg = rng.choice(base).format(*(rng.randint(1, 4) for _ in range(3)))
        rows.append("{} {}".format(t.strftime("%b %d %H:%M:%S.%f")[:-3], msg))
    for e in events:
        t += datetime.timedelta(seconds=rng.randint(1, 30))
        rows.append("{} {}".format(t.strftime("%b %d %H:%M:%S.%f")[:-3], e))
    rows.append(prompt(dev))
    return "\n".join(rows)


def show_lldp(dev):
    rows = ["{}#show lldp neighbors".format(dev),
            "Capability codes: R - router, B - bridge, S - station", "",
            "{:<20}{:<12}{:<8}{:<14}{}".format("Device ID", "Local Intf", "Hold", "Capability", "Port ID")]
    for ifname, peer, pif, _, _ in links_of(dev):
        rows.append("{:<20}{:<12}{:<8}{:<14}{}".format(peer, ifname, 120, "R" if peer in ROUTERS else "B,R", pif))
    rows.append("")
    rows.append("Total entries displayed: {}".format(len(links_of(dev))))
    rows.append(prompt(dev))
    return "\n".join(rows)


def show_clock(dev, when):
    return "\n".join(["{}#show clock".format(dev), when.strftime("%H:%M:%S.%f")[:-3] + " UTC Mon Mar 18 2024",
                      prompt(dev)])


def ping_interactive(dev, target, loss=0):
    ok = 5 - loss
    marks = "!" * ok + "." * loss
    return "\n".join([
        "{}#ping".format(dev),
        "Protocol [ip]: ",
        "Target IP address: {}".format(target),
        "Repeat count [5]: 5",
        "Datagram size [100]: 1500",
        "Timeout in seconds [2]: 2",
        "Extended commands [n]: n",
        "Sweep range of sizes [n]: n",
        "Type escape sequence to abort.",
        "Sending 5, 1500-byte ICMP Echos to {}, timeout is 2 seconds:".format(target),
        marks,
        "Success rate is {} percent ({}/5), round-trip min/avg/max = 1/{}/{} ms".format(
            ok * 20, ok, rng.randint(1, 3), rng.randint(3, 6)),
        prompt(dev),
    ])


def config_block(dev, lines):
    out = ["{}#configure terminal".format(dev), "Enter configuration commands, one per line.  End with CNTL/Z."]
    mode = "config"
    for line in lines:
        out.append("{}{}".format(prompt(dev, mode), line))
        if line.startswith("interface"):
            mode = "config-if"
        elif line.startswith("router"):
            mode = "config-router"
        elif line.startswith(" address-family"):
            mode = "config-router-af"
        elif line in ("exit", "!"):
            mode = "config"
    out.append("{}end".format(prompt(dev, mode)))
    out.append(prompt(dev))
    return "\n".join(out)


# Device command helpers: a banner line of the connection library, then the
# device's output as lines without the line prefix.

def execute(log, dev, command, output):
    log.log("+++ {}: executing command '{}' +++".format(dev, command), app=CONN, low=0.05, high=0.4)
    log.banners += 1
    log.raw(output)


def configure(log, dev, lines):
    log.log("+++ {}: config +++".format(dev), app=CONN, low=0.05, high=0.3)
    log.banners += 1
    log.raw(config_block(dev, lines), low=0.01, high=0.06)


def configure_one(log, dev, line):
    log.log("+++ {}: configure command '{}' +++".format(dev, line), app=CONN, low=0.05, high=0.3)
    log.banners += 1
    log.raw(config_block(dev, [line]), low=0.01, high=0.06)


def ping(log, dev, target, loss=0):
    log.log("+++ {}: ping +++".format(dev), app=CONN, low=0.05, high=0.3)
    log.banners += 1
    log.raw(ping_interactive(dev, target, loss), low=0.05, high=0.4)


def connect(log, dev):
    d = DEVICES[dev]
    log.log("Connecting to device '{}' over ssh ({}:22)".format(dev, d["mgmt"]), app=CONN)
    log.raw("\n".join([
        "Warning: Permanently added '{}' (ED25519) to the list of known hosts.".format(d["mgmt"]),
        "",
        "  ***  Authorised access to the regression lab only.  ***",
        "",
        "{}>".format(dev),
        "{}>enable".format(dev),
        prompt(dev),
    ]), low=0.2, high=0.8)
    execute(log, dev, "terminal length 0", "{}#terminal length 0\n{}".format(dev, prompt(dev)))
    execute(log, dev, "terminal width 511", "{}#terminal width 511\n{}".format(dev, prompt(dev)))
    execute(log, dev, "show version", show_version(dev))
    log.log("Device '{}' connected: release {}, role {}".format(dev, RELEASE, d["role"]), app=CONN)


def disconnect(log, dev):
    log.log("Disconnecting from device '{}'".format(dev), app=CONN)
    log.raw("{}#exit\nConnection to {} closed.".format(dev, DEVICES[dev]["mgmt"]))


# ---------------------------------------------------------------------------
# Sections
# ---------------------------------------------------------------------------

ROLLUP = ["errored", "aborted", "failed", "blocked", "passx", "passed", "skipped"]


def rollup(results):
    for r in ROLLUP:
        if r in results:
            return r
    return "passed"


class Section:
    """One element of the section tree, written to the log while it runs."""

    def __init__(self, log, name, stype, source, line, description=""):
        self.log = log
        self.name = name
        self.stype = stype
        self.source = source
        self.line = line
        self.description = description
        self.children = []
        self.pre = []
        self.post = []
        self.result = None
        self.reason = None
        self.data = None
        self.details = None
        self.extra = None

    def __enter__(self):
        self.span = Span(self.log, "{} {}".format(self.stype, self.name)).__enter__()
        self.log.log("{} {} '{}' {}".format("=" * 6, "Starting", self.name, "=" * 6) if self.stype in TOP
                     else "--- Starting {} '{}' ---".format(self.stype.lower(), self.name), low=0.2, high=0.6)
        if self.description:
            self.log.log("Description: {}".format(self.description), low=0.0, high=0.01)
        return self

    def child(self, name, stype, line, description=""):
        c = Section(self.log, name, stype, self.source, line, description)
        self.children.append(c)
        return c

    def set(self, result, reason=None, data=None):
        self.result, self.reason, self.data = result, reason, data

    def __exit__(self, *exc):
        if exc[0] is not None:
            return False
        if self.result is None:
            self.result = rollup([c.result for c in self.children]) if self.children else "passed"
        text = "{} '{}' result: {}".format(self.stype if self.stype in TOP else self.stype.lower(),
                                           self.name, self.result.upper())
        if self.reason:
            text += " (reason: {})".format(self.reason)
        level = "INFO" if self.result in ("passed", "passx", "skipped") else "ERROR"
        self.log.log(text, level=level, low=0.05, high=0.3)
        self.span.__exit__(None, None, None)
        return False

    def element(self):
        e = {"name": self.name, "id": self.name, "type": self.stype,
             "starttime": self.span.start, "stoptime": self.span.stop,
             "runtime": seconds(self.span.start, self.span.stop)}
        result = {"value": self.result}
        if self.reason is not None:
            result["reason"] = self.reason
        if self.data is not None:
            result["data"] = self.data
        e["result"] = result
        e["logs"] = self.span.logs()
        e["xref"] = {"file": self.source, "line": self.line}
        if self.description:
            e["description"] = self.description
        if self.details is not None:
            e["details"] = self.details
        if self.extra is not None:
            e["extra"] = self.extra
        if self.pre or self.post:
            e["processors"] = {}
            if self.pre:
                e["processors"]["pre"] = self.pre
            if self.post:
                e["processors"]["post"] = self.post
        if self.children:
            e["sections"] = [c.element() for c in self.children]
        return e


TOP = ("CommonSetup", "TestCase", "CommonCleanup")


def processor(log, kind, name, body, **keys):
    """A processor run inside the current section; `body` logs and returns its result."""
    with Span(log, "{} {}".format(kind, name)) as span:
        log.log("Running {} '{}'".format("pre-processor" if kind == "PreProcessor" else "post-processor", name),
                low=0.05, high=0.2)
        value, reason, returned = body()
        log.log("Processor '{}' result: {}".format(name, value.upper()),
                level="INFO" if value == "passed" else "WARNING", low=0.02, high=0.1)
    p = {"name": name, "id": name, "type": kind, "starttime": span.start, "stoptime": span.stop,
         "runtime": seconds(span.start, span.stop)}
    result = {"value": value}
    if reason:
        result["reason"] = reason
    p["result"] = result
    p["logs"] = span.logs()
    if returned is not None:
        p["returned"] = returned
    p.update(keys)
    return p


def step(log, text, app=SCRIPT, level="INFO"):
    log.log(text, app=app, level=level)


def wait(log, secs, why):
    log.log("Sleeping {} seconds {}".format(secs, why), app=SCRIPT)
    log.clock += datetime.timedelta(seconds=secs)


# ---------------------------------------------------------------------------
# Task 1: BGP peering
# ---------------------------------------------------------------------------

ADVERTISED = ["10.44.{}.0/24".format(n) for n in range(24)] + ["10.45.0.0/16"]
MISSING = ("10.44.17.0/24", "10.45.0.0/16")


def task_plugin_health(log, kind, name, when):
    """A task plugin with one plugin section per device group."""
    start = log.clock
    log.log("Plugin '{}' ({}) starting".format(name, kind), app=RUNNER, low=0.1, high=0.3)
    sections = []
    groups = [("routers", ROUTERS), ("switches", SWITCHES)] if when == "pre" else [("all_devices", ROUTERS + SWITCHES)]
    for group, devs in groups:
        sname = "{}_{}".format("snapshot" if when == "pre" else "check_cores", group)
        with Span(log, "plugin section " + sname) as span:
            log.log("Plugin section '{}' started".format(sname), app=RUNNER)
            for dev in devs:
                if when == "pre":
                    execute(log, dev, "show processes cpu sorted", show_processes_cpu(dev))
                else:
                    execute(log, dev, "show cores", "{}#show cores\nNo core files found.\n{}".format(dev, prompt(dev)))
                    log.log("No new core files on '{}'".format(dev), app=RUNNER)
            log.log("Plugin section '{}' result: PASSED".format(sname), app=RUNNER)
        sections.append({"name": sname, "type": "PluginSection", "starttime": span.start, "stoptime": span.stop,
                         "runtime": seconds(span.start, span.stop), "result": {"value": "passed"},
                         "logs": span.logs()})
    log.log("Plugin '{}' finished".format(name), app=RUNNER)
    return {"name": name, "id": name, "type": kind, "starttime": start, "stoptime": log.clock,
            "runtime": seconds(start, log.clock), "logfile": log.name,
            "description": "Device health snapshot taken before the task" if when == "pre"
            else "Looks for new core files on every device after the task",
            "testscript": "/opt/tevik/plugins/health.py", "params": {"devices": "all"},
            "sections": sections}


def task_header(log, task_id, name, script, params):
    log.log("Task {} '{}' starting in process {}".format(task_id, name, log.pid), app=RUNNER, low=0.0, high=0.1)
    log.log("Test script: {}".format(script), app=RUNNER)
    log.log("Script arguments:\n" + "\n".join("  {} = {}".format(k, v) for k, v in params.items()), app=RUNNER)
    log.log("Testbed 'lab-bb-17' loaded: {} devices".format(len(DEVICES)), app=HARNESS)


def task_footer(log, task_id, top):
    width = max(len(s.name) for s in top) + 2
    lines = ["Task {} result summary:".format(task_id)]
    for s in top:
        lines.append("  {:<{w}}{}".format(s.name, s.result.upper(), w=width))
        for c in s.children:
            lines.append("    {:<{w}}{}".format(c.name, c.result.upper(), w=width - 2))
    log.log("\n".join(lines), app=HARNESS, low=0.1, high=0.2)
    log.log("Task {} finished".format(task_id), app=RUNNER)


def task_bgp(log, script):
    top = []
    devs = ROUTERS
    cs = Section(log, "common_setup", "CommonSetup", script, 41, "Connect to the routers and bring up eBGP and iBGP")
    top.append(cs)
    with cs:
        with cs.child("connect_devices", "SubSection", 47, "Open a CLI session on every router") as s:
            for dev in devs:
                connect(log, dev)
        with cs.child("verify_topology", "SubSection", 63, "Check that the cabling matches the testbed file") as s:
            for dev in devs:
                execute(log, dev, "show lldp neighbors", show_lldp(dev))
                step(log, "{}: {} LLDP neighbours as expected".format(dev, len(links_of(dev))))
        with cs.child("configure_bgp", "SubSection", 88, "Apply the BGP configuration of the test") as s:
            for dev in devs:
                d = DEVICES[dev]
                lines = ["router bgp {}".format(d["asn"]), " bgp router-id {}".format(d["loopback"]),
                         " bgp log-neighbor-changes", " bgp graceful-restart"]
                for peer, addr, asn in bgp_neighbors(dev):
                    lines += [" neighbor {} remote-as {}".format(addr, asn),
                              " neighbor {} description {}".format(addr, peer)]
                lines.append(" address-family ipv4 unicast")
                for peer, addr, asn in bgp_neighbors(dev):
                    lines.append("  neighbor {} activate".format(addr))
                lines.append(" exit-address-family")
                configure(log, dev, lines)
            s.details = ["4 routers configured"]

    tc = Section(log, "test_bgp_sessions_established", "TestCase", script, 120,
                 "Every configured BGP session reaches Established")
    top.append(tc)
    with tc:
        with tc.child("setup", "SetupSection", 126):
            step(log, "Waiting up to 60 s for the sessions to settle")
            for n in range(1, 4):
                step(log, "Poll {}/3".format(n))
                wait(log, 15, "for the BGP sessions to settle")
                execute(log, "core-r2", "show bgp ipv4 unicast summary", show_bgp_summary("core-r2"))
        with tc.child("verify_ipv4_sessions", "TestSection", 134) as s:
            for dev in devs:
                execute(log, dev, "show bgp ipv4 unicast summary", show_bgp_summary(dev))
                step(log, "{}: {} of {} IPv4 sessions established".format(
                    dev, len(bgp_neighbors(dev)), len(bgp_neighbors(dev))))
            s.data = {"sessions": sum(len(bgp_neighbors(d)) for d in devs)}
        with tc.child("verify_ipv6_sessions", "TestSection", 151):
            for dev in devs:
                execute(log, dev, "show bgp ipv6 unicast summary", show_bgp_summary(dev, "ipv6"))
                step(log, "{}: IPv6 sessions established".format(dev))
        with tc.child("cleanup", "CleanupSection", 168):
            step(log, "Nothing to clean up")

    tc = Section(log, "test_route_advertisement", "TestCase", script, 175,
                 "Prefixes originated by edge-r4 reach edge-r1 through the core")
    top.append(tc)
    with tc:
        def snapshot():
            for dev in ("edge-r1", "core-r2"):
                execute(log, dev, "show ip route", show_ip_route(dev, 180))
            return "passed", None, {"routes": {"edge-r1": 214, "core-r2": 216}}
        tc.pre.append(processor(log, "PreProcessor", "snapshot_routing_tables", snapshot,
                                details=["routing tables of edge-r1 and core-r2 saved"]))
        with tc.child("setup", "SetupSection", 181):
            configure_one(log, "edge-r4", "router bgp 65020")
            configure(log, "edge-r4", ["router bgp 65020", " address-family ipv4 unicast"]
                      + ["  network {} mask 255.255.255.0".format(p.split("/")[0]) for p in ADVERTISED[:24]]
                      + ["  network 10.45.0.0 mask 255.255.0.0", " exit-address-family"])
            step(log, "Advertised {} prefixes from edge-r4".format(len(ADVERTISED)))
            wait(log, 30, "for the advertisements to propagate")
        with tc.child("check_prefixes_on_core", "TestSection", 196) as s:
            for dev in ("core-r2", "core-r3"):
                execute(log, dev, "show bgp ipv4 unicast regexp _65020$", show_bgp_prefixes(dev, ADVERTISED))
                step(log, "{}: all {} prefixes present".format(dev, len(ADVERTISED)))
        with tc.child("check_prefixes_on_edge", "TestSection", 214) as s:
            execute(log, "edge-r1", "show bgp ipv4 unicast regexp _65020$",
                    show_bgp_prefixes("edge-r1", ADVERTISED, MISSING))
            step(log, "edge-r1: {} of {} prefixes present".format(len(ADVERTISED) - len(MISSING), len(ADVERTISED)),
                 level="WARNING")
            for p in MISSING:
                step(log, "Prefix {} is missing on edge-r1".format(p), level="ERROR")
            execute(log, "edge-r1", "show ip route", show_ip_route("edge-r1", 180, missing=MISSING))
            execute(log, "core-r2", "show logging last 40", show_logging("core-r2", [
                "%BGP-4-MAXPFX: neighbor 10.0.12.1 prefix limit reached on the outbound policy",
                "%BGP-5-ADJCHANGE: neighbor 10.0.12.1 Up"]))
            step(log, "Failed: 2 prefixes from AS 65020 were not advertised to edge-r1", level="ERROR")
            s.set("failed", "Prefixes 10.44.17.0/24 and 10.45.0.0/16 missing on edge-r1",
                  {"missing": list(MISSING), "device": "edge-r1"})
        with tc.child("cleanup", "CleanupSection", 239):
            configure(log, "edge-r4", ["router bgp 65020", " address-family ipv4 unicast"]
                      + ["  no network {} mask 255.255.255.0".format(p.split("/")[0]) for p in ADVERTISED[:24]]
                      + ["  no network 10.45.0.0 mask 255.255.0.0", " exit-address-family"])

        def compare():
            execute(log, "edge-r1", "show ip route", show_ip_route("edge-r1", 180))
            step(log, "edge-r1 routing table matches the snapshot", app=HARNESS)
            return "passed", None, {"added": 0, "removed": 0}
        tc.post.append(processor(log, "PostProcessor", "compare_routing_tables", compare))

    tc = Section(log, "test_graceful_restart", "TestCase", script, 252,
                 "A BGP process restart on core-r2 keeps the forwarding state")
    top.append(tc)
    with tc:
        with tc.child("restart_bgp_process", "TestSection", 258):
            execute(log, "core-r2", "restart process bgp",
                    "core-r2#restart process bgp\nProcess bgp (pid 102) restarted.\ncore-r2#")
            for n in range(1, 6):
                step(log, "Waiting for graceful restart to complete ({}/5)".format(n))
                wait(log, 10, "before checking the sessions again")
                execute(log, "core-r2", "show bgp ipv4 unicast summary",
                        show_bgp_summary("core-r2", down=("edge-r1",) if n < 3 else ()))
        with tc.child("verify_forwarding", "TestSection", 277):
            ping(log, "edge-r1", DEVICES["edge-r4"]["loopback"])
            ping(log, "edge-r4", DEVICES["edge-r1"]["loopback"])
            step(log, "Forwarding between the edges was not interrupted")

    tc = Section(log, "test_route_dampening", "TestCase", script, 290,
                 "Flapping prefixes are suppressed after the penalty threshold")
    top.append(tc)
    with tc:
        with tc.child("setup", "SetupSection", 296) as s:
            execute(log, "core-r2", "show bgp dampening parameters",
                    "core-r2#show bgp dampening parameters\n% Route dampening is not enabled\ncore-r2#")
            step(log, "Skipping: route dampening is not supported on release {}".format(RELEASE), level="WARNING")
            s.set("skipped", "Route dampening is not supported on release {}".format(RELEASE))

    cc = Section(log, "common_cleanup", "CommonCleanup", script, 320, "Remove the BGP configuration and disconnect")
    top.append(cc)
    with cc:
        with cc.child("remove_bgp", "SubSection", 324):
            for dev in devs:
                configure_one(log, dev, "no router bgp {}".format(DEVICES[dev]["asn"]))
        with cc.child("disconnect_devices", "SubSection", 333):
            for dev in devs:
                disconnect(log, dev)
    return top


# ---------------------------------------------------------------------------
# Task 2: OSPF convergence
# ---------------------------------------------------------------------------

TRACEBACK = """Caught an exception while executing section 'verify_lsa_flooding':
Traceback (most recent call last):
  File "/opt/tevik/lib/tevik/zentar/runner.py", line 412, in run_section
    result = section.func(**params)
  File "/srv/regression/routing/ospf_convergence.py", line 233, in verify_lsa_flooding
    lsa = database[device.name]['router'][link_id]
KeyError: '10.255.0.3'"""


def task_ospf(log, script):
    top = []
    devs = ROUTERS
    cs = Section(log, "common_setup", "CommonSetup", script, 38, "Connect and enable OSPF with BFD on the core")
    top.append(cs)
    with cs:
        with cs.child("connect_devices", "SubSection", 44):
            for dev in devs:
                connect(log, dev)
        with cs.child("configure_ospf", "SubSection", 61):
            for dev in devs:
                lines = ["router ospf 1", " router-id {}".format(DEVICES[dev]["loopback"]),
                         " timers throttle spf 50 200 5000", " passive-interface loopback0", "exit"]
                for ifname, peer, _, _, _ in links_of(dev):
                    lines += ["interface {}".format(ifname), " ip ospf network point-to-point",
                              " ip ospf 1 area 0", " bfd interval 300 min_rx 300 multiplier 3", "exit"]
                configure(log, dev, lines)
        with cs.child("wait_for_adjacencies", "SubSection", 80):
            for n in range(1, 5):
                states = {} if n >= 3 else {"core-r3": "EXSTART/  -", "edge-r4": "LOADING/  -"}
                step(log, "Adjacency poll {}/4".format(n), app=HARNESS)
                wait(log, 10, "for the OSPF adjacencies")
                for dev in ("core-r2", "core-r3"):
                    execute(log, dev, "show ip ospf neighbor", show_ospf_neighbor(dev, states))
            step(log, "All OSPF adjacencies are FULL")

    tc = Section(log, "test_adjacency_states", "TestCase", script, 104, "Every OSPF neighbour is FULL")
    top.append(tc)
    with tc:
        with tc.child("verify_neighbors", "TestSection", 109) as s:
            for dev in devs:
                execute(log, dev, "show ip ospf neighbor", show_ospf_neighbor(dev))
                step(log, "{}: {} neighbours FULL".format(dev, len(links_of(dev))))
        with tc.child("verify_interfaces", "TestSection", 121):
            for dev in ("core-r2", "core-r3"):
                for ifname, peer, _, _, _ in links_of(dev)[:3]:
                    execute(log, dev, "show interface {}".format(ifname), show_interface(dev, ifname, peer))

    tc = Section(log, "test_lsa_flooding", "TestCase", script, 214, "Router LSAs are flooded to every router")
    top.append(tc)
    with tc:
        with tc.child("collect_databases", "SetupSection", 219):
            for dev in devs:
                execute(log, dev, "show ip ospf database", show_ospf_database(dev))
        with tc.child("verify_lsa_flooding", "TestSection", 228) as s:
            step(log, "Comparing the link-state databases of 4 routers")
            log.log(TRACEBACK, app=HARNESS, level="ERROR")
            s.set("errored", "KeyError: '10.255.0.3'",
                  {"exception": "KeyError", "file": script, "line": 233})
        with tc.child("cleanup", "CleanupSection", 251):
            step(log, "Nothing to clean up")

    tc = Section(log, "test_spf_after_link_flap", "TestCase", script, 262,
                 "SPF runs and routes converge after a core link flap")
    top.append(tc)
    with tc:
        for n in range(1, 4):
            with tc.child("flap_iteration_{}".format(n), "TestSection", 270) as s:
                configure_one(log, "core-r2", "interface eth1/2 shutdown")
                execute(log, "core-r3", "show ip ospf neighbor",
                        show_ospf_neighbor("core-r3", {"core-r2": "DOWN/  -"}))
                wait(log, 5, "with the link down")
                configure_one(log, "core-r2", "interface eth1/2 no shutdown")
                wait(log, 8, "for SPF and the adjacency to come back")
                execute(log, "core-r3", "show ip ospf neighbor", show_ospf_neighbor("core-r3"))
                ping(log, "core-r2", DEVICES["core-r3"]["loopback"], loss=1 if n == 2 else 0)
                ms = rng.randint(180, 420)
                step(log, "Iteration {}: converged in {} ms".format(n, ms))
                s.data = {"convergence_ms": ms}
                s.extra = {"iteration": n}

        def collect_db():
            execute(log, "core-r2", "show ip ospf database", show_ospf_database("core-r2"))
            return "passed", None, {"lsa_count": 54}
        tc.post.append(processor(log, "PostProcessor", "collect_ospf_database", collect_db))

    tc = Section(log, "test_convergence_under_load", "TestCase", script, 301,
                 "Convergence stays under 500 ms with traffic at line rate")
    top.append(tc)
    with tc:
        step(log, "Blocked: depends on test_lsa_flooding, which errored", app=HARNESS, level="WARNING")
        tc.set("blocked", "Depends on test_lsa_flooding, which errored")

    cc = Section(log, "common_cleanup", "CommonCleanup", script, 340, "Remove OSPF and disconnect")
    top.append(cc)
    with cc:
        with cc.child("remove_ospf", "SubSection", 344):
            for dev in devs:
                configure_one(log, dev, "no router ospf 1")
            execute(log, "core-r2", "show running-config", show_running_config("core-r2"))
        with cc.child("disconnect_devices", "SubSection", 352):
            for dev in devs:
                disconnect(log, dev)
    return top


# ---------------------------------------------------------------------------
# Task 3: interface sanity
# ---------------------------------------------------------------------------

def task_interfaces(log, script):
    top = []
    devs = ROUTERS + SWITCHES
    cs = Section(log, "common_setup", "CommonSetup", script, 30, "Connect to every device of the testbed")
    top.append(cs)
    with cs:
        with cs.child("connect_devices", "SubSection", 34):
            for dev in devs:
                connect(log, dev)
        with cs.child("save_running_configs", "SubSection", 49):
            for dev in devs:
                execute(log, dev, "show running-config", show_running_config(dev))

    tc = Section(log, "test_interface_status", "TestCase", script, 70, "Every cabled interface is up/up")
    top.append(tc)
    with tc:
        with tc.child("verify_ip_interfaces", "TestSection", 75):
            for dev in devs:
                execute(log, dev, "show ip interface brief", show_ip_interface_brief(dev))
                step(log, "{}: {} cabled interfaces up/up".format(dev, len(links_of(dev))))
        with tc.child("verify_link_errors", "TestSection", 92):
            for dev in devs:
                for ifname, peer, _, _, _ in links_of(dev):
                    execute(log, dev, "show interface {}".format(ifname), show_interface(dev, ifname, peer))
            step(log, "No input or output errors on any link")

    tc = Section(log, "test_mtu_consistency", "TestCase", script, 120, "Both ends of every link agree on the MTU")
    top.append(tc)
    with tc:
        with tc.child("compare_mtu", "TestSection", 125):
            for a, ia, b, ib, _ in LINKS:
                step(log, "{} {} <-> {} {}: MTU 9100 / 9100".format(a, ia, b, ib))
        with tc.child("jumbo_ping", "TestSection", 140):
            for a, ia, b, ib, _ in LINKS[:4]:
                ping(log, a, address_on_link(a, b)[2])

    tc = Section(log, "test_lldp_neighbors", "TestCase", script, 161, "LLDP neighbours match the cabling plan")
    top.append(tc)
    with tc:
        with tc.child("verify_lldp", "TestSection", 166) as s:
            for dev in devs:
                execute(log, dev, "show lldp neighbors", show_lldp(dev))
            step(log, "dist-sw2 reports hold time 120 instead of 90 on eth1/50 (known issue LAB-2291)",
                 level="WARNING")
            s.set("passx", "Known issue LAB-2291: LLDP hold time on dist-sw2")

    cc = Section(log, "common_cleanup", "CommonCleanup", script, 190, "Disconnect from every device")
    top.append(cc)
    with cc:
        with cc.child("disconnect_devices", "SubSection", 193):
            for dev in devs:
                disconnect(log, dev)
    return top


# ---------------------------------------------------------------------------
# Job-level plugins (JobLog.plugins)
# ---------------------------------------------------------------------------

def job_plugin(log, name, kind, description, groups):
    start = log.clock
    log.log("Job plugin '{}' ({}) starting".format(name, kind), app=RUNNER)
    sections = []
    for sname, body in groups:
        with Span(log, "job plugin section " + sname) as span:
            log.log("Plugin section '{}' started".format(sname), app=RUNNER)
            body()
            log.log("Plugin section '{}' result: PASSED".format(sname), app=RUNNER)
        sections.append({"name": sname, "type": "PluginSection", "starttime": span.start, "stoptime": span.stop,
                         "runtime": seconds(span.start, span.stop), "result": {"value": "passed"},
                         "logs": span.logs()})
    log.log("Job plugin '{}' finished".format(name), app=RUNNER)
    p = {"name": name, "id": name, "type": kind, "starttime": start, "stoptime": log.clock,
         "runtime": seconds(start, log.clock), "logfile": log.name, "description": description,
         "testscript": "/opt/tevik/plugins/{}.py".format(name)}
    if sections:
        p["sections"] = sections
        p["summary"] = {"passed": len(sections), "failed": 0, "skipped": 0, "errored": 0,
                        "success_rate": 100.0}
    return p


# ---------------------------------------------------------------------------
# Results document, YAML writer
# ---------------------------------------------------------------------------

PLAIN = re.compile(r"^[A-Za-z_/][A-Za-z0-9_./-]*$")
YAML11_WORDS = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}


def scalar(v):
    if v is None:
        return "null"
    if v is True or v is False:
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y-%m-%d %H:%M:%S.%f")
    if isinstance(v, str):
        if PLAIN.match(v) and v.lower() not in YAML11_WORDS:
            return v
        return json.dumps(v)
    raise TypeError(type(v))


def to_yaml(v, indent=0):
    pad = "  " * indent
    out = []
    if isinstance(v, dict):
        for k, x in v.items():
            if isinstance(x, dict) and x:
                out.append("{}{}:".format(pad, k))
                out.extend(to_yaml(x, indent + 1))
            elif isinstance(x, list) and x:
                out.append("{}{}:".format(pad, k))
                out.extend(to_yaml(x, indent + 1))
            elif isinstance(x, (dict, list)):
                out.append("{}{}: {}".format(pad, k, "{}" if isinstance(x, dict) else "[]"))
            else:
                out.append("{}{}: {}".format(pad, k, scalar(x)))
    elif isinstance(v, list):
        for x in v:
            if isinstance(x, dict) and x:
                sub = to_yaml(x, indent + 1)
                out.append("{}- {}".format(pad, sub[0].lstrip()))
                out.extend(sub[1:])
            elif isinstance(x, list) and x:
                out.append("{}-".format(pad))
                out.extend(to_yaml(x, indent + 1))
            else:
                out.append("{}- {}".format(pad, scalar(x) if not isinstance(x, (dict, list))
                                           else ("{}" if isinstance(x, dict) else "[]")))
    return out


def count(results):
    c = {"passed": 0, "failed": 0, "skipped": 0, "errored": 0, "blocked": 0, "aborted": 0, "passx": 0}
    for r in results:
        c[r] += 1
    total = sum(c.values())
    c["success_rate"] = round(100.0 * (c["passed"] + c["passx"]) / total, 2) if total else 0.0
    c["total"] = total
    return c


# ---------------------------------------------------------------------------
# Checks: read everything back
# ---------------------------------------------------------------------------

PREFIX = re.compile(r"^(\d+): " + re.escape(HOST) + r": (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d): "
                    r"%([A-Z]+)-([0-7])-([A-Z]+): %(\[part=\d+\.\d+/\d+\])?\[pid=\d+\]\[pname=[^\]]+\]: ")
PATTERN_COMMAND = re.compile(r"^\+\+\+ (?P<device>\S+)\: (?P<execute_type>(executing|execute|configure)) "
                             r"command '(?P<title>[\s\S]+)' \+\+\+$")
PATTERN_CONFIG_PING = re.compile(r"^\+\+\+ (?P<device>\S+)\: (?P<execute_type>(config|ping)) \+\+\+$")
PATTERN_PING_IP = re.compile(r"^Target IP address: (?P<ip>[\d\.]+)$")


def has_line_prefix(line):
    return HOST in line and len(line.split(": ")) >= 5


def span_lines(data, begin, size):
    """The lines that the viewer reads for a span: whole lines from `begin` until
    their total exceeds `size` (to the end of the file for 0 or less)."""
    text = data[begin:].decode("utf-8")
    lines = [line + "\n" for line in text.split("\n")]
    lines[-1] = lines[-1][:-1]
    if not lines[-1]:
        lines.pop()
    if size <= 0:
        return lines
    out, total = [], 0
    for line in lines:
        out.append(line)
        total += len(line)
        if total > size:
            break
    return out


def split_executions(lines):
    """The device command executions of a section, as the viewer finds them."""
    found, cur = [], None
    for n, raw in enumerate(lines):
        t = raw.strip()
        if cur is not None and has_line_prefix(t):
            cur["end_line"] = n
            found.append(cur)
            cur = None
        if cur is not None and cur["execute_type"] == "ping" and "title" not in cur:
            m = PATTERN_PING_IP.match(t)
            if m:
                cur["title"] = m.group("ip")
            continue
        if "+++" in t and has_line_prefix(t):
            p = t.find("]: ")
            mini = t[p + 3:]
            m = PATTERN_CONFIG_PING.match(mini) or PATTERN_COMMAND.match(mini)
            if m:
                cur = {k: v for k, v in m.groupdict().items() if v is not None}
                cur["start_line"] = n
    return found


def check_logs(out_dir, logs):
    """Problems of the written log files and of every span in SPANS, and the files' bytes."""
    problems = []
    files = {}
    for log in logs:
        with open(os.path.join(out_dir, log.name), "rb") as f:
            files[log.name] = f.read()
        data = files[log.name]
        if data != log.content().encode("utf-8"):
            problems.append("{}: file differs from what was generated".format(log.name))
        for offset, text, prefixed in log.lines:
            if bool(PREFIX.match(text)) != prefixed:
                problems.append("{} @{}: line prefix {}: {!r}".format(log.name, offset, prefixed, text))
            if has_line_prefix(text.strip()) != prefixed:
                problems.append("{} @{}: viewer prefix test disagrees: {!r}".format(log.name, offset, text))
        # Every banner of the whole file is a recognised execution with its closing line.
        executions = split_executions(span_lines(data, 0, -1))
        if len(executions) != log.banners:
            problems.append("{}: {} banners written, {} executions found".format(
                log.name, log.banners, len(executions)))
        for e in executions:
            if e["execute_type"] == "ping" and "title" not in e:
                problems.append("{}: ping without a target address".format(log.name))
    for log, begin, size, first, last, what in SPANS:
        data = files[log.name]
        expected = "".join(text for _, text, _ in log.lines[first:last])
        got = data[begin:begin + size]
        if got != expected.encode("utf-8"):
            problems.append("{} {}: bytes {}+{} are not the section's lines".format(log.name, what, begin, size))
            continue
        if begin != log.lines[first][0] or (begin > 0 and data[begin - 1:begin] != b"\n"):
            problems.append("{} {}: span does not start at a line".format(log.name, what))
        read = span_lines(data, begin, size)
        # What the viewer reads: the section's lines, plus the next line when there is one.
        if read[:last - first] != [text for _, text, _ in log.lines[first:last]]:
            problems.append("{} {}: the viewer would read other lines".format(log.name, what))
        if not log.lines[last - 1][2]:
            problems.append("{} {}: last line of the span is device output".format(log.name, what))
        # Every banner inside the span closes inside the span.
        inside = [text for _, text, _ in log.lines[first:last]]
        opened = sum(1 for t in inside if "+++" in t and has_line_prefix(t.strip()))
        if len(split_executions(inside)) != opened:
            problems.append("{} {}: an execution runs past the end of the span".format(log.name, what))
    return problems, files


def check(out_dir, logs, results_text):
    problems, files = check_logs(out_dir, logs)
    # The spans as results.yaml gives them, each with the name of its element: every one
    # is a generated span, starts with the element's first line and ends with its result.
    with open(os.path.join(out_dir, "results.yaml"), encoding="utf-8") as f:
        written = f.read()
    if written != results_text:
        problems.append("results.yaml: file differs from what was generated")
    spans_in_yaml = re.findall(r"- name: (\S+)\n(?:(?!- name: ).)*?\n\s+logs:\n\s+file: (\S+)\n"
                               r"\s+begin: (\d+)\n\s+size: (\d+)\n", written, re.S)
    generated = sorted((log.name, begin, size) for log, begin, size, _, _, _ in SPANS)
    if sorted((f, int(b), int(s)) for _, f, b, s in spans_in_yaml) != generated:
        problems.append("results.yaml: the logs spans differ from the generated spans")
    for name, file, begin, size in spans_in_yaml:
        data = files.get(file)
        begin, size = int(begin), int(size)
        if data is None:
            problems.append("results.yaml: {} names a missing log file {}".format(name, file))
            continue
        lines = data[begin:begin + size].decode("utf-8").split("\n")
        if (begin > 0 and data[begin - 1:begin] != b"\n") or lines[-1] != "" or len(lines) < 3:
            problems.append("results.yaml: span of {} is not whole lines".format(name))
            continue
        quoted = "'{}'".format(name)
        if quoted not in lines[0] or not PREFIX.match(lines[0]):
            problems.append("results.yaml: span of {} does not start with its header".format(name))
        if quoted not in lines[-2] or "result: " not in lines[-2] or not PREFIX.match(lines[-2]):
            problems.append("results.yaml: span of {} does not end with its result".format(name))
    return problems


# ---------------------------------------------------------------------------
# Files besides the results document
# ---------------------------------------------------------------------------

def report_html(report, tasks):
    rows = []
    for task, top in tasks:
        rows.append('<tr class="task"><td colspan="3">{} &mdash; {}</td></tr>'.format(
            html.escape(task["id"]), html.escape(task["name"])))
        for s in top:
            rows.append('<tr><td>{}</td><td>{}</td><td class="{}">{}</td></tr>'.format(
                html.escape(s.name), html.escape(s.stype), s.result, s.result.upper()))
            for c in s.children:
                rows.append('<tr class="sub"><td>&nbsp;&nbsp;&nbsp;{}</td><td>{}</td><td class="{}">{}</td></tr>'
                            .format(html.escape(c.name), html.escape(c.stype), c.result, c.result.upper()))
    s = report["summary"]
    counters = "".join("<li>{}: {}</li>".format(k, s[k]) for k in
                       ("passed", "failed", "errored", "skipped", "blocked", "passx", "total"))
    return """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{name}: job report</title>
<style>
body {{ font-family: sans-serif; margin: 2em; color: #222; }}
table {{ border-collapse: collapse; }}
td, th {{ border: 1px solid #ccc; padding: 0.25em 0.75em; text-align: left; }}
tr.task td {{ background: #eef; font-weight: bold; }}
tr.sub td {{ color: #555; }}
.passed {{ color: #1a7f37; }} .passx {{ color: #1a7f37; font-style: italic; }}
.failed, .errored {{ color: #c62828; font-weight: bold; }}
.skipped, .blocked {{ color: #8a6d00; }}
</style>
</head>
<body>
<h1>{name}</h1>
<p>Job <code>{id}</code> on testbed <b>{testbed}</b>, submitted by {submitter}, ran on {host}<br>
from {start} to {stop} ({runtime} s).</p>
<h2>Summary</h2>
<ul>{counters}</ul>
<p>Success rate: {rate}%</p>
<h2>Sections</h2>
<table>
<tr><th>Section</th><th>Type</th><th>Result</th></tr>
{rows}
</table>
</body>
</html>
""".format(name=html.escape(report["name"]), id=html.escape(report["id"]), testbed=report["extra"]["testbed"],
           submitter=report["submitter"], host=report["host"],
           start=report["starttime"].strftime("%Y-%m-%d %H:%M:%S"),
           stop=report["stoptime"].strftime("%Y-%m-%d %H:%M:%S"), runtime=report["runtime"],
           counters=counters, rate=s["success_rate"], rows="\n".join(rows))


def env_txt(report):
    return "\n".join([
        "# Environment of the job runner at start",
        "job_id={}".format(report["id"]),
        "exec_host={}".format(report["host"]),
        "os=Linux 6.1.0-18-amd64 x86_64",
        "python=3.11.2",
        "tevik=24.2.1",
        "tevik_path={}".format(report["tevikpath"]),
        "testbed=lab-bb-17 (testbed.yaml)",
        "image=ros-{}-x86_64.bin".format(RELEASE),
        "HOME=/home/dkarsten",
        "LANG=C.UTF-8",
        "PATH=/opt/tevik/venvs/tevik-24.2/bin:/usr/local/bin:/usr/bin:/bin",
        "TZ=UTC",
        "VIRTUAL_ENV=/opt/tevik/venvs/tevik-24.2",
        "",
    ])


def testbed_yaml():
    lines = ["testbed:", "  name: lab-bb-17", "  description: Backbone regression lab, rack 17", "devices:"]
    for dev, d in DEVICES.items():
        lines += ["  {}:".format(dev), "    role: {}".format(d["role"]), "    os: ros",
                  "    connections:", "      cli: {{protocol: ssh, ip: {}, port: 22}}".format(d["mgmt"])]
    lines.append("topology:")
    for dev in DEVICES:
        lines.append("  {}:".format(dev))
        lines.append("    interfaces:")
        for ifname, peer, pif, mine, _ in links_of(dev):
            lines.append("      {}: {{link: {}-{}, ipv4: {}/30}}".format(ifname, dev, peer, mine))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

def main():
    out_dir = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else OUT
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(os.path.join(out_dir, "snapshots"))

    clock = JOB_START
    joblog = LogFile("JobLog.plugins", 20311, "MainProcess", clock)
    joblog.log("Job 'core_routing_regression' starting on {}".format(HOST), app=RUNNER)
    pre_plugin = job_plugin(joblog, "testbed_check", "PreJobPlugin",
                            "Checks that every device of the testbed answers before the tasks start", [
                                ("check_mgmt_reachability",
                                 lambda: [execute(joblog, d, "show clock", show_clock(d, joblog.clock))
                                          for d in DEVICES]),
                                ("check_console_access",
                                 lambda: [joblog.log("Console of '{}' answers on port {}".format(d, 2001 + i),
                                                     app=RUNNER) for i, d in enumerate(DEVICES)]),
                            ])

    specs = [
        ("Task-1", "bgp_peering", "/srv/regression/routing/bgp_peering.py", task_bgp,
         "eBGP and iBGP peering, route advertisement and graceful restart", {"address_families": "ipv4,ipv6",
                                                                             "hold_time": 30}),
        ("Task-2", "ospf_convergence", "/srv/regression/routing/ospf_convergence.py", task_ospf,
         "OSPF adjacencies, LSA flooding and SPF convergence after link flaps", {"flap_iterations": 3,
                                                                                "max_convergence_ms": 500}),
        ("Task-3", "interface_sanity", "/srv/regression/platform/interface_sanity.py", task_interfaces,
         "Link state, MTU and LLDP checks on every device", {"mtu": 9100}),
    ]
    logs = [joblog]
    tasks = []
    task_elements = []
    clock = joblog.clock + datetime.timedelta(seconds=2)
    for n, (task_id, name, script, body, description, params) in enumerate(specs):
        log = LogFile("TaskLog." + task_id, 20342 + 57 * n, task_id, clock)
        logs.append(log)
        start = log.clock
        task_header(log, task_id, name, script, params)
        plugins = {}
        if task_id != "Task-3":
            plugins["pre"] = [task_plugin_health(log, "PreTaskPlugin", "health_snapshot", "pre")]
        top = body(log, script)
        plugins["post"] = [task_plugin_health(log, "PostTaskPlugin", "core_check", "post")]
        task_footer(log, task_id, top)
        summary = count([s.result for s in top])
        element = {"id": task_id, "name": name, "type": "Task", "testscript": script, "logfile": log.name,
                   "description": description, "starttime": start, "stoptime": log.clock,
                   "runtime": seconds(start, log.clock), "params": params,
                   "extra": {"uid": "{}.{}".format(task_id, name), "datafile": script.replace(".py", "_data.yaml")},
                   "summary": summary,
                   "pluginsummary": {"passed": sum(len(p["sections"]) for ps in plugins.values() for p in ps)},
                   "plugins": plugins,
                   "sections": [s.element() for s in top]}
        task_elements.append(element)
        tasks.append((element, top))
        clock = log.clock + datetime.timedelta(seconds=rng.randint(3, 9))

    joblog.clock = clock
    post_plugins = [
        job_plugin(joblog, "collect_diagnostics", "PostJobPlugin",
                   "Collects logs of the devices that had failures", [
                       ("collect_device_logs",
                        lambda: [execute(joblog, d, "show logging last 40", show_logging(d, []))
                                 for d in ("edge-r1", "core-r2", "core-r3")]),
                   ]),
        job_plugin(joblog, "notify_submitter", "PostJobPlugin", "Mails the job summary to the submitter", []),
    ]
    joblog.log("Mail with the job summary sent to dkarsten", app=RUNNER)
    joblog.log("Job 'core_routing_regression' finished", app=RUNNER)

    all_results = [s.result for _, top in tasks for s in top]
    summary = count(all_results)
    plugin_sections = sum(len(p.get("sections", [])) for p in [pre_plugin] + post_plugins)
    report = {
        "name": "core_routing_regression",
        "id": "core_routing_regression.4172381-20240318",
        "submitter": "dkarsten",
        "runtime": seconds(JOB_START, joblog.clock),
        "starttime": JOB_START,
        "stoptime": joblog.clock,
        "host": HOST,
        "tevikpath": "/opt/tevik/venvs/tevik-24.2",
        "extra": {"testbed": "lab-bb-17", "image": "ros-{}-x86_64.bin".format(RELEASE), "run_mode": "nightly",
                  "ci_pipeline": "routing-nightly/1187"},
        "totaltasks": len(task_elements),
        "summary": summary,
        "pluginsummary": {"passed": plugin_sections + sum(t["pluginsummary"]["passed"] for t in task_elements)},
        "plugins": {"pre": [pre_plugin], "post": post_plugins},
        "tasks": task_elements,
    }
    document = {"version": 3, "report": report}
    results_text = "# Results of the demo job shipped with tevik (generated by examples/make-demo-archive.py).\n" \
        + "\n".join(to_yaml(document)) + "\n"

    def write(name, text):
        with open(os.path.join(out_dir, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)

    for log in logs:
        write(log.name, log.content())
    write("results.yaml", results_text)
    write("report.html", report_html(report, tasks))
    write("env.txt", env_txt(report))
    write("testbed.yaml", testbed_yaml())
    for dev in ("edge-r1", "core-r2"):
        write(os.path.join("snapshots", "{}_running-config.txt".format(dev)), "\n".join(running_config(dev)) + "\n")

    problems = check(out_dir, logs, results_text)
    for p in problems:
        print("error:", p, file=sys.stderr)
    if problems:
        return 1
    lines = sum(len(log.lines) for log in logs)
    banners = sum(log.banners for log in logs)
    print("wrote {}: {} log lines, {} device command banners, {} spans checked".format(
        out_dir, lines, banners, len(SPANS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
