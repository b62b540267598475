#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: all tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrent ones again under ThreadSanitizer, then a short
# run of the fuzz targets, then (when a Windows toolchain is at hand: ZENTROVA_WIN64_PREFIX, or the
# cache of scripts/windows/toolchain.sh) the Windows cross-build with its tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=0
"$root/scripts/windows/toolchain.sh" --check && windows=1
if ((windows)); then
  "$root/scripts/install.sh" --fuzz --windows
else
  "$root/scripts/install.sh" --fuzz
fi

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Qt is not built with ThreadSanitizer: what Qt's own code allocates and frees (queued signal events,
# containers) is handed between threads under Qt's uninstrumented locks, so accesses made from inside
# the Qt libraries are left out; everything the project's code touches is still checked.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$root/tests/tsan.supp"

build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
build "$root/build-asan" -DZENTROVA_SANITIZE=address
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs")

echo "== ThreadSanitizer build (concurrent tests)"
tsan="$root/build-tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTROVA_SANITIZE=thread -DZENTROVA_BUILD_GUI=OFF >/dev/null
# Only what the concurrent tests run: their executables (the helpers they start come with them as
# dependencies) and the tools, a third less to compile than everything.
mapfile -t concurrent < <(cd "$tsan" && ctest -N -L concurrent | sed -n 's/^ *Test *#[0-9]*: *//p')
((${#concurrent[@]})) || { echo "test: no concurrent tests found" >&2; exit 1; }
cmake --build "$tsan" -j "$jobs" --target "${concurrent[@]}" zentrova-sync zentrova-manifest zentrova-publish
(cd "$tsan" && ctest --output-on-failure -j "$jobs" -L concurrent)

echo "== Fuzz targets (committed inputs, then 6 s of fuzzing each)"
"$root/scripts/fuzz.sh" 6

if ((windows)); then
  echo "== Windows (cross-built, under Wine)"
  started=$(date +%s)
  "$root/scripts/windows/build.sh" "$root/build-win64"
  built=$(date +%s)
  "$root/scripts/windows/test.sh" "$root/build-win64"
  "$root/scripts/windows/check-update.sh" "$root/build-win64/update-check"
  # The player's package: signed programs and the per-user installer, installed and removed under Wine.
  "$root/scripts/windows/check-installer.sh" "$root/build-win64"
  echo "== Windows stage: build $((built - started)) s, tests under Wine $(($(date +%s) - built)) s"
else
  echo "== Windows (cross-built, under Wine): skipped, no toolchain; set ZENTROVA_WIN64_PREFIX (e.g. \$(../shared/win64/unpack.sh)) or run scripts/windows/toolchain.sh"
fi
