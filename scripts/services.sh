#!/usr/bin/env bash
# Starts and stops the local S3 server and the local Cognito user pool service on 127.0.0.1, for the
# demo and for trying the launcher by hand. Safe to run twice: start restarts on the same ports and data.
#
#   scripts/services.sh start [options]      start both (seeding first), print the endpoints
#   scripts/services.sh stop  [--dir DIR]    stop both by their recorded PIDs
#   scripts/services.sh status [--dir DIR]   print the endpoints of running services
#   scripts/services.sh start-edge --origin FOLDER [--edges N] [--dir DIR]
#                                            an origin web server serving FOLDER (a published release
#                                            folder) and N caching edges in front of it (nginx, the
#                                            edge locations in scripts/edge/), printed as ORIGIN_URL
#                                            and EDGE_URLS (comma-separated); stop ends them too
#
# Options of start (each may be repeated where it makes sense):
#   --dir DIR                   state and data folder (default: .demo/services in the repository)
#   --s3-port N                 S3 port (default: the previous one, else a free one)
#   --cognito-port N            Cognito port (default: the previous one, else a free one)
#   --bucket NAME               create the bucket
#   --sync BUCKET FOLDER        upload FOLDER's files into BUCKET (keys = relative paths, extras removed)
#   --object BUCKET KEY FILE    upload one file under KEY
#   --user EMAIL PASSWORD ATTRS add a confirmed user; PASSWORD is the Cognito password as stored,
#                               ATTRS "name=value,name=value" (e.g. custom:userId=42) or "-"
#
# Written to DIR/endpoints.env (and printed): S3_ENDPOINT, S3_ACCESS_KEY_ID, S3_SECRET_KEY,
# COGNITO_ENDPOINT, COGNITO_POOL_ID, COGNITO_CLIENT_ID. The S3 server accepts only the key pair
# S3RVER/S3RVER; the Cognito service checks no signature.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
aws_cli=/usr/bin/aws # Debian's awscli; a pyenv shim may shadow "aws" on PATH

command=${1:-}
[[ -n "$command" ]] && shift
dir="$root/.demo/services"
s3_port="" cognito_port=""
buckets=() syncs=() objects=() users=()
origin_folder="" edges=1
while (($#)); do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --s3-port) s3_port=$2; shift 2 ;;
    --cognito-port) cognito_port=$2; shift 2 ;;
    --bucket) buckets+=("$2"); shift 2 ;;
    --sync) syncs+=("$2" "$3"); shift 3 ;;
    --object) objects+=("$2" "$3" "$4"); shift 4 ;;
    --user) users+=("$2" "$3" "$4"); shift 4 ;;
    --origin) origin_folder=$2; shift 2 ;;
    --edges) edges=$2; shift 2 ;;
    *) echo "services: unknown option $1" >&2; exit 2 ;;
  esac
done

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for_port() { # port, pid, name
  for _ in $(seq 1 300); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || { echo "services: $3 exited, see its log in $dir" >&2; return 1; }
    sleep 0.1 # polling the port: the servers announce readiness in no other way
  done
  echo "services: $3 did not open port $1" >&2
  return 1
}

# Stops the process recorded in the PID file, but only if it is still the service we started
# (or that service is its direct child, as PID files of earlier versions of this script recorded).
stop_one() { # pidfile, pattern
  local pidfile=$1 pattern=$2 pid candidate
  [[ -f "$pidfile" ]] || return 0
  pid=$(cat "$pidfile")
  for candidate in "$pid" $(pgrep -P "$pid" 2>/dev/null || true); do
    if kill -0 "$candidate" 2>/dev/null && tr '\0' ' ' <"/proc/$candidate/cmdline" 2>/dev/null | grep -q -- "$pattern"; then
      kill "$candidate"
      for _ in $(seq 1 50); do kill -0 "$candidate" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$candidate" 2>/dev/null && kill -9 "$candidate"
    fi
  done
  rm -f "$pidfile"
}

stop_all() {
  stop_one "$dir/s3.pid" "s3rver.js"
  stop_one "$dir/cognito.pid" "cognito-local"
  stop_one "$dir/edge/nginx.pid" "nginx"
}

# One nginx: the origin (a static folder with ETags and ranges) and the edges, each with a cache of
# its own. Every server writes "method uri status bytes range cache-status" lines to its own log, so
# a test or benchmark can count what reached the origin.
start_edge() {
  [[ -d "$origin_folder" ]] || { echo "services: start-edge needs --origin FOLDER" >&2; exit 2; }
  command -v nginx >/dev/null || { echo "services: nginx missing, run scripts/install.sh" >&2; exit 1; }
  local edge_dir="$dir/edge" origin_port edge_ports=() i urls=()
  stop_one "$edge_dir/nginx.pid" "nginx"
  rm -rf "$edge_dir"
  mkdir -p "$edge_dir/tmp"
  origin_port=$(free_port)
  for ((i = 0; i < edges; i++)); do edge_ports+=("$(free_port)"); done
  {
    # As root, nginx would hand the requests to "nobody", who cannot read a test's private folders.
    [[ $(id -u) -eq 0 ]] && echo "user root;"
    echo "daemon off;"
    echo "worker_processes 2;"
    echo "pid $edge_dir/nginx.pid;"
    echo "error_log $edge_dir/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  default_type application/octet-stream;"
    echo "  sendfile on;"
    echo "  keepalive_requests 100000;"
    echo "  log_format served '\$request_method \$uri \$status \$body_bytes_sent \"\$http_range\" \$upstream_cache_status';"
    for d in client_body proxy fastcgi uwsgi scgi; do echo "  ${d}_temp_path $edge_dir/tmp/$d;"; done
    echo "  server {"
    echo "    listen 127.0.0.1:$origin_port;"
    echo "    root $(cd "$origin_folder" && pwd);"
    echo "    access_log $edge_dir/origin.log served;"
    echo "    location ~ /\\.zentrova-release/current\$ { add_header Cache-Control \"no-cache\"; }"
    echo "    location ~ /\\.zentrova-release/ { add_header Cache-Control \"public, max-age=31536000, immutable\"; }"
    echo "  }"
    for ((i = 0; i < edges; i++)); do
      echo "  proxy_cache_path $edge_dir/cache-$i levels=1:2 keys_zone=edge$i:16m max_size=16g inactive=365d use_temp_path=off;"
      echo "  server {"
      echo "    listen 127.0.0.1:${edge_ports[i]};"
      echo "    set \$origin http://127.0.0.1:$origin_port;"
      echo "    proxy_cache edge$i;"
      echo "    access_log $edge_dir/edge-$i.log served;"
      echo "    include $root/scripts/edge/edge-locations.conf;"
      echo "  }"
      urls+=("http://127.0.0.1:${edge_ports[i]}")
    done
    echo "}"
  } >"$edge_dir/nginx.conf"
  nohup nginx -p "$edge_dir" -c "$edge_dir/nginx.conf" >"$edge_dir/nginx.out" 2>&1 &
  echo $! >"$edge_dir/nginx.pid.start"
  wait_for_port "$origin_port" "$(cat "$edge_dir/nginx.pid.start")" "nginx" || { cat "$edge_dir/nginx.out" >&2; exit 1; }
  for port in "${edge_ports[@]}"; do wait_for_port "$port" "$(cat "$edge_dir/nginx.pid.start")" "nginx" || exit 1; done
  rm -f "$edge_dir/nginx.pid.start"
  local joined
  joined=$(IFS=,; echo "${urls[*]}")
  printf 'ORIGIN_URL=http://127.0.0.1:%s\nEDGE_URLS=%s\n' "$origin_port" "$joined" | tee "$dir/edge.env"
}

print_endpoints() {
  [[ -f "$dir/endpoints.env" ]] && cat "$dir/endpoints.env"
}

# Seeds the Cognito data files (read by the service at start): one pool, one app client, the users.
seed_cognito() {
  mkdir -p "$dir/cognito/.cognito/db"
  node - "$dir/cognito/.cognito" "$cognito_port" "${users[@]}" <<'JS'
const fs = require('fs'), path = require('path'), crypto = require('crypto');
const [folder, port, ...userArgs] = process.argv.slice(2);
const db = path.join(folder, 'db');
const read = (file, fallback) => { try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return fallback; } };
const now = new Date().toISOString();
const random = (n, alphabet) => Array.from(crypto.randomBytes(n), (b) => alphabet[b % alphabet.length]).join('');
fs.writeFileSync(path.join(folder, 'config.json'), JSON.stringify({
  UserPoolDefaults: { UsernameAttributes: ['email'] },
  TokenConfig: { IssuerDomain: `http://127.0.0.1:${port}` },
}, null, 2));
const clientsFile = path.join(db, 'clients.json');
const clients = read(clientsFile, { Clients: {} });
let client = Object.values(clients.Clients)[0];
if (!client) {
  const poolId = 'eu-central-1_' + random(9, 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789');
  client = {
    ClientId: random(25, 'abcdefghijklmnopqrstuvwxyz0123456789'), ClientName: 'launcher', UserPoolId: poolId,
    CreationDate: now, LastModifiedDate: now, ExplicitAuthFlows: ['ALLOW_USER_PASSWORD_AUTH', 'ALLOW_REFRESH_TOKEN_AUTH'],
    TokenValidityUnits: { AccessToken: 'hours', IdToken: 'minutes', RefreshToken: 'days' },
  };
  clients.Clients[client.ClientId] = client;
  fs.writeFileSync(clientsFile, JSON.stringify(clients, null, 2));
}
const poolFile = path.join(db, `${client.UserPoolId}.json`);
const pool = read(poolFile, { Users: {}, Options: {
  Id: client.UserPoolId, Name: 'zentrova', UsernameAttributes: ['email'], MfaConfiguration: 'OFF',
  CreationDate: now, LastModifiedDate: now } });
for (let i = 0; i + 2 < userArgs.length; i += 3) {
  const [email, password, attrs] = userArgs.slice(i, i + 3);
  const existing = Object.values(pool.Users).find((u) => u.Attributes.some((a) => a.Name === 'email' && a.Value === email));
  const sub = existing ? existing.Username : crypto.randomUUID();
  const attributes = { sub, email, email_verified: 'true' };
  if (attrs && attrs !== '-') for (const pair of attrs.split(',')) {
    const at = pair.indexOf('=');
    attributes[pair.slice(0, at)] = pair.slice(at + 1);
  }
  pool.Users[sub] = {
    Username: sub, Password: password, Enabled: true, UserStatus: 'CONFIRMED',
    Attributes: Object.entries(attributes).sort(([a], [b]) => a.localeCompare(b)).map(([Name, Value]) => ({ Name, Value })),
    UserCreateDate: existing ? existing.UserCreateDate : now, UserLastModifiedDate: now, RefreshTokens: [],
  };
}
fs.writeFileSync(poolFile, JSON.stringify(pool, null, 2));
console.log(`COGNITO_POOL_ID=${client.UserPoolId}\nCOGNITO_CLIENT_ID=${client.ClientId}`);
JS
}

s3cli() {
  AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 \
    AWS_CONFIG_FILE="$dir/aws-config" AWS_SHARED_CREDENTIALS_FILE="$dir/aws-credentials" AWS_EC2_METADATA_DISABLED=true \
    "$aws_cli" --endpoint-url "http://127.0.0.1:$s3_port" "$@"
}

case "$command" in
  start)
    [[ -d "$root/node_modules/cognito-local" && -d "$root/node_modules/@20minutes/s3rver" ]] ||
      { echo "services: node packages missing, run scripts/install.sh" >&2; exit 1; }
    mkdir -p "$dir/s3" "$dir/cognito"
    previous() { [[ -f "$dir/endpoints.env" ]] && sed -n "s/^$1=.*:\([0-9]*\)$/\1/p" "$dir/endpoints.env" || true; }
    [[ -n "$s3_port" ]] || s3_port=$(previous S3_ENDPOINT)
    [[ -n "$cognito_port" ]] || cognito_port=$(previous COGNITO_ENDPOINT)
    stop_all
    [[ -n "$s3_port" ]] || s3_port=$(free_port)
    [[ -n "$cognito_port" ]] || cognito_port=$(free_port)
    cognito_ids=$(seed_cognito)

    nohup node "$root/scripts/s3rver.js" --directory "$dir/s3" --address 127.0.0.1 --port "$s3_port" --silent \
      >"$dir/s3rver.log" 2>&1 &
    echo $! >"$dir/s3.pid"
    # cognito-local keeps its data in ./.cognito: it must run in its own folder. exec keeps $! = node.
    (cd "$dir/cognito" && HOST=127.0.0.1 PORT=$cognito_port exec nohup node "$root/node_modules/cognito-local/lib/bin/start.js" \
      >"$dir/cognito-local.log" 2>&1) &
    echo $! >"$dir/cognito.pid"
    wait_for_port "$s3_port" "$(cat "$dir/s3.pid")" "S3 server" || { stop_all; exit 1; }
    wait_for_port "$cognito_port" "$(cat "$dir/cognito.pid")" "Cognito service" || { stop_all; exit 1; }

    wanted=("${buckets[@]}")
    for ((i = 0; i < ${#syncs[@]}; i += 2)); do wanted+=("${syncs[i]}"); done
    for ((i = 0; i < ${#objects[@]}; i += 3)); do wanted+=("${objects[i]}"); done
    # The server keeps a bucket as a folder of its data directory: no request needed to know it.
    for bucket in "${wanted[@]}"; do
      [[ -d "$dir/s3/$bucket" ]] || s3cli s3 mb "s3://$bucket" >/dev/null
    done
    for ((i = 0; i < ${#syncs[@]}; i += 2)); do
      s3cli s3 sync --delete --only-show-errors "${syncs[i + 1]}" "s3://${syncs[i]}/"
    done
    for ((i = 0; i < ${#objects[@]}; i += 3)); do
      s3cli s3 cp --only-show-errors "${objects[i + 2]}" "s3://${objects[i]}/${objects[i + 1]}"
    done

    {
      echo "S3_ENDPOINT=http://127.0.0.1:$s3_port"
      echo "S3_ACCESS_KEY_ID=S3RVER"
      echo "S3_SECRET_KEY=S3RVER"
      echo "COGNITO_ENDPOINT=http://127.0.0.1:$cognito_port"
      echo "$cognito_ids"
    } >"$dir/endpoints.env"
    print_endpoints
    ;;
  start-edge)
    mkdir -p "$dir"
    start_edge
    ;;
  stop)
    stop_all
    echo "services: stopped"
    ;;
  status)
    if [[ -f "$dir/s3.pid" ]] && kill -0 "$(cat "$dir/s3.pid")" 2>/dev/null; then print_endpoints
    else echo "services: not running"; exit 1; fi
    ;;
  *)
    sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
