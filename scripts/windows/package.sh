#!/usr/bin/env bash
# Writes dist/Zentrova-<version>-win64.zip from a Windows build (scripts/windows/build.sh):
#   Launcher.exe           the launcher (static: Qt, OpenSSL, libcurl, zlib and the C++ runtime inside)
#   zentrova-sync.exe      the same synchronisation without a window (support, dedicated machines)
#   Update.bat             the self-update script
#   deployment.ini         a template of the deployment values (every key empty)
#   licences/              the licence texts of everything bundled, and how Qt's LGPL is met
# and dist/Zentrova-<version>-win64-relink.zip: the launcher's own object files and static libraries
# with the link command, so that Launcher.exe can be linked again against a changed Qt (LGPL-3 §4d0).
# Also dist/Zentrova-<version>-setup.exe: the per-user installer of the same files (installer.nsi).
# With ZENTROVA_SIGN_PFX every program is Authenticode-signed (scripts/windows/sign.sh), the
# uninstaller the setup writes included. ZENTROVA_DIST_DIR names another output folder.
#   scripts/windows/package.sh [BUILD_DIR]      (default BUILD_DIR: build-win64)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(cd "${1:-$root/build-win64}" && pwd)
version=$(sed -n 's/^project(Zentrova VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name="Zentrova-$version-win64"
dist=${ZENTROVA_DIST_DIR:-$root/dist}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for exe in app/Launcher.exe tools/zentrova-sync/zentrova-sync.exe assets/tree/app.ico; do
  [[ -f "$dir/$exe" ]] || { echo "package: $dir/$exe missing (scripts/windows/build.sh)" >&2; exit 1; }
done
command -v makensis >/dev/null || { echo "package: makensis missing (scripts/install.sh --windows)" >&2; exit 1; }

out="$stage/$name"
mkdir -p "$out/licences"
x86_64-w64-mingw32-strip -o "$out/Launcher.exe" "$dir/app/Launcher.exe" # symbols are no use to players
x86_64-w64-mingw32-strip -o "$out/zentrova-sync.exe" "$dir/tools/zentrova-sync/zentrova-sync.exe"
"$root/scripts/windows/sign.sh" "$out/Launcher.exe" "$out/zentrova-sync.exe"
cp "$root/scripts/windows/Update.bat" "$out/"
cat >"$out/deployment.ini" <<'INI'
; Deployment values of this installation (README, "Deployment file"). Fill in and keep beside
; Launcher.exe. Empty values count as not supplied.
[Deployment]
cognitoId=
awsAccessKeyId=
awsSecretKey=
passwordSalt=
tokenCipherKey=
gameAnalyticsKey=
gameAnalyticsSecret=
connectivityProbeHost=
siteUrl=
discordInviteUrl=
telegramChannelUrl=
s3Endpoint=
cognitoEndpoint=
maxDownloadRate=
analyticsEndpoint=
manifestPublicKeys=
INI
sed -i 's/$/\r/' "$out/deployment.ini"

# Licence texts: Debian's copyright files of the very source packages the toolchain was built from.
lic="$out/licences"
cp /usr/share/doc/libqt6core6/copyright "$lic/Qt-copyright.txt"
cp /usr/share/common-licenses/LGPL-3 "$lic/LGPL-3.txt"
cp /usr/share/common-licenses/GPL-3 "$lic/GPL-3.txt"
cp /usr/share/doc/libssl3/copyright "$lic/OpenSSL-copyright.txt"
cp /usr/share/common-licenses/Apache-2.0 "$lic/Apache-2.0.txt"
cp /usr/share/doc/libcurl4/copyright "$lic/curl-copyright.txt"
cp /usr/share/doc/zlib1g/copyright "$lic/zlib-copyright.txt"
cp /usr/share/doc/fonts-jura/copyright "$lic/font-Jura-copyright.txt"
cp /usr/share/doc/fonts-gemunu-libre/copyright "$lic/font-GemunuLibre-copyright.txt"
cat >"$lic/README.txt" <<TXT
Zentrova launcher $version for Windows (64-bit): third-party software inside Launcher.exe

Launcher.exe is linked statically with:
  Qt 6.4.2 (qt6-base 6.4.2+dfsg, with its bundled zlib, libpng, libjpeg, freetype, harfbuzz, pcre2)
      LGPL-3 (LGPL-3.txt, GPL-3.txt; Qt-copyright.txt lists every part and its licence)
  OpenSSL 3.0  Apache-2.0 (Apache-2.0.txt, OpenSSL-copyright.txt)
  libcurl 7.88 curl licence (curl-copyright.txt)
  zlib 1.2.13  zlib licence (zlib-copyright.txt)
  the GCC runtime and mingw-w64 (GCC runtime library exception; mingw-w64 public domain / ZPL)
  fonts Jura and Gemunu Libre, embedded as resources: SIL Open Font License 1.1 (font-*.txt)

How the LGPL of Qt is met: Qt is linked statically, so the launcher is offered in a form that can
be linked again. $name-relink.zip (published beside this package, and sent on request for
three years from the release) holds the launcher's object files and static libraries and the exact
link command (relink.txt); linking them with a changed Qt 6.4 built the same way (the Qt sources
are those of Debian's qt6-base 6.4.2+dfsg-10 source package) gives a working Launcher.exe.
Reverse engineering of Launcher.exe for debugging such changes is permitted.
TXT
sed -i 's/$/\r/' "$lic/README.txt"

mkdir -p "$dist"
rm -f "$dist/$name.zip" "$dist/$name-relink.zip" "$dist/Zentrova-$version-setup.exe"
(cd "$stage" && zip -qr -X "$dist/$name.zip" "$name")

# The installer puts down the same files as the zip. Its uninstaller removes exactly these (files,
# then folders, deepest first); deployment.ini is installed apart so that an update keeps a filled one.
nsis="$stage/nsis"
mkdir -p "$nsis"
(cd "$out" && find . -mindepth 1 -type d | sed 's|^\./||' | sort) >"$nsis/dirs"
(cd "$out" && find . -type f ! -name deployment.ini | sed 's|^\./||' | sort) >"$nsis/files"
{
  while read -r f; do
    d=$(dirname "$f"); [[ $d == . ]] && d="" || d="\\${d//\//\\}"
    echo "SetOutPath \"\$INSTDIR$d\""
    echo "File \"$out/$f\""
  done <"$nsis/files"
} >"$nsis/install.nsh"
{
  (cat "$nsis/files"; echo deployment.ini) | while read -r f; do echo "Delete \"\$INSTDIR\\${f//\//\\}\""; done
  sort -r "$nsis/dirs" | while read -r d; do echo "RMDir \"\$INSTDIR\\${d//\//\\}\""; done
} >"$nsis/uninstall.nsh"
setup="$dist/Zentrova-$version-setup.exe"
sign_define=()
[[ -n ${ZENTROVA_SIGN_PFX:-}${ZENTROVA_SIGN_PKCS11_MODULE:-} ]] && sign_define=(-DSIGN_COMMAND="$root/scripts/windows/sign.sh")
makensis -V2 -NOCD -DVERSION="$version" -DSOURCE="$out" -DOUTFILE="$setup" -DICON="$dir/assets/tree/app.ico" \
  -DFILES="$nsis/install.nsh" -DUNFILES="$nsis/uninstall.nsh" -DSIZE_KB="$(du -sk "$out" | cut -f1)" \
  ${sign_define[@]+"${sign_define[@]}"} "$root/scripts/windows/installer.nsi" >"$nsis/makensis.log" \
  || { cat "$nsis/makensis.log" >&2; echo "package: makensis failed" >&2; exit 1; }
"$root/scripts/windows/sign.sh" "$setup"

# The relink kit: what Launcher.exe is made of apart from Qt and the other libraries.
kit="$stage/$name-relink"
mkdir -p "$kit"
(cd "$dir" && ninja -t commands app/Launcher.exe | tail -n 1) >"$kit/relink.txt"
# Exactly the project's own inputs the link command names (paths relative to the build folder).
for f in $(tr ' ' '\n' <"$kit/relink.txt" | grep -E '^[^/-].*\.(obj|a)$'); do
  mkdir -p "$kit/$(dirname "$f")"; cp "$dir/$f" "$kit/$f"
done
cp "$lic/README.txt" "$kit/LICENCES.txt"
(cd "$stage" && zip -qr -X "$dist/$name-relink.zip" "$name-relink")
echo "package: $dist/$name.zip ($(du -h "$dist/$name.zip" | cut -f1)), $setup ($(du -h "$setup" | cut -f1)), relink kit $dist/$name-relink.zip"
