#!/usr/bin/env bash
# Whole-download comparison on loopback: starts nginx with its own configuration in a temporary
# folder, makes test files, runs orb-fetch side by side with aria2c, axel and curl, and prints
# the engine's figures P1-P6 with their ratios. Needs the peers of bench/setup and a release
# build of orb-fetch and orb-bench.
#
#   bench/compare.sh [--build DIR] [--big MiB] [--throttled MiB] [--small MiB] [--rate MiB/s]
#                    [--cores LIST]
#
#   --build DIR      build folder holding tools/orb-fetch/orb-fetch and bench/orb-bench
#                    (default: build/release)
#   --big MiB        size of the unthrottled file (default 2048)
#   --throttled MiB  size of the throttled file (default 512)
#   --small MiB      size of the second, small throttled file, where a fixed start-up cost
#                    weighs most (default 96)
#   --rate MiB/s     nginx limit_rate per connection for the throttled files (default 4)
#   --cores LIST     processors of the restricted run of the unthrottled file (taskset -c LIST
#                    on the clients; default 0,1)
#
# CPU is compared twice: orb-fetch without a digest against aria2c without one, and orb-fetch
# with its MD5 check against aria2c with --checksum=md5=... (which also reads the file back
# after the download): the second pair does the same work on both sides.
#
# Everything lives in one temporary folder (files, nginx prefix, logs) removed at the end;
# nginx listens on 127.0.0.1 only and is stopped at the end, also on errors and Ctrl-C.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/release"
big_mib=2048
slow_mib=512
small_mib=96
rate_mib=4
cores=0,1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --big) big_mib=$2; shift 2 ;;
    --throttled) slow_mib=$2; shift 2 ;;
    --small) small_mib=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --rate) rate_mib=$2; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

fetch="$build/tools/orb-fetch/orb-fetch"
microbench="$build/bench/orb-bench"
for tool in nginx aria2c axel curl md5sum taskset /usr/bin/time "$fetch" "$microbench"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "compare.sh: $tool is missing (bench/setup, release build)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orb-compare.XXXXXX")
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# ---- test files ----
mkdir -p "$work/www/big" "$work/www/slow" "$work/logs" "$work/out" "$work/nginx"
echo "making ${big_mib} MiB, ${slow_mib} MiB and ${small_mib} MiB of test data ..."
head -c "$((big_mib * 1024 * 1024))" /dev/urandom > "$work/www/big/big.bin"
head -c "$((slow_mib * 1024 * 1024))" /dev/urandom > "$work/www/slow/slow.bin"
head -c "$((small_mib * 1024 * 1024))" /dev/urandom > "$work/www/slow/small.bin"
chmod -R a+rX "$work/www"
declare -A MD5
MD5[big]=$(md5sum "$work/www/big/big.bin" | cut -d' ' -f1)
MD5[slow]=$(md5sum "$work/www/slow/slow.bin" | cut -d' ' -f1)
MD5[small]=$(md5sum "$work/www/slow/small.bin" | cut -d' ' -f1)
big_md5=${MD5[big]}
slow_md5=${MD5[slow]}
big_bytes=$((big_mib * 1024 * 1024))
slow_bytes=$((slow_mib * 1024 * 1024))
small_bytes=$((small_mib * 1024 * 1024))

# ---- nginx on a free loopback port ----
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18990)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
  log_format bench '\$request_uri \$status \$body_bytes_sent "\$http_range" \$http_user_agent';
  access_log $work/logs/access.log bench;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 5;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /slow/ { limit_rate ${rate_mib}m; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon on;'
for _ in $(seq 50); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done
nginx_pid=$(cat "$work/nginx/nginx.pid")
base="http://127.0.0.1:$port"
curl -sf -o /dev/null -r 0-0 "$base/big/big.bin" || { echo "compare.sh: nginx does not answer" >&2; exit 1; }

# A client's own memory: its private pages (anonymous memory and the private pages of its
# files, Private_Clean + Private_Dirty of /proc/PID/smaps_rollup; shared-library pages that other
# processes share are not counted), sampled every 50 ms while it runs; prints the peak in KiB.
own_peak() {  # own_peak PID: PID is /usr/bin/time, the client is its child
  local peak=0 child kib
  while kill -0 "$1" 2>/dev/null; do
    child=$(awk '{print $1}' "/proc/$1/task/$1/children" 2>/dev/null || true)
    if [ -n "$child" ]; then
      kib=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' "/proc/$child/smaps_rollup" 2>/dev/null || echo 0)
      [ "${kib:-0}" -gt "$peak" ] && peak=$kib
    fi
    sleep 0.05
  done
  echo "$peak"
}

# ---- one measured run: prints "elapsed user sys maxrss_kib own_kib" ----
measure() {
  local out="$work/time.txt" tpid spid
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" > "$work/run.log" 2>&1 &
  tpid=$!
  own_peak "$tpid" > "$work/own.txt" &
  spid=$!
  wait "$tpid" || { echo "run failed: $*" >&2; tail -5 "$work/run.log" >&2; }
  wait "$spid"
  echo "$(cat "$out") $(cat "$work/own.txt")"
}
fresh() { rm -rf "$work/out"; mkdir -p "$work/out"; : > "$work/logs/access.log"; kill -USR1 "$nginx_pid"; sleep 0.2; }
check() {  # file md5
  local got
  got=$(md5sum "$1" 2>/dev/null | cut -d' ' -f1 || true)
  [ "$got" = "$2" ] || echo "  WARNING: $1 has md5 '$got', expected $2" >&2
}
sent_bytes() { awk '{s += $3} END {print s + 0}' "$work/logs/access.log"; }

declare -A T U S M O SENT
run_client() {  # name kind(big|slow|small) command...
  local name=$1 kind=$2; shift 2
  fresh
  read -r e u s m o < <(measure "$@")
  T[$name.$kind]=$e; U[$name.$kind]=$u; S[$name.$kind]=$s; M[$name.$kind]=$m; O[$name.$kind]=$o
  sleep 0.3; SENT[$name.$kind]=$(sent_bytes)
  check "$work/out/$kind.bin" "${MD5[$kind]}"
  printf "  %-22s %-5s %7.2f s  user %6.2f  sys %6.2f  rss %7.1f MB  own %6.1f MB\n" "$name" "$kind" "$e" "$u" "$s" \
    "$(echo "$m / 1024" | bc -l)" "$(echo "$o / 1024" | bc -l)"
}

echo "unthrottled ${big_mib} MiB (P2-P4):"
sync
run_client curl big curl -s -o "$work/out/big.bin" "$base/big/big.bin"
run_client "axel -n 6" big axel -q -n 6 -o "$work/out/big.bin" "$base/big/big.bin"
run_client "aria2c -x6 -s6" big aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o big.bin "$base/big/big.bin"
run_client "orb-fetch" big "$fetch" -q --no-md5 "$base/big/big.bin" "$work/out"
run_client "orb-fetch +md5" big "$fetch" -q "$base/big/big.bin" "$work/out" "$big_md5"
run_client "aria2c +md5" big aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false --checksum=md5="$big_md5" -d "$work/out" -o big.bin "$base/big/big.bin"

echo "unthrottled ${big_mib} MiB on processors ${cores} only (taskset -c ${cores}):"
pin=(taskset -c "$cores")
run_client "curl @${cores}" big "${pin[@]}" curl -s -o "$work/out/big.bin" "$base/big/big.bin"
run_client "aria2c @${cores}" big "${pin[@]}" aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o big.bin "$base/big/big.bin"
run_client "aria2c +md5 @${cores}" big "${pin[@]}" aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false --checksum=md5="$big_md5" -d "$work/out" -o big.bin "$base/big/big.bin"
run_client "orb-fetch @${cores}" big "${pin[@]}" "$fetch" -q --no-md5 "$base/big/big.bin" "$work/out"
run_client "orb-fetch +md5 @${cores}" big "${pin[@]}" "$fetch" -q "$base/big/big.bin" "$work/out" "$big_md5"

echo "throttled ${slow_mib} MiB at ${rate_mib} MiB/s per connection (P1):"
run_client "axel -n 6" slow axel -q -n 6 -o "$work/out/slow.bin" "$base/slow/slow.bin"
run_client "aria2c -x6 -s6" slow aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o slow.bin "$base/slow/slow.bin"
run_client "orb-fetch" slow "$fetch" -q --no-md5 "$base/slow/slow.bin" "$work/out"
run_client "orb-fetch +md5" slow "$fetch" -q "$base/slow/slow.bin" "$work/out" "$slow_md5"

echo "throttled ${small_mib} MiB at ${rate_mib} MiB/s per connection (P1, small file):"
run_client "axel -n 6" small axel -q -n 6 -o "$work/out/small.bin" "$base/slow/small.bin"
run_client "aria2c -x6 -s6" small aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o small.bin "$base/slow/small.bin"
run_client "orb-fetch" small "$fetch" -q --no-md5 "$base/slow/small.bin" "$work/out"
run_client "orb-fetch +md5" small "$fetch" -q "$base/slow/small.bin" "$work/out" "${MD5[small]}"

# ---- P6: kill -9 at half of the throttled download, then start again ----
# "sent twice" is what both runs took beyond the file's size; it includes what every whole run
# takes beyond it too (the probe's first answer, tails of split ranges). "lost to the kill" is
# what both runs took beyond one whole run of the same client (the throttled run above); both
# move by a few MiB from run to run. For orb-fetch the direct figure is what the server had sent
# before the kill that the saved trailer does not claim: that much is fetched again.
limit=$((6 * rate_mib * 1024 * 1024))
half=$(echo "$slow_bytes / $limit / 2" | bc -l)
kill_and_resume() {  # name whole-run-name command...
  local name=$1 whole=$2; shift 2
  fresh
  "$@" > "$work/run.log" 2>&1 &
  local pid=$!
  sleep "$half"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sleep 0.3
  local first; first=$(sent_bytes)
  # orb-fetch: what its saved trailer claims as written, against what the server had sent.
  local claimed=""
  if [ -f "$work/out/slow.bin.~P2S" ]; then
    claimed=$(python3 - "$work/out/slow.bin.~P2S" "$slow_bytes" <<'EOP'
import struct, sys
data = open(sys.argv[1], 'rb').read()[int(sys.argv[2]):]
count = struct.unpack('<i', data[-4:])[0]
print(sum(struct.unpack('<qqq', data[i * 24:i * 24 + 24])[2] for i in range(count)))
EOP
)
  fi
  : > "$work/logs/access.log"; kill -USR1 "$nginx_pid"; sleep 0.2
  "$@" > "$work/run2.log" 2>&1 || { echo "  second run of $name failed" >&2; tail -3 "$work/run2.log" >&2; }
  sleep 0.3
  local second; second=$(sent_bytes)
  local twice=$((first + second - slow_bytes))
  local lost=$((first + second - ${SENT[$whole.slow]}))
  check "$work/out/slow.bin" "$slow_md5"
  printf "  %-22s first run %6.1f MiB, second %6.1f MiB, sent twice %6.1f MiB = %5.2f s, lost to the kill %6.1f MiB = %5.2f s of transfer\n" "$name" \
    "$(echo "$first / 1048576" | bc -l)" "$(echo "$second / 1048576" | bc -l)" "$(echo "$twice / 1048576" | bc -l)" \
    "$(echo "$twice / $limit" | bc -l)" "$(echo "$lost / 1048576" | bc -l)" "$(echo "$lost / $limit" | bc -l)"
  P6[$name]=$(echo "$twice / $limit" | bc -l)
  P6L[$name]=$(echo "$lost / $limit" | bc -l)
  if [ -n "$claimed" ]; then
    P6U[$name]=$(echo "($first - $claimed) / $limit" | bc -l)
    printf "  %-22s at the kill the server had sent %6.1f MiB that the saved trailer did not claim = %5.2f s of transfer\n" \
      "$name" "$(echo "($first - $claimed) / 1048576" | bc -l)" "${P6U[$name]}"
  fi
}
declare -A P6 P6L P6U
echo "kill -9 at half of the throttled download and start again (P6):"
kill_and_resume "orb-fetch" "orb-fetch +md5" "$fetch" -q "$base/slow/slow.bin" "$work/out" "$slow_md5"
kill_and_resume "aria2c -x6 -s6" "aria2c -x6 -s6" aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=false --auto-file-renaming=false -c -d "$work/out" -o slow.bin "$base/slow/slow.bin"

# ---- P5: MD5 of 1 GiB ----
echo "MD5 of 1 GiB (P5):"
head -c $((1024 * 1024 * 1024)) "$work/www/big/big.bin" > "$work/md5.bin" 2>/dev/null || true
md5sum "$work/md5.bin" > /dev/null
md5sum_runs=()
for _ in 1 2 3; do md5sum_runs+=("$(/usr/bin/time -f "%e" md5sum "$work/md5.bin" 2>&1 >/dev/null | tail -1)"); done
md5sum_s=$(printf "%s\n" "${md5sum_runs[@]}" | sort -n | sed -n 2p)
orb_md5_ms=$(ORB_BENCH_MD5_FILE="$work/md5.bin" "$microbench" --benchmark_filter='^BM_FileMd5$' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null | awk -F, '/_median/ {print $3}')
orb_md5_s=$(echo "$orb_md5_ms / 1000" | bc -l)
printf "  md5sum %.2f s, FileMd5 %.2f s (medians of 3)\n" "$md5sum_s" "$orb_md5_s"

# ---- the figures ----
gib_big=$(echo "$big_bytes / 1073741824" | bc -l)
tp() { echo "$1 / ${T[$2]} / 1048576" | bc -l; }          # bytes, key -> MiB/s
cpu() { echo "(${U[$1]} + ${S[$1]}) / $gib_big" | bc -l; } # key -> CPU s per GiB
p1=$(echo "$(tp "$slow_bytes" "orb-fetch.slow") / (6 * $rate_mib)" | bc -l)
p1_md5=$(echo "$(tp "$slow_bytes" "orb-fetch +md5.slow") / (6 * $rate_mib)" | bc -l)
p2=$(echo "$(tp "$big_bytes" "orb-fetch.big") / $(tp "$big_bytes" curl.big)" | bc -l)
p2_axel=$(echo "${T[axel -n 6.big]} / ${T[orb-fetch.big]}" | bc -l)
p2_aria=$(echo "${T[aria2c -x6 -s6.big]} / ${T[orb-fetch.big]}" | bc -l)
p3=$(echo "$(cpu orb-fetch.big) / $(cpu "aria2c -x6 -s6.big")" | bc -l)
p3_md5=$(echo "$(cpu "orb-fetch +md5.big") / $(cpu "aria2c +md5.big")" | bc -l)
p3_md5_unfair=$(echo "$(cpu "orb-fetch +md5.big") / $(cpu "aria2c -x6 -s6.big")" | bc -l)
p1_small=$(echo "$(tp "$small_bytes" "orb-fetch.small") / (6 * $rate_mib)" | bc -l)
p1_small_md5=$(echo "$(tp "$small_bytes" "orb-fetch +md5.small") / (6 * $rate_mib)" | bc -l)
p4=$(echo "${M[orb-fetch.big]} / 1024" | bc -l)
p4_md5=$(echo "${M[orb-fetch +md5.big]} / 1024" | bc -l)
p5=$(echo "$orb_md5_s / $md5sum_s" | bc -l)

echo
echo "figure                                             measured        target"
printf "P1 throttled throughput / (6 x %d MiB/s)            %6.3f          >= 0.97   (aria2c %.3f, axel %.3f)\n" "$rate_mib" "$p1" \
  "$(echo "$(tp "$slow_bytes" "aria2c -x6 -s6.slow") / (6 * $rate_mib)" | bc -l)" "$(echo "$(tp "$slow_bytes" "axel -n 6.slow") / (6 * $rate_mib)" | bc -l)"
printf "P1 the same, MD5 check of the file included       %6.3f\n" "$p1_md5"
printf "P1 %4d MiB throttled file / (6 x %d MiB/s)          %6.3f          >= 0.97   (aria2c %.3f, axel %.3f)\n" "$small_mib" "$rate_mib" \
  "$p1_small" "$(echo "$(tp "$small_bytes" "aria2c -x6 -s6.small") / (6 * $rate_mib)" | bc -l)" \
  "$(echo "$(tp "$small_bytes" "axel -n 6.small") / (6 * $rate_mib)" | bc -l)"
printf "P1 the same, MD5 check of the file included       %6.3f\n" "$p1_small_md5"
printf "P2 unthrottled throughput / curl's                  %6.3f          >= 0.90\n" "$p2"
printf "P2 axel time / orb-fetch time                       %6.3f          >  1\n" "$p2_axel"
printf "P2 aria2c time / orb-fetch time                     %6.3f          >  1\n" "$p2_aria"
printf "P3 CPU s per GiB / aria2c's (transfer only)         %6.3f          <= 1      (orb %.2f, aria2c %.2f s/GiB)\n" "$p3" \
  "$(cpu orb-fetch.big)" "$(cpu "aria2c -x6 -s6.big")"
printf "P3 CPU s per GiB / aria2c's, both checking MD5     %6.3f          <= 1      (orb %.2f, aria2c %.2f s/GiB)\n" "$p3_md5" \
  "$(cpu "orb-fetch +md5.big")" "$(cpu "aria2c +md5.big")"
printf "P3 orb-fetch with MD5 / aria2c without (unfair)     %6.3f\n" "$p3_md5_unfair"
printf "P3 on %s: CPU / aria2c's (transfer only)           %6.3f          (orb %.2f, aria2c %.2f s/GiB)\n" "$cores" \
  "$(echo "$(cpu "orb-fetch @${cores}.big") / $(cpu "aria2c @${cores}.big")" | bc -l)" "$(cpu "orb-fetch @${cores}.big")" \
  "$(cpu "aria2c @${cores}.big")"
printf "P3 on %s: CPU / aria2c's, both checking MD5        %6.3f          (orb %.2f, aria2c %.2f s/GiB)\n" "$cores" \
  "$(echo "$(cpu "orb-fetch +md5 @${cores}.big") / $(cpu "aria2c +md5 @${cores}.big")" | bc -l)" \
  "$(cpu "orb-fetch +md5 @${cores}.big")" "$(cpu "aria2c +md5 @${cores}.big")"
printf "P2 on %s: throughput / curl's                      %6.3f          (aria2c time / orb's %.3f, with MD5 %.3f)\n" "$cores" \
  "$(echo "$(tp "$big_bytes" "orb-fetch @${cores}.big") / $(tp "$big_bytes" "curl @${cores}.big")" | bc -l)" \
  "$(echo "${T[aria2c @${cores}.big]} / ${T[orb-fetch @${cores}.big]}" | bc -l)" \
  "$(echo "${T[aria2c +md5 @${cores}.big]} / ${T[orb-fetch +md5 @${cores}.big]}" | bc -l)"
printf "P4 peak RSS of orb-fetch during the transfer (MB)   %6.1f          <= 11     (aria2c %.1f, curl %.1f)\n" "$p4" \
  "$(echo "${M[aria2c -x6 -s6.big]} / 1024" | bc -l)" "$(echo "${M[curl.big]} / 1024" | bc -l)"
printf "P4 the same, MD5 check after the transfer included %6.1f          <= 11\n" "$p4_md5"
printf "P4 own memory of orb-fetch (private pages, MB)      %6.1f          <= 6      (aria2c %.1f, curl %.1f)\n" \
  "$(echo "${O[orb-fetch.big]} / 1024" | bc -l)" "$(echo "${O[aria2c -x6 -s6.big]} / 1024" | bc -l)" "$(echo "${O[curl.big]} / 1024" | bc -l)"
printf "P5 FileMd5 time / md5sum time (1 GiB)               %6.3f          <= 1\n" "$p5"
printf "P6 bytes sent twice after kill -9, seconds          %6.2f                    (aria2c %.2f)\n" "${P6[orb-fetch]}" "${P6[aria2c -x6 -s6]}"
printf "P6 the same beyond one whole run (lost), seconds    %6.2f                    (aria2c %.2f)\n" "${P6L[orb-fetch]}" "${P6L[aria2c -x6 -s6]}"
printf "P6 sent before the kill, not in the trailer, s      %6.2f          <= 0.25\n" "${P6U[orb-fetch]:-0}"
