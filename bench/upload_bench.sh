#!/usr/bin/env bash
# Uploads one large file to a release build of the agent with curl while
# sampling the agent's memory, then writes and hashes the same bytes locally
# for comparison. See bench/README.md.
#
#   bench/upload_bench.sh [size in MiB, default 2048]
#
# AGENT names the agent binary (default build-release/src/corvelle-agent);
# TMPDIR the folder for the work files (about three times the size).
set -euo pipefail

size_mib=${1:-2048}
agent=${AGENT:-build-release/src/corvelle-agent}
[[ -x $agent ]] || { echo "no agent binary at $agent (build it: see bench/README.md)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvelle-upload-bench.XXXXXX")
agent_pid=
sampler_pid=
cleanup() {
  [[ -n $sampler_pid ]] && kill "$sampler_pid" 2>/dev/null || true
  if [[ -n $agent_pid ]]; then
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A port nobody listens on.
port=
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[[ -n $port ]] || { echo "no free port found" >&2; exit 1; }

kib() { awk '/^'"$1"':/ {print $2}' "/proc/$agent_pid/status" 2>/dev/null; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}'; }
rate() { awk -v m="$size_mib" -v s="$1" 'BEGIN {printf "%.0f", m / s}'; }

echo "preparing ${size_mib} MiB of random bytes in $work"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/source.bin"
expected=$(sha256sum < "$work/source.bin" | cut -d' ' -f1)  # also warms the page cache

SIGNAGE_DATA_DIR="$work/data" SIGNAGE_LISTEN_ADDR="127.0.0.1:$port" \
  SIGNAGE_CLOUD_URL="http://127.0.0.1:9" "$agent" 2> "$work/agent.log" &
agent_pid=$!
for _ in $(seq 200); do
  curl -fsS "http://127.0.0.1:$port/healthz" > /dev/null 2>&1 && break
  sleep 0.05
done
curl -fsS "http://127.0.0.1:$port/healthz" > /dev/null

# Idle figure after a warm-up request, then the peak counter is reset so
# that VmHWM below covers the upload alone.
curl -fsS "http://127.0.0.1:$port/api/ads" > /dev/null
sleep 1
idle_kib=$(kib VmRSS)
echo 5 > "/proc/$agent_pid/clear_refs" 2>/dev/null || true

( peak=0
  while kill -0 "$agent_pid" 2>/dev/null; do
    rss=$(kib VmRSS); rss=${rss:-0}
    (( rss > peak )) && { peak=$rss; echo "$peak" > "$work/peak"; }
    sleep 0.1
  done ) &
sampler_pid=$!

echo "uploading"
start=$(date +%s.%N)
code=$(curl -sS -o "$work/answer.json" -w '%{http_code}' \
  -F "name=bench" -F "file=@$work/source.bin;type=video/mp4" \
  "http://127.0.0.1:$port/api/ads")
upload_s=$(seconds_since "$start")
[[ $code == 201 ]] || { echo "upload answered $code: $(cat "$work/answer.json")" >&2; exit 1; }
sampled_kib=$(cat "$work/peak" 2>/dev/null || echo 0)
hwm_kib=$(kib VmHWM)
kill "$sampler_pid" 2>/dev/null || true
sampler_pid=

id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' "$work/answer.json")
stored=$(sha256sum < "$work/data/media/$id" | cut -d' ' -f1)
[[ $stored == "$expected" ]] || { echo "stored file differs from the source" >&2; exit 1; }
rm -f "$work/data/media/$id"

echo "writing and hashing locally"
# The agent hashes with OpenSSL (SHA extensions where the CPU has them);
# coreutils' sha256sum does not, so both are shown. The local reference is
# the two passes one after the other: hash, then write and fsync.
hasher="openssl dgst -sha256"
command -v openssl > /dev/null || hasher=sha256sum
start=$(date +%s.%N)
$hasher < "$work/source.bin" > /dev/null
hash_s=$(seconds_since "$start")

start=$(date +%s.%N)
sha256sum < "$work/source.bin" > /dev/null
coreutils_s=$(seconds_since "$start")

start=$(date +%s.%N)
cat "$work/source.bin" > "$work/copy.bin"
sync "$work/copy.bin"
write_s=$(seconds_since "$start")
rm -f "$work/copy.bin"
local_s=$(awk -v a="$hash_s" -v b="$write_s" 'BEGIN {printf "%.2f", a + b}')

peak_kib=$(( hwm_kib > sampled_kib ? hwm_kib : sampled_kib ))
growth_kib=$(( peak_kib - idle_kib ))
cat <<EOF

upload of ${size_mib} MiB (curl -F to POST /api/ads, release build)
  agent RSS idle          $(mib "$idle_kib") MiB
  agent RSS peak          $(mib "$peak_kib") MiB (VmHWM $(mib "$hwm_kib"), sampled $(mib "$sampled_kib"))
  growth                  $(mib "$growth_kib") MiB (limit 32 MiB)
  upload                  ${upload_s} s, $(rate "$upload_s") MiB/s
local, same bytes from the page cache
  hash ($hasher)  ${hash_s} s, $(rate "$hash_s") MiB/s
  hash (sha256sum)        ${coreutils_s} s, $(rate "$coreutils_s") MiB/s
  write + fsync           ${write_s} s, $(rate "$write_s") MiB/s (cat > file; sync)
  hash, then write        ${local_s} s, $(rate "$local_s") MiB/s
  upload / local          $(awk -v u="$upload_s" -v l="$local_s" 'BEGIN {printf "%.2f", u / l}')x the local time
EOF
if (( growth_kib > 32 * 1024 )); then
  echo "memory grew by more than 32 MiB" >&2
  exit 1
fi
