#!/usr/bin/env bash
# The live view under clients that vanish or misbehave, on a Release build (`tevik logs view
# --liveview` with the tests' steered reporter, tests/live/reporter.cpp). Prints:
#   1. tails, descriptors, memory and CPU of the viewer once every session of 600 polling
#      clients that vanished has ended (each followed the task log and listed the files), and
#      the same over WebSocket;
#   2. the follows that one client's 1,500 spellings of one file leave;
#   3. how long one client's "readfile" waits while 40 "get_testsuite" commands hang on a
#      reporter that holds its answer;
#   4. the viewer's memory once 60 clients asked for a test-suite snapshot of 0.85 MiB 14 times
#      each and stopped reading, and how many of their sessions the bound on queued bytes ended;
#   5. how long SIGINT, SIGTERM and SIGHUP take to end a viewer with 256 tails and 16 "files"
#      loops, and what they leave, with the descriptors that one follow held;
#   6. the viewer's peak memory while one client starts following a 1 GiB file without a line
#      end, and four clients a 512 MiB one;
#   7. how many chunks bring 400,000 and 40,000,000 bytes of 100-byte lines appended at once to
#      a followed file, and over how long;
#   8. what a client that stops reading its socket for 10 s, while 48 MiB of 64 KiB (then of
#      100-byte) lines are appended to the file it follows, receives once it reads again,
#      whether it is kept, and the viewer's peak memory;
#   9. 300 polling sessions that each ask for a 1 MB test-suite snapshot and never fetch again,
#      posting pongs blind every 10 s: which of them end and when, what a page reading all
#      along and three fresh pages get once the suite has grown, what a fresh page gets 70 s
#      later, and the viewer's memory.
#  10. what one "files" brings (entries and bytes, or the "error") of a run directory of 14 and
#      of 17 folders each holding a file and two links to the next one, with the viewer's CPU
#      time and memory.
#  11. how long one "files" of a run directory of 25,000 and of 100,000 entries (250 and 400
#      folders of empty files) takes, with the viewer's CPU time and its memory before and after.
#  12. what clients that keep asking without reading make the viewer hold (its resident memory
#      before, its peak, and at the end), while a page follows a file that grows by a line every
#      100 ms (how many lines it got, and how late): a WebSocket client that does not read and
#      asks for 10 pages of 4 MiB a second for 40 s; a polling client that fetches every 15 s
#      and answers its pings, asking as much for 75 s; 40 clients that ask for a 1 MB test
#      suite 14 times each and stop reading; a paused client that asks 400 times for the files
#      of a run directory of 1,000 files.
#  13. a job of the job simulator (tevik-jobsim) held after 100,000 and after 200,000 steps
#      (about as many sections): ten pages that each join and ask for the test suite while the
#      job runs and ten once its reporter died, with how long each waited and the viewer's
#      memory after it; how long another page's command waits while the suite kept is first
#      encoded; how long SIGINT then takes.
#  14. a page behind a slow link (tests/sio/throttle.py: a set rate through a 16 KiB receive
#      buffer), at the real pings: one and three 4 MiB section-log windows at 250 kB/s, two at
#      100 kB/s, a 24 MB test suite at 1 MB/s and 500 kB/s, and a page at 1 MB/s that asks for 10
#      windows a second for 60 s (held over its budget): when each answer came, and whether the
#      page was kept or when (and by whom) it was ended.
#  15. 40 pages that ask for the files of a run directory of 25,000 and of 100,000 entries (50
#      folders of small files) at once, beside one page alone: how many get the listing and
#      when, how many are ended, the viewer's CPU time and memory, and its memory once they
#      left; then the CPU time of 10 pages' "files" loops over 30 s beside one page's loop.
#  16. the viewer's resident memory after each of ten listings of one page's "files" loop on
#      100,000 entries; 40 pages reading their loops on them for 90 s, that asked at once, 0.25 s
#      apart, and 0.25 s apart through links of 1 MB/s (16 KiB receive buffers): how many walks
#      and listings, how many pages were ended and when, the viewer's memory meanwhile and once
#      they left.
#  17. the viewer's peak memory while it takes a test-suite snapshot whose reply line of one
#      long text takes 200 and 256 MiB, as a multiple of the line.
#  18. how long a page that joins and asks for the test suite while a snapshot is under way
#      waits, beside the page whose snapshot it is, with a reporter whose replies drip for 18 s.
#  19. the viewer's peak memory, as a multiple of the line, and its memory after, around one
#      reporter event whose line takes 250 MiB (EVENT_MIB: another size; a section whose name is
#      a log of 100-byte lines) with one page connected that takes batches, and how often the
#      page was sent that section; beside BEFORE=DIR, an older build's `tevik`, with the ratio.
# These four run each build in turn (BEFORE=DIR beside this one), a line a run, then each
# build's figures; pages of batches ({sections: "batches"}) read over polling:
#  20. followburst (RUNS=6): a page that does not read while a file it follows grows by 200 KB
#      every 25 ms, and a section whose record passes a batch's message, then 150 that start and
#      finish at once, the task's stop and the suite's; then it reads (AFTER_S=240 at most): the
#      sections of the 153 it lacks, records sent twice, and whether it was told the run's end.
#  21. pausingpages (RUNS=2): PAGES=10 pages that pause PAUSE_MS=5000 and read READ_MS=5000,
#      ROUNDS=10 times, while SECTIONS=250000 sections stream at RATE=2500 a second: by page, the
#      records sent again as they were, whether it ends on the run as it stands (as a page of
#      sections reading along has it), and when it was told the end.
#  22. lateacks (RUNS=1): a page that reads all along and acknowledges each batch D s after it
#      read it (DELAYS=1,2,5), on the same stream: how long after the page reading along it was
#      told the run's end, or the MB of records and sections it had AFTER_S=240 s after it.
#  23. archivehalves (RUNS=3): a run with --keepalive whose reporter is killed, its archive (the
#      demo zip of BUILD, or DEMO_ZIP) written in two halves 4 s apart, and a file that is no zip
#      replaced by it 4 s later, the first part PHASE_MS=950 after the word that the reporter
#      went: when "terminate" came, and how many GETs of the announced result, every 100 ms
#      until the file was whole, answered 500.
# BUSY=N runs N busy loops beside any part; under `taskset -c CPUS` they share those cores with
# the viewer and the clients, a busy machine alike on any host:
#   taskset -c 0-3 env BUSY=8 BEFORE=DIR bench/live_probe.sh followburst
# Sessions are waited for by the viewer's own state (it no longer knows their ids), never for
# a fixed time; the default pings apply (a vanished polling client is seen gone after about
# 45 s), unless TEVIK_SIO_PING_MS ("INTERVAL,TIMEOUT") shortens them.
#   bench/live_probe.sh                 # builds build-rel (Release) when needed
#   BUILD=DIR bench/live_probe.sh       # the tevik and live_reporter of DIR
#   BEFORE=DIR bench/live_probe.sh largeevent   # beside the tevik of DIR
#   bench/live_probe.sh exit            # only some parts: vanish, spellings, reporter,
#                                       # slowreaders, exit, followstart, throughput,
#                                       # pausedreader, blindcrowd, links, biglisting,
#                                       # clientbudget, largesuite, slowlink, listingcrowd,
#                                       # listingpages, largeline, snapshotwait, largeevent,
#                                       # followburst, pausingpages, lateacks, archivehalves
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build socket.io-client
# The demo archive that archivehalves writes as a job would.
if [ -f "$BUILD/CMakeCache.txt" ]; then cmake --build "$BUILD" --target demo_archive >/dev/null; fi
# 600 clients and 256 tails need more than the usual 1,024 descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec node bench/live_probe.mjs "$@"
