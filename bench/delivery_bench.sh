#!/usr/bin/env bash
# Many screens at once against a release build of the agent: keep-alive
# connections asking what plays now, parallel downloads of one large media
# file, and nginx serving the same file on this machine for comparison, all
# in one run. See bench/README.md.
#
#   bench/delivery_bench.sh [screens, default 500]
#
# Environment: AGENT (default build-release/src/corvelle-agent), DOWNLOADER
# (default build-release/bench/media_download), MEDIA_MIB (size of the large
# file, default 256), DOWNLOADS (parallel downloads, default 32), PHASE_SECONDS
# (length of each measured phase, default 15), ROUNDS (media-only rounds,
# agent and nginx taking turns, default 2), TMPDIR (work folder; needs about
# twice MEDIA_MIB).
set -euo pipefail

screens=${1:-500}
agent=${AGENT:-build-release/src/corvelle-agent}
downloader=${DOWNLOADER:-build-release/bench/media_download}
media_mib=${MEDIA_MIB:-256}
downloads=${DOWNLOADS:-32}
secs=${PHASE_SECONDS:-15}
rounds=${ROUNDS:-2}
lua=$(cd "$(dirname "$0")" && pwd)/now_playing.lua

need() { command -v "$1" > /dev/null || { echo "$1 is missing (scripts/install-deps --bench)" >&2; exit 2; }; }
need wrk; need nginx; need curl
[[ -x $agent ]] || { echo "no agent binary at $agent (build it: see bench/README.md)" >&2; exit 2; }
[[ -x $downloader ]] || { echo "no downloader at $downloader (ninja -C build-release media_download)" >&2; exit 2; }
[[ -r $lua ]] || { echo "missing $lua" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvelle-delivery-bench.XXXXXX")
agent_pid=
nginx_pid=
sampler_pid=
load_pids=()
stop_pid() {
  [[ -n $1 ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local p
  for p in "${load_pids[@]}"; do stop_pid "$p"; done
  stop_pid "$sampler_pid"
  stop_pid "$nginx_pid"
  stop_pid "$agent_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port nobody listens on.
free_port() {
  local candidate
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then echo "$candidate"; return; fi
  done
  echo "no free port found" >&2
  exit 1
}

kib() { awk '/^'"$2"':/ {print $2}' "/proc/$1/status" 2>/dev/null; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
ticks() {  # CPU time (user + system, clock ticks) of the given processes
  local total=0 p t
  for p in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
hz=$(getconf CLK_TCK)

agent_port=$(free_port)
nginx_port=$(free_port)
while [[ $nginx_port == "$agent_port" ]]; do nginx_port=$(free_port); done
base="http://127.0.0.1:$agent_port"

# api STATUS METHOD PATH [curl arguments]: prints the answer's body, stops
# the run when the status differs.
api() {
  local want=$1 method=$2 path=$3 out code
  shift 3
  out=$(curl -sS -X "$method" -w '\n%{http_code}' "$@" "$base$path")
  code=${out##*$'\n'}
  out=${out%$'\n'*}
  [[ $code == "$want" ]] || { echo "$method $path answered $code: $out" >&2; exit 1; }
  printf '%s' "$out"
}
json_api() { api "$1" "$2" "$3" -H 'Content-Type: application/json' --data-binary "$4"; }
field() { sed -nE 's/.*"'"$1"'":"([^"]*)".*/\1/p'; }

echo "preparing ${media_mib} MiB of random bytes and a shop's media in $work"
mkdir -p "$work/files"
head -c "$((media_mib * 1024 * 1024))" /dev/urandom > "$work/files/tour.mp4"
expected=$(sha256sum < "$work/files/tour.mp4" | cut -d' ' -f1)
for i in $(seq 10); do
  head -c "$(( (200 + 60 * i) * 1024 ))" /dev/urandom > "$work/files/offer$i.jpg"
done
for i in 1 2 3; do head -c "$((8 * 1024 * 1024))" /dev/urandom > "$work/files/clip$i.mp4"; done

SIGNAGE_DATA_DIR="$work/data" SIGNAGE_LISTEN_ADDR="127.0.0.1:$agent_port" \
  "$agent" 2> "$work/agent.log" &
agent_pid=$!
for _ in $(seq 200); do
  curl -fsS "$base/healthz" > /dev/null 2>&1 && break
  sleep 0.05
done
curl -fsS "$base/healthz" > /dev/null

# The shop: the host zone, ten images, three short clips and the large
# video; four playlists; two schedules of the top priority active now (so
# their items are interleaved), one of a lower priority and one switched off.
echo "setting up the content through the agent's API"
zone=Europe/Berlin
json_api 200 PUT /api/settings "{\"timezone\":\"$zone\"}" > /dev/null
upload() {  # upload FILE TYPE NAME: prints the new ad's id
  api 201 POST /api/ads -F "name=$3" -F "file=@$work/files/$1;type=$2" | field id
}
offers=()
for i in $(seq 10); do offers+=("$(upload "offer$i.jpg" image/jpeg "Offer $i")"); done
clips=()
for i in 1 2 3; do clips+=("$(upload "clip$i.mp4" video/mp4 "Clip $i")"); done
tour=$(upload tour.mp4 video/mp4 "Store tour")

playlist() {  # playlist NAME ITEM...: ITEM is ad:duration_ms:weight; prints the id
  local id items="" ad ms w
  id=$(json_api 201 POST /api/playlists "{\"name\":\"$1\"}" | field id)
  shift
  for item in "$@"; do
    IFS=: read -r ad ms w <<< "$item"
    items+="${items:+,}{\"ad_id\":\"$ad\",\"duration_ms\":$ms,\"weight\":$w}"
  done
  json_api 204 PUT "/api/playlists/$id/items" "{\"items\":[$items]}" > /dev/null
  echo "$id"
}
loop=$(playlist "Store loop" "${offers[0]}:8000:2" "${offers[1]}:8000:1" "${offers[2]}:8000:1" \
  "${clips[0]}:15000:1" "${offers[3]}:8000:1" "$tour:60000:1")
lunch=$(playlist "Lunch offers" "${offers[4]}:10000:3" "${offers[5]}:10000:2" \
  "${clips[1]}:20000:1" "${offers[6]}:10000:2" "$tour:60000:1")
sale=$(playlist "Week sale" "${offers[7]}:6000:2" "${offers[8]}:6000:2" "${offers[9]}:6000:1" \
  "${clips[2]}:12000:1" "${offers[0]}:6000:1")
winter=$(playlist "Winter campaign" "${offers[1]}:8000:1" "${clips[0]}:15000:1")

# A daily window around the current time in the host zone, inside the day.
hms() { printf '%02d:%02d:%02d' $(($1 / 3600)) $(($1 % 3600 / 60)) $(($1 % 60)); }
now_s=$(( 10#$(TZ=$zone date +%H) * 3600 + 10#$(TZ=$zone date +%M) * 60 + 10#$(TZ=$zone date +%S) ))
from=$(( now_s > 3600 ? now_s - 3600 : 0 ))
to=$(( now_s + 7200 < 86399 ? now_s + 7200 : 86399 ))
today=$(TZ=$zone date +%F)
schedule() { json_api 201 POST /api/schedules "$1" > /dev/null; }
schedule "{\"name\":\"All day\",\"playlist_id\":\"$loop\",\"priority\":0}"
schedule "{\"name\":\"Lunch\",\"playlist_id\":\"$lunch\",\"priority\":5,\"start_time\":\"$(hms $from)\",\"end_time\":\"$(hms $to)\"}"
schedule "{\"name\":\"This week\",\"playlist_id\":\"$sale\",\"priority\":5,\"start_date\":\"$(TZ=$zone date -d yesterday +%F)\",\"end_date\":\"$(TZ=$zone date -d '+6 days' +%F)\",\"days_of_week\":[$(TZ=$zone date +%u)]}"
schedule "{\"name\":\"Winter\",\"playlist_id\":\"$winter\",\"priority\":9,\"is_active\":false,\"start_date\":\"$today\"}"

echo "pairing $screens screens"
: > "$work/tokens"
for i in $(seq "$screens"); do
  id=$(api 201 POST /api/screen/register | field screen_id)
  json_api 204 POST "/api/screens/$id/claim" "{\"name\":\"Screen $i\"}" > /dev/null
  token=$(api 200 GET "/api/screen/poll/$id" | field screen_token)
  [[ ${#token} == 64 ]] || { echo "screen $id got no token" >&2; exit 1; }
  echo "$token" >> "$work/tokens"
done
mapfile -t tokens < "$work/tokens"

now_answer=$(api 200 GET /api/screen/now -H "X-Screen-Token: ${tokens[0]}")
entries=$(grep -o '"ad_id"' <<< "$now_answer" | wc -l)
(( entries > 0 )) || { echo "nothing plays now: $now_answer" >&2; exit 1; }

# nginx serves the very same file (a hard link: the same page cache), with
# sendfile, as the current user, on its own port.
mkdir -p "$work/nginx/www/media" "$work/nginx/tmp"
ln "$work/data/media/$tour" "$work/nginx/www/media/tour.mp4"
{
  (( EUID == 0 )) && echo "user $(id -un) $(id -gn);"
  cat <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp;
  types { video/mp4 mp4; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
EOF
} > "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/media/tour.mp4" -r 0-0 2>/dev/null && break
  sleep 0.05
done

# Both serve exactly the uploaded bytes (this also puts the file in the page
# cache before anything is timed).
agent_paths=()
for i in $(seq 0 $((downloads - 1))); do
  agent_paths+=("/api/screen/media/$tour?t=${tokens[$((i % ${#tokens[@]}))]}")
done
nginx_path=/media/tour.mp4
got=$(curl -fsS "$base${agent_paths[0]}" | sha256sum | cut -d' ' -f1)
[[ $got == "$expected" ]] || { echo "the agent served other bytes" >&2; exit 1; }
got=$(curl -fsS "http://127.0.0.1:$nginx_port$nginx_path" | sha256sum | cut -d' ' -f1)
[[ $got == "$expected" ]] || { echo "nginx served other bytes" >&2; exit 1; }

idle_kib=$(kib "$agent_pid" VmRSS)
idle_threads=$(kib "$agent_pid" Threads)

# Phase bookkeeping: the agent's peak memory counter is reset before each
# phase; its thread count is sampled during it.
peak_kib=0
phase_begin() {
  echo 5 > "/proc/$agent_pid/clear_refs" 2>/dev/null || true
  echo 0 > "$work/threads"
  ( max=0
    while kill -0 "$agent_pid" 2>/dev/null; do
      t=$(kib "$agent_pid" Threads); t=${t:-0}
      (( t > max )) && { max=$t; echo "$max" > "$work/threads"; }
      sleep 0.2
    done ) &
  sampler_pid=$!
  agent_ticks0=$(ticks "$agent_pid")
  nginx_ticks0=$(ticks $(nginx_pids))
}
phase_end() {  # sets hwm, threads, agent_cpu, nginx_cpu (seconds)
  hwm=$(kib "$agent_pid" VmHWM)
  agent_cpu=$(awk -v a="$agent_ticks0" -v b="$(ticks "$agent_pid")" -v hz="$hz" 'BEGIN {printf "%.1f", (b - a) / hz}')
  nginx_cpu=$(awk -v a="$nginx_ticks0" -v b="$(ticks $(nginx_pids))" -v hz="$hz" 'BEGIN {printf "%.1f", (b - a) / hz}')
  stop_pid "$sampler_pid"
  sampler_pid=
  threads=$(cat "$work/threads")
  (( hwm > peak_kib )) && peak_kib=$hwm
  return 0
}

# run_pollers SECONDS OUT [PACE_MS]: wrk over every screen's token, latency
# recorded; with a pace, each connection waits that long between requests.
run_pollers() {
  NOW_PACE_MS=${3:-} wrk -t2 -c"$screens" -d"${1}s" --timeout 10s --latency -s "$lua" "$base" \
    -- "$work/tokens" > "$2"
  if grep -q 'Non-2xx' "$2"; then cat "$2" >&2; echo "now playing answered errors" >&2; exit 1; fi
}
# run_downloads PORT OUT PATH...: the downloader for the phase's length.
run_downloads() {
  local port=$1 out=$2
  shift 2
  "$downloader" "$port" "$downloads" "$secs" "$@" > "$out" || { cat "$out" >&2; exit 1; }
}
ms() {  # a wrk duration (12.3us, 4.5ms, 1.2s) in milliseconds
  awk -v d="$1" 'BEGIN {
    v = d + 0
    if (d ~ /us$/) v /= 1000; else if (d ~ /ms$/) v = v; else if (d ~ /m$/) v *= 60000; else if (d ~ /s$/) v *= 1000
    printf "%.1f", v }'
}
rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$1"; }
p50() { ms "$(awk '$1 == "50%" {print $2}' "$1")"; }
p99() { ms "$(awk '$1 == "99%" {print $2}' "$1")"; }
socket_errors() {
  local e
  e=$(awk -F'Socket errors: ' '/Socket errors/ {print $2}' "$1")
  echo "${e:-none}"
}
field_of() { sed -nE 's/.*'"$1"'=([0-9.]+).*/\1/p' "$2"; }
mibs() { awk -v b="$(field_of bytes "$1")" -v s="$(field_of seconds "$1")" 'BEGIN {printf "%.0f", b / 1048576 / s}'; }
per_gib() { awk -v c="$1" -v b="$(field_of bytes "$2")" 'BEGIN {printf "%.2f", c / (b / 1073741824)}'; }

echo "warming up (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
wrk -t2 -c"$screens" -d3s --timeout 10s -s "$lua" "$base" -- "$work/tokens" > /dev/null

echo "now playing alone: $screens connections, ${secs} s"
phase_begin
run_pollers "$secs" "$work/now_alone"
phase_end
now_alone_hwm=$hwm now_alone_threads=$threads now_alone_cpu=$agent_cpu

echo "now playing alone, each screen about once a second: ${secs} s"
phase_begin
run_pollers "$secs" "$work/paced_alone" 1000
phase_end
paced_alone_cpu=$agent_cpu

agent_bytes=0 agent_time=0 nginx_bytes=0 nginx_time=0
media_lines=()
for r in $(seq "$rounds"); do
  echo "media alone, round $r: $downloads downloads of ${media_mib} MiB, agent then nginx, ${secs} s each"
  phase_begin
  run_downloads "$agent_port" "$work/media_agent_$r" "${agent_paths[@]}"
  phase_end
  media_hwm=$hwm media_threads=$threads
  media_lines+=("  round $r  agent $(mibs "$work/media_agent_$r") MiB/s ($(field_of downloads "$work/media_agent_$r") complete, CPU $(per_gib "$agent_cpu" "$work/media_agent_$r") s/GiB)")
  phase_begin
  run_downloads "$nginx_port" "$work/media_nginx_$r" "$nginx_path"
  phase_end
  media_lines[-1]+=", nginx $(mibs "$work/media_nginx_$r") MiB/s ($(field_of downloads "$work/media_nginx_$r") complete, CPU $(per_gib "$nginx_cpu" "$work/media_nginx_$r") s/GiB)"
  agent_bytes=$(awk -v a="$agent_bytes" -v b="$(field_of bytes "$work/media_agent_$r")" 'BEGIN {printf "%.0f", a + b}')
  agent_time=$(awk -v a="$agent_time" -v b="$(field_of seconds "$work/media_agent_$r")" 'BEGIN {print a + b}')
  nginx_bytes=$(awk -v a="$nginx_bytes" -v b="$(field_of bytes "$work/media_nginx_$r")" 'BEGIN {printf "%.0f", a + b}')
  nginx_time=$(awk -v a="$nginx_time" -v b="$(field_of seconds "$work/media_nginx_$r")" 'BEGIN {print a + b}')
done
agent_rate=$(awk -v b="$agent_bytes" -v s="$agent_time" 'BEGIN {printf "%.0f", b / 1048576 / s}')
nginx_rate=$(awk -v b="$nginx_bytes" -v s="$nginx_time" 'BEGIN {printf "%.0f", b / 1048576 / s}')

# both PACE_MS NAME PORT PATH...: pollers (paced when PACE_MS is not empty)
# and downloads from the given server at the same time; the results go to
# both_now_NAME and both_media_NAME.
both() {
  local pace=$1 name=$2 port=$3
  shift 3
  echo "now playing${pace:+ (each screen about once every $pace ms)} with $downloads downloads from ${name%_*}: ${secs} s"
  phase_begin
  "$downloader" "$port" "$downloads" "$secs" "$@" > "$work/both_media_$name" &
  load_pids+=($!)
  run_pollers "$secs" "$work/both_now_$name" "$pace"
  wait "${load_pids[-1]}" || { cat "$work/both_media_$name" >&2; exit 1; }
  unset 'load_pids[-1]'
  phase_end
}
both "" agent "$agent_port" "${agent_paths[@]}"
both_hwm=$hwm both_threads=$threads both_cpu=$agent_cpu
both 1000 agent_paced "$agent_port" "${agent_paths[@]}"
paced_both_cpu=$agent_cpu
both "" nginx "$nginx_port" "$nginx_path"
control_cpu=$agent_cpu control_nginx_cpu=$nginx_cpu

now_bytes=$(curl -sS -H "X-Screen-Token: ${tokens[0]}" "$base/api/screen/now" | wc -c)
cat <<EOF

delivery to $screens screens (release build; agent, nginx and the load share $(nproc) cores)
  shop: 14 ads, 4 playlists, 2 schedules of the top priority active now;
        now playing answers $entries entries ($now_bytes bytes)
  agent RSS idle          $(mib "$idle_kib") MiB, $idle_threads threads
now playing, $screens keep-alive connections (wrk -t2, one token per screen in turn), ${secs} s each
  alone                   $(rps "$work/now_alone") req/s, p50 $(p50 "$work/now_alone") ms, p99 $(p99 "$work/now_alone") ms; agent CPU ${now_alone_cpu} s
  with agent downloads    $(rps "$work/both_now_agent") req/s, p50 $(p50 "$work/both_now_agent") ms, p99 $(p99 "$work/both_now_agent") ms; agent CPU ${both_cpu} s
  with nginx downloads    $(rps "$work/both_now_nginx") req/s, p50 $(p50 "$work/both_now_nginx") ms, p99 $(p99 "$work/both_now_nginx") ms; agent CPU ${control_cpu} s, nginx ${control_nginx_cpu} s
  socket errors           alone: $(socket_errors "$work/now_alone"); with agent downloads: $(socket_errors "$work/both_now_agent"); with nginx downloads: $(socket_errors "$work/both_now_nginx")
now playing, the same connections, each asking about once a second (waits of 0.5 to 1.5 s)
  alone                   $(rps "$work/paced_alone") req/s, p50 $(p50 "$work/paced_alone") ms, p99 $(p99 "$work/paced_alone") ms; agent CPU ${paced_alone_cpu} s
  with agent downloads    $(rps "$work/both_now_agent_paced") req/s, p50 $(p50 "$work/both_now_agent_paced") ms, p99 $(p99 "$work/both_now_agent_paced") ms; agent CPU ${paced_both_cpu} s
  socket errors           alone: $(socket_errors "$work/paced_alone"); with agent downloads: $(socket_errors "$work/both_now_agent_paced")
media, $downloads parallel downloads of ${media_mib} MiB (one reader, 256 KiB reads)
$(printf '%s\n' "${media_lines[@]}")
  agent                   $agent_rate MiB/s
  nginx (sendfile on)     $nginx_rate MiB/s
  agent / nginx           $(awk -v a="$agent_rate" -v n="$nginx_rate" 'BEGIN {printf "%.2f", a / n}')
  while polled            agent $(mibs "$work/both_media_agent") MiB/s, nginx $(mibs "$work/both_media_nginx") MiB/s
  while polled once a second  agent $(mibs "$work/both_media_agent_paced") MiB/s
agent memory (VmHWM, reset before each phase) and threads (sampled)
  now playing alone       $(mib "$now_alone_hwm") MiB, $now_alone_threads threads
  media alone             $(mib "$media_hwm") MiB, $media_threads threads
  both                    $(mib "$both_hwm") MiB, $both_threads threads
  peak                    $(mib "$peak_kib") MiB
EOF
