#!/usr/bin/env bash
# Transfer benchmark: the launcher's synchronisation against its peers, all from one local S3 server
# and all through the same emulated network link, in one run.
#
#   bench/transfer.sh [--profile P,...] [--corpus C,...] [--scale F] [--small N] [--big MIB,...]
#                     [--one-object MIB] [--no-curl] [--timeout S] [--work DIR] [--keep]
#
# Link profiles (--profile, default loopback,15ms-60MiB): every tool reaches the S3 server through
# bench's link relay (zentrova-link-relay), a fresh one per run so that its byte counter is that run's.
#   loopback      the relay with no delay and no cap (a pass-through)
#   Dms-RMiB      D ms each way (2D ms round trips, plus one round trip per new connection for its
#                 handshake) and R MiB/s downstream shared by all connections, e.g. 15ms-60MiB;
#                 Dms alone: no cap
# Corpora (--corpus, default small,large):
#   small  1500 small files (2 KiB to 1 MiB, log-uniform), three files of 120 MiB: about 600 MiB
#   large  three files of 500, 400 and 300 MiB
#   mixed  1500 small files as in small, and paks of 300, 200 and 100 MiB: about 833 MiB (a real
#          client's shape: the paks must not keep the small files' round trips waiting)
# --scale F multiplies the file count of small and every big file's size (and --one-object): 0.05 is a
# smoke run. --small N and --big MIB,... replace the small corpus's file count and the large corpus's
# sizes (before scaling).
#
# For every corpus and profile:
#  1. Install into empty folders: zentrova-sync (its deployment file's s3Endpoint is the relay),
#     `rclone copy --fast-list` (the local server's delimiter listing shows rclone only the top level),
#     `aws s3 sync`, each at its defaults, and curl with 10 parallel ranged GETs of 56 MiB (the raw
#     limit; --no-curl leaves it out). Wall time, CPU time and peak RSS (GNU time), bytes the relay delivered,
#     connections opened. A capped profile's link limit is the client's bytes / the cap.
#  2. Start of the installed, unchanged client: zentrova-sync with nothing to fetch, twice in a row,
#     the second reported; then md5sum over the same files. Page cache warm for both (the install
#     and the first start have just read every file).
# Then once, through the first capped profile (else the first profile):
#  3. Resume: zentrova-sync fetching one object of --one-object MiB (default 1024, 0 skips this) is
#     killed (SIGKILL) once the relay has delivered half of it, then run again; the bytes the second
#     run fetched (relay counter) against the bytes that had not arrived at the kill.
# Prints the figures and the ratios of the targets as Markdown.
#
# Needs: a built zentrova-sync, zentrova-manifest and zentrova-link-relay ($ZENTROVA_BUILD, default
# build/; built there if missing), node_modules (scripts/install.sh), rclone and GNU time
# (scripts/install.sh --bench). Works in a temporary folder (removed at the end) unless --work DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZENTROVA_BUILD:-$root/build}
profiles=loopback,15ms-60MiB
corpora=small,large
scale=1
small=1500
big=500,400,300
one_object=1024
curl_row=1
run_timeout=3600
work=""
keep=0

while (($#)); do
  case $1 in
    --profile | --profiles) profiles=$2; shift ;;
    --corpus | --corpora) corpora=$2; shift ;;
    --scale) scale=$2; shift ;;
    --small) small=$2; shift ;;
    --big) big=$2; shift ;;
    --one-object) one_object=$2; shift ;;
    --no-curl) curl_row=0 ;;
    --timeout) run_timeout=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n "2,38p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "transfer.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\033[1mbench %4ds:\033[0m %s\n' "$SECONDS" "$*" >&2; }
die() { echo "transfer.sh: $*" >&2; exit 1; }

command -v rclone >/dev/null || die "rclone missing: scripts/install.sh --bench"
[[ -x /usr/bin/time ]] || die "GNU time missing: scripts/install.sh --bench"
[[ -x /usr/bin/aws ]] || die "awscli missing: scripts/install.sh"
[[ -d $root/node_modules ]] || die "node_modules missing: scripts/install.sh"
awk -v s="$scale" 'BEGIN { exit !(s > 0) }' || die "--scale must be above 0"

# Profiles: name -> relay options and cap (MiB/s, 0 = none).
declare -A relay_args=() link_rate=()
IFS=, read -r -a profile_list <<<"$profiles"
for p in "${profile_list[@]}"; do
  if [[ $p == loopback ]]; then
    relay_args[$p]=""; link_rate[$p]=0
  elif [[ $p =~ ^([0-9]+(\.[0-9]+)?)ms(-([0-9]+(\.[0-9]+)?)MiB)?$ ]]; then
    relay_args[$p]="--delay-ms ${BASH_REMATCH[1]}"; link_rate[$p]=${BASH_REMATCH[4]:-0}
    [[ ${link_rate[$p]} == 0 ]] || relay_args[$p]+=" --rate ${link_rate[$p]}"
  else
    die "unknown profile $p (loopback, or like 15ms-60MiB or 15ms)"
  fi
done
IFS=, read -r -a corpus_list <<<"$corpora"
for c in "${corpus_list[@]}"; do [[ $c == small || $c == large || $c == mixed ]] || die "unknown corpus $c (small, large, mixed)"; done

scaled() { awk -v v="$1" -v s="$scale" 'BEGIN { v = int(v * s + 0.5); print (v < 1 ? 1 : v) }'; }
scaled_list() { local out="" x; IFS=, read -r -a xs <<<"$1"; for x in "${xs[@]}"; do out+="${out:+,}$(scaled "$x")"; done; echo "$out"; }
small_count=$(scaled "$small")
small_big=$(scaled_list 120,120,120)
mixed_big=$(scaled_list 300,200,100)
large_big=$(scaled_list "$big")
((one_object == 0)) || one_object=$(scaled "$one_object")

tools_dir=(tools/zentrova-sync/zentrova-sync tools/zentrova-manifest/zentrova-manifest bench/zentrova-link-relay)
for t in "${tools_dir[@]}"; do
  [[ -x $build/$t ]] && continue
  say "building zentrova-sync, zentrova-manifest and zentrova-link-relay in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target zentrova-sync zentrova-manifest zentrova-link-relay >/dev/null
  break
done
sync_tool=$build/tools/zentrova-sync/zentrova-sync
manifest_tool=$build/tools/zentrova-manifest/zentrova-manifest
relay_tool=$build/bench/zentrova-link-relay

if [[ -n $work ]]; then mkdir -p "$work"; else work=$(mktemp -d /tmp/zentrova-bench.XXXXXX); fi
work=$(cd "$work" && pwd)

# Everything started in the background, by PID: servers, relays, the measured run.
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

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=eu-central-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER=""
# Plain HTTP on loopback: a CA bundle from the environment only makes rclone refuse to start.
unset AWS_CA_BUNDLE
export XDG_DATA_HOME=$work/appdata   # caches of its own, not the user's
# The one-process server sometimes answers a listing with InternalError under load; let the CLI retry.
export AWS_RETRY_MODE=standard AWS_MAX_ATTEMPTS=6
readonly bucket=production-client   # the launcher's built-in client bucket

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_server() { # data folder -> sets server_port, server_pid (not in a subshell: the PID must be remembered)
  local data=$1
  server_port=$(free_port)
  mkdir -p "$data"
  # The server's list continuation token uses a cipher OpenSSL 3 keeps in its legacy provider;
  # without it every listing longer than one page fails (aws s3 sync lists 1000 keys a page).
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
start_relay() { # profile [relay option...] -> relay_port, relay_pid, relay_stats
  local n=$((++relay_n)) args
  read -r -a args <<<"${relay_args[$1]}"
  args+=("${@:2}")
  relay_stats=$work/relay.$n.stats
  rm -f "$work/relay.$n.port"
  "$relay_tool" --target "127.0.0.1:$server_port" --port-file "$work/relay.$n.port" --stats "$relay_stats" \
    --conn-log "$work/relay.$n.conns" "${args[@]}" >/dev/null 2>"$work/relay.$n.log" &
  relay_pid=$!
  for _ in $(seq 100); do
    [[ -s $work/relay.$n.port ]] && { relay_port=$(cat "$work/relay.$n.port"); return; }
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.05
  done
  die "the link relay did not start (see $work/relay.$n.log)"
}
stat_of() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
stop_relay() { # -> relay_down (bytes delivered to the tool), relay_conns, relay_max
  stop_pid "$relay_pid"
  relay_pid=""
  relay_down=$(stat_of "$relay_stats" down_bytes)
  relay_conns=$(stat_of "$relay_stats" connections)
  relay_max=$(stat_of "$relay_stats" max_concurrent)
}

# Runs a command under GNU time, in its own process group -> m_time (s), m_rss (KiB), m_cpu (user + system s).
measure() { # label, command...
  local label=$1; shift
  local out=$work/time.$label status=0
  # Every run starts with the benchmark's own writes (generated files, the server's copies, the last
  # run's install) on disk, not still being written out beside it.
  sync
  # --foreground keeps timeout in the group, so that stopping the group stops the command too.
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

deployment() { # port -> file
  local file="$work/deployment-$1.ini"
  cat >"$file" <<EOF
[Deployment]
awsAccessKeyId=S3RVER
awsSecretKey=S3RVER
s3Endpoint=http://127.0.0.1:$1
connectivityProbeHost=127.0.0.1:$1
EOF
  echo "$file"
}

publish() { # folder (to the server directly, not through a link)
  local folder=$1 url=http://127.0.0.1:$server_port
  "$manifest_tool" "$folder" -o "$folder/clientHashes" 2>/dev/null
  /usr/bin/aws --endpoint-url "$url" s3api create-bucket --bucket "$bucket" >/dev/null
  # rclone uploads about twice as fast as aws s3 sync into the one-process server.
  rclone copy "$folder" ":s3:$bucket" --s3-endpoint "$url" "${rclone_args[@]}" --transfers 8 --checkers 8 \
    --no-check-dest --s3-no-check-bucket
  # Every fetch reads the same objects; warm the server's page cache once so the order does not matter.
  find "$(dirname "$folder")/s3" -type f -exec cat {} + >/dev/null
}

launcher_cmd() { # dest label; the deployment file names the relay's port, known only once it runs
  cmd=("$sync_tool" client "$1" --developer --quiet --deployment @DEPLOYMENT@ --log "$work/launcher-$2.log")
}

tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

curl_config() { # client folder, base url, dest -> curl config on stdout
  python3 - "$@" <<'EOF'
import os, sys, urllib.parse
src, base, dest = sys.argv[1:4]
part = 58720256
first = True
for d, _, names in os.walk(src):
    for n in sorted(names):
        path = os.path.join(d, n)
        key = os.path.relpath(path, src)
        size = os.path.getsize(path)
        ranges = [(s, min(size, s + part) - 1) for s in range(0, size, part)] or [None]
        for i, r in enumerate(ranges):
            if not first:
                print("next")
            first = False
            print('url = "%s/%s"' % (base, urllib.parse.quote(key)))
            out = os.path.join(dest, key) + ("" if len(ranges) == 1 else ".part%d" % i)
            print('output = "%s"' % out)
            print("create-dirs")
            print("fail")
            print("silent")
            if r is not None and len(ranges) > 1:
                print("range = %d-%d" % r)
EOF
}

# Results: one line per run, "corpus|profile|run|seconds|peak KiB|bytes delivered|connections|max open|CPU s".
results=()
record() { results+=("$1|$2|$3|$m_time|$m_rss|$relay_down|$relay_conns|$relay_max|$m_cpu"); }

through_link() { # corpus profile label run-name command... : one measured run through a fresh relay
  local corpus=$1 profile=$2 label=$3 name=$4; shift 4
  start_relay "$profile"
  local url=http://127.0.0.1:$relay_port
  local args=("${@//@URL@/$url}")
  args=("${args[@]//@DEPLOYMENT@/$(deployment "$relay_port")}")
  measure "$label" "${args[@]}"
  stop_relay
  record "$corpus" "$profile" "$name"
}

declare -A corpus_bytes=() corpus_files=()
load_start=$(cut -d' ' -f1 /proc/loadavg)
rclone_args=(--s3-provider Other --s3-access-key-id S3RVER --s3-secret-access-key S3RVER --s3-region eu-central-1
  --s3-force-path-style=true --fast-list --config /dev/null)

# --- 1 and 2: install and unchanged start, per corpus and profile --------------------------------

for corpus in "${corpus_list[@]}"; do
  cdir=$work/$corpus
  mkdir -p "$cdir"
  if [[ $corpus == small ]]; then
    gen=(--small "$small_count" --small-dist loguniform --small-min-kib 2 --small-max-kib 1024 --big "$small_big")
  elif [[ $corpus == mixed ]]; then
    gen=(--small "$small_count" --small-dist loguniform --small-min-kib 2 --small-max-kib 1024 --big "$mixed_big")
  else
    gen=(--small 0 --big "$large_big")
  fi
  say "corpus $corpus: generating (${gen[*]})"
  bytes=$(python3 "$root/bench/make_client.py" "$cdir/client" "${gen[@]}")
  corpus_bytes[$corpus]=$bytes
  corpus_files[$corpus]=$(find "$cdir/client" -type f | wc -l)
  say "corpus $corpus: ${corpus_files[$corpus]} files, $((bytes / 1048576)) MiB; publishing"
  start_server "$cdir/s3"
  publish "$cdir/client"

  for profile in "${profile_list[@]}"; do
    tag=$corpus.$profile
    say "$tag: zentrova-sync install"
    launcher_cmd "$cdir/dest-launcher" "$tag.install"
    through_link "$corpus" "$profile" "$tag.launcher" "zentrova-sync install" "${cmd[@]}"
    say "$tag: rclone copy"
    through_link "$corpus" "$profile" "$tag.rclone" "rclone copy" \
      rclone copy ":s3:$bucket" "$cdir/dest-rclone" --s3-endpoint @URL@ "${rclone_args[@]}"
    say "$tag: aws s3 sync"
    through_link "$corpus" "$profile" "$tag.aws" "aws s3 sync" \
      /usr/bin/aws --endpoint-url @URL@ s3 sync --only-show-errors "s3://$bucket" "$cdir/dest-aws"
    if ((curl_row)); then
      say "$tag: curl, parallel ranged GETs"
      start_relay "$profile"
      curl_config "$cdir/client" "http://127.0.0.1:$relay_port/$bucket" "$cdir/dest-curl" >"$work/curl.config"
      measure "$tag.curl" curl --parallel --parallel-max 10 --config "$work/curl.config"
      stop_relay
      record "$corpus" "$profile" "curl ranged GETs (raw limit)"
      [[ $(tree_bytes "$cdir/dest-curl") -eq $(tree_bytes "$cdir/client") ]] || die "curl fetched other bytes"
    fi

    say "$tag: checking the installs"
    for d in dest-launcher/Zentrova dest-rclone dest-aws; do
      diff -r -q -x .zentrova.lock "$cdir/client" "$cdir/$d" >/dev/null || die "$tag: $d differs from the published client"
    done

    say "$tag: unchanged start, twice, and md5sum"
    for n in 1 2; do
      launcher_cmd "$cdir/dest-launcher" "$tag.start$n"
      through_link "$corpus" "$profile" "$tag.start$n" "zentrova-sync unchanged start $n" "${cmd[@]}"
      grep -q "nothing fetched" "$work/out.$tag.start$n" || die "$tag: the unchanged start fetched files: $(cat "$work/out.$tag.start$n")"
    done
    relay_down=0 relay_conns=0 relay_max=0
    measure "$tag.md5sum" bash -c "cd '$cdir/dest-launcher/Zentrova' && find . -type f -print0 | xargs -0 md5sum >/dev/null"
    record "$corpus" "$profile" "md5sum over the same files"
    rm -rf "$cdir/dest-launcher" "$cdir/dest-rclone" "$cdir/dest-aws" "$cdir/dest-curl"
  done
  stop_server
  rm -rf "$cdir"
done

# --- 3. resume -----------------------------------------------------------------------------------

resume_profile=""
if ((one_object > 0)); then
  for p in "${profile_list[@]}"; do [[ ${link_rate[$p]} == 0 ]] || { resume_profile=$p; break; }; done
  [[ -n $resume_profile ]] || resume_profile=${profile_list[0]}
  rdir=$work/resume
  mkdir -p "$rdir"
  python3 "$root/bench/make_client.py" "$rdir/client" --small 0 --big "$one_object" >/dev/null
  rm -f "$rdir/client/KorvathClient.exe" "$rdir/client/version.txt" "$rdir/client/Engine/Config/empty.ini"
  object_bytes=$(tree_bytes "$rdir/client")
  say "resume: one object of $one_object MiB through $resume_profile; publishing"
  start_server "$rdir/s3"
  publish "$rdir/client"

  say "resume: first run, killed once half the object has arrived"
  start_relay "$resume_profile" --stats-ms 10
  launcher_cmd "$rdir/dest" resume1
  cmd=("${cmd[@]//@DEPLOYMENT@/$(deployment "$relay_port")}")
  setsid /usr/bin/time -f '%e %M' -o "$work/time.resume1" "${cmd[@]}" >"$work/out.resume1" 2>&1 &
  running=$!
  half=$((object_bytes / 2)) killed=0
  for _ in $(seq $((run_timeout * 50))); do
    kill -0 "$running" 2>/dev/null || break
    delivered=$(stat_of "$relay_stats" down_bytes 2>/dev/null || true)
    if ((${delivered:-0} >= half)); then
      child=$(pgrep -P "$running" || true)
      [[ -n $child ]] && kill -KILL "$child" && killed=1
      break
    fi
    sleep 0.01
  done
  wait "$running" 2>/dev/null || true
  running=""
  ((killed)) || die "resume: the first run ended before half the object arrived ($(cat "$work/out.resume1"))"
  stop_relay
  arrived=$relay_down
  read -r m_time m_rss m_user m_sys < <(tail -1 "$work/time.resume1")
  m_cpu=$(awk -v u="$m_user" -v s="$m_sys" 'BEGIN { printf "%.2f", u + s }')
  record resume "$resume_profile" "zentrova-sync, killed at half"
  read -r left_files left_behind < <(find "$rdir/dest" -type f -name '*.part' -printf '%s\n' | awk '{ n++; s += $1 } END { print n + 0, s + 0 }')

  say "resume: second run"
  launcher_cmd "$rdir/dest" resume2
  through_link resume "$resume_profile" resume2 "zentrova-sync, run again" "${cmd[@]}"
  refetched=$relay_down
  cmp -s "$rdir/client/Korvath/Content/Paks/pak0.pak" "$rdir/dest/Zentrova/Korvath/Content/Paks/pak0.pak" ||
    die "resume: the object differs after the second run"
  stale=$(find "$rdir/dest" -type f -name '*.part' | wc -l)
  stop_server
  rm -rf "$rdir"
fi

# --- report --------------------------------------------------------------------------------------

mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "missed") }'; }
field() { # corpus profile run -> the record's fields in r_*
  local r
  r_time="" r_rss="" r_down=""
  for r in "${results[@]}"; do
    IFS='|' read -r c p n t m d k x u <<<"$r"
    [[ $c == "$1" && $p == "$2" && $n == "$3" ]] && { r_time=$t; r_rss=$m; r_down=$d; return 0; }
  done
  return 1
}

echo
echo "## Transfer benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, scale $scale"
echo
echo "Load average (1 min) at the start $load_start, at the end $(cut -d' ' -f1 /proc/loadavg): the machine is shared."
for corpus in "${corpus_list[@]}"; do
  bytes=${corpus_bytes[$corpus]}
  echo "Corpus $corpus: ${corpus_files[$corpus]} files, $(mib "$bytes") MiB ($bytes bytes)."
done
echo
for corpus in "${corpus_list[@]}"; do
  bytes=${corpus_bytes[$corpus]}
  for profile in "${profile_list[@]}"; do
    rate=${link_rate[$profile]}
    echo "### $corpus client, $profile"
    echo
    echo "| run | wall s | CPU s | MiB/s | peak RSS MiB | MiB delivered | connections (most open) |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    if [[ $rate != 0 ]]; then
      limit=$(awk -v b="$bytes" -v r="$rate" 'BEGIN { printf "%.2f", b / 1048576 / r }')
      echo "| link limit: $(mib "$bytes") MiB / $rate MiB/s | $limit | | $rate | | | |"
    fi
    for r in "${results[@]}"; do
      IFS='|' read -r c p n t m d k x u <<<"$r"
      [[ $c == "$corpus" && $p == "$profile" ]] || continue
      speed=""
      [[ $n == *start* || $n == md5sum* ]] || speed=$(awk -v b="$bytes" -v t="$t" 'BEGIN { printf "%.0f", b / 1048576 / t }')
      conns="$k ($x)"; [[ $n == md5sum* ]] && conns=""
      delivered=$(mib "$d"); [[ $n == md5sum* ]] && delivered=""
      [[ $n == "zentrova-sync unchanged start 2" ]] && n="zentrova-sync unchanged start (2nd run)"
      echo "| $n | $t | $u | $speed | $(mib $((m * 1024))) | $delivered | $conns |"
    done
    echo
  done
done
if [[ -n $resume_profile ]]; then
  echo "### Resume: one object of $(mib "$object_bytes") MiB, $resume_profile"
  echo
  echo "| run | wall s | peak RSS MiB | MiB delivered | connections (most open) |"
  echo "|---|---:|---:|---:|---:|"
  for r in "${results[@]}"; do
    IFS='|' read -r c p n t m d k x u <<<"$r"
    [[ $c == resume ]] && echo "| $n | $t | $(mib $((m * 1024))) | $(mib "$d") | $k ($x) |"
  done
  echo
  echo "Arrived before the kill: $(mib "$arrived") MiB; not arrived: $(mib $((object_bytes > arrived ? object_bytes - arrived : 0))) MiB;" \
    "the killed run left $left_files .part file(s) holding $(mib "$left_behind") MiB; $stale .part file(s) still there after the second run."
  echo
fi

echo "### Targets"
echo
echo "| figure | value | target | |"
echo "|---|---:|---:|---|"
for corpus in "${corpus_list[@]}"; do
  bytes=${corpus_bytes[$corpus]}
  for profile in "${profile_list[@]}"; do
    field "$corpus" "$profile" "zentrova-sync install" || true; t_sync=$r_time
    field "$corpus" "$profile" "rclone copy" || true; t_rclone=$r_time
    field "$corpus" "$profile" "aws s3 sync" || true; t_aws=$r_time
    fastest=$(printf '%s\n%s\n' "$t_rclone" "$t_aws" | sort -g | head -1)
    peer=rclone; [[ $fastest == "$t_rclone" ]] || peer=aws
    v=$(ratio "$t_sync" "$fastest")
    echo "| $corpus, $profile: install / faster peer ($peer, $fastest s) | $v | ≤ 1.0 | $(verdict "$v" 1.0) |"
    rate=${link_rate[$profile]}
    if [[ $rate != 0 ]]; then
      limit=$(awk -v b="$bytes" -v r="$rate" 'BEGIN { printf "%.2f", b / 1048576 / r }')
      v=$(ratio "$t_sync" "$limit")
      cap=1.3; [[ $corpus == mixed ]] && cap=1.2
      echo "| $corpus, $profile: install / link limit ($limit s) | $v | ≤ $cap | $(verdict "$v" "$cap") |"
    fi
    field "$corpus" "$profile" "zentrova-sync unchanged start 2" || true; t_start=$r_time
    field "$corpus" "$profile" "md5sum over the same files" || true; t_md5=$r_time
    v=$(ratio "$t_start" "$t_md5")
    echo "| $corpus, $profile: unchanged start (2nd run, warm cache) / md5sum ($t_md5 s, warm) | $v | ≤ 0.1 | $(verdict "$v" 0.1) |"
  done
done
peak=0
for r in "${results[@]}"; do
  IFS='|' read -r c p n t m d k x u <<<"$r"
  [[ $n == zentrova-sync* ]] && ((m > peak)) && peak=$m
done
v=$(mib $((peak * 1024)))
echo "| zentrova-sync peak RSS, all runs | $v MiB | ≤ 256 MiB | $(verdict "$v" 256) |"
if [[ -n $resume_profile ]]; then
  not_arrived=$((object_bytes > arrived ? object_bytes - arrived : 0))
  allowed=$((not_arrived + 100 * 1048576))
  echo "| resume, $resume_profile: fetched by the second run (not arrived at the kill: $(mib "$not_arrived") MiB) | $(mib "$refetched") MiB | ≤ $(mib "$allowed") MiB | $( ((refetched <= allowed)) && echo met || echo missed) |"
fi
