#!/usr/bin/env bash
# Runs every test many times to find the ones that fail only now and then:
#   scripts/flakehunt.sh [N]      (default 20 rounds)
# Builds once (RelWithDebInfo, through ccache when it is installed) into its own folder, then runs
# the whole suite N times, two tests at a time, and lists every test that failed even once with the
# round and the output of its first failure. Exit status 0 when every run passed.
# FLAKEHUNT_BUILD=DIR builds elsewhere (default build-flakehunt/); FLAKEHUNT_TESTS=REGEX hunts only
# the matching tests. Logs of every round stay in DIR/flakehunt/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-20}
[[ $rounds =~ ^[0-9]+$ && $rounds -gt 0 ]] || { echo "usage: $0 [N]" >&2; exit 2; }
build=${FLAKEHUNT_BUILD:-$root/build-flakehunt}
filter=${FLAKEHUNT_TESTS:-}

[[ -f /work/ccache.env ]] && . /work/ccache.env
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j2

export QT_QPA_PLATFORM=offscreen
logs=$build/flakehunt
rm -rf "$logs"
mkdir -p "$logs"
declare -A firstRound=()
declare -A failures=()
selection=()
[[ -n $filter ]] && selection=(-R "$filter")

started=$(date +%s)
for ((round = 1; round <= rounds; ++round)); do
  log=$logs/round-$round.log
  (cd "$build" && ctest -j2 --output-on-failure "${selection[@]}") >"$log" 2>&1 || true
  # "The following tests FAILED:" lists "  12 - tst_name (Failed)" lines.
  failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]\+ - \([^ ]\+\) .*/\1/p')
  count=0
  for name in $failed; do
    count=$((count + 1))
    failures[$name]=$((${failures[$name]:-0} + 1))
    if [[ -z ${firstRound[$name]:-} ]]; then
      firstRound[$name]=$round
      # ctest prints a test's whole output right after its result line.
      awk -v name="$name" '
        $0 ~ ("Test +#[0-9]+: " name " ") && $0 !~ /Passed/ { on = 1; print; next }
        on && ($0 ~ /^ *Start +[0-9]+:/ || $0 ~ /^ *[0-9]+\/[0-9]+ Test +#/) { on = 0 }
        on { print }
      ' "$log" >"$logs/first-failure-$name.log"
    fi
  done
  echo "round $round/$rounds: $count failed ($(( $(date +%s) - started )) s)"
done

echo
if [[ ${#failures[@]} -eq 0 ]]; then
  echo "flakehunt: every test passed in all $rounds rounds"
  exit 0
fi
echo "flakehunt: tests that failed at least once in $rounds rounds"
for name in $(printf '%s\n' "${!failures[@]}" | sort); do
  echo
  echo "== $name: failed ${failures[$name]} of $rounds, first in round ${firstRound[$name]}"
  head -n 80 "$logs/first-failure-$name.log"
done
exit 1
