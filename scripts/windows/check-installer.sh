#!/usr/bin/env bash
# Packages a Windows build signed with a throwaway certificate made here, then checks what a player
# gets: the programs' manifests, every Authenticode signature (the uninstaller the setup writes
# included) and, under Wine, the silent install, its shortcuts and uninstall entry, that the installed
# programs start, and the silent uninstall with and without the player's data.
#   scripts/windows/check-installer.sh [BUILD_DIR]      (default BUILD_DIR: build-win64)
# Its Wine prefix (ZENTROVA_WINEPREFIX_INSTALL, default ~/.cache/zentrova-wine-install) has its own
# Desktop folder, so the check never puts a shortcut on this machine's desktop.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(cd "${1:-$root/build-win64}" && pwd)
here="$root/scripts/windows"
work=$(mktemp -d)
failures=0
fail() { echo "installer check: FAIL $*" >&2; failures=$((failures + 1)); }
pass() { echo "installer check: ok   $*"; }
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# A throwaway CA and a code-signing certificate it issued, made for this run only.
cert="$work/cert"
mkdir -p "$cert"
make_ca() { # name
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$cert/$1.key" -out "$cert/$1.pem" -days 2 \
    -subj "/CN=Zentrova throwaway $1" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
make_ca ca
make_ca other-ca # trusts nothing we sign: a verification against it must fail
openssl req -newkey rsa:2048 -nodes -keyout "$cert/sign.key" -out "$cert/sign.csr" \
  -subj "/CN=Zentrova throwaway code signing" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$cert/ext.cnf"
openssl x509 -req -in "$cert/sign.csr" -CA "$cert/ca.pem" -CAkey "$cert/ca.key" -CAcreateserial -days 2 \
  -extfile "$cert/ext.cnf" -out "$cert/sign.pem" 2>/dev/null
ZENTROVA_SIGN_PFX_PASSWORD=$(openssl rand -hex 16)
openssl pkcs12 -export -inkey "$cert/sign.key" -in "$cert/sign.pem" -certfile "$cert/ca.pem" \
  -passout fd:3 -out "$cert/sign.pfx" 3<<<"$ZENTROVA_SIGN_PFX_PASSWORD"
export ZENTROVA_SIGN_PFX="$cert/sign.pfx" ZENTROVA_SIGN_PFX_PASSWORD
unset ZENTROVA_SIGN_TIMESTAMP_URL # no network here

started=$(date +%s)
ZENTROVA_DIST_DIR="$work/dist" "$here/package.sh" "$dir"
echo "installer check: signed package made in $(( $(date +%s) - started )) s"
unset ZENTROVA_SIGN_PFX ZENTROVA_SIGN_PFX_PASSWORD
zip=$(ls "$work"/dist/Zentrova-*-win64.zip)
setup=$(ls "$work"/dist/Zentrova-*-setup.exe)
version=$(sed -n 's/^project(Zentrova VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
unzip -q "$zip" -d "$work/unzipped"
package=$(ls -d "$work"/unzipped/*)

verify() { # file label
  if osslsigncode verify -CAfile "$cert/ca.pem" -in "$1" >"$work/verify.log" 2>&1; then
    pass "$2 signed, signature verified"
  else
    fail "$2: signature does not verify"; sed 's/^/      /' "$work/verify.log" >&2
  fi
}
for exe in Launcher.exe zentrova-sync.exe; do
  if "$here/pe-manifest.py" "$package/$exe"; then pass "$exe manifest"; else fail "$exe manifest"; fi
  verify "$package/$exe" "$exe"
done
if "$here/pe-manifest.py" --print "$setup" | grep -q 'requestedExecutionLevel level="asInvoker"'; then
  pass "setup asks for no elevation (asInvoker)"
else
  fail "setup's manifest does not say asInvoker"
fi
verify "$setup" "$(basename "$setup")"
if osslsigncode verify -CAfile "$cert/other-ca.pem" -in "$package/Launcher.exe" >/dev/null 2>&1; then
  fail "a signature verified against a CA that issued nothing"
fi

# Under Wine: a prefix of its own, no desktop menu entries, a private Desktop folder.
export WINEPREFIX=${ZENTROVA_WINEPREFIX_INSTALL:-${XDG_CACHE_HOME:-$HOME/.cache}/zentrova-wine-install}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
"$here/wineprefix.sh"
user_dir="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}"
for shell_folder in Desktop Documents Downloads Music Pictures Videos Templates; do
  if [[ -L "$user_dir/$shell_folder" ]]; then rm "$user_dir/$shell_folder"; mkdir "$user_dir/$shell_folder"; fi
done
local_dir="$user_dir/AppData/Local"
start_menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
desktop="$user_dir/Desktop"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZentrovaLauncher'
wine reg delete "$key" /f >/dev/null 2>&1 || true
rm -rf "$local_dir/Programs/Zentrova Launcher" "$local_dir/Zentrova" "$WINEPREFIX/drive_c/Games" \
  "$start_menu/Zentrova Launcher.lnk" "$desktop/Zentrova Launcher.lnk" "$WINEPREFIX"/drive_c/Zentrova-*-setup.exe
setup_name=$(basename "$setup")
cp "$setup" "$WINEPREFIX/drive_c/$setup_name" # run from C:, as a download would be

run() { # windows program and arguments; waits for every process it started (a silent uninstaller
        # copies itself to the temporary folder and runs from there)
  wine "$@" >>"$work/wine.log" 2>&1 || return $?
  wineserver -w
}
expect_files() { # folder label expected-relative-paths...
  local folder=$1 label=$2; shift 2
  local got expected
  got=$(cd "$folder" 2>/dev/null && find . -mindepth 1 | sed 's|^\./||' | sort)
  expected=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  if [[ $got == "$expected" ]]; then pass "$label"; else
    fail "$label"; diff <(echo "$expected") <(echo "$got") | sed 's/^/      /' >&2 || true
  fi
}
reg_value() { # name -> value (empty when missing)
  wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z]* *//p"
}

# 1. Silent install into the default folder, with the desktop shortcut.
started=$(date +%s)
run "C:\\$setup_name" /S || fail "silent install exited with $?"
echo "installer check: silent install took $(( $(date +%s) - started )) s"
install="$local_dir/Programs/Zentrova Launcher"
mapfile -t shipped < <(cd "$package" && find . -mindepth 1 | sed 's|^\./||')
expect_files "$install" "installed under %LOCALAPPDATA%\\Programs\\Zentrova Launcher: the zip's files and Uninstall.exe" \
  "${shipped[@]}" Uninstall.exe
[[ -f "$start_menu/Zentrova Launcher.lnk" ]] && pass "Start-menu shortcut" || fail "no Start-menu shortcut"
[[ -f "$desktop/Zentrova Launcher.lnk" ]] && pass "desktop shortcut" || fail "no desktop shortcut"
win_install="C:\\users\\${USER:-$(id -un)}\\AppData\\Local\\Programs\\Zentrova Launcher"
while IFS='|' read -r name value; do
  got=$(reg_value "$name")
  [[ $got == "$value" ]] && pass "uninstall entry $name" || fail "uninstall entry $name is '$got', not '$value'"
done <<EOF
DisplayName|Zentrova Launcher
DisplayVersion|$version
Publisher|Zentrova Games
DisplayIcon|$win_install\\Launcher.exe,0
InstallLocation|$win_install
UninstallString|"$win_install\\Uninstall.exe"
QuietUninstallString|"$win_install\\Uninstall.exe" /S
EOF
size=$(reg_value EstimatedSize)
(( size > 0 )) && pass "uninstall entry EstimatedSize ($((size)) KiB)" || fail "uninstall entry EstimatedSize '$size'"
verify "$install/Uninstall.exe" "Uninstall.exe (written by the setup)"

# 2. The installed programs start: the headless tool answers --help, the launcher opens its window
#    (offscreen) and writes its log in its own folder, as a shortcut starts it. Its deployment values
#    point every service at a closed loopback port: nothing leaves this machine.
printf '[Deployment]\r\ns3Endpoint=http://127.0.0.1:9\r\ncognitoEndpoint=http://127.0.0.1:9\r\nconnectivityProbeHost=127.0.0.1:9\r\n' \
  >"$install/deployment.ini"
cp "$install/deployment.ini" "$work/deployment.ini"
if (cd "$install" && timeout -k 5 90 wine ./zentrova-sync.exe --help 2>&1) | tr -d '\r' | grep -q '^Usage:'; then
  pass "installed zentrova-sync.exe --help"
else
  fail "installed zentrova-sync.exe --help printed no usage"
fi
(cd "$install" && WINEQT_QPA_PLATFORM=offscreen exec wine ./Launcher.exe) >>"$work/wine.log" 2>&1 &
launcher=$!
for _ in $(seq 1 90); do
  grep -qs "START LAUNCHER" "$install"/Logs/*.txt && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 1
done
if grep -qs "START LAUNCHER" "$install"/Logs/*.txt && kill -0 "$launcher" 2>/dev/null; then
  pass "installed Launcher.exe started and is running"
else
  fail "installed Launcher.exe did not start"
fi
wineserver -k 2>/dev/null || true
wait "$launcher" 2>/dev/null || true

# An update over the installed launcher keeps the filled deployment values.
run "C:\\$setup_name" /S || fail "silent install over the installed launcher exited with $?"
cmp -s "$work/deployment.ini" "$install/deployment.ini" && pass "an update keeps deployment.ini" \
  || fail "an update replaced the filled deployment.ini"

# 3. Silent uninstall keeps the player's data: settings, logs, caches and the game.
game="$WINEPREFIX/drive_c/Games/Zentrova Check"
mkdir -p "$game/Zentrova/Binaries" "$install/tmp_launcher" "$local_dir/Zentrova/hashcache"
echo client >"$game/Zentrova/Binaries/KorvathClient.exe"
echo notes >"$game/notes.txt" # the player's own file beside the game: never removed
echo staged >"$install/tmp_launcher/Launcher.exe"
echo log >"$install/update.log"
echo cache >"$local_dir/Zentrova/hashcache/client"
printf '[General]\r\nGameFilesFolder=C:/Games/Zentrova Check\r\n' >"$install/settings.ini"
mapfile -t logs < <(cd "$install" && find Logs 2>/dev/null | sort)
run "$win_install\\Uninstall.exe" /S || fail "silent uninstall exited with $?"
expect_files "$install" "uninstall keeps only settings.ini and Logs in the launcher folder" settings.ini "${logs[@]}"
expect_files "$game" "uninstall keeps the game folder" Zentrova Zentrova/Binaries Zentrova/Binaries/KorvathClient.exe notes.txt
expect_files "$local_dir/Zentrova" "uninstall keeps the caches" hashcache hashcache/client
[[ ! -e "$start_menu/Zentrova Launcher.lnk" && ! -e "$desktop/Zentrova Launcher.lnk" ]] \
  && pass "shortcuts removed" || fail "a shortcut is left"
wine reg query "$key" >/dev/null 2>&1 && fail "uninstall entry left" || pass "uninstall entry removed"

# 4. Silent install into a folder of the player's choice without the desktop shortcut, then a silent
#    uninstall that takes the player's data and the game with it.
rm -rf "$install"
other="$WINEPREFIX/drive_c/Games/My Launcher"
# /D= takes the rest of the command line as it is, blanks included: cmd hands it over unquoted.
run cmd /c "C:\\$setup_name /S /NODESKTOP /D=C:\\Games\\My Launcher" || fail "silent install to a chosen folder exited with $?"
[[ -f "$other/Launcher.exe" ]] && pass "install into a chosen folder" || fail "nothing installed in the chosen folder"
[[ ! -e "$desktop/Zentrova Launcher.lnk" ]] && pass "/NODESKTOP: no desktop shortcut" || fail "/NODESKTOP left a desktop shortcut"
[[ $(reg_value InstallLocation) == 'C:\Games\My Launcher' ]] && pass "uninstall entry names the chosen folder" \
  || fail "uninstall entry InstallLocation '$(reg_value InstallLocation)'"
mkdir -p "$other/Logs"; echo log >"$other/Logs/a.txt"
printf '[General]\r\nGameFilesFolder=C:/Games/Zentrova Check\r\n' >"$other/settings.ini"
run 'C:\Games\My Launcher\Uninstall.exe' /S /REMOVEDATA || fail "silent uninstall with /REMOVEDATA exited with $?"
[[ ! -e "$other" ]] && pass "/REMOVEDATA: the launcher folder is gone" || expect_files "$other" "/REMOVEDATA: launcher folder" ""
expect_files "$game" "/REMOVEDATA: the game client is gone, the player's own file beside it stays" notes.txt
[[ ! -e "$local_dir/Zentrova" ]] && pass "/REMOVEDATA: caches gone" || fail "/REMOVEDATA left %LOCALAPPDATA%\\Zentrova"

echo "installer check: $(basename "$setup") $(du -h "$setup" | cut -f1), zip $(du -h "$zip" | cut -f1); $failures failure(s)"
((failures == 0))
