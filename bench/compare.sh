#!/usr/bin/env bash
# Whole-download comparison on loopback: starts nginx with its own configuration in a temporary
# folder, makes test files, runs orb-fetch side by side with aria2c, axel and curl, and prints
# the engine's figures P1-P6 with their ratios. Needs the peers of bench/setup and a release
# build of orb-fetch and orb-bench.
#
#   bench/compare.sh [--build DIR] [--baseline DIR] [--runs N] [--groups LIST] [--big MiB]
#                    [--throttled MiB] [--small MiB] [--rate MiB/s] [--cores LIST]
#                    [--load-jobs N]
#
#   --build DIR      build folder holding tools/orb-fetch/orb-fetch and bench/orb-bench
#                    (default: build/release)
#   --baseline DIR   another build's orb-fetch, run as one more client ("base") in every group,
#                    interleaved with the others, so that a before/after pair sees the same load
#   --runs N         counted runs of every client in every group (default 5, at least 5 for the
#                    figures' medians; fewer only for a quick look)
#   --groups LIST    comma-separated groups to run (default: all): quiet, pinned, loaded (the
#                    unthrottled file; P2-P4), slow, small (throttled; P1), kill (P6), md5 (P5)
#   --big MiB        size of the unthrottled file (default 2048)
#   --throttled MiB  size of the throttled file (default 512)
#   --small MiB      size of the second, small throttled file, where a fixed start-up cost
#                    weighs most (default 96)
#   --rate MiB/s     nginx limit_rate per connection for the throttled files (default 4)
#   --cores LIST     processors of the pinned group (taskset -c LIST on every client; default 0,1)
#   --load-jobs N    processes of the load of the loaded group (default: the processor count)
#
# Every group runs each of its clients N times in rotating order (round r starts at the r-th
# client), so that a drift of the machine's speed falls on all of them alike; every figure is
# the median of its N runs (min and max beside it). The loaded group runs with a CPU and disk
# load started before its first run and stopped after its last: stress-ng with N CPU workers
# and one disk writer, in this script's temporary folder, as a parallel build loads a machine.
#
# CPU is compared twice: orb-fetch without a digest against aria2c without one, and orb-fetch
# with its MD5 check against aria2c with --checksum=md5=... (which also reads the file back
# after the download): the second pair does the same work on both sides.
#
# Everything lives in one temporary folder (files, nginx prefix, logs) removed at the end;
# nginx listens on 127.0.0.1 only and is stopped at the end, also on errors and Ctrl-C, and so
# is the load.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/lib/nginx.sh"
build="$root/build/release"
baseline=""
runs=5
groups=quiet,pinned,loaded,slow,small,kill,md5
big_mib=2048
slow_mib=512
small_mib=96
rate_mib=4
cores=0,1
load_jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --baseline) baseline=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --groups) groups=$2; shift 2 ;;
    --big) big_mib=$2; shift 2 ;;
    --throttled) slow_mib=$2; shift 2 ;;
    --small) small_mib=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --rate) rate_mib=$2; shift 2 ;;
    --load-jobs) load_jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,39p' "$0"; exit 0 ;;
    *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$runs" -ge 1 ] 2>/dev/null || { echo "compare.sh: --runs takes a positive number" >&2; exit 2; }
[ "$runs" -ge 5 ] || echo "compare.sh: only $runs runs per client: a quick look, not figures to quote" >&2
want() { case ",$groups," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

fetch="$build/tools/orb-fetch/orb-fetch"
microbench="$build/bench/orb-bench"
base_fetch=""
[ -z "$baseline" ] || base_fetch="$baseline/tools/orb-fetch/orb-fetch"
for tool in nginx aria2c axel curl md5sum taskset stress-ng /usr/bin/time "$fetch" "$microbench" $base_fetch; do
  command -v "$tool" >/dev/null 2>&1 || { echo "compare.sh: $tool is missing (bench/setup, release build)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orb-compare.XXXXXX")
chmod 755 "$work"
load_pid=""
stop_load() {
  if [ -n "$load_pid" ] && kill -0 "$load_pid" 2>/dev/null; then
    kill -TERM "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  load_pid=""
}
cleanup() {
  stop_load
  nginx_stop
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
slow_md5=${MD5[slow]}
big_bytes=$((big_mib * 1024 * 1024))
slow_bytes=$((slow_mib * 1024 * 1024))

# ---- nginx on a free loopback port ----
nginx_access_log=1
nginx_start "$work" "$work/www" "location /slow/ { limit_rate ${rate_mib}m; }" || exit 1
base=$nginx_base
curl -sf -o /dev/null -r 0-0 "$base/big/big.bin" || { echo "compare.sh: nginx does not serve the test file" >&2; exit 1; }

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
fresh() { rm -rf "$work/out"; mkdir -p "$work/out"; : > "$work/logs/access.log"; nginx_reopen_logs; sleep 0.2; }
check() {  # file md5
  local got
  got=$(md5sum "$1" 2>/dev/null | cut -d' ' -f1 || true)
  [ "$got" = "$2" ] || echo "  WARNING: $1 has md5 '$got', expected $2" >&2
}
sent_bytes() { awk '{s += $3} END {print s + 0}' "$work/logs/access.log"; }
# Median, minimum and maximum of the numbers on stdin: "median min max".
stats() { sort -g | awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print m, a[1], a[NR]}'; }
median() { stats | cut -d' ' -f1; }

# The clients, by id: sets cmd=(...) for a client and a file kind (big, slow or small).
declare -A LABEL=([curl]="curl" [axel]="axel -n 6" [aria2c]="aria2c -x6 -s6" [aria2c+md5]="aria2c +md5"
  [orb]="orb-fetch" [orb+md5]="orb-fetch +md5" [base]="orb-fetch (baseline)" [base+md5]="orb-fetch +md5 (baseline)")
set_cmd() {  # id kind
  local url out="$work/out" file="$2.bin" md5=${MD5[$2]}
  case $2 in big) url="$base/big/big.bin" ;; slow) url="$base/slow/slow.bin" ;; small) url="$base/slow/small.bin" ;; esac
  local aria=(aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false -d "$out" -o "$file")
  case $1 in
    curl) cmd=(curl -s -o "$out/$file" "$url") ;;
    axel) cmd=(axel -q -n 6 -o "$out/$file" "$url") ;;
    aria2c) cmd=("${aria[@]}" "$url") ;;
    aria2c+md5) cmd=("${aria[@]}" --checksum=md5="$md5" "$url") ;;
    orb) cmd=("$fetch" -q --no-md5 "$url" "$out") ;;
    orb+md5) cmd=("$fetch" -q "$url" "$out" "$md5") ;;
    base) cmd=("$base_fetch" -q --no-md5 "$url" "$out") ;;
    base+md5) cmd=("$base_fetch" -q "$url" "$out" "$md5") ;;
  esac
}
with_base() {  # ids... -> the ids, each orb one followed by its baseline twin when there is one
  local id
  for id in "$@"; do
    echo "$id"
    if [ -n "$base_fetch" ]; then case $id in orb) echo base ;; orb+md5) echo base+md5 ;; esac; fi
  done
}

# Per group and client ("group.id"): the runs' figures as space-separated lists, then medians.
declare -A RT RU RS RM RO RSENT T U S M O SENT
run_group() {  # group kind ids...: every client once per round, rotating the order
  local group=$1 kind=$2; shift 2
  local -a ids prefix=()
  mapfile -t ids < <(with_base "$@")
  [ "$group" = pinned ] && prefix=(taskset -c "$cores")
  local n=${#ids[@]} r i id key e u s m o
  for r in $(seq 0 $((runs - 1))); do
    for i in $(seq 0 $((n - 1))); do
      id=${ids[$(((i + r) % n))]}
      key=$group.$id
      set_cmd "$id" "$kind"
      fresh
      read -r e u s m o < <(measure "${prefix[@]}" "${cmd[@]}")
      sleep 0.3
      RT[$key]+="$e "; RU[$key]+="$u "; RS[$key]+="$s "; RM[$key]+="$m "; RO[$key]+="$o "; RSENT[$key]+="$(sent_bytes) "
      check "$work/out/$kind.bin" "${MD5[$kind]}"
    done
  done
  for id in "${ids[@]}"; do
    key=$group.$id
    T[$key]=$(tr ' ' '\n' <<<"${RT[$key]}" | grep . | median)
    U[$key]=$(tr ' ' '\n' <<<"${RU[$key]}" | grep . | median)
    S[$key]=$(tr ' ' '\n' <<<"${RS[$key]}" | grep . | median)
    M[$key]=$(tr ' ' '\n' <<<"${RM[$key]}" | grep . | median)
    O[$key]=$(tr ' ' '\n' <<<"${RO[$key]}" | grep . | median)
    SENT[$key]=$(tr ' ' '\n' <<<"${RSENT[$key]}" | grep . | median)
    read -r e lo hi < <(tr ' ' '\n' <<<"${RT[$key]}" | grep . | stats)
    printf "  %-26s %-5s %7.2f s (%.2f-%.2f)  user %6.2f  sys %6.2f  rss %7.1f MB  own %6.1f MB\n" "${LABEL[$id]}" "$kind" "$e" "$lo" "$hi" \
      "${U[$key]}" "${S[$key]}" "$(echo "${M[$key]} / 1024" | bc -l)" "$(echo "${O[$key]} / 1024" | bc -l)"
  done
}

start_load() {
  mkdir -p "$work/load"
  stress-ng --cpu "$load_jobs" --hdd 1 --hdd-bytes 256M --temp-path "$work/load" --timeout 0 --quiet \
    > "$work/logs/load.log" 2>&1 &
  load_pid=$!
  sleep 2  # its workers are running
}

big_ids=(curl axel aria2c aria2c+md5 orb orb+md5)
if want quiet; then
  echo "unthrottled ${big_mib} MiB (P2-P4), medians of $runs runs:"
  sync
  run_group quiet big "${big_ids[@]}"
fi
if want pinned; then
  echo "unthrottled ${big_mib} MiB on processors ${cores} only (taskset -c ${cores} on every client), medians of $runs runs:"
  run_group pinned big "${big_ids[@]}"
fi
if want loaded; then
  echo "unthrottled ${big_mib} MiB under load (stress-ng, ${load_jobs} CPU workers and a disk writer), medians of $runs runs:"
  start_load
  run_group loaded big "${big_ids[@]}"
  stop_load
fi
if want slow; then
  echo "throttled ${slow_mib} MiB at ${rate_mib} MiB/s per connection (P1), medians of $runs runs:"
  run_group slow slow axel aria2c orb orb+md5
fi
if want small; then
  echo "throttled ${small_mib} MiB at ${rate_mib} MiB/s per connection (P1, small file), medians of $runs runs:"
  run_group small small axel aria2c orb orb+md5
fi

# ---- P6: kill -9 at half of the throttled download, then start again ----
# "sent twice" is what both runs took beyond the file's size; it includes what every whole run
# takes beyond it too (the probe's first answer, tails of split ranges). "lost to the kill" is
# what both runs took beyond one whole run of the same client (the throttled group's median,
# when it ran); both move by a few MiB from run to run. For orb-fetch the direct figure is what
# the server had sent before the kill that the saved trailer does not claim: that much is
# fetched again.
limit=$((6 * rate_mib * 1024 * 1024))
half=$(echo "$slow_bytes / $limit / 2" | bc -l)
declare -A K6 K6L K6U
kill_and_resume() {  # id: one kill and resume, the figures appended to K6*[id]
  local id=$1
  set_cmd "$id" slow
  case $id in aria2c) cmd=(aria2c -q -x6 -s6 --file-allocation=none --allow-overwrite=false --auto-file-renaming=false -c \
    -d "$work/out" -o slow.bin "$base/slow/slow.bin") ;; esac
  fresh
  "${cmd[@]}" > "$work/run.log" 2>&1 &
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
  : > "$work/logs/access.log"; nginx_reopen_logs; sleep 0.2
  "${cmd[@]}" > "$work/run2.log" 2>&1 || { echo "  second run of ${LABEL[$id]} failed" >&2; tail -3 "$work/run2.log" >&2; }
  sleep 0.3
  local second; second=$(sent_bytes)
  check "$work/out/slow.bin" "$slow_md5"
  local whole=${SENT[slow.$id]:-$slow_bytes}
  K6[$id]+="$(echo "($first + $second - $slow_bytes) / $limit" | bc -l) "
  K6L[$id]+="$(echo "($first + $second - $whole) / $limit" | bc -l) "
  [ -z "$claimed" ] || K6U[$id]+="$(echo "($first - $claimed) / $limit" | bc -l) "
}
declare -A P6 P6L P6U
if want kill; then
  echo "kill -9 at half of the throttled download and start again (P6), medians of $runs runs:"
  mapfile -t kill_ids < <(with_base orb aria2c)
  for r in $(seq 0 $((runs - 1))); do
    for i in $(seq 0 $((${#kill_ids[@]} - 1))); do kill_and_resume "${kill_ids[$(((i + r) % ${#kill_ids[@]}))]}"; done
  done
  for id in "${kill_ids[@]}"; do
    P6[$id]=$(tr ' ' '\n' <<<"${K6[$id]}" | grep . | median)
    P6L[$id]=$(tr ' ' '\n' <<<"${K6L[$id]}" | grep . | median)
    printf "  %-26s sent twice %5.2f s of transfer, lost to the kill %5.2f s" "${LABEL[$id]}" "${P6[$id]}" "${P6L[$id]}"
    if [ -n "${K6U[$id]:-}" ]; then
      read -r m lo hi < <(tr ' ' '\n' <<<"${K6U[$id]}" | grep . | stats)
      P6U[$id]=$m
      printf ", sent before the kill and not in the saved trailer %5.2f s (%.2f-%.2f)" "$m" "$lo" "$hi"
    fi
    echo
  done
fi

# ---- P5: MD5 of 1 GiB ----
md5sum_s="" orb_md5_s=""
if want md5; then
  echo "MD5 of 1 GiB (P5), medians of $runs runs:"
  head -c $((1024 * 1024 * 1024)) "$work/www/big/big.bin" > "$work/md5.bin" 2>/dev/null || true
  md5sum "$work/md5.bin" > /dev/null
  md5sum_s=$(for _ in $(seq "$runs"); do /usr/bin/time -f "%e" md5sum "$work/md5.bin" 2>&1 >/dev/null | tail -1; done | median)
  orb_md5_ms=$(ORB_BENCH_MD5_FILE="$work/md5.bin" "$microbench" --benchmark_filter='^BM_FileMd5$' --benchmark_repetitions="$runs" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null | awk -F, '/_median/ {print $3}')
  orb_md5_s=$(echo "$orb_md5_ms / 1000" | bc -l)
  printf "  md5sum %.2f s, FileMd5 %.2f s\n" "$md5sum_s" "$orb_md5_s"
fi

# ---- the figures (from the medians) ----
gib_big=$(echo "$big_bytes / 1073741824" | bc -l)
has() { [ -n "${T[$1]:-}" ]; }
tp() { echo "$1 / ${T[$2]} / 1048576" | bc -l; }          # bytes, key -> MiB/s
cpu() { echo "(${U[$1]} + ${S[$1]}) / $gib_big" | bc -l; } # key -> CPU s per GiB
ratio() { echo "$1 / $2" | bc -l; }

echo
echo "figure (medians)                                       measured        target"
for id in $(with_base orb); do
  md5id=orb+md5; [ "$id" = base ] && md5id=base+md5
  tag=""; [ "$id" = base ] && tag=" [baseline]"
  for kind in slow small; do
    mib=$slow_mib; [ "$kind" = small ] && mib=$small_mib
    has "$kind.$id" || continue
    printf "P1 %4d MiB throttled / (6 x %d MiB/s)%s              %6.3f          >= 0.97   (aria2c %.3f, axel %.3f)\n" "$mib" "$rate_mib" "$tag" \
      "$(ratio "$(tp $((mib * 1048576)) "$kind.$id")" $((6 * rate_mib)))" \
      "$(ratio "$(tp $((mib * 1048576)) "$kind.aria2c")" $((6 * rate_mib)))" "$(ratio "$(tp $((mib * 1048576)) "$kind.axel")" $((6 * rate_mib)))"
    printf "P1 the same, MD5 check of the file included%s           %6.3f\n" "$tag" \
      "$(ratio "$(tp $((mib * 1048576)) "$kind.$md5id")" $((6 * rate_mib)))"
  done
  for group in quiet pinned loaded; do
    has "$group.$id" || continue
    printf "P2 %-6s throughput / curl's%s                        %6.3f          %s   (axel time / orb's %.3f, aria2c %.3f)\n" "$group" "$tag" \
      "$(ratio "$(tp "$big_bytes" "$group.$id")" "$(tp "$big_bytes" "$group.curl")")" \
      "$(case $group in quiet) echo ">= 0.90" ;; pinned) echo ">= 1.8 " ;; loaded) echo ">= 2   " ;; esac)" \
      "$(ratio "${T[$group.axel]}" "${T[$group.$id]}")" "$(ratio "${T[$group.aria2c]}" "${T[$group.$id]}")"
  done
  for group in quiet pinned loaded; do
    has "$group.$id" || continue
    printf "P3 %-6s CPU s per GiB / aria2c's (transfer only)%s   %6.3f          %s   (orb %.2f, aria2c %.2f s/GiB)\n" "$group" "$tag" \
      "$(ratio "$(cpu "$group.$id")" "$(cpu "$group.aria2c")")" "$(case $group in loaded) echo "<= 0.8 " ;; *) echo "<= 1   " ;; esac)" \
      "$(cpu "$group.$id")" "$(cpu "$group.aria2c")"
    printf "P3 %-6s the same, both checking MD5%s                %6.3f          <= 1      (orb %.2f, aria2c %.2f s/GiB)\n" "$group" "$tag" \
      "$(ratio "$(cpu "$group.$md5id")" "$(cpu "$group.aria2c+md5")")" "$(cpu "$group.$md5id")" "$(cpu "$group.aria2c+md5")"
  done
  if has "quiet.$id"; then
    printf "P4 peak RSS of orb-fetch during the transfer (MB)%s     %6.1f          <= 11     (aria2c %.1f, curl %.1f)\n" "$tag" \
      "$(echo "${M[quiet.$id]} / 1024" | bc -l)" "$(echo "${M[quiet.aria2c]} / 1024" | bc -l)" "$(echo "${M[quiet.curl]} / 1024" | bc -l)"
    printf "P4 the same, MD5 check after the transfer included%s    %6.1f          <= 11\n" "$tag" "$(echo "${M[quiet.$md5id]} / 1024" | bc -l)"
    printf "P4 own memory of orb-fetch (private pages, MB)%s        %6.1f          <= 6      (aria2c %.1f, curl %.1f)\n" "$tag" \
      "$(echo "${O[quiet.$id]} / 1024" | bc -l)" "$(echo "${O[quiet.aria2c]} / 1024" | bc -l)" "$(echo "${O[quiet.curl]} / 1024" | bc -l)"
  fi
  if [ -n "${P6[$id]:-}" ]; then
    printf "P6 bytes sent twice after kill -9, seconds%s            %6.2f                    (aria2c %.2f)\n" "$tag" "${P6[$id]}" "${P6[aria2c]}"
    printf "P6 the same beyond one whole run (lost), seconds%s      %6.2f                    (aria2c %.2f)\n" "$tag" "${P6L[$id]}" "${P6L[aria2c]}"
    printf "P6 sent before the kill, not in the trailer, s%s        %6.2f          <= 0.25\n" "$tag" "${P6U[$id]:-0}"
  fi
done
[ -z "$orb_md5_s" ] || printf "P5 FileMd5 time / md5sum time (1 GiB)                  %6.3f          <= 1\n" "$(ratio "$orb_md5_s" "$md5sum_s")"
