#!/usr/bin/env bash
# Crowd benchmark: the launcher reading a published release from web hosts without keys, in one run.
#
#   bench/crowd.sh [--small N] [--big MIB,...] [--players N] [--crowd-big MIB,...] [--work DIR] [--keep]
#
# A release (zentrova-publish --out) is served by one nginx: an origin over the published folder, a
# caching edge in front of it (scripts/edge/edge-locations.conf), and a mirror host with three folders:
# /good (the release), /slow (the release at 4 bytes a second) and /liar (the release with one pack in
# ten replaced by other bytes). Every host the launcher reads through the benchmark's link reaches it
# through one zentrova-link-relay of 15 ms each way and 60 MiB/s shared by all connections, so that the
# mirrors share the player's one link. The launcher is zentrova-sync with a deployment file that names
# contentUrls and manifestPublicKeys and no access keys.
#
#  1. No keys: contentUrls without manifestPublicKeys; the run must fail and ask no host anything.
#  2. One good host, through the link: byte-exact; its time is the yardstick of 3 and 4.
#  3. Mirrors: a host that refuses connections, /slow, /liar and /good, in that order: byte-exact in at
#     most 1/0.9 of the time of 2.
#  4. A host that dies half way (its own relay is killed once it delivered half the release) beside the
#     good one: at most 2 s over the time of 2, at most 2 MiB fetched twice.
#  5. Patch day: --players (32) zentrova-sync install a smaller release (--crowd-big) at once through
#     the edge, on loopback: the origin serves at most 1.05x the release's bytes, every install is
#     byte-exact; the wall time beside one install's alone.
#  6. A further player through the warm edge: at most 1 % of its bytes from the origin.
#
# Needs: built zentrova-sync, zentrova-publish, zentrova-manifest and zentrova-link-relay
# ($ZENTROVA_BUILD, default build/; built there if missing), nginx and GNU time (scripts/install.sh
# --bench). Works in a temporary folder (removed at the end) unless --work DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZENTROVA_BUILD:-$root/build}
small=1500
big=300,200,100
players=32
crowd_big=40,20
work=""
keep=0

while (($#)); do
  case $1 in
    --small) small=$2; shift ;;
    --big) big=$2; shift ;;
    --players) players=$2; shift ;;
    --crowd-big) crowd_big=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n "2,30p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "crowd.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\033[1mcrowd %4ds:\033[0m %s\n' "$SECONDS" "$*" >&2; }
die() { echo "crowd.sh: $*" >&2; exit 1; }

command -v nginx >/dev/null || die "nginx missing: scripts/install.sh"
[[ -x /usr/bin/time ]] || die "GNU time missing: scripts/install.sh --bench"

tools=(tools/zentrova-sync/zentrova-sync tools/zentrova-publish/zentrova-publish
  tools/zentrova-manifest/zentrova-manifest bench/zentrova-link-relay)
missing=0
for t in "${tools[@]}"; do [[ -x $build/$t ]] || missing=1; done
if ((missing)); then
  say "building the tools in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target zentrova-sync zentrova-publish zentrova-manifest zentrova-link-relay >/dev/null
fi
sync_tool=$build/tools/zentrova-sync/zentrova-sync
publish_tool=$build/tools/zentrova-publish/zentrova-publish
manifest_tool=$build/tools/zentrova-manifest/zentrova-manifest
relay_tool=$build/bench/zentrova-link-relay

[[ -n $work ]] || work=$(mktemp -d /tmp/zentrova-crowd.XXXXXX)
mkdir -p "$work"
work=$(cd "$work" && pwd)

pids=()
nginx_pid=""
cleanup() {
  local pid
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [[ -z $nginx_pid ]] || kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if ((keep)); then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'say interrupted; exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.05; done; die "nothing listens on $1"; }
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
log_bytes() { [[ -f $1 ]] && awk '{ s += $4 } END { print s + 0 }' "$1" || echo 0; }
log_lines() { [[ -f $1 ]] && wc -l <"$1" || echo 0; }

# --- the release --------------------------------------------------------------------------------

make_release() { # name small big -> $work/<name>/build and $work/<name>/site
  local dir=$work/$1
  python3 "$root/bench/make_client.py" "$dir/build" --small "$2" --big "$3" >/dev/null
  "$publish_tool" "$dir/build" --out "$dir/site" --key "$work/key.pem" --sequence 1 --expires 30 >/dev/null
}

# The liar's folder: the release, with every tenth pack (in name order) replaced by other bytes of its size.
make_liar() { # site -> site-liar
  local site=$1 liar=$1-liar n=0 f
  cp -al "$site" "$liar"
  while IFS= read -r f; do
    if ((n++ % 10 == 9)); then
      rm "$f"
      head -c "$(stat -c %s "$site/${f#"$liar"/}")" /dev/urandom >"$f"
    fi
  done < <(find "$liar/.zentrova-release/objects" -type f | sort)
}

say "making the signing key and two releases (this takes a moment)"
"$manifest_tool" keygen "$work/key.pem" >"$work/key.pub"
public_key=$(<"$work/key.pub")
make_release mirror "$small" "$big"
make_release crowd 300 "$crowd_big"
make_liar "$work/mirror/site"
mirror_bytes=$(tree_bytes "$work/mirror/build")
crowd_bytes=$(tree_bytes "$work/crowd/build")

# --- the hosts ----------------------------------------------------------------------------------

origin_port=$(free_port) edge_port=$(free_port) mirror_port=$(free_port) refused_port=$(free_port)
mkdir -p "$work/nginx/tmp" "$work/nginx/cache"
{
  [[ $(id -u) -eq 0 ]] && echo "user root;"
  cat <<EOF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  log_format served '\$request_method \$uri \$status \$body_bytes_sent "\$http_range" \$upstream_cache_status';
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$origin_port;
    root $work/crowd/site;
    access_log $work/nginx/origin.log served;
  }
  proxy_cache_path $work/nginx/cache levels=1:2 keys_zone=edge:16m max_size=16g inactive=365d use_temp_path=off;
  server {
    listen 127.0.0.1:$edge_port;
    set \$origin http://127.0.0.1:$origin_port;
    proxy_cache edge;
    access_log $work/nginx/edge.log served;
    include $root/scripts/edge/edge-locations.conf;
  }
  server {
    listen 127.0.0.1:$mirror_port;
    access_log $work/nginx/mirror.log served;
    location /good/ { alias $work/mirror/site/; }
    location /slow/ { alias $work/mirror/site/; limit_rate 4; }
    location /liar/ { alias $work/mirror/site-liar/; }
  }
}
EOF
} >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/out" 2>&1 &
nginx_pid=$!
wait_port "$origin_port"; wait_port "$edge_port"; wait_port "$mirror_port"

relay_n=0
start_relay() { # target-port -> relay_port, relay_pid, relay_stats
  local n=$((++relay_n))
  relay_stats=$work/relay.$n.stats
  "$relay_tool" --target "127.0.0.1:$1" --port-file "$work/relay.$n.port" --stats "$relay_stats" \
    --delay-ms 15 --rate 60 >/dev/null 2>"$work/relay.$n.log" &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 100); do [[ -s $work/relay.$n.port ]] && break; sleep 0.05; done
  relay_port=$(cat "$work/relay.$n.port")
}
stop_relay() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
relay_down() { awk '$1 == "down_bytes" { print $2 }' "$1"; }

# --- the runs -----------------------------------------------------------------------------------

deployment() { # file urls [keys]
  {
    echo "[Deployment]"
    echo "contentUrls=\"$2\""
    echo "connectivityProbeHost=127.0.0.1:$mirror_port"
    if [[ ${3:-keys} == keys ]]; then echo "manifestPublicKeys=$public_key"; fi
  } >"$1"
}

# zentrova-sync installing into an empty folder, with an app-data folder of its own (a player's machine).
install() { # label deployment dest -> t_<label> (s)
  local label=$1 out=$work/time.$1
  rm -rf "$3" "$work/appdata-$label"
  mkdir -p "$3"
  sync
  XDG_DATA_HOME=$work/appdata-$label /usr/bin/time -f '%e' -o "$out" \
    "$sync_tool" client "$3" --quiet --deployment "$2" --log "$work/sync-$label.log" >/dev/null 2>&1 || return 1
  printf -v "t_$label" '%s' "$(tail -1 "$out")"
}

# Every file of the build folder, byte for byte, in the install (the launcher's own files aside).
exact() { # build dest (zentrova-sync client DEST installs into DEST/Zentrova)
  (cd "$1" && find . -type f -print0 | xargs -0 md5sum | sort) >"$work/expected.md5"
  (cd "$2/Zentrova" && md5sum -c --quiet "$work/expected.md5" >/dev/null 2>&1)
}

rows=()
row() { rows+=("$1|$2|$3"); }

say "1. contentUrls without manifestPublicKeys"
before=$(log_lines "$work/nginx/mirror.log")
deployment "$work/nokeys.ini" "http://127.0.0.1:$mirror_port/good" nokeys
if install nokeys "$work/nokeys.ini" "$work/dest-nokeys"; then die "a run without keys installed from a host"; fi
asked=$(($(log_lines "$work/nginx/mirror.log") - before))
row "no keys" "failed: $(grep -o 'contentUrls needs manifestPublicKeys' "$work/sync-nokeys.log" | head -1)" "$asked requests to any host"

say "2. one good host through the link ($((mirror_bytes / 1048576)) MiB)"
start_relay "$mirror_port"
deployment "$work/good.ini" "http://127.0.0.1:$relay_port/good"
install good "$work/good.ini" "$work/dest-good" || die "the good install failed (see $work/sync-good.log)"
exact "$work/mirror/build" "$work/dest-good" || die "the good install is not byte-exact"
stop_relay "$relay_pid"
link=$(awk -v b="$mirror_bytes" 'BEGIN { printf "%.2f", b / (60 * 1048576) }')
row "one good host" "$t_good s (link limit $link s)" "$(( $(relay_down "$relay_stats") / 1048576 )) MiB over the link, byte-exact"

say "3. four hosts: refusing, crawling, lying, good"
start_relay "$mirror_port"
deployment "$work/mirrors.ini" "http://127.0.0.1:$refused_port/,http://127.0.0.1:$relay_port/slow,http://127.0.0.1:$relay_port/liar,http://127.0.0.1:$relay_port/good"
install mirrors "$work/mirrors.ini" "$work/dest-mirrors" || die "the mirrors install failed (see $work/sync-mirrors.log)"
exact "$work/mirror/build" "$work/dest-mirrors" || die "the mirrors install is not byte-exact"
stop_relay "$relay_pid"
row "refusing, crawling, lying, good" "$t_mirrors s ($(awk -v a="$t_mirrors" -v b="$t_good" 'BEGIN { printf "%.2f", a / b }')x the good host alone; target <= 1.11)" \
  "$(( $(relay_down "$relay_stats") / 1048576 )) MiB over the link, byte-exact"

say "4. a host that dies half way beside the good one"
start_relay "$mirror_port"; good_relay=$relay_pid good_stats=$relay_stats good_port=$relay_port
start_relay "$mirror_port"; dying_relay=$relay_pid dying_stats=$relay_stats dying_port=$relay_port
deployment "$work/dying.ini" "http://127.0.0.1:$dying_port/good,http://127.0.0.1:$good_port/good"
(
  half=$((mirror_bytes / 4))
  while sleep 0.05; do
    d=$(relay_down "$dying_stats" 2>/dev/null || echo 0)
    g=$(relay_down "$good_stats" 2>/dev/null || echo 0)
    if ((${d:-0} + ${g:-0} >= mirror_bytes / 2 || ${d:-0} >= half)); then kill -KILL "$dying_relay"; break; fi
  done
) &
watcher=$!
install dying "$work/dying.ini" "$work/dest-dying" || die "the dying-host install failed (see $work/sync-dying.log)"
kill "$watcher" 2>/dev/null || true
exact "$work/mirror/build" "$work/dest-dying" || die "the dying-host install is not byte-exact"
stop_relay "$good_relay"
both=$(( $(relay_down "$good_stats") + $(relay_down "$dying_stats" 2>/dev/null || echo 0) ))
row "a host dies half way" "$t_dying s (+$(awk -v a="$t_dying" -v b="$t_good" 'BEGIN { printf "%.2f", a - b }') s over the good host alone; target <= 2 s)" \
  "$(( (both - $(relay_down "$work/relay.1.stats")) / 1024 )) KiB more over the links than the good install (target <= 2048)"

say "5. patch day: $players players at once through one edge ($((crowd_bytes / 1048576)) MiB each)"
deployment "$work/edge.ini" "http://127.0.0.1:$edge_port"
install alone "$(deployment "$work/origin.ini" "http://127.0.0.1:$origin_port"; echo "$work/origin.ini")" "$work/dest-alone" \
  || die "the single install failed"
: >"$work/nginx/origin.log.mark"
origin_before=$(log_bytes "$work/nginx/origin.log")
start=$(date +%s.%N)
crowd=()
for i in $(seq "$players"); do
  install "p$i" "$work/edge.ini" "$work/dest-p$i" &
  crowd+=($!)
done
failed=0
for p in "${crowd[@]}"; do wait "$p" || failed=$((failed + 1)); done
wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
((failed == 0)) || die "$failed of $players patch-day installs failed"
bad=0
for i in $(seq "$players"); do exact "$work/crowd/build" "$work/dest-p$i" || bad=$((bad + 1)); done
origin_crowd=$(( $(log_bytes "$work/nginx/origin.log") - origin_before ))
row "patch day, $players players" "$wall s for all ($t_alone s for one alone)" \
  "origin served $(awk -v o="$origin_crowd" -v r="$(tree_bytes "$work/crowd/site/.zentrova-release")" 'BEGIN { printf "%.3f", o / r }')x the release; $((players - bad)) of $players byte-exact"

say "6. one more player through the warm edge"
origin_before=$(log_bytes "$work/nginx/origin.log")
install warm "$work/edge.ini" "$work/dest-warm" || die "the warm install failed"
exact "$work/crowd/build" "$work/dest-warm" || die "the warm install is not byte-exact"
origin_warm=$(( $(log_bytes "$work/nginx/origin.log") - origin_before ))
row "warm edge" "$t_warm s" "origin served $origin_warm bytes, $(awk -v o="$origin_warm" -v b="$crowd_bytes" 'BEGIN { printf "%.4f", 100 * o / b }') % of the install (target <= 1 %)"

echo
echo "| run | time | bytes |"
echo "|---|---|---|"
for r in "${rows[@]}"; do IFS='|' read -r l t b <<<"$r"; echo "| $l | $t | $b |"; done
grep -h "served" "$work/sync-mirrors.log" | tail -1 || true
