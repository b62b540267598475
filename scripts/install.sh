#!/usr/bin/env bash
# Installs everything the launcher, its tests and its demo need on Debian 12. Safe to run twice.
#   scripts/install.sh           build and test dependencies
#   scripts/install.sh --bench   also the peers the transfer benchmark compares against
#   scripts/install.sh --fuzz    also clang with libFuzzer and the sanitizer runtimes (scripts/fuzz.sh)
#   scripts/install.sh --windows also the mingw-w64 cross compiler, Wine and what the Windows scripts use
#                                (scripts/windows/: build, test under Wine, package, screenshot)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  fonts-jura fonts-gemunu-libre
  awscli nodejs npm
  xvfb xauth
  openssl # the demo's seeded client bytes and its per-installation salt
  nginx   # the caching edge and its origin (scripts/services.sh start-edge); its slice module is built in
  squid   # the proxy the proxy tests send S3, Cognito and CONNECT through (tests/support/localproxy.h)
)
for option in "$@"; do
  case "$option" in
    # linux-perf: the profiles of bench/RESULTS.md (perf record --call-graph dwarf of one start).
    --bench) apt_packages+=(rclone time linux-perf) ;;
    # clang-14 alone lacks the libFuzzer and sanitizer runtimes (a recommendation apt skips here);
    # llvm-14 brings llvm-symbolizer for readable crash stacks.
    --fuzz) apt_packages+=(clang-14 libclang-rt-14-dev llvm-14) ;;
    # wine64 runs the 64-bit programs; x11-apps (xwd) and imagemagick take the window screenshot;
    # nsis makes the installer, osslsigncode signs the programs (bookworm's 2.5 or backports' 2.9);
    # softhsm2 and the pkcs11 engine stand in for a hardware token (scripts/windows/check-sign-pkcs11.sh).
    --windows) apt_packages+=(g++-mingw-w64-x86-64-posix wine wine64 zip unzip x11-apps imagemagick xz-utils
                              nsis osslsigncode softhsm2 libengine-pkcs11-openssl) ;;
    *) echo "install: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from elsewhere than Debian on a developer machine; any node >= 18 and npm do.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]:-}"
if ((${#missing[@]})); then
  echo "install: apt packages ${missing[*]}"
  sudo_cmd=""; [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Local S3 and Cognito services for the tests and the demo, pinned by the lockfile.
if [[ -f "$root/package-lock.json" ]]; then
  if [[ ! -d "$root/node_modules" || "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
echo "install: done"
