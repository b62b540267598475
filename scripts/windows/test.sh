#!/usr/bin/env bash
# Runs every cross-built test executable under Wine, two at a time, window tests with the offscreen
# platform plugin, and the local S3 and Cognito services on Linux (loopback) through the service host.
#   scripts/windows/test.sh [BUILD_DIR] [NAME_REGEX]     (default BUILD_DIR: build-win64)
# Each test's Qt Test report goes to BUILD_DIR/wine-results/NAME.txt. Exit status 1 when any fails.
# Wine notes: Wine drops QT_* variables (WINEQT_QPA_PLATFORM reaches the program as QT_QPA_PLATFORM),
# Qt's hidden windows need the null display driver (set once in the Wine prefix), and Qt Test prints
# nothing to a redirected stdout, hence -o FILE,txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(cd "${1:-$root/build-win64}" && pwd)
filter=${2:-}
jobs=${ZENTROVA_WINE_JOBS:-2}
# Each test's limit is its CTest TIMEOUT (as on Linux: tst_syncengine, the slowest, took 130 s alone and
# over 240 s beside other builds on 2 cores); ZENTROVA_WINE_TIMEOUT sets one limit for all instead.
timeout_all=${ZENTROVA_WINE_TIMEOUT:-}
results="$dir/wine-results"
rm -rf "$results"; mkdir -p "$results"

export WINEPREFIX=${ZENTROVA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zentrova-wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko prompts in a fresh prefix
"$root/scripts/windows/wineprefix.sh"

# The Linux services are started and stopped for the fixtures by the service host.
port_file=$(mktemp -u "$results/servicehost.XXXX")
node "$root/scripts/windows/servicehost.js" "$port_file" >"$results/servicehost.log" 2>&1 &
host_pid=$!
stop_host() { kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; wineserver -k 2>/dev/null || true; }
trap stop_host EXIT
for _ in $(seq 1 100); do [[ -s "$port_file" ]] && break; sleep 0.1; done # the host writes its port when ready
[[ -s "$port_file" ]] || { echo "windows tests: the service host did not start" >&2; exit 1; }
export ZENTROVA_SERVICE_HOST="127.0.0.1:$(cat "$port_file")"
export ZENTROVA_SOURCE_DIR="Z:$root" ZENTROVA_BINARY_DIR="Z:$dir"
export WINEQT_QPA_PLATFORM=offscreen
wineserver -p 30 # one server for all the runs

# Every executable CTest knows about, in the order it would run them, with its time limit.
mapfile -t tests < <(cd "$dir" && ctest --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    if t.get("command"):
        limit = next((p["value"] for p in t.get("properties", []) if p["name"] == "TIMEOUT"), 300)
        print(t["name"] + "\t" + str(int(limit)) + "\t" + t["command"][0])')

run_one() { # name<TAB>seconds<TAB>executable
  local name=${1%%$'\t'*} rest=${1#*$'\t'} start status timeout_s exe
  timeout_s=${timeout_all:-${rest%%$'\t'*}} exe=${rest#*$'\t'}
  start=$(date +%s)
  status=0
  (cd "$(dirname "$exe")" && timeout -k 10 "$timeout_s" wine "$exe" -o "$results/$name.txt,txt" >"$results/$name.out" 2>&1) || status=$?
  if ((status != 0 && status != 124)) && [[ ! -e "$results/$name.txt" ]]; then
    # No report at all: Wine gave up before the program reached its tests (seen once, exit 1 in 0 s
    # with nothing printed, as the first run after a cold build). Started once more, and said so.
    echo "AGAIN $name (exit $status before the tests began)"
    status=0
    (cd "$(dirname "$exe")" && timeout -k 10 "$timeout_s" wine "$exe" -o "$results/$name.txt,txt" >"$results/$name.out" 2>&1) || status=$?
  fi
  if ((status == 0)); then
    echo "PASS  $name ($(( $(date +%s) - start )) s)"
  else
    echo "FAIL  $name (exit $status, $(( $(date +%s) - start )) s): $results/$name.txt"
    grep -E "^FAIL!|^   Loc:|^QFATAL|^QWARN" "$results/$name.txt" 2>/dev/null | head -20 | sed 's/^/      /' || true
  fi
}
export -f run_one
export results timeout_all

selected=()
for t in "${tests[@]}"; do
  [[ -z "$filter" || ${t%%$'\t'*} =~ $filter ]] && selected+=("$t")
done
((${#selected[@]})) || { echo "windows tests: none selected" >&2; exit 1; }
started=$(date +%s)
printf '%s\0' "${selected[@]}" | xargs -0 -P "$jobs" -I{} bash -c 'run_one "$1"' _ {} | tee "$results/summary.txt"
# Open under Wine (README, "Open under Wine": a Wine limit or a fault still to find); they run and their
# result is printed, but only a failure of any other test fails the stage. A listed test that passes
# is reported so that the list shrinks.
open_tests=" ${ZENTROVA_WINE_OPEN-} "
passed=$(grep -c '^PASS' "$results/summary.txt" || true)
failed=0; open_failed=0
while read -r _ name _; do
  if [[ $open_tests == *" $name "* ]]; then open_failed=$((open_failed + 1)); else failed=$((failed + 1)); fi
done < <(grep '^FAIL' "$results/summary.txt" || true)
while read -r _ name _; do
  [[ $open_tests == *" $name "* ]] && echo "windows tests: $name passes now: take it off the open list"
done < <(grep '^PASS' "$results/summary.txt" || true)
echo "windows tests: $passed passed, $failed failed, $open_failed open (listed in README) of ${#selected[@]} under Wine in $(( $(date +%s) - started )) s"
((failed == 0))
