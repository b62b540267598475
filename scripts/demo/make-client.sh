#!/usr/bin/env bash
# Writes the demo game client into a folder: nested content trees of random-looking bytes, a version
# file and the stand-in client executable. The bytes come from a keyed AES-CTR stream per path, so
# every run produces the same client and nothing has to be stored in the repository.
#   make-client.sh FOLDER [--small]   (--small: a client of a few MiB)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make-client.sh FOLDER [--small]}
profile=${2:-}

readonly seed="zentrova-demo-client/1"
readonly version="0.9.4-demo"
readonly MiB=$((1024 * 1024))

# path and size in bytes; the two packs above 56 MiB are fetched in several ranged parts.
full_layout() {
  cat <<LAYOUT
Korvath/Content/Paks/Korvath-Core.pak $((120 * MiB + 4321))
Korvath/Content/Paks/Korvath-Maps.pak $((64 * MiB))
Korvath/Content/Movies/Intro.bk2 $((38 * MiB + 77))
Engine/Content/Shaders/Global.ushaderbytecode $((22 * MiB + 512))
Engine/Binaries/Linux/libKorvathCore.so $((11 * MiB + 3))
Engine/Plugins/Online/OnlineSubsystem/Binaries/OnlineSubsystem.dll $((5 * MiB + 999))
Korvath/Content/Localization/Game/en/Game.locres $((1 * MiB + 17))
Korvath/Content/Localization/Game/de/Game.locres $((1 * MiB + 23))
Korvath/Content/Localization/Game/fr/Game.locres $((1 * MiB + 31))
Korvath/Config/DefaultGame.ini 4096
Engine/Config/BaseEngine.ini 8191
LAYOUT
  local i
  for ((i = 1; i <= 24; i++)); do
    printf 'Korvath/Content/Audio/Banks/Ambience_%02d.bnk %d\n' "$i" $(((i * 131 % 17 + 2) * MiB / 2))
  done
}

small_layout() {
  cat <<LAYOUT
Korvath/Content/Paks/Korvath-Core.pak $((3 * MiB + 4321))
Korvath/Content/Movies/Intro.bk2 $((1 * MiB + 77))
Engine/Binaries/Linux/libKorvathCore.so $((512 * 1024 + 3))
Korvath/Content/Localization/Game/en/Game.locres 70001
Korvath/Config/DefaultGame.ini 4096
Engine/Config/BaseEngine.ini 1
LAYOUT
}

layout() { if [[ $profile == --small ]]; then small_layout; else full_layout; fi; }

# 128-bit key per path, so no two files share a stretch of bytes and a misplaced range shows.
write_file() { # path size
  local path=$1 size=$2 key
  key=$(printf '%s/%s' "$seed" "$path" | md5sum | cut -c1-32)
  mkdir -p "$out/$(dirname "$path")"
  head -c "$size" /dev/zero \
    | openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000 >"$out/$path"
}

# A stamp names what the folder was made from; a folder made from the same layout is kept as it is.
stamp="$out/../.$(basename "$out").stamp"
want=$( (echo "$seed $version $profile"; layout; md5sum <"$here/KorvathClient.exe") | md5sum | cut -c1-32)
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  exit 0
fi

rm -rf "$out"
mkdir -p "$out"
while read -r path size; do
  write_file "$path" "$size"
done < <(layout)
printf '%s' "$version" >"$out/version.txt"
install -m 755 "$here/KorvathClient.exe" "$out/KorvathClient.exe"
echo "$want" >"$stamp"
