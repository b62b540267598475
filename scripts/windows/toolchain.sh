#!/usr/bin/env bash
# The Windows (x86_64-w64-mingw32) toolchain prefix: static Qt, OpenSSL, libcurl and zlib built from
# Debian bookworm's source packages, a CMake toolchain file and VERSIONS.txt naming the sources.
#   scripts/windows/toolchain.sh [PREFIX]      build into PREFIX (default: the cache below) unless done
#   scripts/windows/toolchain.sh --print-prefix   print a usable prefix, or fail (exit 3) saying how to get one
#   scripts/windows/toolchain.sh --check          exit 0 when a usable prefix exists
# A prefix named by ZENTROVA_WIN64_PREFIX is used as it is when its VERSIONS.txt names the same source
# versions as this script. The cache is ${XDG_CACHE_HOME:-~/.cache}/zentrova-win64/built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zentrova-win64/built

# The source packages (Debian bookworm) and their versions; a prefix whose VERSIONS.txt names others
# is not used.
sources=(
  "qt6-base 6.4.2+dfsg-10"
  "openssl 3.0.20-1~deb12u2"
  "curl 7.88.1-10+deb12u15"
)

matches() { # prefix
  local p=$1 line
  [[ -f "$p/VERSIONS.txt" && -f "$p/toolchain.cmake" ]] || return 1
  for line in "${sources[@]}"; do
    grep -qxF "$line" "$p/VERSIONS.txt" || return 1
  done
}

usable_prefix() {
  if [[ -n "${ZENTROVA_WIN64_PREFIX:-}" ]] && matches "$ZENTROVA_WIN64_PREFIX"; then
    echo "$ZENTROVA_WIN64_PREFIX"; return 0
  fi
  matches "$cache" && { echo "$cache"; return 0; }
  return 1
}

case "${1:-}" in
  --print-prefix)
    usable_prefix && exit 0
    echo "windows toolchain: none found; set ZENTROVA_WIN64_PREFIX to a prefix (e.g. \$(../shared/win64/unpack.sh))" \
         "or run scripts/windows/toolchain.sh (about 50 min on 2 cores)" >&2
    exit 3 ;;
  --check) usable_prefix >/dev/null; exit $? ;;
esac

exec "$here/toolchain-build.sh" "${1:-$cache}" "${sources[@]}"
