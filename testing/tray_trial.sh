#!/usr/bin/env bash
# A trial of the tray icon on the optimised agent: N desktop starts (a virtual display, a private
# session bus and the tests' tray host each), under load, counting the starts whose icon reached
# the tray host; each start is then stopped with SIGTERM and must exit 0.
#   testing/tray_trial.sh [starts, 300] [once|asked, once] [seconds per icon, 30]
# once:  the host takes its name before the agent starts, once, as a real tray host does.
# asked: the host takes its name only as the agent's tray library asks who owns it.
# The load is stress-ng's (CPU on every core, disk and memory), started here for the trial's
# length unless one already runs (then that one is the load, and it is left alone). QP_TRIAL_LOAD=0
# runs without load. The record of each start that showed no icon goes to build/tray-trial/.
set -euo pipefail
cd "$(dirname "$0")/.."
starts=${1:-300}
mode=${2:-once}
seconds=${3:-30}

scripts/build release -j 4 >/dev/null
scripts/build test --target qp-tray-trial -j 4 >/dev/null
agent=build/release/src/app/quillpost
trial=build/test/testing/agentrun/qp-tray-trial
failures=build/tray-trial/$mode-$(date +%Y%m%d-%H%M%S)

load=""
if [ "${QP_TRIAL_LOAD:-1}" != 0 ]; then
  if pgrep -x stress-ng >/dev/null; then
    echo "tray trial: stress-ng already runs; it is the load"
  else
    stress-ng --cpu "$(nproc)" --io 2 --vm 2 --vm-bytes 1G >/dev/null 2>&1 &
    load=$!
    trap 'kill -TERM "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT
    echo "tray trial: stress-ng --cpu $(nproc) --io 2 --vm 2 --vm-bytes 1G (pid $load)"
  fi
fi

# The harness is a sanitizer build; its leak report is about the harness, not the agent.
ASAN_OPTIONS=detect_leaks=0 "$trial" "$agent" "$starts" "$mode" "$seconds" "$failures"
