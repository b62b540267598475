#!/usr/bin/env bash
# Unzips the Windows package into a folder with blanks in its name, checks the programs' application
# manifests (pe-manifest.py), starts Launcher.exe under Wine on a virtual X display (Xvfb), then saves
# a screenshot of the screen as a PNG. Then the installer check (check-installer.sh: signing with a
# throwaway certificate, silent install and uninstall under Wine) on the build in ZENTROVA_BUILD_DIR
# (default build-win64). Exit status 0 when the manifests hold, the launcher was still running (its
# window up) when the picture was taken and the installer check passed.
#   scripts/windows/check-package.sh [ZIP] [PNG]   (defaults: the newest dist/*-win64.zip, /tmp/zentrova-win64-login.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
zip=${1:-$(ls -t "$root"/dist/Zentrova-*-win64.zip | head -1)}
png=${2:-/tmp/zentrova-win64-login.png}
work=$(mktemp -d)
folder="$work/Zentrova Games/Zentrova Launcher"
mkdir -p "$folder"
unzip -q "$zip" -d "$work/unzipped"
cp -r "$work/unzipped"/*/. "$folder/"
manifests=1
for exe in Launcher.exe zentrova-sync.exe; do
  "$root/scripts/windows/pe-manifest.py" "$folder/$exe" || manifests=0
done
# A Wine prefix with the X11 driver (the test prefix uses the null one).
export WINEPREFIX=${ZENTROVA_WINEPREFIX_DISPLAY:-${XDG_CACHE_HOME:-$HOME/.cache}/zentrova-wine-display}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
launcher=""
cleanup() {
  [[ -z $launcher ]] || kill "$launcher" 2>/dev/null || true
  DISPLAY=$display wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
sleep 2 # Xvfb announces readiness in no other way
export DISPLAY=$display
[[ -f "$WINEPREFIX/.zentrova-display-ready" ]] || { wineboot -i >/dev/null 2>&1; wineserver -w; touch "$WINEPREFIX/.zentrova-display-ready"; }
(cd "$folder" && exec wine ./Launcher.exe) >"$work/launcher.out" 2>&1 &
launcher=$!
sleep "${ZENTROVA_SHOT_DELAY:-20}" # the window draws once Wine and Qt are up
running=0
kill -0 "$launcher" 2>/dev/null && running=1
xwd -root -silent -display "$display" | convert xwd:- "$png"
echo "package check: Launcher.exe from \"$folder\" $( ((running)) && echo "running" || echo "ended"), screenshot $png"
# The launcher is done with: it ends before the installer check begins.
kill "$launcher" 2>/dev/null || true
DISPLAY=$display wineserver -k 2>/dev/null || true
launcher=""
installer=1
build=${ZENTROVA_BUILD_DIR:-$root/build-win64}
if [[ -f "$build/app/Launcher.exe" ]]; then
  env -u DISPLAY "$root/scripts/windows/check-installer.sh" "$build" || installer=0
else
  echo "package check: no Windows build in $build, installer check left out (ZENTROVA_BUILD_DIR)"
fi
((manifests && running && installer))
