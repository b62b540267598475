#!/usr/bin/env bash
# Release-layout benchmark: zentrova-sync installing and updating from the release layout (packs, a
# signed release manifest and pointer, published by zentrova-publish --legacy so that the old
# per-file layout is in the same bucket), against `aws s3 sync` and `rclone copy --fast-list` reading
# the old layout from the same local S3 server, every tool through bench's link relay
# (zentrova-link-relay, 15 ms each way, 60 MiB/s; a fresh relay per run, so that its byte, connection
# and request counters are that run's).
#
#   bench/release.sh [--files N] [--scale F] [--delta-mib MIB] [--part P,...] [--timeout S]
#                    [--work DIR] [--keep]
#
# Parts (--part, default small,mixed,delta):
#   small  a client of --files small files (default 100,000; Pareto-sized: 1.5 KiB and up, shape 1.5,
#          capped at 1 MiB, about 4.8 KiB each, some 470 MiB for 100,000): installed into empty folders
#          by zentrova-sync, rclone and aws; then the unchanged start of the installed release,
#          twice (the second reported): requests and bytes through the link.
#   mixed  1500 small files (2 KiB to 1 MiB, log-uniform) and paks of 300, 200 and 100 MiB, installed
#          by the three tools.
#   delta  a client of one pak of --delta-mib MiB (default 1024), installed by the three tools
#          (directly, not measured); then 18 edits of 1/1024 of the pak each spread over it (twelve
#          overwritten, three inserted, three removed pieces: 15 MiB of new bytes in a GiB) published
#          again with a higher --sequence, and every tool updates its copy through the link.
# --scale F multiplies the mixed paks' sizes and --delta-mib (0.05: a smoke run with --files 2000).
# Requests are the HTTP request lines the relay passed upstream. The peers are left out of the
# installs' directories of the release layout and the chunk maps (`--exclude`), so that each fetches
# the old layout only. Prints the figures and the targets' ratios as Markdown.
#
# Needs a built zentrova-sync, zentrova-publish, zentrova-manifest and zentrova-link-relay
# ($ZENTROVA_BUILD, default build/), node_modules (scripts/install.sh), rclone and GNU time
# (scripts/install.sh --bench). Works in a temporary folder (removed at the end) unless --work DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZENTROVA_BUILD:-$root/build}
files=100000
scale=1
delta_mib=1024
parts=small,mixed,delta
run_timeout=3600
work=""
keep=0
while (($#)); do
  case $1 in
    --files) files=$2; shift ;;
    --scale) scale=$2; shift ;;
    --delta-mib) delta_mib=$2; shift ;;
    --part | --parts) parts=$2; shift ;;
    --timeout) run_timeout=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n "2,29p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "release.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\033[1mrelease %4ds:\033[0m %s\n' "$SECONDS" "$*" >&2; }
die() { echo "release.sh: $*" >&2; exit 1; }

command -v rclone >/dev/null || die "rclone missing: scripts/install.sh --bench"
[[ -x /usr/bin/time ]] || die "GNU time missing: scripts/install.sh --bench"
[[ -x /usr/bin/aws ]] || die "awscli missing: scripts/install.sh"
[[ -d $root/node_modules ]] || die "node_modules missing: scripts/install.sh"
IFS=, read -r -a part_list <<<"$parts"
for p in "${part_list[@]}"; do [[ $p == small || $p == mixed || $p == delta ]] || die "unknown part $p (small, mixed, delta)"; done
has_part() { [[ ,$parts, == *,$1,* ]]; }

sync_tool=$build/tools/zentrova-sync/zentrova-sync
publish_tool=$build/tools/zentrova-publish/zentrova-publish
manifest_tool=$build/tools/zentrova-manifest/zentrova-manifest
relay_tool=$build/bench/zentrova-link-relay
for t in "$sync_tool" "$publish_tool" "$manifest_tool" "$relay_tool"; do
  [[ -x $t ]] || die "missing $t: cmake --build build --target zentrova-sync zentrova-publish zentrova-manifest zentrova-link-relay"
done

scaled() { awk -v v="$1" -v s="$scale" 'BEGIN { v = int(v * s + 0.5); print (v < 1 ? 1 : v) }'; }
mixed_big="$(scaled 300),$(scaled 200),$(scaled 100)"
delta_size=$(scaled "$delta_mib")
readonly rate=60 delay=15

if [[ -n $work ]]; then mkdir -p "$work"; else work=$(mktemp -d /tmp/zentrova-release.XXXXXX); fi
work=$(cd "$work" && pwd)

servers=() relay_pid="" running=""
stop_pid() { # pid [group]: TERM, then KILL after 5 s
  local pid=$1 target=$1
  [[ ${2:-} == group ]] && target=-$1
  kill -TERM -- "$target" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "$target" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  trap - EXIT INT TERM
  [[ -z $running ]] || stop_pid "$running" group
  [[ -z $relay_pid ]] || stop_pid "$relay_pid"
  for pid in "${servers[@]}"; do stop_pid "$pid"; done
  if ((keep)); then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'say interrupted; exit 130' INT TERM

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=eu-central-1 AWS_REGION=eu-central-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER=""
unset AWS_CA_BUNDLE
export XDG_DATA_HOME=$work/appdata   # caches of its own, not the user's
export AWS_RETRY_MODE=standard AWS_MAX_ATTEMPTS=6
readonly bucket=production-client
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_server() { # data folder -> server_port, server_pid
  local data=$1
  server_port=$(free_port)
  mkdir -p "$data"
  NODE_OPTIONS=--openssl-legacy-provider node "$root/scripts/s3rver.js" --directory "$data" --address 127.0.0.1 --port "$server_port" --silent \
    >"$data.log" 2>&1 &
  server_pid=$!
  servers+=("$server_pid")
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null && return
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  die "the S3 server did not start (see $data.log)"
}
stop_server() {
  stop_pid "$server_pid"
  local kept=() pid
  for pid in "${servers[@]}"; do [[ $pid == "$server_pid" ]] || kept+=("$pid"); done
  servers=("${kept[@]}")
}

relay_n=0
start_relay() { # -> relay_port, relay_pid, relay_stats
  local n=$((++relay_n))
  relay_stats=$work/relay.$n.stats
  "$relay_tool" --target "127.0.0.1:$server_port" --port-file "$work/relay.$n.port" --stats "$relay_stats" \
    --conn-log "$work/relay.$n.conns" --delay-ms "$delay" --rate "$rate" >/dev/null 2>"$work/relay.$n.log" &
  relay_pid=$!
  for _ in $(seq 100); do
    [[ -s $work/relay.$n.port ]] && { relay_port=$(cat "$work/relay.$n.port"); return; }
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.05
  done
  die "the link relay did not start (see $work/relay.$n.log)"
}
stat_of() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
stop_relay() { # -> relay_down, relay_conns, relay_requests
  stop_pid "$relay_pid"
  relay_pid=""
  relay_down=$(stat_of "$relay_stats" down_bytes)
  relay_conns=$(stat_of "$relay_stats" connections)
  relay_requests=$(stat_of "$relay_stats" requests)
}

measure() { # label, command... -> m_time (s), m_rss (KiB), m_cpu (s)
  local label=$1; shift
  local out=$work/time.$label status=0
  sync
  setsid /usr/bin/time -f '%e %M %U %S' -o "$out" timeout --foreground -k 10 "$run_timeout" "$@" >"$work/out.$label" 2>&1 &
  running=$!
  wait "$running" || status=$?
  running=""
  if ((status)); then
    tail -20 "$work/out.$label" >&2
    die "$label failed (exit $status)"
  fi
  read -r m_time m_rss m_user m_sys < <(tail -1 "$out")
  m_cpu=$(awk -v u="$m_user" -v s="$m_sys" 'BEGIN { printf "%.2f", u + s }')
}

say "making a signing key"
public_key=$("$manifest_tool" keygen "$work/key.pem")
deployment() { # port -> file
  local file="$work/deployment-$1.ini"
  cat >"$file" <<EOF
[Deployment]
awsAccessKeyId=S3RVER
awsSecretKey=S3RVER
s3Endpoint=http://127.0.0.1:$1
connectivityProbeHost=127.0.0.1:$1
manifestPublicKeys=$public_key
EOF
  echo "$file"
}

publish() { # folder [zentrova-publish option...]: both layouts, straight into the server
  local folder=$1 url=http://127.0.0.1:$server_port; shift
  /usr/bin/aws --endpoint-url "$url" s3api create-bucket --bucket "$bucket" >/dev/null 2>&1 || true
  "$publish_tool" "$folder" --bucket "$bucket" --endpoint "$url" --key "$work/key.pem" --legacy "$@" \
    >"$work/publish.$(basename "$folder").log" 2>&1 || { tail "$work/publish.$(basename "$folder").log" >&2; die "publishing $folder failed"; }
  # Every fetch reads the same objects; warm the server's page cache once so the order does not matter.
  find "$(dirname "$folder")/s3" -type f -exec cat {} + >/dev/null
}

rclone_args=(--s3-provider Other --s3-access-key-id S3RVER --s3-secret-access-key S3RVER --s3-region eu-central-1
  --s3-force-path-style=true --fast-list --config /dev/null --exclude '.zentrova-release/**' --exclude '.zentrova-chunks/**')
aws_excludes=(--exclude '.zentrova-release/*' --exclude '.zentrova-chunks/*')

# Results: "part|run|seconds|peak KiB|CPU s|bytes delivered|connections|requests".
results=()
through_link() { # part run-name label command... (@URL@ and @DEPLOYMENT@ replaced)
  local part=$1 name=$2 label=$3; shift 3
  start_relay
  local url=http://127.0.0.1:$relay_port
  local args=("${@//@URL@/$url}")
  args=("${args[@]//@DEPLOYMENT@/$(deployment "$relay_port")}")
  measure "$label" "${args[@]}"
  stop_relay
  results+=("$part|$name|$m_time|$m_rss|$m_cpu|$relay_down|$relay_conns|$relay_requests")
}
launcher_cmd() { # dest label
  cmd=("$sync_tool" client "$1" --developer --quiet --deployment @DEPLOYMENT@ --log "$work/launcher-$2.log")
}
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
check_same() { # published folder, installed folder
  diff -r -q -x .zentrova.lock -x 'clientHashes*' -x 'clientChunks*' "$1" "$2" >/dev/null || die "$2 differs from the published client"
}

install_all() { # part folder
  local part=$1 dir=$2
  say "$part: zentrova-sync install"
  launcher_cmd "$dir/dest-launcher" "$part.install"
  through_link "$part" "zentrova-sync install" "$part.launcher" "${cmd[@]}"
  say "$part: rclone copy"
  through_link "$part" "rclone copy (old layout)" "$part.rclone" \
    rclone copy ":s3:$bucket" "$dir/dest-rclone" --s3-endpoint @URL@ "${rclone_args[@]}"
  say "$part: aws s3 sync"
  through_link "$part" "aws s3 sync (old layout)" "$part.aws" \
    /usr/bin/aws --endpoint-url @URL@ s3 sync --only-show-errors "s3://$bucket" "$dir/dest-aws" "${aws_excludes[@]}"
  say "$part: checking the installs"
  check_same "$dir/client" "$dir/dest-launcher/Zentrova"
  check_same "$dir/client" "$dir/dest-rclone"
  check_same "$dir/client" "$dir/dest-aws"
}

declare -A part_bytes=() part_files=()
load_start=$(cut -d' ' -f1 /proc/loadavg)

for part in small mixed; do
  has_part "$part" || continue
  dir=$work/$part
  mkdir -p "$dir"
  export XDG_DATA_HOME=$work/appdata-$part   # a bucket's accepted sequence is recorded there
  if [[ $part == small ]]; then
    gen=(--small "$files" --small-dist pareto --small-min-kib 1.5 --small-max-kib 1024 --big "")
  else
    gen=(--small 1500 --small-dist loguniform --small-min-kib 2 --small-max-kib 1024 --big "$mixed_big")
  fi
  say "$part: generating (${gen[*]})"
  part_bytes[$part]=$(python3 "$root/bench/make_client.py" "$dir/client" "${gen[@]}")
  part_files[$part]=$(find "$dir/client" -type f | wc -l)
  say "$part: ${part_files[$part]} files, $((part_bytes[$part] / 1048576)) MiB; publishing both layouts"
  start_server "$dir/s3"
  SECONDS_BEFORE=$SECONDS
  publish "$dir/client"
  say "$part: published in $((SECONDS - SECONDS_BEFORE)) s"
  install_all "$part" "$dir"
  if [[ $part == small ]]; then
    say "$part: unchanged start, twice"
    for n in 1 2; do
      launcher_cmd "$dir/dest-launcher" "$part.start$n"
      through_link "$part" "zentrova-sync unchanged start $n" "$part.start$n" "${cmd[@]}"
      grep -q "nothing fetched" "$work/out.$part.start$n" || die "the unchanged start fetched files: $(cat "$work/out.$part.start$n")"
    done
  fi
  stop_server
  ((keep)) || rm -rf "$dir"
done

if has_part delta; then
  dir=$work/delta
  export XDG_DATA_HOME=$work/appdata-delta
  pak=Korvath/Content/Paks/pak0.pak
  mkdir -p "$dir/client/Korvath/Content/Paks"
  say "delta: a $delta_size MiB pak; publishing (sequence 1) and installing it with every tool, directly"
  python3 "$root/bench/make_client.py" "$dir/client" --small 0 --big "$delta_size" >/dev/null
  start_server "$dir/s3"
  publish "$dir/client" --sequence 1
  direct=http://127.0.0.1:$server_port
  "$sync_tool" client "$dir/dest-launcher" --developer --quiet --deployment "$(deployment "$server_port")" --log "$work/launcher-delta.install.log" \
    >"$work/out.delta.install" 2>&1 || die "delta: the install failed"
  rclone copy ":s3:$bucket" "$dir/dest-rclone" --s3-endpoint "$direct" "${rclone_args[@]}"
  /usr/bin/aws --endpoint-url "$direct" s3 sync --only-show-errors "s3://$bucket" "$dir/dest-aws" "${aws_excludes[@]}"

  say "delta: 18 edits; publishing again (sequence 2)"
  new_bytes=$(python3 - "$dir/client/$pak" <<'EOF'
import os, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
n = len(data)
piece = max(64 * 1024, n // 1024)
new = 0
# From the end backwards, so that an insertion or a removal does not move the sites still to come.
for i in reversed(range(18)):
    at = (2 * i + 1) * n // 36
    if i % 6 == 2:
        data[at:at] = os.urandom(piece); new += piece       # inserted: what follows moves on
    elif i % 6 == 5:
        del data[at:at + piece]                             # removed: what follows moves back
    else:
        data[at:at + piece] = os.urandom(piece); new += piece
open(path, 'wb').write(data)
print(new)
EOF
)
  echo "1.0.8" >"$dir/client/version.txt"
  publish "$dir/client" --sequence 2
  say "delta: updating through the link"
  launcher_cmd "$dir/dest-launcher" delta.update
  through_link delta "zentrova-sync update" delta.launcher "${cmd[@]}"
  through_link delta "rclone copy (old layout)" delta.rclone \
    rclone copy ":s3:$bucket" "$dir/dest-rclone" --s3-endpoint @URL@ "${rclone_args[@]}"
  through_link delta "aws s3 sync (old layout)" delta.aws \
    /usr/bin/aws --endpoint-url @URL@ s3 sync --only-show-errors --exact-timestamps "s3://$bucket" "$dir/dest-aws" "${aws_excludes[@]}"
  for d in dest-launcher/Zentrova dest-rclone dest-aws; do
    cmp -s "$dir/client/$pak" "$dir/$d/$pak" || die "delta: $d does not hold the edited pak"
  done
  delta_reused=$(grep -o '[0-9.]* MiB reused from old copies' "$work/out.delta.launcher" || true)
  stop_server
  ((keep)) || rm -rf "$dir"
fi

# --- report --------------------------------------------------------------------------------------

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "missed") }'; }
field() { # part run -> r_time, r_down, r_req
  local r p n t m u d k q
  r_time="" r_down="" r_req=""
  for r in "${results[@]}"; do
    IFS='|' read -r p n t m u d k q <<<"$r"
    [[ $p == "$1" && $n == "$2" ]] && { r_time=$t; r_down=$d; r_req=$q; return 0; }
  done
  return 1
}
limit_of() { awk -v b="$1" -v r="$rate" 'BEGIN { printf "%.2f", b / 1048576 / r }'; }

echo
echo "## Release benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, ${delay}ms-${rate}MiB"
echo
echo "Load average (1 min) at the start $load_start, at the end $(cut -d' ' -f1 /proc/loadavg)."
for part in small mixed; do
  has_part "$part" && echo "Client $part: ${part_files[$part]} files, $(mib "${part_bytes[$part]}") MiB (${part_bytes[$part]} bytes)."
done
has_part delta && echo "Delta: a $delta_size MiB pak, 18 edits, $(mib "$new_bytes") MiB of new bytes."
echo
echo "| part | run | wall s | CPU s | peak RSS MiB | MiB over the link | connections | requests |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
for part in small mixed delta; do
  has_part "$part" || continue
  [[ $part == delta ]] || echo "| $part | link limit: $(mib "${part_bytes[$part]}") MiB / $rate MiB/s | $(limit_of "${part_bytes[$part]}") | | | | | |"
  for r in "${results[@]}"; do
    IFS='|' read -r p n t m u d k q <<<"$r"
    [[ $p == "$part" ]] && echo "| $p | $n | $t | $u | $((m / 1024)) | $(mib "$d") | $k | $q |"
  done
done
echo
echo "| figure | value | target | |"
echo "|---|---:|---:|---|"
if has_part small; then
  limit=$(limit_of "${part_bytes[small]}")
  field small "zentrova-sync install"; v=$(ratio "$r_time" "$limit")
  echo "| small: install / link limit ($limit s) | $v | ≤ 1.3 | $(verdict "$v" 1.3) |"
  echo "| small: install requests | $r_req | ≤ 1000 | $(verdict "$r_req" 1000) |"
  field small "zentrova-sync unchanged start 2"
  echo "| small: unchanged start (2nd run) requests | $r_req | ≤ 3 | $(verdict "$r_req" 3) |"
  echo "| small: unchanged start (2nd run) bytes over the link | $r_down | ≤ 65536 | $(verdict "$r_down" 65536) |"
fi
if has_part mixed; then
  limit=$(limit_of "${part_bytes[mixed]}")
  field mixed "zentrova-sync install"; v=$(ratio "$r_time" "$limit")
  echo "| mixed: install / link limit ($limit s) | $v | ≤ 1.1 | $(verdict "$v" 1.1) |"
fi
if has_part delta; then
  field delta "rclone copy (old layout)"; t_rclone=$r_time
  field delta "aws s3 sync (old layout)"; t_aws=$r_time
  faster=$(printf '%s\n%s\n' "$t_rclone" "$t_aws" | sort -g | head -1)
  field delta "zentrova-sync update"
  v=$(ratio "$r_down" "$new_bytes")
  echo "| delta: bytes over the link / new bytes | $v | ≤ 1.2 | $(verdict "$v" 1.2) |"
  v=$(ratio "$r_time" "$faster")
  echo "| delta: update time / faster peer ($faster s) | $v | ≤ 0.2 | $(verdict "$v" 0.2) |"
  echo
  echo "zentrova-sync's update: ${delta_reused:-no reuse reported}, $r_req requests."
fi
