#!/bin/sh
# The launcher's self-update script, deployed with the launcher's own files. The launcher stages the
# files that differ from its bucket in tmp_launcher, copies this script beside itself, starts it and
# quits; the script waits for it to end, puts the staged files in place and starts it again.
#   Update.sh               replace and restart
#   Update.sh --no-restart  replace only (a run without the window)
set -eu
cd "$(dirname "$0")"
dir=$(pwd -P)
staging=tmp_launcher
launcher=Launcher
restart=1
[ "${1:-}" = "--no-restart" ] && restart=0

say() { echo "Update.sh: $*"; }

# The launcher is still shutting down when the script starts, and a running executable cannot be
# overwritten; wait (at most 30 s) until no process runs the launcher of this folder.
launcher_running() {
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null || true)" = "$dir/$launcher" ] && return 0
  done
  return 1
}
tries=0
while launcher_running && [ "$tries" -lt 150 ]; do
  sleep 0.2
  tries=$((tries + 1))
done

# Links are refused as the launcher refuses them: a link planted in the launcher's folder must not
# carry a write (or the source of one) to a file or folder elsewhere. True when a level of the
# relative path $2 below the folder $1 (the last one included) is a symbolic link.
link_on_way() {
  lw_path=$1
  lw_rest=$2
  while [ -n "$lw_rest" ]; do
    lw_part=${lw_rest%%/*}
    if [ "$lw_part" = "$lw_rest" ]; then lw_rest=""; else lw_rest=${lw_rest#*/}; fi
    lw_path="$lw_path/$lw_part"
    [ -L "$lw_path" ] && return 0
  done
  return 1
}

if [ -L "$staging" ] || [ ! -d "$staging" ]; then
  say "nothing staged in $staging"
  exit 1
fi

# Only the files the launcher listed from its verified manifest are installed (the list's format is
# in README: a header line, then one relative path per line); anything else in the staging folder,
# a leftover or a partial file, stays where it is and goes with the folder.
list="$staging/.zentrova-update-list"
if [ ! -f "$list" ] || [ -L "$list" ] || [ "$(head -n 1 "$list")" != "zentrova-update-list 1" ]; then
  say "no update list in $staging, nothing installed"
  rm -rf "$staging"
  exit 1
fi

# Each file is copied to a fresh file beside its target (made by mktemp, so nothing planted at a
# name can receive the bytes) and renamed over it, so a target is never half-written and a link at
# its name is replaced, not followed; it keeps the mode of the file it replaces (the staged copies
# come without the executable bit). The list is read where it is: no file is written for it.
count=0
header=1
while IFS= read -r target; do
  if [ "$header" -eq 1 ]; then
    header=0
    continue
  fi
  case "$target" in
    "" | /* | .. | ../* | */.. | */../* | *\\*)
      say "refused $target"
      continue
      ;;
  esac
  # The running script is replaced by the launcher, not by itself.
  [ "$target" = "Update.sh" ] && continue
  staged="$staging/$target"
  if [ ! -f "$staged" ] || link_on_way "$dir/$staging" "$target"; then
    say "listed but not staged: $target"
    continue
  fi
  folder=$(dirname "$target")
  if [ "$folder" != "." ] && link_on_way "$dir" "$folder"; then
    say "refused $target: a link on its way"
    continue
  fi
  mkdir -p "./$folder"
  mode=644
  if [ -f "$target" ] && [ ! -L "$target" ]; then
    mode=$(stat -c %a "./$target")
  elif [ "$target" = "$launcher" ]; then
    mode=755
  fi
  if ! fresh=$(mktemp "./$target.update.XXXXXX"); then
    say "could not replace $target"
    continue
  fi
  if ! cat "$staged" >"$fresh" || ! chmod "$mode" "$fresh" || ! mv -fT "$fresh" "./$target"; then
    rm -f "$fresh"
    say "could not replace $target"
    continue
  fi
  say "replaced $target"
  count=$((count + 1))
done <"$list"
say "$count file(s) updated"

# The script stays: the launcher puts a newly staged script in its place, and a release whose
# manifest does not list the script runs this one again.
rm -rf "$staging"

if [ "$restart" -eq 1 ] && [ -x "$launcher" ]; then
  say "starting $launcher again"
  "./$launcher" &
fi
exit 0
