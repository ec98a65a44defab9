#!/usr/bin/env bash
# A trial of the tray icon on the optimised agent: N desktop starts (a virtual display, a private
# session bus and the tests' tray host each), under load, counting the starts whose icon reached
# the tray host; each start is then stopped with SIGTERM and must exit 0.
#   testing/tray_trial.sh [starts, 300] [once|asked, once] [seconds per icon, 30]
# once:  the host takes its name before the agent starts, once, as a real tray host does.
# asked: the host takes its name only as the agent's tray library asks who owns it.
# The load is stress-ng's (CPU on every core, disk and memory), started here for the trial's
# length unless one already runs (then that one is the load, and it is left alone). Without
# stress-ng, or when it does not start, the trial refuses to run: its figures would read as taken
# under load. QP_TRIAL_LOAD=0 runs without load, and says so. The record of each start that showed
# no icon goes to build/tray-trial/.
#
# First it builds the optimised agent (build/release) and the trial program (part of the test
# tree, build/test). Under load a start takes 10 to 45 s on 8 cores, the longer the busier the
# machine is besides. Stopped (Ctrl-C, SIGTERM, SIGHUP), it ends the trial program with the
# displays, buses and agent it started, and its own stress-ng.
set -euo pipefail
cd "$(dirname "$0")/.."
starts=${1:-300}
mode=${2:-once}
seconds=${3:-30}

with_load=true
[ "${QP_TRIAL_LOAD:-1}" != 0 ] || with_load=false
other_load=false
if $with_load; then
  if pgrep -x stress-ng >/dev/null; then
    other_load=true
  elif ! command -v stress-ng >/dev/null; then
    # Said before the build, which takes minutes.
    echo "tray trial: stress-ng is not installed, so the trial has no load to run under;" \
      "install it (scripts/install-deps --test) or run without load (QP_TRIAL_LOAD=0)" >&2
    exit 1
  fi
fi

echo "tray trial: building the optimised agent and the trial program"
scripts/build release -j 4 >/dev/null
scripts/build test --target qp-tray-trial -j 4 >/dev/null
agent=build/release/src/app/quillpost
trial_exe=build/test/testing/agentrun/qp-tray-trial
failures=build/tray-trial/$mode-$(date +%Y%m%d-%H%M%S)
mkdir -p build/tray-trial

# Each background job is started with job control on, which gives it a process group of its own:
# the trial program's group holds the displays, buses and agents it starts, stress-ng's its
# workers, and a stop ends each group whole. Off again after each start, so that the shell does
# not report a stopped job's end.
load=""
trial=""
stop_group() {
  local group=$1 waited=0
  kill -TERM -- "-$group" 2>/dev/null || return 0
  # The agent stops in order on SIGTERM; what is left after 10 s is killed.
  while kill -0 -- "-$group" 2>/dev/null && ((waited < 100)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL -- "-$group" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM HUP
  [ -z "$trial" ] || stop_group "$trial"
  [ -z "$load" ] || stop_group "$load"
}
trap cleanup EXIT
for sig in INT TERM HUP; do
  # shellcheck disable=SC2064  # the signal's number is fixed here
  trap "cleanup; exit $((128 + $(kill -l "$sig")))" "$sig"
done

if ! $with_load; then
  echo "tray trial: WITHOUT LOAD (QP_TRIAL_LOAD=0)"
elif $other_load; then
  echo "tray trial: stress-ng already runs; it is the load"
else
  # Bounded by the longest the trial can take, should this script be killed outright.
  stress_log=build/tray-trial/stress-ng.log
  set -m
  stress-ng --cpu "$(nproc)" --io 2 --vm 2 --vm-bytes 1G --timeout "$((starts * (seconds + 180)))s" \
    >"$stress_log" 2>&1 &
  load=$!
  set +m
  # Started once its workers run; one that ends first has refused its options or the machine.
  for ((waited = 0; ; waited++)); do
    if ! kill -0 "$load" 2>/dev/null; then
      wait "$load" 2>/dev/null || true
      load=""
      echo "tray trial: stress-ng did not start, so the trial has no load to run under:" >&2
      sed 's/^/  /' "$stress_log" >&2
      exit 1
    fi
    pgrep -P "$load" >/dev/null && break
    if ((waited >= 300)); then
      echo "tray trial: stress-ng started no workers in 30 s, so the trial has no load to run under" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "tray trial: under load: stress-ng --cpu $(nproc) --io 2 --vm 2 --vm-bytes 1G (pid $load)"
fi

# The harness is a sanitizer build; its leak report is about the harness, not the agent.
set -m
ASAN_OPTIONS=detect_leaks=0 "$trial_exe" "$agent" "$starts" "$mode" "$seconds" "$failures" &
trial=$!
set +m
status=0
wait "$trial" || status=$?
exit "$status"
