#!/usr/bin/env bash
# Request rate of a small route (GET /health, fixed JSON bytes) with many keep-alive
# connections, measured with wrk against the agent's HTTP server and, in the same run,
# against Debian's nginx serving the same bytes from a file on loopback.
# Usage: bench/http/run.sh [connections] [seconds]   (not part of ./test.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."

connections=${1:-256}
seconds=${2:-10}
threads=4          # server threads = nginx workers = wrk threads
ours_port=21812
nginx_port=21813

for p in nginx wrk; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx wrk \
      || { "${sudo_cmd[@]}" apt-get update -q && "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
             apt-get install -y -q --no-install-recommends nginx wrk; }
    break
  fi
done

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release --target http_bench_server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf '{"status":"ok","version":"0.2.0"}' > "$work/health.json"

cat > "$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      alias $work/health.json;
    }
  }
}
CONF

./build/release/http_bench_server "$ours_port" "$threads" "$work/health.json" >/dev/null 2>&1 &
pids+=($!)
nginx -c "$work/nginx.conf" -p "$work" -e "$work/error.log"
sleep 0.5

rate() {  # URL -> requests per second
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1" | tee "$work/wrk.out" >&2
  awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}

curl -fsS "http://127.0.0.1:$ours_port/health" >/dev/null
curl -fsS "http://127.0.0.1:$nginx_port/health" >/dev/null

echo "== agent HTTP server" >&2
ours=$(rate "http://127.0.0.1:$ours_port/health")
echo "== nginx" >&2
theirs=$(rate "http://127.0.0.1:$nginx_port/health")

ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
echo "agent: $ours req/s   nginx: $theirs req/s   ratio: $ratio (aim: at least 0.70)"
