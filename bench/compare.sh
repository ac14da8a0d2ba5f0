#!/usr/bin/env bash
# Whole-server figures, side by side with nginx in the same run.
#
#   bench/compare.sh [scenario] [rounds] [seconds] [connections]
#
# Scenarios:
#   ping     GET /ping on this server and on nginx (return 200 "pong", access log on)
#   refuse   GET /ping from one source address past its limit: every answer is a 429
#   me       GET /api/v1/auth/me with a valid token (user with two roles, 20 permissions)
#   list     GET /api/v1/membership listing 1,000 users
#   login    POST /api/v1/auth/login with 16 clients, and /ping latency during the storm
# Prints requests/s, p50 and p99 per round and the median ratio to nginx's /ping.
set -euo pipefail
cd "$(dirname "$0")/.."
scenario=${1:-ping}
rounds=${2:-3}
seconds=${3:-10}
conns=${4:-64}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build trellis-server loadgen hash_bench >/dev/null
loadgen=build/bench/loadgen
work=$(mktemp -d /tmp/trellis-bench-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; sleep 0.5; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# nginx: as many workers as this server has I/O threads, one access-log line per request.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ping { default_type text/plain; return 200 "pong"; }
  }
}
CONF
nginx -c "$work/nginx.conf"
wait_port "$nginx_port"

port=$(free_port)
mkdir -p "$work/server"
export JWT_SECRET=bench-secret-$(openssl rand -hex 16)
export DEFAULT_ADMIN_PASSWORD='Adm1n!Bench42' PASSWORD='Sup3r!Bench42'
(cd "$work/server" && PORT=$port exec "$OLDPWD/build/trellis-server" >stdout.txt 2>stderr.txt) &
wait_port "$port"

# Fixture data and a token for the API scenarios.
token=""
api() { # method path [body] [token]
  curl -s -X "$1" "http://127.0.0.1:$port$2" -H 'Content-Type: application/json' -A bench \
    ${4:+-H "Authorization: Bearer $4"} ${3:+-d "$3"} --interface "127.$((RANDOM % 200 + 20)).$((RANDOM % 250)).$((RANDOM % 250 + 1))"
}
if [[ $scenario == me || $scenario == list || $scenario == login ]]; then
  login() { api POST /api/v1/auth/login '{"username":"'"$1"'","password":"'"$2"'"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'; }
  token=$(login admin "$DEFAULT_ADMIN_PASSWORD")
  if [[ $scenario == me ]]; then
    # A user holding two roles: "admin" (all twenty permissions) and "user".
    api POST /api/v1/membership '{"username":"benchme","password":"B3nch!Passw0rd","role":"admin"}' "$token" >/dev/null
    python3 bench/seed_users.py "$work/server/app.db" --second-role benchme
    token=$(login benchme 'B3nch!Passw0rd')
    api GET /api/v1/auth/me "" "$token" | python3 -c 'import json,sys; u=json.load(sys.stdin); print("me:", len(u["roles"]), "roles,", len({p["name"] for r in u["roles"] for p in r["permissions"]}), "permissions")'
  fi
  if [[ $scenario == list ]]; then
    # 1,000 users straight into the database file: going through the API would take
    # 1,000 bcrypt hashes.
    python3 bench/seed_users.py "$work/server/app.db" 1000
  fi
fi

run() { # label args...
  local label=$1
  shift
  "$loadgen" --connections "$conns" --seconds "$seconds" "$@" | sed "s|^|$label |"
}

results=$work/results.txt
for r in $(seq "$rounds"); do
  run "round=$r nginx/ping" --port "$nginx_port" --path /ping --no-spread | tee -a "$results"
  case $scenario in
    ping) run "round=$r server/ping" --port "$port" --path /ping --address-base $((r * 200000)) | tee -a "$results" ;;
    refuse) run "round=$r server/refuse" --port "$port" --path /ping --no-spread | tee -a "$results" ;;
    me) run "round=$r server/me" --port "$port" --path /api/v1/auth/me --header "Authorization: Bearer $token" --address-base $((r * 200000)) | tee -a "$results" ;;
    list) run "round=$r server/list" --port "$port" --path /api/v1/membership --header "Authorization: Bearer $token" --address-base $((r * 200000)) | tee -a "$results" ;;
    login)
      run "round=$r server/login" --port "$port" --method POST --path /api/v1/auth/login --connections 16 \
        --body '{"username":"admin","password":"'"$DEFAULT_ADMIN_PASSWORD"'"}' --address-base $((r * 200000)) | tee -a "$results" &
      storm=$!
      sleep 1
      # A latency probe, not a second load: 4 connections, each pausing 10 ms between requests.
      run "round=$r server/ping-during-login" --port "$port" --path /ping --connections 4 --pause-ms 10 --seconds $((seconds - 2)) --warmup 0 --address-base $((r * 200000 + 100000)) | tee -a "$results"
      wait "$storm"
      ;;
  esac
done

if [[ $scenario == login ]]; then
  # The bound for log-ins: cores ÷ the time of one cost-12 comparison, in this same run.
  hash_ms=$(build/bench/hash_bench --benchmark_format=csv 2>/dev/null | awk -F, '/BM_/ {print $4}')
  echo "round=0 bound/login requests=0 rps=$(python3 -c "print(round($(nproc) * 1000 / $hash_ms, 2))") p50_ms=$hash_ms p99_ms=$hash_ms" | tee -a "$results"
fi

python3 - "$results" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    m = re.match(r"round=\d+ (\S+) requests=\d+ rps=([\d.]+) p50_ms=([\d.]+) p99_ms=([\d.]+)", line)
    if m:
        rows.setdefault(m[1], []).append((float(m[2]), float(m[3]), float(m[4])))
base = statistics.median(r[0] for r in rows.get("nginx/ping", [(1, 0, 0)]))
print(f"\n{'target':28} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'x nginx':>8}  (medians)")
for name, rs in rows.items():
    rps = statistics.median(r[0] for r in rs)
    print(f"{name:28} {rps:10.1f} {statistics.median(r[1] for r in rs):8.3f} "
          f"{statistics.median(r[2] for r in rs):8.3f} {rps / base:8.2f}")
if "server/login" in rows and "bound/login" in rows:
    logins = statistics.median(r[0] for r in rows["server/login"])
    print(f"\nlog-ins / bound: {logins / rows['bound/login'][0][0]:.2f}")
PY
