#!/usr/bin/env bash
# Makes the Wine prefix in WINEPREFIX ready for the cross-built programs, once: created without
# prompts, with the null display driver so Qt's hidden and offscreen windows need no X display.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stamp="$WINEPREFIX/.zentrova-ready"
[[ -f "$stamp" ]] && exit 0
mkdir -p "$WINEPREFIX"
DISPLAY= wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w
touch "$stamp"
