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

if [ ! -d "$staging" ]; then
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

# Each file is copied beside its target and renamed over it, so a target is never half-written;
# it keeps the mode of the file it replaces (the staged copies come without the executable bit).
count=0
tail -n +2 "$list" >"$dir/.update-files"
while IFS= read -r target; do
  case "$target" in
    "" | /* | .. | ../* | */.. | */../* | *\\*)
      say "refused $target"
      continue
      ;;
  esac
  # The running script is replaced by the launcher, not by itself.
  [ "$target" = "Update.sh" ] && continue
  staged="$staging/$target"
  if [ ! -f "$staged" ] || [ -L "$staged" ]; then
    say "listed but not staged: $target"
    continue
  fi
  mkdir -p "$(dirname "$target")"
  mode=644
  if [ -e "$target" ]; then
    mode=$(stat -c %a "$target")
  elif [ "$target" = "$launcher" ]; then
    mode=755
  fi
  cp "$staged" "$target.update"
  chmod "$mode" "$target.update"
  mv -f "$target.update" "$target"
  say "replaced $target"
  count=$((count + 1))
done <"$dir/.update-files"
rm -f "$dir/.update-files"
say "$count file(s) updated"

# The script stays: the launcher puts a newly staged script in its place, and a release whose
# manifest does not list the script runs this one again.
rm -rf "$staging"

if [ "$restart" -eq 1 ] && [ -x "$launcher" ]; then
  say "starting $launcher again"
  "./$launcher" &
fi
exit 0
