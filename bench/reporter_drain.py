#!/usr/bin/env python3
"""The job reporter's end with a subscriber that reads slowly: for each case a job of the job
simulator (pace 0, held until the subscriber is in) is followed by one raw subscriber that reads
at a steady rate from the start, so that the job publishes its events and closes its reporter
far ahead of it. Per case and build it prints whether the subscriber got the end of the run or
was hung up, what it read in all and after the reporter closed, how long the job
took to exit after that, and how long the subscriber read after it. With BEFORE=DIR the same cases run on that build too,
side by side, and the ratio of the exit times is printed.

    bench/reporter_drain.sh                           # builds build-rel when needed
    BEFORE=/work/before/build bench/reporter_drain.sh
    BUILD=DIR BEFORE=DIR python3 bench/reporter_drain.py [RATE_KB/S:TASKS:CASES ...]

A case RATE:TASKS:CASES reads RATE kB a second (1 kB = 1,000 bytes) of a job of TASKS tasks of
CASES test cases each (some 6.7 kB of events a test case). All cases run at once: the reading is
paced, and the job's exit waits on it, not on the machine.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The probe's cases: 8 and 16 kB/s behind a job of 0.8 MB, 50 kB/s behind one of 7.3 MB, and
# 3 kB/s behind one of 1.6 MB, which it cannot read within the drain's bound.
CASES = ["8:2:60", "16:2:60", "50:11:100", "3:4:60"]
TICK = 0.1
# Past any bound of the reporter: a job that still waits then is counted as held for good.
GIVE_UP = 900


class Subscriber(threading.Thread):
    """Reads the reporter's stream at `rate` bytes a second until its end."""

    def __init__(self, path, rate):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(b'{"op": "subscribe", "protocol": 1}\n')
        self.rate = rate
        self.received = 0
        self.tail = b""
        self.ended_at = None

    def run(self):
        start = time.monotonic()
        ticks = 0
        while True:
            ticks += 1
            quota = int(self.rate * TICK)
            while quota > 0:
                data = self.sock.recv(quota)
                if not data:
                    self.ended_at = time.monotonic()
                    self.sock.close()
                    return
                self.received += len(data)
                self.tail = (self.tail + data)[-4096:]
                quota -= len(data)
            pause = start + ticks * TICK - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def got_the_end(self):
        lines = self.tail.rstrip(b"\n").split(b"\n")
        try:
            return json.loads(lines[-1]).get("event", {}).get("event") == "stop_testsuite"
        except ValueError:
            return False


def run_case(build, case, results):
    rate_kb, tasks, cases = case.split(":")
    root = tempfile.mkdtemp(prefix="tevik-drain-")
    try:
        job = subprocess.Popen(
            [os.path.join(build, "tevik-jobsim"), "--root", root, "--run", "run", "--wait", "1", "--pace", "0",
             "-t", tasks, "-s", cases],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        run_dir = job.stdout.readline().strip()
        sock_path = os.path.join(run_dir, "reporter.sock")
        subscriber = Subscriber(sock_path, float(rate_kb) * 1000)
        subscriber.start()
        while os.path.exists(sock_path):
            time.sleep(0.02)
        closed_at = time.monotonic()
        read_at_close = subscriber.received
        try:
            job.wait(timeout=GIVE_UP)
            exit_s = time.monotonic() - closed_at
        except subprocess.TimeoutExpired:
            job.kill()
            job.wait()
            exit_s = None
        subscriber.join(GIVE_UP)
        results[(build, case)] = {
            "end": subscriber.got_the_end(),
            "read_at_close": read_at_close,
            "received": subscriber.received,
            "exit_s": exit_s,
            "read_s": (subscriber.ended_at - closed_at) if subscriber.ended_at else None,
        }
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    after = os.environ.get("BUILD", "build-rel")
    builds = [("after", after)]
    if os.environ.get("BEFORE"):
        builds.insert(0, ("before", os.environ["BEFORE"]))
    cases = sys.argv[1:] or CASES
    results = {}
    threads = [threading.Thread(target=run_case, args=(build, case, results)) for _, build in builds for case in cases]
    print(f"load before: {os.getloadavg()[0]:.1f}", flush=True)
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(f"load after: {os.getloadavg()[0]:.1f}")
    print(f"{'case (kB/s:tasks:cases)':24} {'build':7} {'the end':8} {'read MB':>9} "
          f"{'read after close MB':>18} {'job exit after close s':>22} {'read after close s':>18}")
    for case in cases:
        exits = {}
        for name, build in builds:
            r = results.get((build, case))
            if r is None:
                print(f"{case:24} {name:7} failed")
                continue
            late = (r["received"] - r["read_at_close"]) / 1e6
            exit_s = f"{r['exit_s']:.1f}" if r["exit_s"] is not None else f">{GIVE_UP}"
            read_s = f"{r['read_s']:.1f}" if r["read_s"] is not None else "-"
            exits[name] = r["exit_s"]
            print(f"{case:24} {name:7} {'got it' if r['end'] else 'lost':8} "
                  f"{r['received'] / 1e6:9.2f} {late:18.2f} {exit_s:>22} {read_s:>18}")
        if exits.get("before") and exits.get("after"):
            print(f"{'':24} ratio of the exit times, after/before: {exits['after'] / exits['before']:.2f}")


if __name__ == "__main__":
    main()
