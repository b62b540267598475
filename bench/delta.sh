#!/usr/bin/env bash
# Delta update benchmark: one large pak changed in five places (three overwritten 4 MiB pieces, a 4 MiB
# insertion and a 4 MiB removal that shift what follows: 16 MiB of new bytes), updated through a link
# of 15 ms each way and 60 MiB/s by zentrova-sync (chunk maps published with --chunks), `rclone copy
# --fast-list` and `aws s3 sync`; then a third version (five more edits of the same kinds) by
# zentrova-sync alone, whose old copy's chunk list it remembers from the rebuild. Prints wall time and
# the bytes each tool took over the link.
#
#   bench/delta.sh [--size MIB] [--work DIR] [--keep]
#
# Needs a built zentrova-sync, zentrova-manifest and zentrova-link-relay ($ZENTROVA_BUILD, default
# build/), node_modules (scripts/install.sh), rclone and GNU time (scripts/install.sh --bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZENTROVA_BUILD:-$root/build}
size_mib=1024
work=""
keep=0
while (($#)); do
  case $1 in
    --size) size_mib=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n "2,10p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "delta.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
say() { printf '\033[1mdelta %4ds:\033[0m %s\n' "$SECONDS" "$*" >&2; }
die() { echo "delta.sh: $*" >&2; exit 1; }

sync_tool=$build/tools/zentrova-sync/zentrova-sync
manifest_tool=$build/tools/zentrova-manifest/zentrova-manifest
relay_tool=$build/bench/zentrova-link-relay
for t in "$sync_tool" "$manifest_tool" "$relay_tool"; do [[ -x $t ]] || die "missing $t: build first"; done
command -v rclone >/dev/null || die "rclone missing: scripts/install.sh --bench"

if [[ -n $work ]]; then mkdir -p "$work"; else work=$(mktemp -d /tmp/zentrova-delta.XXXXXX); fi
work=$(cd "$work" && pwd)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if ((keep)); then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=eu-central-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER=""
unset AWS_CA_BUNDLE
export XDG_DATA_HOME=$work/appdata   # caches of its own, not the user's
readonly bucket=production-client
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.1; done; die "nothing listens on $1"; }

server_port=$(free_port)
mkdir -p "$work/s3"
NODE_OPTIONS=--openssl-legacy-provider node "$root/scripts/s3rver.js" --directory "$work/s3" --address 127.0.0.1 \
  --port "$server_port" --silent >"$work/s3.log" 2>&1 &
pids+=($!)
wait_port "$server_port"
direct=http://127.0.0.1:$server_port
rclone_flags=(--s3-provider Other --s3-access-key-id S3RVER --s3-secret-access-key S3RVER --s3-region eu-central-1
  --s3-force-path-style --fast-list --s3-no-check-bucket)

deployment() { # port -> file
  printf '[Deployment]\nawsAccessKeyId=S3RVER\nawsSecretKey=S3RVER\ns3Endpoint=http://127.0.0.1:%s\nconnectivityProbeHost=127.0.0.1:%s\n' \
    "$1" "$1" >"$work/deployment-$1.ini"
  echo "$work/deployment-$1.ini"
}
relay_n=0
start_relay() { # -> relay_port, relay_pid, relay_stats
  relay_n=$((relay_n + 1))
  relay_stats=$work/relay.$relay_n.stats
  "$relay_tool" --target "127.0.0.1:$server_port" --port-file "$work/relay.$relay_n.port" --stats "$relay_stats" \
    --delay-ms 15 --rate 60 >/dev/null 2>"$work/relay.$relay_n.log" &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 100); do [[ -s $work/relay.$relay_n.port ]] && break; sleep 0.05; done
  relay_port=$(cat "$work/relay.$relay_n.port")
}
stop_relay() { kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true; relay_down=$(awk '$1 == "down_bytes" { print $2 }' "$relay_stats"); }
publish() { # folder
  /usr/bin/aws --endpoint-url "$direct" s3api create-bucket --bucket "$bucket" >/dev/null 2>&1 || true
  # By checksum: the two versions of a small file can share size and modification second.
  rclone copy "$1" ":s3:$bucket" --s3-endpoint "$direct" "${rclone_flags[@]}" --transfers 8 --checksum
}

say "generating a ${size_mib} MiB pak and its edited version"
mkdir -p "$work/v1/Korvath/Content/Paks" "$work/v2/Korvath/Content/Paks"
pak=Korvath/Content/Paks/pak0.pak
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/v1/$pak"
echo 1.0.0 >"$work/v1/version.txt"
echo 1.0.1 >"$work/v2/version.txt"
edit() { # old new shift: five edits, placed by shift (eighths of the file)
  python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
data = bytearray(open(sys.argv[1], 'rb').read())
piece = 4 * 1024 * 1024
n = len(data)
s = int(sys.argv[3]) * n // 8
data[s:s + piece] = os.urandom(piece)                              # overwritten near the start
data[s + n // 2 - piece:s + n // 2] = os.urandom(piece)            # in the middle
data[n - piece:n] = os.urandom(piece)                              # at the end
del data[s + 5 * n // 8:s + 5 * n // 8 + piece]                    # removed: what follows moves back
data[s + n // 4:s + n // 4] = os.urandom(piece)                    # inserted: what follows moves on
open(sys.argv[2], 'wb').write(data)
EOF
}
edit "$work/v1/$pak" "$work/v2/$pak" 0
new_bytes=$((4 * 4 * 1024 * 1024))

say "publishing the first version and installing it with each tool (directly, not measured)"
"$manifest_tool" "$work/v1" -o "$work/v1/clientHashes" 2>/dev/null
publish "$work/v1"
"$sync_tool" client "$work/dest-launcher" --developer --quiet --deployment "$(deployment "$server_port")" --log "$work/install.log"
rclone copy ":s3:$bucket/Korvath" "$work/dest-rclone/Korvath" --s3-endpoint "$direct" "${rclone_flags[@]}"
/usr/bin/aws --endpoint-url "$direct" s3 sync "s3://$bucket/Korvath" "$work/dest-aws/Korvath" --only-show-errors

say "publishing the edited version with chunk maps"
"$manifest_tool" "$work/v2" -o "$work/v2/clientHashes" --chunks
publish "$work/v2"

rows=()
measure() { # label command...
  local label=$1; shift
  # Every tool starts with the benchmark's own writes (the generated versions) on disk: a tool that
  # saves a small file durably would otherwise wait for those to be written out.
  sync
  start_relay
  local cmd=("${@//@PORT@/$relay_port}")
  /usr/bin/time -f '%e %M' -o "$work/time.$label" "${cmd[@]}" >"$work/out.$label" 2>&1 || { tail "$work/out.$label" >&2; die "$label failed"; }
  stop_relay
  read -r t rss <"$work/time.$label"
  rows+=("$label|$t|$((rss / 1024))|$(awk -v b="$relay_down" 'BEGIN { printf "%.1f", b / 1048576 }')")
  eval "time_$label=$t bytes_$label=$relay_down"
}
say "updating through 15 ms each way, 60 MiB/s"
start_relay; launcher_ini=$(deployment "$relay_port"); stop_relay
measure launcher bash -c "sed -i 's/127.0.0.1:[0-9]*/127.0.0.1:@PORT@/g' '$launcher_ini' && '$sync_tool' client '$work/dest-launcher' --developer --quiet --deployment '$launcher_ini' --log '$work/update.log'"
measure rclone rclone copy ":s3:$bucket/Korvath" "$work/dest-rclone/Korvath" --s3-endpoint "http://127.0.0.1:@PORT@" "${rclone_flags[@]}"
measure aws /usr/bin/aws --endpoint-url "http://127.0.0.1:@PORT@" s3 sync "s3://$bucket/Korvath" "$work/dest-aws/Korvath" --only-show-errors --exact-timestamps

for d in dest-launcher/Zentrova dest-rclone dest-aws; do
  cmp -s "$work/v2/$pak" "$work/$d/$pak" || die "$d does not hold the new pak"
done

say "publishing a third version (five more edits); the launcher updates again, its old copy's chunks remembered"
mkdir -p "$work/v3/Korvath/Content/Paks"
echo 1.0.2 >"$work/v3/version.txt"
edit "$work/v2/$pak" "$work/v3/$pak" 1
"$manifest_tool" "$work/v3" -o "$work/v3/clientHashes" --chunks
publish "$work/v3"
measure launcher_remembered bash -c "sed -i 's/127.0.0.1:[0-9]*/127.0.0.1:@PORT@/g' '$launcher_ini' && '$sync_tool' client '$work/dest-launcher' --developer --quiet --deployment '$launcher_ini' --log '$work/update2.log'"
cmp -s "$work/v3/$pak" "$work/dest-launcher/Zentrova/$pak" || die "the launcher does not hold the third pak"
map_bytes=$(find "$work/v3/.zentrova-chunks" -type f -printf '%s\n' | head -1)

echo "### Delta update: a ${size_mib} MiB pak changed in five places ($((new_bytes / 1048576)) MiB of new bytes), 15ms-60MiB"
echo
echo "| run | wall s | peak RSS MiB | MiB over the link |"
echo "|---|---:|---:|---:|"
for r in "${rows[@]}"; do IFS='|' read -r l t m b <<<"$r"; echo "| $l | $t | $m | $b |"; done
echo
faster=$(awk -v a="$time_rclone" -v b="$time_aws" 'BEGIN { print (a < b ? a : b) }')
awk -v lt="$time_launcher" -v lr="$time_launcher_remembered" -v f="$faster" -v lb="$bytes_launcher" \
  -v rb="$bytes_launcher_remembered" -v c="$new_bytes" -v m="$map_bytes" 'BEGIN {
  printf "- chunk map: %.0f KiB\n", m / 1024
  printf "- bytes over the link / new bytes: %.2f, %.2f remembered; less the chunk map: %.2f, %.2f (target <= 1.2 plus the chunk map)\n", lb / c, rb / c, (lb - m) / c, (rb - m) / c
  printf "- update time / faster peer (%.2f s): %.2f, %.2f remembered (target <= 0.2)\n", f, lt / f, lr / f
}'
for log in update.log update2.log; do
  grep -h "delta\|unchanged since it was chunked" "$work/$log" | grep -o '"Korvath[^"]*".*' | head -3 || true
done
