#!/usr/bin/env bash
# Ondrel side by side with its peers, in one run, and the table of how far each figure is from
# its goal:
#   POST /import            Node's `http` reading the body and JSON.parse
#   small routes, start-up  nginx serving the same bytes from a file
#   annotate                bare libpng + TurboJPEG on a pool of the same size; ImageMagick
#   memory                  /proc (VmRSS, VmHWM) of the headless agent and of Node
# The agent always listens on 127.0.0.1:21212, so everything runs in a network namespace of
# its own, where nothing of the host (a user's running agent) can be reached or disturbed. The
# agent gets a temporary HOME, no display and a PATH without any AI tool.
# Usage: bench/run.sh [ROW...]   (a few minutes; not part of CI)
#   ROW: start idle import small annotate (default: all of them)
#   ONDREL_BENCH_AGENT=PROGRAM measures that build of the agent instead of build/bench's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/bench

if [ "${1:-}" != "--inside" ]; then
  ./scripts/install-deps.sh --bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target ondrel ondrel_bench
  if [ "$(id -u)" -eq 0 ]; then exec unshare -n "$0" --inside "$@"; fi
  exec unshare -rn "$0" --inside "$@"
fi
shift
rows=("$@")
want() { [ ${#rows[@]} -eq 0 ] || [[ " ${rows[*]} " == *" $1 "* ]]; }

ip link set lo up

agent=${ONDREL_BENCH_AGENT:-$build/ondrel}
bench=$build/ondrel_bench
agent_port=21212
nginx_port=21301
node_port=21302
workers=$(( $(nproc) > 4 ? $(nproc) : 4 ))  # the agent's HTTP threads
wrk_threads=4
idle_seconds=5
magick=$(command -v convert-im6.q16 || echo /usr/bin/convert)

work=$(mktemp -d /tmp/ondrel-bench.XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user
results=$work/results
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/bin" "$work/www"
# No DISPLAY, no WAYLAND_DISPLAY, nothing of the caller's environment; PATH holds one empty
# folder, so no tool of the user's is found or started.
agent_env=(env -i "HOME=$work/home" "PATH=$work/bin" LANG=C.UTF-8)

note() { echo "== $*" >&2; }
record() { echo "$1 $2" >>"$results"; }
wait_for() {  # PORT PATH: until the server answers
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1$2" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no server on port $1" >&2
  return 1
}

nginx_conf() {  # WORKERS FILE
  cat >"$2" <<CONF
worker_processes $1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /settings { default_type application/json; alias $work/www/settings.json; }
    location = /health { default_type application/json; alias $work/www/health.json; }
  }
}
CONF
}
# Serving: as many workers as the agent has HTTP threads. Starting: one worker, the least
# nginx needs to answer (each further worker is one more process to start).
nginx_conf "$workers" "$work/nginx.conf"
nginx_conf 1 "$work/nginx-start.conf"
nginx_cmd=(/usr/sbin/nginx -p "$work" -e "$work/nginx-error.log" -g "daemon off;" -c)

if want start; then
  note "start to first reply: the agent, 10 starts"
  record first_ondrel_ms "$("${agent_env[@]}" "$bench" first-reply $agent_port /health 10 -- "$agent")"
fi

note "the resident agent, nginx and Node"
"${agent_env[@]}" "$agent" >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_for $agent_port /settings
# nginx serves the agent's own bytes.
curl -fsS -o "$work/www/settings.json" "http://127.0.0.1:$agent_port/settings"
curl -fsS -o "$work/www/health.json" "http://127.0.0.1:$agent_port/health"
chmod 644 "$work/www/"*

if want start; then
  note "start to first reply: nginx, 10 starts"
  record first_nginx_ms "$("$bench" first-reply $nginx_port /health 10 -- "${nginx_cmd[@]}" "$work/nginx-start.conf")"
fi

"${nginx_cmd[@]}" "$work/nginx.conf" &
pids+=($!)
node "$root/bench/peers/node_server.js" $node_port &
node_pid=$!
pids+=("$node_pid")
wait_for $nginx_port /settings
wait_for $node_port /

if want idle; then
  note "idle for $idle_seconds s"
  sleep 1
  "$bench" idle "$agent_pid" $idle_seconds >"$work/idle.agent" &
  "$bench" idle "$node_pid" $idle_seconds >"$work/idle.node"
  wait %%
  awk '{print "ondrel_" $1, $2}' "$work/idle.agent" >>"$results"
  record idle_ondrel_bytes "$(awk '$1 == "rss_bytes" {print $2}' "$work/idle.agent")"
  record idle_node_bytes "$(awk '$1 == "rss_bytes" {print $2}' "$work/idle.node")"
  record idle_seconds $idle_seconds
fi

if want import; then
  note "POST /import: the first one's peak memory, then 20 timed"
  "$bench" import-body "$work/import.json" 5000000 >/dev/null
  "$bench" post $agent_port /import "$work/import.json" 20 "$agent_pid" >"$work/import.agent"
  "$bench" post $node_port /import "$work/import.json" 20 "$node_pid" >"$work/import.node"
  record import_body_bytes "$(awk '$1 == "body_bytes" {print $2}' "$work/import.agent")"
  record import_peak_ondrel_bytes "$(awk '$1 == "peak_bytes" {print $2}' "$work/import.agent")"
  record import_peak_node_bytes "$(awk '$1 == "peak_bytes" {print $2}' "$work/import.node")"
  record import_ondrel_s "$(awk '$1 == "seconds" {print $2}' "$work/import.agent")"
  record import_node_s "$(awk '$1 == "seconds" {print $2}' "$work/import.node")"
fi

requests_per_second() {  # URL
  wrk -t$wrk_threads -c16 -d1s "$1" >/dev/null
  wrk -t$wrk_threads -c16 -d5s "$1" | awk '/Requests\/sec/ {print $2}'
}
median_latency_us() {  # URL
  wrk -t1 -c1 -d3s --latency "$1" | awk '$1 == "50%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    print (unit == "us" ? v : unit == "ms" ? v * 1000 : v * 1000000) }'
}
if want small; then
  note "GET /settings: 16 keep-alive connections, then one"
  record rps16_ondrel "$(requests_per_second "http://127.0.0.1:$agent_port/settings")"
  record rps16_nginx "$(requests_per_second "http://127.0.0.1:$nginx_port/settings")"
  record p50_ondrel_us "$(median_latency_us "http://127.0.0.1:$agent_port/settings")"
  record p50_nginx_us "$(median_latency_us "http://127.0.0.1:$nginx_port/settings")"
  record nginx_workers $workers
  record wrk_threads $wrk_threads
fi

if want annotate; then
  note "annotate: 20 frames, Ondrel and the bare codecs interleaved, then ImageMagick"
  "$bench" annotate 15 "$magick" >>"$results"
fi

echo
cp "$results" "$build/last-results.txt"  # the raw figures, for a closer look
"$bench" report "$results"
