"""The Python anchor of bench_tasklog_bench: Python's logging module writing the same
task-log line format to a file, with a record factory that fills the same fields
(a sequence number, the host name asked per record, tags, application name, severity and
message name). Usage: tasklog_logging.py FILE RECORDS LINES_PER_MESSAGE
Prints the seconds that the logging loop took."""
import itertools
import logging
import socket
import sys
import threading
import time

FORMAT = ("%(seqnum)s: %(hostname)s: %(asctime)s: %%%(morda_appname)s-%(morda_sev)s-"
          "%(morda_msgname)s: %(tags)s%(message)s")
SEVERITY = {"CRITICAL": 2, "ERROR": 3, "WARNING": 4, "INFO": 6, "DEBUG": 7}
counter = itertools.count()
base_factory = logging.getLogRecordFactory()


def record_factory(*args, **kwargs):
    record = base_factory(*args, **kwargs)
    record.seqnum = next(counter)
    record.hostname = socket.gethostname()
    tags = {"pid": record.process, "pname": record.processName}
    if threading.active_count() > 1:
        tags.update(tid=record.thread, tname=record.threadName)
    record.tags = "%" + "".join("[%s=%s]" % item for item in sorted(tags.items())) + ": "
    name = record.name
    record.morda_appname = (name.split(".")[1] if name.startswith("tevik.") else name.split(".")[0]).upper()
    record.morda_sev = SEVERITY.get(record.levelname, 6)
    record.morda_msgname = record.levelname
    return record


def main():
    path, records, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    logging.setLogRecordFactory(record_factory)
    handler = logging.FileHandler(path)
    handler.setFormatter(logging.Formatter(FORMAT, "%Y-%m-%dT%H:%M:%S"))
    logger = logging.getLogger("tevik.bench")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    message = "Device edge-r1 answered check %d" if lines == 1 else \
        "Check %d of the interfaces\n" + "\n".join("  Gi0/%d up" % i for i in range(lines - 1))
    start = time.perf_counter()
    for i in range(records):
        logger.info(message, i)
    elapsed = time.perf_counter() - start
    handler.close()
    print("%.9f" % elapsed)


main()
