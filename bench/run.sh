#!/usr/bin/env bash
# Ondrel side by side with its peers and floors, each built or set up here, and the table of
# how far each figure is from its goal. Every row alternates its sides (A B, then B A, ...; the
# imports and the rows served to wrk take each pair as A B B A, then B A A B) and takes 11
# pairs of samples, 21 where a pair takes a few seconds (imports, GET /settings, annotate,
# chat), so that their quartiles hold from run to run: each figure shows min / median / max,
# each ratio the median of the pairs' ratios with their interquartile range, and each verdict
# says "met", "not met" or "unclear" (the range straddles the goal):
#   start     start to first reply, empty HOME                  nginx (one worker) starting
#   idle      resident memory of the idle headless agent        (a goal of its own)
#   import    POST /import of 1 MB and 10 MB                    C++ simdjson server doing the same work
#   small     GET /settings, 16 connections, and 1              nginx serving the same bytes
#   history   start with 10,000 finished job files, time, CPU   simdjson reading, parsing and keeping
#             the first POST /analyze after it (eviction)       them on as many threads; (a goal of its own)
#   list      GET /jobs with 1,000 and with 10,000 jobs         nginx serving the same bytes
#   poll      GET /jobs/<id> of a running job, 64 connections   nginx serving the same bytes
#   changing  the same while the job's partial result grows      nginx serving its bytes at mid-sample
#   stream    a 16 MB answer streamed, 8 pollers: time, CPU,    the same outputs through pipes, lines
#             peak memory                                       parsed, snapshots salvaged, answers
#                                                               parsed once, the file written
#   memory    idle memory a minute after ~30 analyses of 50      a fresh agent holding the same jobs
#             frames; the next analysis                         and project; the analysis before
#   annotate  20 frames to the tool's files                     bare libpng + TurboJPEG drawing the same
#                                                               discs and digits; ImageMagick
#   analysis  POST /analyze to "complete", 1, 10 and 50 frames  decode + markers + encode on the pool,
#             (less the fake tool's fixed time)                 the input built once, two spawns, both written
#   chat      POST /chat/stream, no screenshots, an answer of   the same tool's output read through a pipe
#             1 MB in 20,000 pieces
# The agent always listens on 127.0.0.1:21212, so everything runs in a network namespace of
# its own, where nothing of the host (a user's running agent) can be reached or disturbed. The
# agent gets a temporary HOME, no display and a PATH without any AI tool (the poll row's is a
# stand-in that streams a little and then waits).
# Usage: bench/run.sh [--quick] [ROW...]   (about 25 minutes, 13 of them the memory row's idle
#   minutes; --quick takes one pair per row; not part of CI)
#   ONDREL_BENCH_AGENT=PROGRAM measures that build of the agent instead of build/bench's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/bench

if [ "${1:-}" != "--inside" ]; then
  ./scripts/install-deps.sh --bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target ondrel ondrel_bench import_peer history_floor stream_floor fake_tool
  if [ "$(id -u)" -eq 0 ]; then exec unshare -n "$0" --inside "$@"; fi
  exec unshare -rn "$0" --inside "$@"
fi
shift
rounds=11
short_rounds=21  # for the rows whose pairs take a few seconds
if [ "${1:-}" = "--quick" ]; then rounds=1; short_rounds=1; shift; fi
rows=("$@")
want() { [ ${#rows[@]} -eq 0 ] || [[ " ${rows[*]} " == *" $1 "* ]]; }

ip link set lo up

agent=${ONDREL_BENCH_AGENT:-$build/ondrel}
bench=$build/ondrel_bench
agent_port=21212
nginx_port=21301
peer_port=21303
workers=$(( $(nproc) / 2 > 4 ? $(nproc) / 2 : 4 ))  # the agent's HTTP threads: half the cores, at least 4
wrk_threads=4
magick=$(command -v convert-im6.q16 || echo /usr/bin/convert)

work=$(mktemp -d /tmp/ondrel-bench.XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user
results=$work/results
pids=()
agent_pid=
cleanup() {
  for p in "${pids[@]}" $agent_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/bin" "$work/www"

note() { echo "== $*" >&2; }
record() { echo "$1 $2" >>"$results"; }
# Side A then B in even rounds, B then A in odd ones: ROUND FUNCTION_A FUNCTION_B
alternate() {
  if [ $(( $1 % 2 )) -eq 0 ]; then "$2"; "$3"; else "$3"; "$2"; fi
}
# The same, each side sampled twice: A B B A in even rounds, B A A B in odd ones. Each side's
# figures are the mean of its two samples, so that a load that drifts over the pair weighs on
# both sides alike. Each FUNCTION prints one sample's figures on one line; A's means are
# recorded under NAMES_A and B's under NAMES_B, a name for each figure ("-" skips one).
paired() {  # ROUND FUNCTION_A FUNCTION_B NAMES_A NAMES_B
  local a1 a2 b1 b2
  if [ $(( $1 % 2 )) -eq 0 ]; then
    a1=$("$2"); b1=$("$3"); b2=$("$3"); a2=$("$2")
  else
    b1=$("$3"); a1=$("$2"); a2=$("$2"); b2=$("$3")
  fi
  record_figures "$(mean_of "$a1" "$a2")" $4  # the names are words
  record_figures "$(mean_of "$b1" "$b2")" $5
}
mean_of() {  # LINE LINE: the mean of each field
  printf '%s\n%s\n' "$1" "$2" |
    awk '{ for (i = 1; i <= NF; i++) sum[i] += $i; n = NF }
         END { for (i = 1; i <= n; i++) printf "%s%.6g", (i > 1 ? " " : ""), sum[i] / 2; print "" }'
}
record_figures() {  # LINE NAME...: each figure of LINE under its name
  local figures i=0 name
  read -r -a figures <<<"$1"
  shift
  for name in "$@"; do
    if [ "$name" != - ]; then record "$name" "${figures[$i]}"; fi
    i=$((i + 1))
  done
}
wait_for() {  # PORT PATH: until the server answers
  for _ in $(seq 1 600); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1$2" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no server on port $1" >&2
  return 1
}
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

# The agent with HOME $1 (and the extra PATH folder $2): no DISPLAY, no WAYLAND_DISPLAY,
# nothing of the caller's environment; PATH holds no tool of the user's.
agent_cmd() { echo /usr/bin/env -i "HOME=$1" "PATH=${2:+$2:}$work/bin" LANG=C.UTF-8 "$agent"; }
start_agent() {
  $(agent_cmd "$1" "${2:-}") >"$work/agent.log" 2>&1 &
  agent_pid=$!
  wait_for $agent_port /health
}
# SIGTERM, then up to 10 s for the process to end; one that does not is said and killed.
end_process() {  # PID
  kill "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then
    echo "process $1 ($(tr '\0' ' ' <"/proc/$1/cmdline" | head -c 200)) did not end 10 s after SIGTERM" >&2
    echo "$1" >>"$work/not-ending"
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}
stop_agent() {
  [ -n "$agent_pid" ] && end_process "$agent_pid"
  agent_pid=
}

import_project() {  # FILE: its project id
  curl -s -H 'Content-Type: application/json' --data-binary @"$1" "http://127.0.0.1:$agent_port/import" |
    sed 's/.*"projectId":"\([^"]*\)".*/\1/'
}

# A current Claude's two analysis passes, printed once by the fake tool into DIR (the insights
# pass streams an answer of BYTES in pieces of 1,000 bytes, the journey pass a small one), and
# DIR/claude, the tool given to the agent, which reads its prompt and prints the pass it is
# asked for: the insights pass at once, or a piece every PACE seconds. Prints the answer's size.
two_pass_tool() {  # DIR BYTES [PACE]
  local dir=$1 bytes=$2 pace=${3:-} pass
  mkdir -p "$dir/real"
  ln -sf "$build/fake_tool" "$dir/real/claude"
  "$bench" stream-scenario "$dir" "$bytes"
  for pass in journey insights; do
    FAKE_TOOL_SCENARIO=$dir/$pass-scenario.json "$dir/real/claude" -p --output-format stream-json \
      --verbose --include-partial-messages </dev/null >"$dir/$pass.jsonl"
  done
  local print=/bin/cat
  [ -n "$pace" ] &&
    print="/usr/bin/perl -e 'use Time::HiRes \"sleep\"; \$| = 1; while (<>) { print; sleep $pace if /content_block_delta/ }'"
  cat >"$dir/claude" <<TOOL
#!/bin/sh
[ "\$1" = auth ] && exec /bin/echo '{"loggedIn":true}'
input=$dir/input.\$\$
/bin/cat >"\$input"
pass=journey
/bin/grep -q 'Insights only' "\$input" && pass=insights
/bin/rm -f "\$input"
[ \$pass = insights ] && exec $print "$dir/insights.jsonl"
exec /bin/cat "$dir/journey.jsonl"
TOOL
  chmod +x "$dir/claude"
}

# wrk's figures: requests per second, the median latency in microseconds, bytes per second.
wrk_figures() {  # CONNECTIONS SECONDS URL
  local threads=$(( $1 < wrk_threads ? $1 : wrk_threads ))
  wrk -t"$threads" -c"$1" -d"$2"s --latency "$3" | awk '
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
                      bps = v * (unit == "GB" ? 2^30 : unit == "MB" ? 2^20 : unit == "KB" ? 2^10 : 1) }
    $1 == "50%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
                  p50 = (unit == "us" ? v : unit == "ms" ? v * 1000 : v * 1000000) }
    END { print rps, p50, bps }'
}

nginx_conf() {  # WORKERS FILE
  cat >"$2" <<CONF
worker_processes $1;
pid $work/nginx-$1.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type application/json;
    location = /settings { alias $work/www/settings.json; }
    location = /health { alias $work/www/health.json; }
    location = /jobs-1000 { alias $work/www/jobs-1000.json; }
    location = /jobs-10000 { alias $work/www/jobs-10000.json; }
    location = /view { alias $work/www/view.json; }
    location = /changing { alias $work/www/changing.json; }
  }
}
CONF
}
# Serving: as many workers as the agent has HTTP threads. Starting: one worker, the least
# nginx needs to answer (each further worker is one more process to start).
nginx_conf "$workers" "$work/nginx.conf"
nginx_conf 1 "$work/nginx-start.conf"
nginx_cmd=(/usr/sbin/nginx -p "$work" -e "$work/nginx-error.log" -g "daemon off;" -c)

# nginx serves the agent's own bytes.
start_agent "$work/home"
curl -fsS -o "$work/www/settings.json" "http://127.0.0.1:$agent_port/settings"
curl -fsS -o "$work/www/health.json" "http://127.0.0.1:$agent_port/health"
chmod 644 "$work/www/"*
"${nginx_cmd[@]}" "$work/nginx.conf" &
pids+=($!)
wait_for $nginx_port /settings

if want idle; then
  note "idle: the resident agent, $rounds samples of 2 s"
  sleep 1
  for _ in $(seq "$rounds"); do
    "$bench" idle "$agent_pid" 2 >"$work/idle"
    record idle_ondrel_bytes "$(awk '$1 == "rss_bytes" {print $2}' "$work/idle")"
  done
  awk '$1 != "rss_bytes" {print "ondrel_" $1, $2}' "$work/idle" >>"$results"
fi

if want import; then
  "$build/import_peer" $peer_port &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$peer_port/" && break; sleep 0.05; done
  for size in 1 10; do
    # A 1 MB post takes a few milliseconds, within the machine's own jitter: each sample is the
    # median of more of them.
    posts=$(( size == 1 ? 25 : 9 ))
    note "POST /import of $size MB: $short_rounds samples of each side, each the median of $posts posts"
    body=$work/import-$size.json
    record "import${size}_body_bytes" "$("$bench" import-body "$body" $((size * 1000000)))"
    "$bench" post $agent_port /import "$body" 2 "$agent_pid" >"$work/import.agent"
    record "import${size}_peak_ondrel_bytes" "$(awk '$1 == "peak_bytes" {print $2}' "$work/import.agent")"
    "$bench" post $peer_port /import "$body" 2 >/dev/null
    ours() { "$bench" post $agent_port /import "$body" $posts | awk '$1 == "seconds" {print $2}'; }
    peer() { "$bench" post $peer_port /import "$body" $posts | awk '$1 == "seconds" {print $2}'; }
    for r in $(seq "$short_rounds"); do
      paired "$r" ours peer "import${size}_ondrel_s" "import${size}_peer_s"
    done
  done
fi

if want small; then
  note "GET /settings: 16 keep-alive connections, then one; $short_rounds pairs of 2 samples of 1 s"
  wrk_figures 16 1 "http://127.0.0.1:$agent_port/settings" >/dev/null
  wrk_figures 16 1 "http://127.0.0.1:$nginx_port/settings" >/dev/null
  for connections in 16 1; do
    ours() { wrk_figures $connections 1 "http://127.0.0.1:$agent_port/settings"; }
    peer() { wrk_figures $connections 1 "http://127.0.0.1:$nginx_port/settings"; }
    for r in $(seq "$short_rounds"); do
      if [ $connections = 16 ]; then
        paired "$r" ours peer rps16_ondrel rps16_nginx
      else
        paired "$r" ours peer "- p50_ondrel_us" "- p50_nginx_us"
      fi
    done
  done
  record nginx_workers $workers
  record wrk_threads $wrk_threads
fi
stop_agent

if want start; then
  note "start to first reply, empty HOME: $rounds samples of each, each the median of 5 starts"
  ours() { record start_ondrel_ms "$("$bench" first-reply $agent_port /health 5 -- $(agent_cmd "$work/home") 2>/dev/null)"; }
  peer() { record start_nginx_ms "$("$bench" first-reply $nginx_port /health 5 -- "${nginx_cmd[@]}" "$work/nginx-start.conf" 2>/dev/null)"; }
  # The serving nginx holds the port meanwhile.
  kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
  for r in $(seq "$rounds"); do alternate "$r" ours peer; done
  "${nginx_cmd[@]}" "$work/nginx.conf" &
  pids[0]=$!
  wait_for $nginx_port /settings
fi

# A user's history: 90 days at about 110 analyses a day, files of about 2.9 KB.
history_home=$work/history
history_jobs=$history_home/.ondrel/jobs
if want history || want list; then
  record history_files_bytes "$("$bench" job-files "$history_jobs" 10000 2900)"
  "$bench" load-floor "$history_jobs" >/dev/null  # the files in the page cache for both sides
fi

# Times one POST /analyze (an unknown project: the job is made, then fails at once); ms.
analyze_ms() {
  curl -s -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
    --data-binary '{"projectId":"none","cli":"claude"}' "http://127.0.0.1:$agent_port/analyze" |
    awk '{ printf "%.2f", $1 * 1000 }'
}
if want history; then
  note "start with 10,000 job files, and the first POST /analyze after it: $rounds starts of each side"
  ours() {
    local figures
    figures=$("$bench" start $agent_port /health -- $(agent_cmd "$history_home"))
    record history_start_ondrel_ms "$(echo "$figures" | cut -d' ' -f1)"
    record history_rss_ondrel_bytes "$(echo "$figures" | cut -d' ' -f2)"
    record history_cpu_ondrel_ms "$(echo "$figures" | cut -d' ' -f3)"
    start_agent "$history_home"
    record history_first_analyze_ms "$(analyze_ms)"
    record history_next_analyze_ms "$(analyze_ms)"
    stop_agent
    # The failed jobs of these analyses leave; the history stays as it was.
    find "$history_jobs" -name '*.json' ! -name '00000000-0000-4000-8000-*' -delete
  }
  peer() {
    "$bench" timed -- "$build/history_floor" "$history_jobs" >"$work/history-floor"
    record history_start_floor_ms "$(awk '$1 == "wall_ms" {print $2}' "$work/history-floor")"
    record history_cpu_floor_ms "$(awk '$1 == "cpu_ms" {print $2}' "$work/history-floor")"
    record history_rss_floor_bytes "$(awk '$1 == "rss_bytes" {print $2}' "$work/history-floor")"
  }
  for r in $(seq "$rounds"); do alternate "$r" ours peer; done
fi

if want list; then
  list_home=$work/list
  "$bench" job-files "$list_home/.ondrel/jobs" 1000 2900 >/dev/null
  for count in 1000 10000; do
    home=$list_home
    [ $count = 10000 ] && home=$history_home
    start_agent "$home"
    # Counted from before the first listing, so that the listing itself is counted too, and
    # after the agent has given back what reading the history freed (3 s after it). Counted
    # is the process's own memory (RssAnon), once an empty listing has been served on many
    # connections: not the threads' first stacks and heaps (each connection's thread makes its
    # own heap the first time it allocates), nor the program's code paged in.
    wrk_figures 64 1 "http://127.0.0.1:$agent_port/jobs?figmaFileKey=none" >/dev/null
    sleep 4
    before=$(kib "$agent_pid" RssAnon)
    curl -fsS -o "$work/www/jobs-$count.json" "http://127.0.0.1:$agent_port/jobs"
    chmod 644 "$work/www/jobs-$count.json"
    record "list${count}_reply_bytes" "$(stat -c %s "$work/www/jobs-$count.json")"
    note "GET /jobs with $count jobs ($(( $(stat -c %s "$work/www/jobs-$count.json") / 1000000 )) MB), one connection: $rounds samples of 3 s"
    ours() { record "list${count}_p50_ondrel_us" "$(wrk_figures 1 3 "http://127.0.0.1:$agent_port/jobs" | cut -d' ' -f2)"; }
    peer() { record "list${count}_p50_nginx_us" "$(wrk_figures 1 3 "http://127.0.0.1:$nginx_port/jobs-$count" | cut -d' ' -f2)"; }
    for r in $(seq "$rounds"); do alternate "$r" ours peer; done
    # Eight clients at once, then what stays.
    wrk_figures 8 3 "http://127.0.0.1:$agent_port/jobs" >/dev/null
    record "list${count}_added_bytes" $(( ($(kib "$agent_pid" RssAnon) - before) * 1024 ))
    stop_agent
  done
fi

if want poll; then
  # A tool that streams the first insights of its answer and then waits: the job stays
  # "running" with a partial result of about 1.5 KB.
  mkdir -p "$work/tool"
  perl -e '
    my $text = "{\"insights\":[";
    for my $i (0 .. 4) {
      $text .= sprintf("{\"title\":\"Insight %d\",\"severity\":\"medium\",\"description\":\"%s\",\"journeyStepIndex\":0},", $i, "d" x 220);
    }
    for (my $at = 0; $at < length $text; $at += 200) {
      (my $piece = substr($text, $at, 200)) =~ s/(["\\])/\\$1/g;
      print "{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"$piece\"}}\n";
    }' >"$work/tool/partial.jsonl"
  cat >"$work/tool/claude" <<EOF
#!/bin/sh
# The agent's PATH holds no system folder: every program by its path.
[ "\$1" = auth ] && exec echo '{"loggedIn":true}'
/bin/cat >/dev/null
/bin/cat "$work/tool/partial.jsonl"
exec /bin/sleep 3600
EOF
  chmod +x "$work/tool/claude"
  start_agent "$work/home" "$work/tool"
  png=iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==
  project=$(curl -s -H 'Content-Type: application/json' \
    --data-binary "{\"frames\":[{\"id\":\"1:1\",\"name\":\"S\",\"imageData\":\"data:image/png;base64,$png\"}]}" \
    "http://127.0.0.1:$agent_port/import" | sed 's/.*"projectId":"\([^"]*\)".*/\1/')
  job=$(curl -s -H 'Content-Type: application/json' --data-binary "{\"projectId\":\"$project\",\"cli\":\"claude\"}" \
    "http://127.0.0.1:$agent_port/analyze" | sed 's/.*"jobId":"\([^"]*\)".*/\1/')
  for _ in $(seq 200); do
    curl -s -o "$work/www/view.json" "http://127.0.0.1:$agent_port/jobs/$job"
    grep -q '"title":"Insight 4"' "$work/www/view.json" && break
    sleep 0.1
  done
  sleep 1
  curl -s -o "$work/www/view.json" "http://127.0.0.1:$agent_port/jobs/$job"
  chmod 644 "$work/www/view.json"
  grep -q '"status":"running"' "$work/www/view.json" || echo "the job to poll is not running: $(head -c 600 "$work/www/view.json")" >&2
  note "polling a running job ($(stat -c %s "$work/www/view.json") bytes), 64 connections: $rounds pairs of 2 samples of 2 s"
  ours() { wrk_figures 64 2 "http://127.0.0.1:$agent_port/jobs/$job"; }
  peer() { wrk_figures 64 2 "http://127.0.0.1:$nginx_port/view"; }
  ours >/dev/null; peer >/dev/null  # warm-up
  record poll_view_bytes "$(stat -c %s "$work/www/view.json")"
  for r in $(seq "$rounds"); do
    paired "$r" ours peer "poll_rps_ondrel poll_p50_ondrel_us" "poll_rps_nginx poll_p50_nginx_us"
  done
  if ! curl -s "http://127.0.0.1:$agent_port/jobs/$job" | grep -q '"status":"running"'; then
    echo "the polled job is no longer running: $(curl -s "http://127.0.0.1:$agent_port/jobs/$job" | head -c 600)" >&2
  fi
  stop_agent
fi

# The tests' fake `claude`: it reads its input, sleeps a fixed time, then gives each pass one
# answer holding the journey and the insights (each pass keeps its own members).
analysis_tool_ms=300
tool_dir=$work/analysis-tool
if want changing; then
  # A job whose partial result grows while it is polled: its insights pass streams an answer
  # of about 100 KB in pieces of 1,000 bytes, one every 30 ms (3 s in all), the journey pass
  # answers at once. Each agent sample is a new job, polled from its first insight on; nginx
  # serves the bytes of such a view taken at the middle of a sample.
  changing_dir=$work/changing-tool
  two_pass_tool "$changing_dir" 100000 0.03 >/dev/null
  "$bench" analysis-project "$work/changing-project.json" 1 >/dev/null
  start_agent "$work/home" "$changing_dir"
  changing_project=$(import_project "$work/changing-project.json")
  changing_job() {  # a new job, once its first insight shows: its id
    local id
    id=$(curl -s -H 'Content-Type: application/json' --data-binary "{\"projectId\":\"$changing_project\",\"cli\":\"claude\"}" \
      "http://127.0.0.1:$agent_port/analyze" | sed 's/.*"jobId":"\([^"]*\)".*/\1/')
    for _ in $(seq 400); do
      curl -s "http://127.0.0.1:$agent_port/jobs/$id" | grep -q '"insights":\[{' && break
      sleep 0.01
    done
    echo "$id"
  }
  job_ends() {  # JOB: until it is no longer running
    for _ in $(seq 600); do
      curl -s "http://127.0.0.1:$agent_port/jobs/$1" | grep -q '"status":"running"' || return 0
      sleep 0.05
    done
  }
  job=$(changing_job)
  sleep 1
  curl -s -o "$work/www/changing.json" "http://127.0.0.1:$agent_port/jobs/$job"
  chmod 644 "$work/www/changing.json"
  grep -q '"status":"running"' "$work/www/changing.json" || echo "the changing job is not running: $(head -c 600 "$work/www/changing.json")" >&2
  job_ends "$job"
  note "polling a job whose partial result grows ($(stat -c %s "$work/www/changing.json") bytes at mid-sample), 64 connections: $rounds pairs of 2 samples of 2 s"
  # Each prints requests per second and bytes per reply.
  ours() {
    local id
    id=$(changing_job)
    wrk_figures 64 2 "http://127.0.0.1:$agent_port/jobs/$id" >"$work/poll"
    curl -s "http://127.0.0.1:$agent_port/jobs/$id" | grep -q '"status":"running"' ||
      echo "the polled job ended before its sample did" >&2
    awk '{ printf "%s %.0f\n", $1, $3 / $1 }' "$work/poll"
    job_ends "$id"
  }
  peer() { wrk_figures 64 2 "http://127.0.0.1:$nginx_port/changing" | awk '{ printf "%s %.0f\n", $1, $3 / $1 }'; }
  record changing_view_bytes "$(stat -c %s "$work/www/changing.json")"
  for r in $(seq "$rounds"); do
    paired "$r" ours peer "changing_rps_ondrel changing_reply_ondrel_bytes" \
      "changing_rps_nginx changing_reply_nginx_bytes"
  done
  stop_agent
fi

if want analysis || want memory; then
  mkdir -p "$tool_dir/real"
  ln -sf "$build/fake_tool" "$tool_dir/real/claude"
  answer='{"journey":{"flow":"Browse","steps":[{"step":"Search","userNeed":"n","status":"present","issue":null}]},"flowSummary":{"title":"t","description":"d"},"overallScore":60,"insights":[{"screen":"Screen 0","elementRef":1,"journeyStep":"Search","problem":"p","priority":"high","hypotheses":[]}]}'
  answer_json=\"$(printf '%s' "$answer" | sed 's/"/\\"/g')\"
  cat >"$tool_dir/scenario.json" <<SCENARIO
{"rules": [
  {"args_prefix": ["auth"], "stdin": "ignore", "steps": [{"stdout": "{\"loggedIn\":true}"}]},
  {"args_contain": ["stream-json"],
   "steps": [{"sleep_ms": $analysis_tool_ms}, {"answer": $answer_json, "session_id": "s", "model": "claude-bench"}]},
  {"stdin": "ignore", "steps": []}
]}
SCENARIO
  # The agent's PATH holds no system folder: every program by its path.
  cat >"$tool_dir/claude" <<TOOL
#!/bin/sh
FAKE_TOOL_SCENARIO=$tool_dir/scenario.json exec $tool_dir/real/claude "\$@"
TOOL
  chmod +x "$tool_dir/claude"
  for frames in 1 10 50; do "$bench" analysis-project "$work/analysis-$frames.json" $frames >/dev/null; done
fi

if want analysis; then
  start_agent "$work/home" "$tool_dir"
  record analysis_tool_ms $analysis_tool_ms
  for frames in 1 10 50; do
    project_file=$work/analysis-$frames.json
    project=$(import_project "$project_file")
    note "analysis overhead, $frames frames of 1440 x 900: $rounds samples of each side"
    ours() { record "analysis${frames}_ondrel_ms" "$("$bench" analyze $agent_port "$project" $analysis_tool_ms)"; }
    peer() { record "analysis${frames}_floor_ms" "$("$bench" analysis-floor "$project_file" "$tool_dir/claude" $analysis_tool_ms)"; }
    "$bench" analyze $agent_port "$project" $analysis_tool_ms >/dev/null  # warm-up
    for r in $(seq "$rounds"); do alternate "$r" ours peer; done
  done
  stop_agent
fi

if want memory; then
  # About 30 analyses of 50 frames, then the agent left idle: its resident memory a minute
  # after the last job ended, against a fresh agent holding the same jobs and project (started
  # meanwhile in a network namespace of its own, so that both can listen); then the next
  # analysis, against the one just before the idle minute. Two more analyses before each pair.
  memory_home=$work/memory
  mkdir -p "$memory_home"
  start_agent "$memory_home" "$tool_dir"
  project=$(import_project "$work/analysis-50.json")
  note "memory after work: 30 analyses of 50 frames, then $rounds pairs of a minute's idle each"
  for _ in $(seq 30); do "$bench" analyze $agent_port "$project" $analysis_tool_ms >/dev/null; done
  memory_floor() {
    rm -rf "$work/memory-floor"
    # The agent may be writing a job file meanwhile: a temporary that goes during the copy
    # is no job of it.
    cp -a "$memory_home" "$work/memory-floor" 2>/dev/null || true
    find "$work/memory-floor" -name '*.tmp.*' -delete
    unshare -n /bin/sh -c 'ip link set lo up && exec "$@"' sh $(agent_cmd "$work/memory-floor") >"$work/memory-floor.log" 2>&1 &
    local floor_pid=$!
    local in_floor=(nsenter --net=/proc/$floor_pid/ns/net)
    for _ in $(seq 200); do
      "${in_floor[@]}" curl -fsS -o /dev/null "http://127.0.0.1:$agent_port/health" 2>/dev/null && break
      sleep 0.05
    done
    for _ in 1 2 3; do
      "${in_floor[@]}" curl -s -H 'Content-Type: application/json' --data-binary @"$work/analysis-50.json" \
        "http://127.0.0.1:$agent_port/import" | grep -q '"projectId"' && break
      echo "the memory floor's agent took no project; again" >&2
      sleep 1
    done
    sleep 5
    record memory_floor_bytes $(( $(kib "$floor_pid" VmRSS) * 1024 ))
    end_process "$floor_pid"
    rm -rf "$work/memory-floor"
  }
  for r in $(seq "$rounds"); do
    "$bench" analyze $agent_port "$project" $analysis_tool_ms >/dev/null
    record memory_before_analysis_ms "$("$bench" analyze $agent_port "$project" $analysis_tool_ms)"
    ended=$(date +%s%N)
    memory_floor
    sleep "$(awk -v ns=$(( $(date +%s%N) - ended )) 'BEGIN { s = 60 - ns / 1e9; print (s > 0 ? s : 0) }')"
    record memory_idle_ondrel_bytes $(( $(kib "$agent_pid" VmRSS) * 1024 ))
    record memory_next_analysis_ms "$("$bench" analyze $agent_port "$project" $analysis_tool_ms)"
  done
  record memory_jobs "$(ls "$memory_home/.ondrel/jobs" | wc -l)"
  stop_agent
fi

if want stream; then
  stream_dir=$work/stream-tool
  # Claude prints the answer three times over (its deltas, its message, its result): 16 MB is
  # about 54 MB of output, within the 64 MiB the agent keeps of a tool's standard output (a
  # 20 MB answer is past it, and its pass fails).
  stream_bytes=16000000
  record stream_answer_bytes "$(two_pass_tool "$stream_dir" $stream_bytes)"
  "$bench" analysis-project "$work/stream-project.json" 1 >/dev/null
  stream_home=$work/stream-home
  note "a $(( stream_bytes / 1000000 )) MB answer streamed while 8 pollers read the job (one every 200 ms each): $rounds pairs"
  ours() {
    rm -rf "$stream_home"
    mkdir -p "$stream_home"
    start_agent "$stream_home" "$stream_dir"
    "$bench" stream-run $agent_port "$(import_project "$work/stream-project.json")" "$agent_pid" \
      "$stream_home/.ondrel/jobs" 8 200 >"$work/stream"
    stop_agent
    # A job whose insights pass failed completes too, with none: its file must hold the answer.
    if [ "$(awk '$1 == "file_bytes" {print $2}' "$work/stream")" -lt $(( stream_bytes * 9 / 10 )) ]; then
      echo "the streamed analysis' job file lacks the answer: $(grep -m1 'insights' "$stream_home/.ondrel/logs/ondrel.log")" >&2
      exit 1
    fi
    record stream_ondrel_s "$(awk '$1 == "seconds" {print $2}' "$work/stream")"
    record stream_cpu_ondrel_s "$(awk '$1 == "cpu_seconds" {print $2}' "$work/stream")"
    record stream_peak_ondrel_bytes "$(awk '$1 == "peak_bytes" {print $2}' "$work/stream")"
    record stream_polls "$(awk '$1 == "polls" {print $2}' "$work/stream")"
  }
  peer() {
    "$build/stream_floor" "$stream_dir/journey.jsonl" "$stream_dir/insights.jsonl" "$work/stream-floor" >"$work/stream"
    record stream_floor_s "$(awk '$1 == "seconds" {print $2}' "$work/stream")"
    record stream_cpu_floor_s "$(awk '$1 == "cpu_seconds" {print $2}' "$work/stream")"
    record stream_peak_floor_bytes "$(awk '$1 == "peak_bytes" {print $2}' "$work/stream")"
  }
  ours; peer  # warm-up
  sed -i '/^stream_\(ondrel\|floor\|cpu\|peak\|polls\)/d' "$results"
  for r in $(seq "$rounds"); do alternate "$r" ours peer; done
  rm -rf "$stream_home"
fi

if want chat; then
  # A current Claude's streamed chat answer of 1 MB in 20,000 pieces, made once by the fake tool
  # and then given by a tool that only writes it: the agent's streamed chat (no screenshots: the
  # job's project is not held) against the same tool's output read through a pipe.
  chat_dir=$work/chat-tool
  mkdir -p "$chat_dir/real" "$work/chat/.ondrel/jobs"
  ln -sf "$build/fake_tool" "$chat_dir/real/claude"
  perl -e 'my @p = map { sprintf("%049d ", $_) } 1 .. 20000;
           print "{\"release\":{\"claude\":\"current\"},\"rules\":[{\"stdin\":\"ignore\",\"steps\":[{\"answer\":\"",
                 join("", @p), "\",\"session_id\":\"s\",\"pieces\":[", join(",", map { "\"$_\"" } @p), "]}]}]}"' \
    >"$chat_dir/scenario.json"
  FAKE_TOOL_SCENARIO=$chat_dir/scenario.json "$chat_dir/real/claude" -p --output-format stream-json --verbose \
    --include-partial-messages </dev/null >"$chat_dir/answer.jsonl"
  cat >"$chat_dir/claude" <<TOOL
#!/bin/sh
[ "\$1" = auth ] && exec /bin/echo '{"loggedIn":true}'
# The prompt read first, as the real tool reads it: a writer of a long prompt is not left
# waiting on a full pipe.
/bin/cat >/dev/null
exec /bin/cat "$chat_dir/answer.jsonl"
TOOL
  chmod +x "$chat_dir/claude"
  # A chat takes tens of milliseconds, within the machine's own jitter: each sample is the
  # median of this many.
  chats=5
  # A job of its own for every chat, so that no chat carries the history of the ones before.
  for n in $(seq 0 $(( short_rounds * chats ))); do
    printf '{"job_id":"%s","project_id":"gone","cli":"claude","status":"complete","result":{"overallScore":1},"error":null,"chat_history":[],"created_at":"%s"}' \
      "00000000-0000-4000-8000-0000000c$(printf %04d "$n")" "$(date -u +%Y-%m-%dT%H:%M:%S.000+00:00)" \
      >"$work/chat/.ondrel/jobs/00000000-0000-4000-8000-0000000c$(printf %04d "$n").json"
  done
  start_agent "$work/chat" "$chat_dir"
  record chat_answer_bytes "$(stat -c %s "$chat_dir/answer.jsonl")"
  chat_failed=0
  # A chat that does not end with its done line within 30 s (it takes about a second) is a
  # failure: it is counted, and the agent is started again for the next one.
  chat_once() {  # JOB_NUMBER: its time in chat_ms
    chat_ms=$(curl -s -N --max-time 30 -o "$work/chat.out" -w '%{time_total}' -H 'Content-Type: application/json' \
      --data-binary "{\"jobId\":\"00000000-0000-4000-8000-0000000c$(printf %04d "$1")\",\"message\":\"Why?\"}" \
      "http://127.0.0.1:$agent_port/chat/stream" | awk '{ printf "%.1f", $1 * 1000 }')
    if ! grep -q '"type":"done"' "$work/chat.out"; then
      echo "a streamed chat did not end with its done line: $(tail -c 300 "$work/chat.out")" >&2
      chat_failed=$((chat_failed + 1))
      stop_agent
      start_agent "$work/chat" "$chat_dir"
    fi
  }
  chat_once 0  # warm-up
  note "streamed chat, $(( $(stat -c %s "$chat_dir/answer.jsonl") / 1000 )) KB of tool output in 20,000 pieces: $short_rounds pairs, each side the median of $chats"
  median_of_lines() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  ours() {
    local i times=
    for i in $(seq "$chats"); do
      chat_once $(( (r - 1) * chats + i ))
      times+="$chat_ms"$'\n'
    done
    record chat_ondrel_ms "$(printf %s "$times" | median_of_lines)"
  }
  peer() {
    local i start times=
    for i in $(seq "$chats"); do
      start=$(date +%s%N)
      "$chat_dir/claude" </dev/null | /bin/cat >/dev/null
      times+="$(awk -v ns=$(( $(date +%s%N) - start )) 'BEGIN { printf "%.1f", ns / 1e6 }')"$'\n'
    done
    record chat_pipe_ms "$(printf %s "$times" | median_of_lines)"
  }
  for r in $(seq "$short_rounds"); do alternate "$r" ours peer; done
  record chat_failed "$chat_failed"
  stop_agent
fi

if want annotate; then
  note "annotate: 20 frames, Ondrel and the bare codecs interleaved, then ImageMagick"
  "$bench" annotate "$short_rounds" "$magick" >>"$results"
fi

record agents_not_ending_on_sigterm "$(cat "$work/not-ending" 2>/dev/null | wc -l)"
echo
cp "$results" "$build/last-results.txt"  # the raw figures, for a closer look
"$bench" report "$results"
