#!/usr/bin/env bash
# A silent install of a large signed sample package from a throttled simulator listener, set
# against what it cannot go below: the download at the listener's limit, one MD5 pass over the
# package, and the package's own install time. Also the installer's peak resident memory.
#
#   bench/silent_install.sh --build <release build folder> [--baseline <other build folder>]
#                           [--size MIB] [--rate BYTES_PER_S] [--work DIR] [--runs N]
#
# Default: 512 MiB at 4 MiB/s per connection, 3 runs, work folder $TMPDIR/orb-silent-bench.
# With --baseline, every run is made by both installers, one after the other (the baseline's
# kvorb branded the same way), so that a before/after pair sees the same load. The last lines
# are the medians over the runs.
# Needs root (the installer installs machine-wide; everything stays in the work folder's private
# trees), /usr/bin/time and jq (Debian: time, jq).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build="" baseline="" size_mib=512 rate=$((4 * 1024 * 1024)) work="${TMPDIR:-/tmp}/orb-silent-bench" runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --baseline) baseline=$2; shift ;;
    --size) size_mib=$2; shift ;;
    --rate) rate=$2; shift ;;
    --work) work=$2; shift ;;
    --runs) runs=$2; shift ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "silent_install: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$build" ] || { echo "silent_install: --build <release build folder> is required" >&2; exit 2; }
build=$(cd "$build" && pwd)
[ -z "$baseline" ] || baseline=$(cd "$baseline" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "silent_install: run as root (the installer installs machine-wide)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "silent_install: needs /usr/bin/time (apt-get install time)" >&2; exit 2; }
command -v jq > /dev/null || { echo "silent_install: needs jq (apt-get install jq)" >&2; exit 2; }
. "$repo/scripts/lib/sample_service.sh"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

rm -rf "$work"
mkdir -p "$work"
trap 'sample_service_stop' EXIT

# The package: the sample setup grown to the size (the program ignores bytes after its own),
# then signed with the sample key, as the build signs the small one.
package="$work/sample-setup-${size_mib}m"
cp "$build/tools/sample-package/sample-package" "$package"
truncate -s $((size_mib * 1024 * 1024)) "$package"
"$build/tools/orb-sign/orb-sign" --key "$build/tools/sample-package/sample-signing-key.pem" --version 2.4.1.7 \
  "$package" > /dev/null
bytes=$(stat -c %s "$package")

# One MD5 pass over it (warm page cache, as the installer finds the file it just wrote; median
# of 3, below).
cat "$package" > /dev/null

# The package's own install time, run directly with the installer's switches (median of 3).
median() { sort -n | sed -n 2p; }
install_s=$(for i in 1 2 3; do
  tree="$work/direct$i"
  mkdir -p "$tree/root/opt" "$tree/home" "$tree/tmp" && chmod 700 "$tree/tmp"
  mapfile -t direct_env < <(sample_sandbox_env "$tree")
  t0=$(now)
  env "${direct_env[@]}" "$package" /VERYSILENT /NOPAGE /LANG=ENG "/LOG=$tree/setup.log" \
    "/DIR=$tree/root/opt/Kestrelvane/Kestrelvane Sample/" > /dev/null
  t1=$(now)
  seconds "$t0" "$t1"; echo
done | median)
md5_s=$(for i in 1 2 3; do t0=$(now); md5sum "$package" > /dev/null; t1=$(now); seconds "$t0" "$t1"; echo; done | median)

sample_service_start "$build" "$work/service" "$package" "{\"rate_limit\": $rate}"
sample_installer_brand "$build" "$repo" "$work/product" "$work/kvorb-bench" > /dev/null
installers=(kvorb-bench)
if [ -n "$baseline" ]; then
  sample_installer_brand "$baseline" "$repo" "$work/product-baseline" "$work/kvorb-baseline" > /dev/null
  installers+=(kvorb-baseline)
fi

echo "package: $bytes bytes, listener limit $rate bytes/s per connection"
echo "md5 pass: ${md5_s} s   package install: ${install_s} s"
declare -A TOTALS RATIOS
for run in $(seq "$runs"); do
  for installer in "${installers[@]}"; do
    tree="$work/run$run-$installer"
    mkdir -p "$tree/root/opt" "$tree/home" "$tree/tmp" && chmod 700 "$tree/tmp"
    mapfile -t run_env < <(sample_sandbox_env "$tree")
    before=$(wc -l < "$work/service/journal.jsonl")
    t0=$(now)
    code=0
    /usr/bin/time -v -o "$tree/time.txt" env "${run_env[@]}" "$work/$installer" Silent=1 AcceptTerms=1 \
      > "$tree/stdout.txt" 2> "$tree/stderr.txt" || code=$?
    t1=$(now)
    total_s=$(seconds "$t0" "$t1")
    # Connections: as many as the engine ran at once, from its log (a range worker's thread
    # logs "run download thread." when it starts and "download result=[...]" when it ends).
    # Not its range requests: a range split off to a worker that finished early is one more
    # request but no more connections at once.
    connections=$(cat "$tree/tmp/Kestrelvane/ORB/"* 2>/dev/null |
      awk '/ - run download thread\./ {if (++n > m) m = n} / - download result=\[/ {n--} END {print m + 0}')
    if [ "${connections:-0}" -eq 0 ]; then
      # No log: the connections the listener saw carrying a part of the package (one remote
      # address and port each; not the probes for the first two bytes or the whole file).
      connections=$(tail -n +"$((before + 1))" "$work/service/journal.jsonl" |
        jq -s --argjson size "$bytes" '[.[] | select(.endpoint == "package" and .method == "GET" and
          .decoded.range != null and .decoded.length > 2 and .decoded.length < $size) | .remote] | unique | length')
      echo "run $run $installer: no engine log; $connections connections from the listener's journal" >&2
    fi
    [ "${connections:-0}" -gt 0 ] || connections=1
    requests=$(tail -n +"$((before + 1))" "$work/service/journal.jsonl" |
      jq -s --argjson size "$bytes" '[.[] | select(.endpoint == "package" and .method == "GET" and
        .decoded.range != null and .decoded.length > 2 and .decoded.length < $size)] | length')
    limit_s=$(awk -v b="$bytes" -v r="$rate" -v n="$connections" 'BEGIN { printf "%.2f", b / (r * n) }')
    floor_s=$(awk -v a="$limit_s" -v b="$md5_s" -v c="$install_s" 'BEGIN { printf "%.2f", a + b + c }')
    rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tree/time.txt")
    echo "run $run $installer: exit $code, total ${total_s} s; download at the limit ${limit_s} s over $connections connections ($requests range requests)" \
         "+ md5 ${md5_s} s + install ${install_s} s = ${floor_s} s (total/floor" \
         "$(awk -v t="$total_s" -v f="$floor_s" 'BEGIN { printf "%.2f", t / f }')); kvorb peak RSS $((rss_kib / 1024)) MiB"
    tail -n 1 "$tree/stdout.txt"
    rm -rf "$tree/root/opt"
    TOTALS[$installer]+="$total_s "
    RATIOS[$installer]+="$(awk -v t="$total_s" -v f="$floor_s" 'BEGIN { printf "%.3f", t / f }') "
  done
done
middle() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for installer in "${installers[@]}"; do
  echo "$installer: median of $runs runs: total $(middle <<<"${TOTALS[$installer]}") s, total/floor $(middle <<<"${RATIOS[$installer]}")"
done
