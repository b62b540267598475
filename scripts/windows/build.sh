#!/usr/bin/env bash
# Cross-builds the launcher, its tools and every test for 64-bit Windows with mingw-w64 and the
# static toolchain prefix (Qt, OpenSSL, libcurl, zlib) named by ZENTROVA_WIN64_PREFIX, or else the one
# scripts/windows/toolchain.sh keeps in its cache.
#   scripts/windows/build.sh [BUILD_DIR] [extra cmake arguments...]   (default BUILD_DIR: build-win64)
# ZENTROVA_BUILD_TARGETS (blank-separated) builds only those targets, e.g. "Launcher zentrova-sync".
# Release build without debug information (the Wine test stage runs in CI), warnings on. The art
# generator runs during the build, so it is built for the build machine (tools/CMakeLists.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build-win64}
(($#)) && shift
# A fresh machine has no cross compiler yet: install what the Windows scripts need first.
"$root/scripts/install.sh" --windows
prefix=$("$root/scripts/windows/toolchain.sh" --print-prefix)
jobs=${ZENTROVA_JOBS:-$(nproc)}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

cmake -S "$root" -B "$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/toolchain.cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "$@" >/dev/null
read -r -a targets <<<"${ZENTROVA_BUILD_TARGETS:-}"
cmake --build "$dir" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
echo "windows build: $dir"
