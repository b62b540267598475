#!/usr/bin/env bash
# Local S3 (s3rver) and Cognito (cognito-local) services on 127.0.0.1, for the demo and by hand.
#   scripts/services.sh start DATA_FOLDER   start both (or keep the running ones), print their endpoints
#   scripts/services.sh stop DATA_FOLDER    stop the services started for DATA_FOLDER
# The data folder keeps buckets, user pools, logs and process ids, so a later start finds everything
# again; the ports of the last start are taken again when they are free. The endpoints are printed
# as shell assignments: S3_ENDPOINT=http://127.0.0.1:PORT and COGNITO_ENDPOINT=http://127.0.0.1:PORT.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

running() { # pid file
  [[ -f $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null
}

wait_until_listening() { # name port pid log
  local tries=0
  until ! port_free "$2"; do
    if ! kill -0 "$3" 2>/dev/null || ((++tries > 100)); then
      echo "services: $1 did not start; its log:" >&2
      tail -20 "$4" >&2 || true
      return 1
    fi
    sleep 0.2
  done
}

# The two servers: s3rver takes its port as an option, cognito-local reads HOST and PORT and keeps its
# pools in .cognito/ of its working folder.
run_s3() { exec node "$root/scripts/s3rver.js" -d "$data/s3/data" -a 127.0.0.1 -p "$1" -s; }
run_cognito() { HOST=127.0.0.1 PORT=$1 exec node "$root/node_modules/cognito-local/lib/bin/start.js"; }

start_one() { # name port-variable
  local name=$1 var=$2
  local pid_file="$data/$name.pid" port
  # shellcheck disable=SC1091
  [[ -f $data/ports.env ]] && source "$data/ports.env"
  port=${!var:-}
  if running "$pid_file" && [[ -n $port ]] && ! port_free "$port"; then
    echo "$port"
    return 0
  fi
  if [[ -z $port ]] || ! port_free "$port"; then
    port=$(free_port)
  fi
  mkdir -p "$data/$name"
  (cd "$data/$name" && "run_$name" "$port" >"$data/$name.log" 2>&1) &
  local pid=$!
  echo "$pid" >"$pid_file"
  wait_until_listening "$name" "$port" "$pid" "$data/$name.log"
  echo "$port"
}

start() {
  mkdir -p "$data"
  local s3_port cognito_port
  s3_port=$(start_one s3 S3_PORT)
  cognito_port=$(start_one cognito COGNITO_PORT)
  printf 'S3_PORT=%s\nCOGNITO_PORT=%s\n' "$s3_port" "$cognito_port" >"$data/ports.env"
  echo "S3_ENDPOINT=http://127.0.0.1:$s3_port"
  echo "COGNITO_ENDPOINT=http://127.0.0.1:$cognito_port"
}

stop() {
  local name pid
  for name in s3 cognito; do
    if running "$data/$name.pid"; then
      pid=$(cat "$data/$name.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$data/$name.pid"
  done
}

[[ $# -eq 2 ]] || usage
data=$(mkdir -p "$2" && cd "$2" && pwd)
case $1 in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
