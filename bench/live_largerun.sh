#!/usr/bin/env bash
# Pages that fall behind on a large run, on a Release build, beside an older one; see
# bench/live_largerun.mjs for what each run prints. Runs the build with no page behind (one that
# reads along only), then with PAGES pages that pause and read, then the older build so, and
# prints the ratios: the peak, and what the viewer holds 30 s after the pages left to what it
# holds with none behind.
#   BEFORE=DIR bench/live_largerun.sh [PAGES]       # SECTIONS=250000 RATE=2500 by default
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build socket.io-client
pages=${1:-10}
alone=$(node bench/live_largerun.mjs 0)
echo "$alone"
ours=$(node bench/live_largerun.mjs "$pages")
echo "$ours"
theirs=""
if [ -n "${BEFORE:-}" ]; then
  theirs=$(TEVIK_BUILD_DIR="$(cd "$BEFORE" && pwd)" node bench/live_largerun.mjs "$pages")
  echo "$theirs"
fi
node -e '
  const [alone, ours, theirs] = process.argv.slice(1).map((line) => line && JSON.parse(line));
  const tell = (name, run) => console.log(`${name}: ${run.pagesEnded} of ${run.pages.length} pages ended, peak ${run.peakMiB} MiB, ` +
    `${run.after30sMiB} MiB 30 s after the pages left (${(run.after30sMiB / alone.after30sMiB).toFixed(2)} times the ${alone.after30sMiB} MiB with none behind), ` +
    `${run.viewerCpuSeconds} s of CPU; suites sent a page at most ${Math.max(...run.pages.map((p) => p.suites))}, MB read at most ${Math.max(...run.pages.map((p) => p.mb))} (the page reading along ${run.along.mb})`);
  tell("this build", ours);
  if (theirs) tell("before", theirs);
' "$alone" "$ours" "$theirs"
