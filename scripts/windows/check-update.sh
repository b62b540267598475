#!/usr/bin/env bash
# Checks Update.bat as the launcher runs it: a launcher (a stand-in Launcher.exe that lingers a few
# seconds, as the real one does while it shuts down) starts "cmd.exe /c Update.bat" and quits; the
# script must wait for it, install what the staging list names (and only that), start the new
# Launcher.exe, log what it did and remove the staging folder (the script itself stays). Under Wine.
#   scripts/windows/check-update.sh [WORK_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
export WINEPREFIX=${ZENTROVA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zentrova-wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$root/scripts/windows/wineprefix.sh"
cc=x86_64-w64-mingw32-gcc-posix
dir="$work/Zentrova Launcher"   # a folder with a blank, as under "Program Files"
rm -rf "$dir"; mkdir -p "$dir/tmp_launcher/plugins"
"$cc" -municode -O2 -static -DSTANDIN_TAG='"v1"' -o "$dir/Launcher.exe" "$root/scripts/windows/standin/standin.c"
"$cc" -municode -O2 -static -DSTANDIN_TAG='"v2"' -o "$dir/tmp_launcher/Launcher.exe" "$root/scripts/windows/standin/standin.c"
echo "new plugin" >"$dir/tmp_launcher/plugins/new.dll"
echo "left from an earlier run" >"$dir/tmp_launcher/stale.dll"
printf 'zentrova-update-list 1\nLauncher.exe\nplugins/new.dll\n' >"$dir/tmp_launcher/.zentrova-update-list"
cp "$root/scripts/windows/Update.bat" "$dir/Update.bat"

fail() { echo "update check: $*" >&2; cat "$dir/update.log" >&2 2>/dev/null || true; exit 1; }
# The old launcher is still running (4 s) when the script starts, as after the real launcher quits.
(cd "$dir" && wine ./Launcher.exe --linger 4) &
old=$!
for _ in $(seq 1 100); do [[ -s "$dir/Launcher.exe.log" ]] && break; sleep 0.1; done # running once it wrote its line
(cd "$dir" && wine cmd.exe /c Update.bat)
wait "$old"
for _ in $(seq 1 100); do grep -q '^v2' "$dir/Launcher.exe.log" 2>/dev/null && break; sleep 0.1; done # the restarted one
grep -q '^v1' "$dir/Launcher.exe.log" || fail "the old launcher did not run"
grep -q '^v2' "$dir/Launcher.exe.log" || fail "the new launcher was not started"
cmp -s "$dir/tmp_launcher/plugins/new.dll" "$dir/plugins/new.dll" 2>/dev/null && true
[[ "$(cat "$dir/plugins/new.dll")" == "new plugin" ]] || fail "plugins/new.dll not installed"
[[ ! -e "$dir/stale.dll" ]] || fail "a staged file the list does not name was installed"
[[ ! -e "$dir/tmp_launcher" ]] || fail "the staging folder is still there"
[[ -e "$dir/Update.bat" ]] || fail "the script removed itself (the next update would have none to run)"
grep -q "Update.bat: replaced Launcher.exe" "$dir/update.log" || fail "no log line for the launcher"
grep -q "Update.bat: 2 file(s) updated, 0 failed" "$dir/update.log" || fail "not every listed file was installed"
echo "update check: passed ($dir)"
cat "$dir/update.log"
