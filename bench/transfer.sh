#!/usr/bin/env bash
# Transfer benchmark: the launcher's synchronisation against its peers, all from one local S3 server.
#
#   bench/transfer.sh [--small N] [--big MIB,MIB,...] [--one-object MIB] [--work DIR] [--keep]
#
# 1. Full install of a generated client (default: 4000 small files and big files of 700, 500 and
#    400 MiB, about 1.75 GiB) into empty folders by zentrova-sync, `rclone copy` and `aws s3 sync`,
#    each at its defaults (rclone with --fast-list: the local server's delimiter listing shows rclone
#    only the top level), plus the raw limit: the same bytes fetched by parallel ranged GETs from one
#    curl process (10 at once, 56 MiB ranges, unsigned: the server serves anonymous reads). Wall time
#    and peak RSS of each.
# 2. A verify pass (zentrova-sync with nothing to fetch) against md5sum over the same files.
# 3. Peak RSS of zentrova-sync fetching one object of --one-object MiB (default 1024).
# Needs: a built zentrova-sync and zentrova-manifest ($ZENTROVA_BUILD, default build/; built there if
# missing), node_modules (scripts/install.sh), rclone and GNU time (scripts/install.sh --bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZENTROVA_BUILD:-$root/build}
small=4000
big=700,500,400
one_object=1024
work=""
keep=0

while (($#)); do
  case $1 in
    --small) small=$2; shift ;;
    --big) big=$2; shift ;;
    --one-object) one_object=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n "2,18p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "transfer.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\033[1mbench:\033[0m %s\n' "$*" >&2; }
die() { echo "transfer.sh: $*" >&2; exit 1; }

command -v rclone >/dev/null || die "rclone missing: scripts/install.sh --bench"
[[ -x /usr/bin/time ]] || die "GNU time missing: scripts/install.sh --bench"
[[ -x /usr/bin/aws ]] || die "awscli missing: scripts/install.sh"
[[ -d $root/node_modules ]] || die "node_modules missing: scripts/install.sh"

if [[ ! -x $build/tools/zentrova-sync/zentrova-sync || ! -x $build/tools/zentrova-manifest/zentrova-manifest ]]; then
  say "building zentrova-sync and zentrova-manifest in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target zentrova-sync zentrova-manifest >/dev/null
fi
sync_tool=$build/tools/zentrova-sync/zentrova-sync
manifest_tool=$build/tools/zentrova-manifest/zentrova-manifest

[[ -n $work ]] || work=$(mktemp -d /tmp/zentrova-bench.XXXXXX)
mkdir -p "$work"
servers=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((keep)); then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=eu-central-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER=""
# Plain HTTP on loopback: a CA bundle from the environment only makes rclone refuse to start.
unset AWS_CA_BUNDLE
# The one-process server sometimes answers a listing with InternalError under load; let the CLI retry.
export AWS_RETRY_MODE=standard AWS_MAX_ATTEMPTS=6
readonly bucket=production-client   # the launcher's built-in client bucket

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_server() { # data folder -> sets server_port (not in a subshell: the PID must be remembered)
  local data=$1
  server_port=$(free_port)
  mkdir -p "$data"
  # The server's list continuation token uses a cipher OpenSSL 3 keeps in its legacy provider;
  # without it every listing longer than one page fails (aws s3 sync lists 1000 keys a page).
  NODE_OPTIONS=--openssl-legacy-provider node "$root/scripts/s3rver.js" --directory "$data" --address 127.0.0.1 --port "$server_port" --silent \
    >"$data.log" 2>&1 &
  servers+=($!)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null && return
    sleep 0.1
  done
  die "the S3 server did not start (see $data.log)"
}

# Runs a command under GNU time; prints "seconds peak_kib".
measure() { # label, command...
  local label=$1; shift
  local out="$work/time.$label"
  /usr/bin/time -f '%e %M' -o "$out" "$@" >"$work/out.$label" 2>&1 || {
    cat "$work/out.$label" >&2
    die "$label failed"
  }
  cat "$out"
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

publish() { # folder port
  local folder=$1 url=http://127.0.0.1:$2
  "$manifest_tool" "$folder" -o "$folder/clientHashes" 2>/dev/null
  /usr/bin/aws --endpoint-url "$url" s3api create-bucket --bucket "$bucket" >/dev/null
  /usr/bin/aws --endpoint-url "$url" s3 sync --only-show-errors "$folder" "s3://$bucket"
}

launcher_sync() { # port dest -> the command line
  launcher_cmd=("$sync_tool" client "$2" --developer --quiet --deployment "$(deployment "$1")" --log "$work/launcher-$RANDOM.log")
}

# --- 1. install --------------------------------------------------------------------------------

say "generating the client in $work/client"
bytes=$(python3 "$root/bench/make_client.py" "$work/client" --small "$small" --big "$big")
files=$(find "$work/client" -type f | wc -l)
say "$files files, $((bytes / 1048576)) MiB; publishing"
start_server "$work/s3data"
port=$server_port
url=http://127.0.0.1:$port
publish "$work/client" "$port"

# Every fetch reads the same objects; warm the server's page cache once so the order does not matter.
find "$work/s3data" -type f -exec cat {} + >/dev/null

results=()
say "zentrova-sync install"
launcher_sync "$port" "$work/dest-launcher"
read -r t_launcher m_launcher < <(measure launcher "${launcher_cmd[@]}")
results+=("zentrova-sync install|$t_launcher|$m_launcher")

say "rclone copy"
read -r t_rclone m_rclone < <(measure rclone rclone copy ":s3:$bucket" "$work/dest-rclone" \
  --s3-provider Other --s3-endpoint "$url" --s3-access-key-id S3RVER --s3-secret-access-key S3RVER \
  --s3-region eu-central-1 --s3-force-path-style=true --fast-list --config /dev/null)
results+=("rclone copy|$t_rclone|$m_rclone")

say "aws s3 sync"
read -r t_aws m_aws < <(measure aws /usr/bin/aws --endpoint-url "$url" s3 sync --only-show-errors \
  "s3://$bucket" "$work/dest-aws")
results+=("aws s3 sync|$t_aws|$m_aws")

say "parallel ranged GETs (curl)"
python3 - "$work/client" "$url/$bucket" "$work/dest-curl" >"$work/curl.config" <<'EOF'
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
read -r t_curl m_curl < <(measure curl curl --parallel --parallel-max 10 --config "$work/curl.config")
results+=("curl ranged GETs (raw limit)|$t_curl|$m_curl")
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{s+=$1} END {print s}'; }
[[ $(tree_bytes "$work/dest-curl") -eq $(tree_bytes "$work/client") ]] || die "curl fetched other bytes"

say "checking the installs"
for d in dest-launcher dest-rclone dest-aws; do
  src=$work/client; dst=$work/$d
  [[ $d == dest-launcher ]] && dst=$dst/Zentrova
  diff -r -q "$src" "$dst" >/dev/null || die "$d differs from the published client"
done

# --- 2. verify pass ----------------------------------------------------------------------------

say "verify pass (nothing to fetch) and md5sum"
launcher_sync "$port" "$work/dest-launcher"
read -r t_verify m_verify < <(measure verify "${launcher_cmd[@]}")
grep -q "nothing fetched" "$work/out.verify" || die "the verify pass fetched files: $(cat "$work/out.verify")"
read -r t_md5 m_md5 < <(measure md5sum bash -c "cd '$work/dest-launcher/Zentrova' && find . -type f -print0 | xargs -0 md5sum >/dev/null")
results+=("zentrova-sync verify pass|$t_verify|$m_verify")
results+=("md5sum over the same files|$t_md5|$m_md5")

# --- 3. one big object -------------------------------------------------------------------------

say "one object of $one_object MiB"
kill "${servers[0]}" 2>/dev/null || true
rm -rf "$work/dest-rclone" "$work/dest-aws" "$work/dest-curl" "$work/s3data"
mkdir -p "$work/one"
python3 "$root/bench/make_client.py" "$work/one" --small 0 --big "$one_object" >/dev/null
rm -f "$work/one/KorvathClient.exe" "$work/one/version.txt" "$work/one/Engine/Config/empty.ini"
start_server "$work/s3one"
port1=$server_port
publish "$work/one" "$port1"
find "$work/s3one" -type f -exec cat {} + >/dev/null
launcher_sync "$port1" "$work/dest-one"
read -r t_one m_one < <(measure one "${launcher_cmd[@]}")
results+=("zentrova-sync one ${one_object} MiB object|$t_one|$m_one")

# --- report ------------------------------------------------------------------------------------

mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
rate() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.0f", b / 1048576 / t }'; }
printf '\nClient: %s files, %s MiB; %s small files, big files %s MiB; %s cores\n\n' \
  "$files" "$((bytes / 1048576))" "$small" "$big" "$(nproc)"
printf '%-34s %10s %10s %12s\n' "run" "wall s" "peak MiB" "MiB/s"
for r in "${results[@]}"; do
  IFS='|' read -r name t m <<<"$r"
  case $name in
    *install* | rclone* | aws* | curl*) printf '%-34s %10s %10s %12s\n' "$name" "$t" "$(mib "$m")" "$(rate "$t")" ;;
    *) printf '%-34s %10s %10s %12s\n' "$name" "$t" "$(mib "$m")" "" ;;
  esac
done
fastest=$(printf '%s\n%s\n' "$t_rclone" "$t_aws" | sort -g | head -1)
printf '\nlauncher install / fastest peer: %s\n' "$(awk -v a="$t_launcher" -v b="$fastest" 'BEGIN { printf "%.2f", a / b }')"
printf 'launcher install / curl raw limit: %s\n' "$(awk -v a="$t_launcher" -v b="$t_curl" 'BEGIN { printf "%.2f", a / b }')"
printf 'verify pass / md5sum: %s\n' "$(awk -v a="$t_verify" -v b="$t_md5" 'BEGIN { printf "%.2f", a / b }')"
