#!/usr/bin/env bash
# The bandwidth limit against the throttled figure P1: nginx on loopback serves a file at
# RATE MiB/s per connection (6 connections: 6 x RATE), orb-fetch downloads it with
# --max-speed LIMIT, and the bytes its connections have received (tcp_info's bytes_received of
# every connection to nginx, from ss, four times a second) are summed. Printed: the average and the highest rate over any 10 s window, each as a
# share of LIMIT (held when the highest window is at most 1.05), and the same download without
# a limit.
#
#   bench/max_speed.sh [--build DIR] [--size MiB] [--rate MiB/s] [--limit RATE]...
#
#   --build DIR   build folder holding tools/orb-fetch/orb-fetch (default: build/release)
#   --size MiB    file size (default 256)
#   --rate MiB/s  nginx limit_rate per connection, as in P1 (default 4)
#   --limit RATE  a MaxSpeed value (bytes, or with K or M); may be given more than once
#                 (default: 8M and 2M)
#
# Everything lives in one temporary folder removed at the end; nginx listens on 127.0.0.1 only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/lib/nginx.sh"
build="$root/build/release"
size_mib=256
rate_mib=4
limits=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    --rate) rate_mib=$2; shift 2 ;;
    --limit) limits+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "max_speed.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#limits[@]} -gt 0 ] || limits=(8M 2M)


fetch="$build/tools/orb-fetch/orb-fetch"
for tool in nginx python3 ss "$fetch"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "max_speed.sh: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orb-maxspeed.XXXXXX")
chmod 755 "$work"
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/www/slow" "$work/logs" "$work/out" "$work/nginx" "$work/tmp"
chmod 700 "$work/tmp"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/slow/file.bin"
chmod -R a+rX "$work/www"
nginx_start "$work" "$work/www" "location /slow/ { limit_rate ${rate_mib}m; }" || exit 1
port=$nginx_port
url="http://127.0.0.1:$port/slow/file.bin"

# One download; "seconds bytes-received" samples go to $work/samples.
run() {  # extra orb-fetch arguments...
  rm -rf "$work/out"; mkdir -p "$work/out"
  TMPDIR="$work/tmp" "$fetch" -q --no-md5 "$@" "$url" "$work/out" > "$work/fetch.log" 2>&1 &
  local pid=$!
  python3 - "$pid" "$port" > "$work/samples" <<'PY'
import os, re, subprocess, sys, time
pid, port = int(sys.argv[1]), sys.argv[2]
seen = {}  # local port -> the most that connection had received
while True:
    try:
        os.kill(pid, 0)
    except OSError:
        break
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( dport = :{port} )"],
                         capture_output=True, text=True).stdout
    now = time.time()
    local = None
    for line in out.splitlines():
        m = re.match(r"\d+\s+\d+\s+\S+:(\d+)\s", line)  # Recv-Q Send-Q local peer
        if m:
            local = m.group(1)
            continue
        b = re.search(r"bytes_received:(\d+)", line)
        if b and local:
            seen[local] = max(seen.get(local, 0), int(b.group(1)))
    print(f"{now:.3f} {sum(seen.values())}", flush=True)
    time.sleep(0.25)
PY
  wait "$pid" || { echo "orb-fetch failed:" >&2; cat "$work/fetch.log" >&2; exit 1; }
}

# Average and the highest 10 s window of the samples, in bytes per second.
rates() {
  python3 - "$work/samples" <<'PY'
import sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
rows = [r for r in rows if r[1] > 0] or rows
t0, b0 = rows[0]; t1, b1 = rows[-1]
avg = (b1 - b0) / (t1 - t0)
best = 0.0
for i, (ti, bi) in enumerate(rows):
    for tj, bj in rows[i + 1:]:
        if tj - ti >= 10.0:
            best = max(best, (bj - bi) / (tj - ti))
            break
print(f"{avg:.0f} {best:.0f} {t1 - t0:.1f}")
PY
}

to_bytes() {
  case "$1" in
    *[Kk]) echo $(( ${1%?} * 1024 )) ;;
    *[Mm]) echo $(( ${1%?} * 1048576 )) ;;
    *) echo "$1" ;;
  esac
}

echo "${size_mib} MiB from nginx at ${rate_mib} MiB/s per connection (P1: 6 x ${rate_mib} MiB/s), orb-fetch 6 connections"
run
read -r avg best secs < <(rates)
printf "  no limit        %6.1f s  average %7.2f MiB/s  highest 10 s window %7.2f MiB/s\n" "$secs" \
  "$(echo "$avg / 1048576" | bc -l)" "$(echo "$best / 1048576" | bc -l)"
for limit in "${limits[@]}"; do
  bytes=$(to_bytes "$limit")
  run --max-speed "$limit"
  read -r avg best secs < <(rates)
  printf "  --max-speed %-4s %6.1f s  average %.3f x limit  highest 10 s window %.3f x limit  (held: <= 1.05)\n" \
    "$limit" "$secs" "$(echo "$avg / $bytes" | bc -l)" "$(echo "$best / $bytes" | bc -l)"
done
