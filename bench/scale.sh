#!/usr/bin/env bash
# Scale profile: the start of an installed, unchanged client of many small files (a real client has
# 10,000 to 200,000), against md5sum over the same files, with peak RSS.
#
#   bench/scale.sh [--files N] [--flat] [--work DIR] [--keep]
#
# Generates N files (default 100000, about 2 KiB each on average, in nested folders of about a
# hundred files each, or with --flat all in one folder) and their
# manifest, and publishes only the manifest and version.txt to a local S3 server: the files are
# already in place, so the first run reads every file once and records its digest, as an install
# leaves the cache. Then, on loopback:
#  1. the first start after that (digests from the cache, the cache file as the first run left it),
#  2. a second start (the cache as the first start left it),
#  3. md5sum over the same files (page cache warm for all three).
# Prints wall time and peak RSS of each, and the ratios of the targets, as Markdown.
#
# Needs: a built zentrova-sync and zentrova-manifest ($ZENTROVA_BUILD, default build/), node_modules
# (scripts/install.sh), the aws CLI and GNU time (scripts/install.sh --bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZENTROVA_BUILD:-$root/build}
files=100000
work=""
keep=0
flat=0
while (($#)); do
  case $1 in
    --files) files=$2; shift ;;
    --flat) flat=1 ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "scale.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
say() { printf '\033[1mscale %4ds:\033[0m %s\n' "$SECONDS" "$*" >&2; }
die() { echo "scale.sh: $*" >&2; exit 1; }
sync_tool=$build/tools/zentrova-sync/zentrova-sync
manifest_tool=$build/tools/zentrova-manifest/zentrova-manifest
[[ -x $sync_tool && -x $manifest_tool ]] || die "build zentrova-sync and zentrova-manifest in $build first"
if [[ -n $work ]]; then mkdir -p "$work"; else work=$(mktemp -d /tmp/zentrova-scale.XXXXXX); fi
work=$(cd "$work" && pwd)

server_pid=""
cleanup() {
  trap - EXIT INT TERM
  [[ -z $server_pid ]] || { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  if ((keep)); then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'say interrupted; exit 130' INT TERM
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=eu-central-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER=""
unset AWS_CA_BUNDLE
readonly bucket=production-client

client=$work/game/Zentrova
if [[ ! -f $client/clientHashes ]]; then
  say "generating $files files"
  rm -rf "$work/game"
  python3 - "$client" "$files" "$flat" <<'PY'
import os, random, sys
root, n, flat = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
rng = random.Random(11)
os.makedirs(root, exist_ok=True)
with open(os.path.join(root, "version.txt"), "w") as f:
    f.write("1.0.11")
for i in range(n):
    tree = "Engine" if i % 2 == 0 else "Korvath/Content"
    folder = os.path.join(root, "Korvath/Content/Loose") if flat else \
        os.path.join(root, tree, "d%02d" % (i % 50), "s%02d" % (i // 50 % 20))
    os.makedirs(folder, exist_ok=True)
    size = int(min(64 * 1024, rng.lognormvariate(7.0, 1.0)))
    with open(os.path.join(folder, "f%06d.bin" % i), "wb") as f:
        f.write(rng.randbytes(size))
PY
  "$manifest_tool" "$client" -o "$work/clientHashes" 2>/dev/null
  cp "$work/clientHashes" "$client/clientHashes"
fi
count=$(find "$client" -type f ! -name clientHashes ! -name .zentrova.lock | wc -l)
bytes=$(find "$client" -type f ! -name clientHashes ! -name .zentrova.lock -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
say "$count files, $((bytes / 1048576)) MiB, manifest $(($(stat -c %s "$client/clientHashes") / 1024)) KiB"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/s3"
NODE_OPTIONS=--openssl-legacy-provider node "$root/scripts/s3rver.js" --directory "$work/s3" --address 127.0.0.1 \
  --port "$port" --silent >"$work/s3.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
url=http://127.0.0.1:$port
/usr/bin/aws --endpoint-url "$url" s3api create-bucket --bucket "$bucket" >/dev/null
for key in clientHashes version.txt; do
  /usr/bin/aws --endpoint-url "$url" s3 cp --only-show-errors "$client/$key" "s3://$bucket/$key"
done
cat >"$work/deployment.ini" <<INI
[Deployment]
awsAccessKeyId=S3RVER
awsSecretKey=S3RVER
s3Endpoint=$url
connectivityProbeHost=127.0.0.1:$port
INI
export XDG_DATA_HOME=$work/appdata   # a cache of its own, not the user's

run_sync() { # label -> t, rss, cpu
  /usr/bin/time -f '%e %M %U %S' -o "$work/time.$1" "$sync_tool" client "$work/game" --developer --quiet \
    --deployment "$work/deployment.ini" --log "$work/sync-$1.log" >"$work/out.$1" 2>&1 || { cat "$work/out.$1" >&2; die "$1 failed"; }
  grep -q "nothing fetched" "$work/out.$1" || die "$1 fetched files: $(cat "$work/out.$1")"
  read -r t rss u s < <(tail -1 "$work/time.$1")
  cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
}
# Files younger than the cache's settle time (3 s) are not remembered.
sleep 4
say "first run: every digest read and recorded"
rm -rf "$work/appdata"
run_sync prime; t0=$t; r0=$rss; c0=$cpu
say "first start after it"
run_sync start1; t1=$t; r1=$rss; c1=$cpu
say "second start"
run_sync start2; t2=$t; r2=$rss; c2=$cpu
say "md5sum"
/usr/bin/time -f '%e %M %U %S' -o "$work/time.md5" sh -c "cd '$client' && find . -type f ! -name clientHashes ! -name .zentrova.lock -print0 | xargs -0 md5sum >/dev/null"
read -r tm rm_ um sm < <(tail -1 "$work/time.md5")
cm=$(awk -v u="$um" -v s="$sm" 'BEGIN { printf "%.2f", u + s }')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "missed") }'; }
layout="nested folders"; ((flat)) && layout="one folder"
echo "#### Scale: $count files in $layout, $((bytes / 1048576)) MiB, loopback"
echo
echo "| run | wall s | CPU s (user + sys) | peak RSS MiB |"
echo "|---|---:|---:|---:|"
echo "| zentrova-sync, first run (reads every file) | $t0 | $c0 | $((r0 / 1024)) |"
echo "| zentrova-sync unchanged start 1 | $t1 | $c1 | $((r1 / 1024)) |"
echo "| zentrova-sync unchanged start 2 | $t2 | $c2 | $((r2 / 1024)) |"
echo "| md5sum over the same files | $tm | $cm | $((rm_ / 1024)) |"
echo
echo "| figure | value | target | |"
echo "|---|---:|---:|---|"
for n in 1 2; do
  tt=$t1; rr=$r1; cc=$c1; [[ $n == 2 ]] && { tt=$t2; rr=$r2; cc=$c2; }
  v=$(ratio "$tt" "$tm")
  echo "| start $n / md5sum ($tm s) | $v | ≤ 0.1 | $(verdict "$v" 0.1) |"
  v=$(ratio "$cc" "$cm")
  echo "| start $n / md5sum, CPU time ($cm s) | $v | ≤ 0.1 | $(verdict "$v" 0.1) |"
  echo "| start $n | $tt s | ≤ 1 s | $(verdict "$tt" 1) |"
  echo "| start $n peak RSS | $((rr / 1024)) MiB | ≤ 128 MiB | $(verdict "$((rr / 1024))" 128) |"
done
