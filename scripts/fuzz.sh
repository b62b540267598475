#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs them.
#   scripts/fuzz.sh [SECONDS] [TARGET...]  replay the committed inputs, then fuzz each target for
#                                         SECONDS (default 60), as many at once as there are cores
#   scripts/fuzz.sh --replay [TARGET...]   only replay the committed seeds and regression inputs
# Targets are the names in fuzz/CMakeLists.txt (manifestreader, tokencipher, ...); default all.
# A crash, sanitizer report, leak, input slower than 10 s or process above 2 GiB fails the run: the
# input is kept under build-fuzz/findings/ and its path printed. The committed corpus stays as it
# is; each run fuzzes a copy in a temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS

seconds=60
replay_only=0
if [[ "${1:-}" == "--replay" ]]; then
  replay_only=1
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
if [[ "${1:-}" == -* ]]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi

"$root/scripts/install.sh" --fuzz

build="$root/build-fuzz"
echo "== fuzz targets (clang, libFuzzer + ASan + UBSan) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTROVA_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$(nproc)"

if (($#)); then
  targets=("$@")
else
  mapfile -t targets <"$build/fuzz/fuzzers.txt"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zentrova-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings="$build/findings/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$findings"

# The test command exports its own sanitizer options (no leak checks for the Qt Test suites); a
# fuzz run wants leaks reported, since a leak per input is memory that grows with every reply.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[[ -x $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
# Files a target writes (the deployment target's INI file) go where the run cleans up.
export TMPDIR=$work

report() { # name, log, what
  local name=$1 log=$2 what=$3
  cp "$log" "$findings/$name.log"
  echo "fuzz: $name: FAILED while $what; the end of its log:"
  grep -v -E '^#[0-9]+|Uses: [0-9]+' "$log" | tail -n 40 | sed 's/^/    /'
  local input
  for input in "$findings/$name"-*; do
    [[ -e $input ]] || continue
    echo "fuzz: $name: input: $input"
    echo "fuzz: $name: again: $build/fuzz/fuzz_$name $input"
  done
  echo "fuzz: $name: whole log: $findings/$name.log"
}

# One target: its committed inputs once, so a regression is named as such, then fuzzing.
run_target() { # name; status 0 when nothing was found
  local name=$1
  local exe="$build/fuzz/fuzz_$name"
  local seeds="$root/fuzz/corpus/$name"
  local regressions="$root/fuzz/regressions/$name"
  local log="$work/$name.log"
  local flags=(-rss_limit_mb=2048 -timeout=10 -artifact_prefix="$findings/$name-")
  [[ -f "$root/fuzz/$name.dict" ]] && flags+=(-dict="$root/fuzz/$name.dict")

  local committed
  mapfile -t committed < <(find "$seeds" "$regressions" -type f 2>/dev/null | sort)
  if ((${#committed[@]} == 0)); then
    echo "fuzz: $name: no committed inputs in fuzz/corpus/$name"
    return 1
  fi
  if ! "$exe" "${flags[@]}" "${committed[@]}" >"$log" 2>&1; then
    report "$name" "$log" "replaying $(grep -o 'Running: .*' "$log" | tail -n 1 | cut -c10-)"
    return 1
  fi
  if ((replay_only)); then
    echo "fuzz: $name: ${#committed[@]} committed inputs replayed"
    return 0
  fi

  local corpus="$work/corpus-$name"
  mkdir -p "$corpus"
  [[ -d $seeds ]] && cp "$seeds"/* "$corpus"/
  local dirs=("$corpus")
  [[ -d $regressions ]] && dirs+=("$regressions")
  if ! "$exe" "${flags[@]}" -max_total_time="$seconds" "${dirs[@]}" >"$log" 2>&1; then
    report "$name" "$log" "fuzzing"
    return 1
  fi
  local runs stats
  runs=$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' || echo "?")
  stats=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -n 1 || true)
  echo "fuzz: $name: ${#committed[@]} committed inputs replayed, $runs runs in $seconds s ($stats), no finding"
}

for name in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/fuzz_$name" ]]; then
    echo "fuzz: no target $name (known: $(tr '\n' ' ' <"$build/fuzz/fuzzers.txt"))" >&2
    exit 2
  fi
done

# Targets run side by side, one per core (ZENTROVA_FUZZ_JOBS to change), each printed once done.
jobs=${ZENTROVA_FUZZ_JOBS:-$(nproc)}
declare -A running=()
failed=()
collect() {
  local pid status=0
  wait -n -p pid || status=$?
  cat "$work/${running[$pid]}.out"
  ((status == 0)) || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for name in "${targets[@]}"; do
  ((${#running[@]} < jobs)) || collect
  run_target "$name" >"$work/$name.out" 2>&1 &
  running[$!]=$name
done
while ((${#running[@]})); do
  collect
done

rmdir "$findings" 2>/dev/null || true
if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]} (findings in $findings)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets passed in $((SECONDS - started)) s"
