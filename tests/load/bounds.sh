#!/usr/bin/env bash
# The agent under load that once grew without bound, with the figures that show the bound:
#   descriptors  1,100 idle connections at a limit of 1,024 descriptors: /health still answers
#   store        50 imports of 10 MiB of `{},`: memory added against the bodies' bytes
#   slowread     GET /jobs of 98 jobs of 2 MB by 20 clients that never read: memory added
#   stream       an analysis whose tool streams 20 MB of insights in deltas of 500 bytes (and a
#                small journey): the time from /analyze to the job's completion
#   sharedview   10 parallel GET /jobs/<id> of one job of 200 MB: the time, and memory added
#   bomb         an analysis of 50 palette PNGs of 16384 x 8192 (16 KB each, 512 MiB of pixels
#                each) with a marker on every frame: the agent's peak while they are decoded
#   stop         an analysis whose two tool runs hang, each with a child of its own, then
#                SIGTERM (and again SIGKILL) to the agent: how soon it ends, what lives on
#   output       tools that print 1 GiB per run: as streamed answer pieces, on one line without
#                a line feed, and as a chat's answer: the agent's peak, what it keeps afterwards,
#                and the error the run fails with
#   stalled      40 connections each declaring an import of 10 MB and sending 9.9 MB of it, then
#                nothing: memory held while they stall, and how soon the agent ends them
#   health       300 GET /health, 40 at once, with the three fake tools installed and signed
#                in: the tool processes they start, the most alive at once, and the time
#   (the row of one large job read by many readers goes here)
#   slowchat     a chat on a screenshot whose answer is 100,000 bytes in 1,000 pieces, read by a
#                client at 200 KB/s: how much of the answer the last text line before the done
#                line holds, and when the chat ends
#   overlimit    an analysis whose tool passes the 64 MiB output limit and prints on (or keeps
#                its output open): when the job fails and with what, the agent's peak
#   heldoutput   an analysis whose tool prints its answer and exits, leaving a child in a
#                session of its own (SIGTERM ignored) holding its output: when the job ends,
#                and whether that child lives on
#   besideview   POST /analyze beside a running job whose 20 MB streamed answer is polled: the
#                latency of 40 of them (p50 and the longest), and the same at rest
# The agent always listens on 127.0.0.1:21212, so everything runs in a network namespace of
# its own (nothing of the host is reached), with a temporary HOME and no AI tool on PATH.
# Usage: tests/load/bounds.sh [ROW...]   (a minute or two; not part of CI)
#   ONDREL_AGENT=PROGRAM measures that build (default build/test/ondrel);
#   ONDREL_FAKE_TOOL=PROGRAM is the fake tool of the health row (default build/test/tests/fake_tool).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -eq 0 ]; then exec unshare -n "$0" --inside "$@"; fi
  exec unshare -rn "$0" --inside "$@"
fi
shift
rows=("$@")
want() { [ ${#rows[@]} -eq 0 ] || [[ " ${rows[*]} " == *" $1 "* ]]; }
ip link set lo up

agent=${ONDREL_AGENT:-$PWD/build/test/ondrel}
work=$(mktemp -d /tmp/ondrel-bounds.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
mib() { echo $(( $1 / 1024 )); }

# Starts the agent with `ulimit -n` at $1 (soft and hard; empty: as it is) under a fresh HOME.
start_agent() {
  local limit=$1
  export HOME=$work/home
  mkdir -p "$HOME"
  ( if [ -n "$limit" ]; then ulimit -n "$limit"; fi; cd "$HOME"; exec env -i HOME="$HOME" PATH="${extra_path:+$extra_path:}/usr/bin:/bin" "$agent" >"$work/out" 2>"$work/err" ) &
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 http://127.0.0.1:21212/jobs/none && return 0
    sleep 0.1
  done
  echo "the agent did not start: $(cat "$work/err")" >&2
  exit 1
}

stop_agent() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  rm -rf "$work/home"
}

if want descriptors; then
  start_agent 1024
  opened=0
  fds=()
  for _ in $(seq 1100); do
    if exec {fd}<>/dev/tcp/127.0.0.1/21212; then fds+=("$fd"); opened=$((opened + 1)); fi
  done 2>/dev/null
  sleep 1
  ok=0
  start=$(date +%s%N)
  for _ in $(seq 20); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:21212/health || true)
    [ "$code" = 200 ] && ok=$((ok + 1))
  done
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  echo "descriptors: $opened idle connections opened at a limit of 1024; /health answered $ok of 20 in ${ms} ms"
  stop_agent
fi

if want store; then
  start_agent ""
  # {"frames":[],"pad":[{},{},...]} of 10 MiB.
  body=$work/body.json
  { printf '{"frames":[],"pad":['; head -c $(( (10 * 1024 * 1024 - 40) / 3 )) /dev/zero | tr '\0' 'x' | sed 's/x/{},/g'; printf '{}]}'; } >"$body"
  size=$(stat -c %s "$body")
  before=$(kib "$pid" VmRSS)
  for _ in $(seq 50); do
    curl -s -o /dev/null --max-time 60 -H 'Content-Type: application/json' --data-binary @"$body" \
      http://127.0.0.1:21212/import
  done
  after=$(kib "$pid" VmRSS)
  added=$(( (after - before) * 1024 ))
  echo "store: 50 imports of $size bytes: $(mib $((after - before))) MiB added, $(awk -v a="$added" -v b="$((size * 50))" 'BEGIN { printf "%.2f", a / b }') x the bodies (peak $(mib "$(kib "$pid" VmHWM)") MiB)"
  rm -f "$body"
  stop_agent
fi

# Posts the import $1 and analyses it with Claude; prints the job id.
analyse() {
  local project
  project=$(curl -s --max-time 60 -H 'Content-Type: application/json' --data-binary @"$1" \
    http://127.0.0.1:21212/import | sed 's/.*"projectId":"\([^"]*\)".*/\1/')
  curl -s --max-time 10 -H 'Content-Type: application/json' \
    --data-binary "{\"projectId\":\"$project\",\"cli\":\"claude\"}" http://127.0.0.1:21212/analyze |
    sed 's/.*"jobId":"\([^"]*\)".*/\1/'
}

# Waits until job $1 is complete or failed; prints its status.
job_end() {
  local status=
  for _ in $(seq 1200); do
    status=$(curl -s --max-time 5 "http://127.0.0.1:21212/jobs/$1" | tail -c 64 | sed 's/.*"status":"\([^"]*\)".*/\1/')
    if [ "$status" = complete ] || [ "$status" = failed ]; then break; fi
    sleep "${poll_interval:-0.5}"  # each look renders the whole partial result: not too often
  done
  echo "$status"
}

if want stream; then
  mkdir -p "$work/bin"
  # The tool streams each answer in deltas of 500 bytes, then gives it whole in its result line:
  # a small journey, and insights of 20 MB, insight after insight.
  stream_of() {
    perl -e '
      my $journey = $ARGV[0] eq "journey";
      my $text = $journey
        ? "{\"journey\":{\"steps\":[]},\"flowSummary\":{\"title\":\"t\",\"description\":\"d\"},\"overallScore\":50}"
        : "{\"insights\":[";
      my $i = 0;
      while (!$journey && length($text) < 20_000_000) {
        $text .= "," if $i;
        $text .= sprintf("{\"title\":\"Insight %d\",\"severity\":\"low\",\"description\":\"%s\"}", $i++, "d" x 150);
      }
      $text .= "]}" unless $journey;
      for (my $at = 0; $at < length $text; $at += 500) {
        my $piece = substr($text, $at, 500);
        $piece =~ s/(["\\])/\\$1/g;
        print "{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"$piece\"}}\n";
      }
      (my $whole = $text) =~ s/(["\\])/\\$1/g;
      print "{\"type\":\"result\",\"result\":\"$whole\",\"session_id\":\"s\"}\n";' "$1"
  }
  stream_of journey >"$work/journey.jsonl"
  stream_of insights >"$work/answer.jsonl"
  # The journey prompt is the one that leaves the insights to the other pass.
  cat >"$work/bin/claude" <<EOF
#!/bin/sh
[ "\$1" = auth ] && exec echo '{"loggedIn":true}'
case "\$(cat)" in
  *"another pass handles them"*) exec cat "$work/journey.jsonl" ;;
  *) exec cat "$work/answer.jsonl" ;;
esac
EOF
  chmod +x "$work/bin/claude"
  extra_path=$work/bin start_agent ""
  png=iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==
  printf '{"frames":[{"id":"1:1","name":"S","imageData":"data:image/png;base64,%s"}]}' "$png" >"$work/one.json"
  start=$(date +%s%N)
  job=$(analyse "$work/one.json")
  status=$(poll_interval=0.2 job_end "$job")
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  insights=$(curl -s --max-time 30 "http://127.0.0.1:21212/jobs/$job" | grep -o '"title":"Insight' | wc -l)
  echo "stream: $(stat -c %s "$work/answer.jsonl") bytes of deltas: job $status with $insights insights after ${ms} ms (peak $(mib "$(kib "$pid" VmHWM)") MiB)"
  stop_agent
fi

if want bomb; then
  start_agent ""
  # A 1-bit palette PNG of 16384 x 8192, all white (perl's zlib: no image tool allows this size).
  perl -MCompress::Zlib -e '
    my ($w, $h) = (16384, 8192);
    my $row = "\0" . ("\0" x ($w / 8));
    my $d = deflateInit(-Level => 9);
    my $z = "";
    for (1 .. $h) { my ($o) = $d->deflate($row); $z .= $o; }
    my ($o) = $d->flush(); $z .= $o;
    sub chunk { my ($t, $data) = @_; pack("N", length $data) . $t . $data . pack("N", crc32($t . $data)) }
    print "\x89PNG\r\n\x1a\n", chunk("IHDR", pack("NNCCCCC", $w, $h, 1, 3, 0, 0, 0)),
          chunk("PLTE", "\xff\xff\xff"), chunk("IDAT", $z), chunk("IEND", "");' >"$work/bomb.png"
  image="data:image/png;base64,$(base64 -w0 "$work/bomb.png")"
  {
    printf '{"frames":['
    for i in $(seq 50); do
      [ "$i" -gt 1 ] && printf ','
      printf '{"id":"1:%d","name":"S%d","width":16384,"height":8192,"imageData":"%s",' "$i" "$i" "$image"
      printf '"layers":[{"name":"Button","type":"FRAME","isInteractive":true,"x":10,"y":10,"width":100,"height":40}]}'
    done
    printf ']}'
  } >"$work/bomb.json"
  before=$(kib "$pid" VmHWM)
  start=$(date +%s%N)
  job=$(analyse "$work/bomb.json")
  status=$(job_end "$job")
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "bomb: $(stat -c %s "$work/bomb.json") bytes, 50 frames of 512 MiB decoded: peak $(mib "$(kib "$pid" VmHWM)") MiB (before $(mib "$before") MiB), job $status after ${ms} ms (no AI tool: the decoding is what is measured)"
  stop_agent
fi

# A fake Claude that signs in, and otherwise reads its prompt and plays $work/claude.sh.
fake_claude() {
  mkdir -p "$work/bin"
  cat >"$work/bin/claude" <<EOF
#!/bin/sh
[ "\$1" = auth ] && exec echo '{"loggedIn":true}'
[ "\$1" = --version ] && exec echo '2.1.0 (Claude Code)'
cat >/dev/null
exec /bin/sh "$work/claude.sh"
EOF
  chmod +x "$work/bin/claude"
}
png=iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==

if want stop; then
  fake_claude
  # Each run writes its pid and its child's to $work/pids, then hangs.
  cat >"$work/claude.sh" <<EOF
sleep 600 &
echo "\$\$ \$!" >>"$work/pids"
sleep 600
EOF
  printf '{"frames":[{"id":"1:1","name":"S","imageData":"data:image/png;base64,%s"}]}' "$png" >"$work/one.json"
  alive() {
    local n=0 p
    for p in $(cat "$work/pids"); do
      if [ -d "/proc/$p" ] && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; then n=$((n + 1)); fi
    done
    echo "$n"
  }
  for sig in TERM KILL; do
    : >"$work/pids"
    extra_path=$work/bin start_agent ""
    analyse "$work/one.json" >/dev/null
    for _ in $(seq 100); do [ "$(wc -w <"$work/pids")" -ge 4 ] && break; sleep 0.1; done
    before=$(alive)
    start=$(date +%s%N)
    kill -"$sig" "$pid"
    code=0
    wait "$pid" 2>/dev/null || code=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    sleep 1
    left=$(alive)
    folders=$({ find "$HOME/.ondrel/tmp" -maxdepth 1 -name 'ondrel_analysis_*' 2>/dev/null || true; } | wc -l)
    echo "stop: SIG$sig with $before tool processes running (2 runs, a child each): the agent ended in ${ms} ms with status $code; a second later $left still run, $folders image folders are left"
    for p in $(cat "$work/pids"); do kill -9 "$p" 2>/dev/null || true; done
    pid=
    rm -rf "$work/home"
  done
fi

if want output; then
  fake_claude
  gib=1073741824
  printf '{"frames":[{"id":"1:1","name":"S","imageData":"data:image/png;base64,%s"}]}' "$png" >"$work/one.json"
  job_id=00000000-0000-4000-8000-000000000001
  # A complete job to chat about.
  put_job() {
    mkdir -p "$work/home/.ondrel/jobs"
    printf '{"job_id":"%s","project_id":"p","cli":"claude","status":"complete","result":{"flowSummary":"f"},"error":null,"chat_history":[],"created_at":"%s"}' \
      "$job_id" "$(date -u +%Y-%m-%dT%H:%M:%S.000+00:00)" >"$work/home/.ondrel/jobs/$job_id.json"
  }
  # 1 GiB of answer pieces of 1,000 characters, each on a line of its own.
  cat >"$work/pieces.pl" <<'EOF'
my $line = '{"type":"content_block_delta","delta":{"text":"' . ('x' x 1000) . "\"}}\n";
for (my $n = 0; $n < 1073741824; $n += length $line) { print $line }
EOF
  for kind in pieces line chat; do
    case $kind in
      line) echo "head -c $gib /dev/zero | tr '\\0' x" >"$work/claude.sh" ;;
      *) echo "exec perl '$work/pieces.pl'" >"$work/claude.sh" ;;
    esac
    put_job
    extra_path=$work/bin start_agent ""
    base=$(kib "$pid" VmRSS)
    start=$(date +%s%N)
    if [ "$kind" = chat ]; then
      text=$(curl -s --max-time 600 -H 'Content-Type: application/json' \
        --data-binary "{\"jobId\":\"$job_id\",\"message\":\"hi\"}" http://127.0.0.1:21212/chat)
    else
      job=$(analyse "$work/one.json")
      status=$(job_end "$job")
      text="job $status, $(curl -s --max-time 30 "http://127.0.0.1:21212/jobs/$job" | grep -o '"error":{[^}]*}')"
    fi
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    sleep 1
    echo "output: $kind, 1 GiB from each run: peak $(mib "$(kib "$pid" VmHWM)") MiB (at start $(mib "$base") MiB), $(mib "$(kib "$pid" VmRSS)") MiB afterwards, ${ms} ms; ${text:0:300}"
    stop_agent
  done
fi

if want sharedview; then
  mkdir -p "$work/home/.ondrel/jobs"
  id=00000000-0000-4000-8000-000000000200
  { printf '{"job_id":"%s","project_id":"p","cli":"claude","status":"complete","result":{"flowSummary":"' "$id"
    head -c $((200 * 1000 * 1000)) /dev/zero | tr '\0' 'a'
    printf '"},"error":null,"chat_history":[],"created_at":"%s"}' "$(date -u +%Y-%m-%dT%H:%M:%S.000+00:00)"
  } >"$work/home/.ondrel/jobs/$id.json"
  start_agent ""
  before=$(kib "$pid" VmRSS)
  start=$(date +%s%N)
  readers=()
  for _ in $(seq 10); do
    curl -s -o /dev/null -w '%{size_download}\n' --max-time 120 "http://127.0.0.1:21212/jobs/$id" >>"$work/sizes" &
    readers+=($!)
  done
  wait "${readers[@]}"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  whole=$(awk '$1 > 200000000' "$work/sizes" | wc -l)
  echo "sharedview: 10 parallel GET /jobs/<id> of a $(( $(stat -c %s "$work/home/.ondrel/jobs/$id.json") / 1000000 )) MB job: $whole whole replies in ${ms} ms; resident $(mib "$before") -> $(mib "$(kib "$pid" VmRSS)") MiB (peak $(mib "$(kib "$pid" VmHWM)") MiB)"
  stop_agent
fi

if want slowread; then
  mkdir -p "$work/home/.ondrel/jobs"
  created=$(date -u +%Y-%m-%dT%H:%M:%S.000+00:00)
  filler=$(head -c $((2 * 1000 * 1000)) /dev/zero | tr '\0' 'a')
  for i in $(seq -w 1 98); do
    id=00000000-0000-4000-8000-0000000000$i
    printf '{"job_id":"%s","project_id":"p","cli":"claude","status":"complete","result":{"flowSummary":"%s"},"error":null,"chat_history":[],"created_at":"%s"}' \
      "$id" "$filler" "$created" >"$work/home/.ondrel/jobs/$id.json"
  done
  start_agent ""
  size=$(curl -s --max-time 60 http://127.0.0.1:21212/jobs | wc -c)
  before=$(kib "$pid" VmRSS)
  fds=()
  for _ in $(seq 20); do
    exec {fd}<>/dev/tcp/127.0.0.1/21212
    printf 'GET /jobs HTTP/1.1\r\nHost: 127.0.0.1:21212\r\n\r\n' >&"$fd"
    fds+=("$fd")
  done
  sleep 5
  after=$(kib "$pid" VmRSS)
  peak=$(kib "$pid" VmHWM)
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  echo "slowread: 20 clients that never read a reply of $((size / 1000000)) MB: $(mib $((after - before))) MiB added (resident $(mib "$after") MiB, peak $(mib "$peak") MiB)"
  stop_agent
fi

# A fake Claude for the rows below: signs in, and plays $work/claude.sh with its prompt on
# standard input.
prompt_claude() {
  mkdir -p "$work/bin"
  cat >"$work/bin/claude" <<EOF
#!/bin/sh
[ "\$1" = auth ] && exec echo '{"loggedIn":true}'
[ "\$1" = --version ] && exec echo '2.1.0 (Claude Code)'
exec /bin/sh "$work/claude.sh"
EOF
  chmod +x "$work/bin/claude"
  # The answer of an analysis, both passes in one.
  printf '%s\n' '{"type":"result","result":"{\"journey\":{\"steps\":[]},\"flowSummary\":{\"title\":\"t\",\"description\":\"d\"},\"overallScore\":50,\"insights\":[]}","session_id":"s"}' >"$work/analysis.jsonl"
  printf '{"frames":[{"id":"1:1","name":"S","imageData":"data:image/png;base64,%s"}]}' "$png" >"$work/one.json"
}

# A process still running (a zombie counts as gone).
runs() { [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

if want slowchat; then
  prompt_claude
  perl -e 'print "{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"" . ("p" x 100) . "\"}}\n" for 1 .. 1000;
           print "{\"type\":\"result\",\"result\":\"" . ("p" x 100000) . "\",\"session_id\":\"s2\"}\n"' >"$work/chat.jsonl"
  cat >"$work/claude.sh" <<EOF
case "\$(cat)" in
  *"slow reader"*) exec cat "$work/chat.jsonl" ;;
  *) exec cat "$work/analysis.jsonl" ;;
esac
EOF
  extra_path=$work/bin start_agent ""
  job=$(analyse "$work/one.json")
  status=$(job_end "$job")
  start=$(date +%s%N)
  curl -s -N --limit-rate 200k --max-time 300 -H 'Content-Type: application/json' \
    --data-binary "{\"jobId\":\"$job\",\"message\":\"a slow reader asks\"}" http://127.0.0.1:21212/chat/stream >"$work/reply" || true
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  last=$(tail -n 2 "$work/reply" | head -n 1 | perl -ne 'print length($1) if /"text":"(p*)"/')
  echo "slowchat: job $status; a 100000-byte answer in 1000 pieces read at 200 KB/s: the last text line before $(tail -n 1 "$work/reply" | head -c 40) holds ${last:-0} bytes ($(wc -l <"$work/reply") lines), the chat ended after ${ms} ms (peak $(mib "$(kib "$pid" VmHWM)") MiB)"
  stop_agent
fi

if want overlimit; then
  prompt_claude
  for kind in prints open; do
    : >"$work/tool"
    case $kind in
      prints) echo "cat >/dev/null; echo \$\$ >>'$work/tool'; exec tr '\\0' x </dev/zero" >"$work/claude.sh" ;;
      open) echo "cat >/dev/null; echo \$\$ >>'$work/tool'; head -c 70000000 /dev/zero | tr '\\0' x; exec sleep 600" >"$work/claude.sh" ;;
    esac
    extra_path=$work/bin start_agent ""
    start=$(date +%s%N)
    job=$(analyse "$work/one.json")
    status=$(job_end "$job")
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    text=$(curl -s --max-time 30 "http://127.0.0.1:21212/jobs/$job" | grep -o '"error":{[^}]*}' || true)
    sleep 1
    left=0
    for p in $(cat "$work/tool"); do if runs "$p"; then left=$((left + 1)); fi; done
    echo "overlimit: a tool that passes 64 MiB and $([ $kind = prints ] && echo "prints on" || echo "keeps its output open"): job $status after ${ms} ms, peak $(mib "$(kib "$pid" VmHWM)") MiB, $left of $(wc -l <"$work/tool") runs still going a second later; ${text:0:200}"
    for p in $(cat "$work/tool"); do kill -9 "$p" 2>/dev/null || true; done
    stop_agent
  done
fi

if want heldoutput; then
  prompt_claude
  cat >"$work/claude.sh" <<EOF
cat >/dev/null
(trap '' TERM; exec setsid sleep 600) &
echo \$! >>"$work/held"
exec cat "$work/analysis.jsonl"
EOF
  : >"$work/held"
  extra_path=$work/bin start_agent ""
  start=$(date +%s%N)
  status=$(poll_interval=0.2 job_end "$(analyse "$work/one.json")")
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep 1
  alive=0
  for p in $(cat "$work/held"); do if runs "$p"; then alive=$((alive + 1)); fi; done
  echo "heldoutput: a tool that answers and leaves a child in a session of its own holding its output, $(wc -l <"$work/held") runs: job $status after ${ms} ms; a second later $alive of those children still run (peak $(mib "$(kib "$pid" VmHWM)") MiB)"
  for p in $(cat "$work/held"); do kill -9 "$p" 2>/dev/null || true; done
  stop_agent
fi

if want stalled; then
  start_agent ""
  before=$(kib "$pid" VmRSS)
  head=$'POST /import HTTP/1.1\r\nHost: 127.0.0.1:21212\r\nContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n'
  senders=()
  for _ in $(seq 40); do
    # Each sender keeps its connection open once it has sent what it will; the agent decides.
    ( exec 3<>/dev/tcp/127.0.0.1/21212
      { printf '%s' "$head"; head -c 9900000 /dev/zero | tr '\0' ' '; } >&3 2>/dev/null
      cat <&3 >/dev/null 2>&1 ) &
    senders+=("$!")
  done
  start=$(date +%s%N)
  open_connections() { ss -Htn state established '( sport = :21212 )' | wc -l; }
  sleep 10
  held=$(kib "$pid" VmRSS)
  open=$(open_connections)
  ended=
  for _ in $(seq 1200); do
    if [ "$(open_connections)" -eq 0 ]; then ended=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
    sleep 0.1
  done
  for s in "${senders[@]}"; do kill "$s" 2>/dev/null || true; done
  wait "${senders[@]}" 2>/dev/null || true
  outcome="still open after 120 s"
  [ -n "$ended" ] && outcome="all ended after $ended ms"
  echo "stalled: 40 uploads declaring 10 MB, 9.9 MB sent: 10 s in, $(mib $((held - before))) MiB held and $open connections open; $outcome (peak $(mib "$(kib "$pid" VmHWM)") MiB)"
  stop_agent
fi

if want besideview; then
  mkdir -p "$work/bin"
  # The first insights pass streams 20 MB of insights in deltas of 500 bytes over about ten
  # seconds; every other pass answers at once with little.
  perl -e '
    my $text = "{\"insights\":[";
    my $i = 0;
    while (length($text) < 20_000_000) {
      $text .= "," if $i;
      $text .= sprintf("{\"title\":\"Insight %d\",\"severity\":\"low\",\"description\":\"%s\"}", $i++, "d" x 150);
    }
    $text .= "]}";
    for (my $at = 0; $at < length $text; $at += 500) {
      (my $piece = substr($text, $at, 500)) =~ s/(["\\])/\\$1/g;
      print "{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"$piece\"}}\n";
    }
    (my $whole = $text) =~ s/(["\\])/\\$1/g;
    print "{\"type\":\"result\",\"result\":\"$whole\",\"session_id\":\"s\"}\n";' >"$work/answer.jsonl"
  small='{"type":"result","result":"{\"insights\":[],\"journey\":{\"steps\":[]},\"overallScore\":1}","session_id":"s"}'
  cat >"$work/bin/claude" <<TOOL
#!/bin/sh
[ "\$1" = auth ] && exec echo '{"loggedIn":true}'
case "\$(cat)" in
  *"another pass handles them"*) echo '$small' ;;
  *) if mkdir "$work/big" 2>/dev/null; then exec perl -ne 'print; \$| = 1; select(undef, undef, undef, 0.00025)' "$work/answer.jsonl"; fi
     echo '$small' ;;
esac
TOOL
  chmod +x "$work/bin/claude"
  extra_path=$work/bin start_agent ""
  png=iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==
  printf '{"frames":[{"id":"1:1","name":"S","imageData":"data:image/png;base64,%s"}]}' "$png" >"$work/one.json"
  project=$(curl -s --max-time 60 -H 'Content-Type: application/json' --data-binary @"$work/one.json" \
    http://127.0.0.1:21212/import | sed 's/.*"projectId":"\([^"]*\)".*/\1/')
  # 40 timed POST /analyze, one every 50 ms; prints "p50 longest" in ms.
  analyze_latency() {
    for _ in $(seq 40); do
      curl -s -o /dev/null -w '%{time_total}\n' --max-time 10 -H 'Content-Type: application/json' \
        --data-binary "{\"projectId\":\"$project\",\"cli\":\"claude\"}" http://127.0.0.1:21212/analyze
      sleep 0.05
    done | sort -n | awk '{ t[NR] = $1 * 1000 } END { printf "%.1f %.1f", t[int((NR + 1) / 2)], t[NR] }'
  }
  mkdir "$work/big"
  read -r rest_p50 rest_max <<<"$(analyze_latency)"
  rmdir "$work/big"
  job=$(curl -s --max-time 10 -H 'Content-Type: application/json' \
    --data-binary "{\"projectId\":\"$project\",\"cli\":\"claude\"}" http://127.0.0.1:21212/analyze |
    sed 's/.*"jobId":"\([^"]*\)".*/\1/')
  # Four pollers, each asking every 100 ms while the job runs.
  pollers=()
  for _ in 1 2 3 4; do
    ( while curl -s --max-time 30 "http://127.0.0.1:21212/jobs/$job" | tail -c 64 | grep -q '"status":"running"'; do sleep 0.1; done ) &
    pollers+=($!)
  done
  # Timed once the partial result holds megabytes.
  for _ in $(seq 100); do
    [ "$(curl -s --max-time 30 "http://127.0.0.1:21212/jobs/$job" | wc -c)" -gt 5000000 ] && break
    sleep 0.1
  done
  size=$(curl -s --max-time 30 "http://127.0.0.1:21212/jobs/$job" | wc -c)
  read -r busy_p50 busy_max <<<"$(analyze_latency)"
  status=$(job_end "$job")
  wait "${pollers[@]}"
  echo "besideview: POST /analyze at rest p50 ${rest_p50} ms, longest ${rest_max} ms; beside a polled running job (view of $((size / 1000000)) MB and growing, job $status) p50 ${busy_p50} ms, longest ${busy_max} ms"
  stop_agent
fi

if want health; then
  # The three fake tools, signed in: each call is counted as it starts and again as it ends, and
  # takes about as long as a real tool's start (300 ms), so that calls of requests overlap.
  fake=${ONDREL_FAKE_TOOL:-$PWD/build/test/tests/fake_tool}
  mkdir -p "$work/fake" "$work/bin"
  echo '{"rules":[{"stdin":"ignore","steps":[{"sleep_ms":300},{"sign_in":{}}]}]}' >"$work/tools.json"
  for tool in claude codex gemini; do
    ln -sf "$fake" "$work/fake/$tool"
    cat >"$work/bin/$tool" <<EOF
#!/bin/sh
echo + >>"$work/alive"
FAKE_TOOL_SCENARIO="$work/tools.json" "$work/fake/$tool" "\$@"
code=\$?
echo - >>"$work/alive"
exit \$code
EOF
    chmod +x "$work/bin/$tool"
  done
  mkdir -p "$work/home/.claude" "$work/home/.codex" "$work/home/.gemini"
  echo '{"claudeAiOauth":{"accessToken":"sk-ant-oat01-fake","subscriptionType":"pro"}}' >"$work/home/.claude/.credentials.json"
  echo '{"auth_mode":"chatgpt","tokens":{"id_token":"x","access_token":"x","refresh_token":"x"}}' >"$work/home/.codex/auth.json"
  echo '{"security":{"auth":{"selectedType":"oauth-personal"}}}' >"$work/home/.gemini/settings.json"
  echo '{"access_token":"ya29.fake","refresh_token":"1//fake","token_type":"Bearer"}' >"$work/home/.gemini/oauth_creds.json"
  echo '{"active":"ada@example.com","old":[]}' >"$work/home/.gemini/google_accounts.json"
  extra_path=$work/bin start_agent ""
  : >"$work/alive"
  mkdir -p "$work/replies"
  start=$(date +%s%N)
  seq 300 | xargs -P 40 -I{} curl -s -o "$work/replies/{}" -w '%{http_code}\n' --max-time 60 \
    http://127.0.0.1:21212/health >"$work/codes"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  ok=$(grep -c '^200$' "$work/codes" || true)
  bodies=$(md5sum "$work/replies"/* | cut -d" " -f1 | sort -u | wc -l)
  read -r started most < <(awk '$1 == "+" { n++; s++; if (n > m) m = n } $1 == "-" { n-- } END { print s + 0, m + 0 }' "$work/alive")
  echo "health: 300 GET /health, 40 at once, three tools signed in: $ok answered 200 ($bodies distinct replies) in ${ms} ms; $started tool processes started, up to $most alive at once"
  stop_agent
fi
