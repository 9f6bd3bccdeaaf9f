#!/usr/bin/env bash
# Start-up of the installer window, measured on a private Xvfb and a private tree (also as pkexec
# starts it for a desktop user, PKEXEC_UID=65534: the root broker starts the window process as
# that user, and its own peak RSS is then without any toolkit or web engine set up):
#   - exec to the main window mapped, and kvorb's peak RSS with the window shown (orb-startup-probe)
#   - the main window on the headless backend from a cold process (orb-headless-window)
# Needs root (kvorb refuses to run otherwise) and a build folder (default: build/release).
#
#   bench/startup.sh [--build DIR] [--runs N]
set -euo pipefail
build=build/release
runs=10  # medians of at least 5
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: bench/startup.sh [--build DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
[ "$runs" -ge 5 ] 2>/dev/null || { echo "bench/startup.sh: --runs takes a number of at least 5 (medians)" >&2; exit 2; }
here="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$build/app/startup/kvorb" ] || { echo "no kvorb in $build (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }

tree="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tree"
}
trap cleanup EXIT
mkdir -p "$tree"/{root,home,tmp,product}
chmod 700 "$tree/tmp"
export ORB_SYSROOT="$tree/root" HOME="$tree/home" TMPDIR="$tree/tmp"

# A branded copy whose vendor services point at a closed loopback port: no start waits on the network.
cp "$here/resources/product.xml" "$tree/product/"
cat > "$tree/product/settings.xml" <<'XML'
<settings><platform_api_base>http://127.0.0.1:9/</platform_api_base><api_host_primary>http://127.0.0.1:9</api_host_primary><api_host_secondary>http://127.0.0.1:9</api_host_secondary><license_url>http://127.0.0.1:9/license</license_url></settings>
XML
"$build/tools/orb-brand/orb-brand" --base "$build/app/startup/kvorb" --product "$tree/product" --out "$tree/kvorb" >/dev/null

coproc XVFB { exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 2>/dev/null; }
xvfb_pid=$XVFB_PID
read -r -t 20 number <&"${XVFB[0]}"
export DISPLAY=":$number"

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

mapped=(); rss=(); libs=""
for _ in $(seq "$runs"); do
  line="$("$build/bench/orb-startup-probe" "$tree/kvorb")"
  mapped+=("$(sed -E 's/.*mapped_ms=([0-9.]+).*/\1/' <<<"$line")")
  rss+=("$(sed -E 's/.*peak_rss_kb=([0-9]+).*/\1/' <<<"$line")")
  libs="$(sed -nE 's/.* libraries=(-?[0-9]+).*/\1/p' <<<"$line")"
done
echo "kvorb exec -> window mapped (ms), median of $runs: $(printf '%s\n' "${mapped[@]}" | median)  [all: ${mapped[*]}]"
echo "kvorb peak RSS when the window maps (KiB), median: $(printf '%s\n' "${rss[@]}" | median); shared objects mapped: ${libs:-?}"
if getent passwd 65534 > /dev/null; then
  mapped=(); broker=(); window=()
  for _ in $(seq "$runs"); do
    line="$(PKEXEC_UID=65534 "$build/bench/orb-startup-probe" "$tree/kvorb")"
    mapped+=("$(sed -E 's/.*mapped_ms=([0-9.]+).*/\1/' <<<"$line")")
    broker+=("$(sed -E 's/.*peak_rss_kb=([0-9]+).*/\1/' <<<"$line")")
    window+=("$(sed -E 's/.*window_rss_kb=(-?[0-9]+).*/\1/' <<<"$line")")
    libs="$(sed -nE 's/.* libraries=(-?[0-9]+) window_libraries=(-?[0-9]+).*/broker \1, window process \2/p' <<<"$line")"
  done
  echo "two processes (PKEXEC_UID=65534): exec -> window mapped (ms), median of $runs: $(printf '%s\n' "${mapped[@]}" | median)  [all: ${mapped[*]}]"
  echo "two processes: broker peak RSS (KiB), median: $(printf '%s\n' "${broker[@]}" | median); window process peak RSS (KiB), median: $(printf '%s\n' "${window[@]}" | median)"
  echo "two processes: shared objects mapped when the window maps: ${libs:-?}"
fi
held=(); anon=(); pss=(); web=()
for _ in $(seq 5); do
  line="$("$build/bench/orb-startup-probe" --hold-ms 3000 "$tree/kvorb")"
  held+=("$(sed -E 's/.*peak_rss_kb=([0-9]+).*/\1/' <<<"$line")")
  anon+=("$(sed -E 's/.*anon_rss_kb=([0-9]+).*/\1/' <<<"$line")")
  pss+=("$(sed -nE 's/.*tree_pss_kb=([0-9]+).*/\1/p' <<<"$line")")
  web+=("$(sed -nE 's/.*web_processes=([0-9]+).*/\1/p' <<<"$line")")
done
echo "kvorb peak RSS after 3 s with the window shown (KiB), median of 5: $(printf '%s\n' "${held[@]}" | median), anonymous: $(printf '%s\n' "${anon[@]}" | median)"
echo "process tree PSS on the start page after 3 s (KiB), median of 5: $(printf '%s\n' "${pss[@]}" | median)  [all: ${pss[*]}]; web processes: ${web[*]}"

hl=(); hrss=()
for _ in $(seq "$runs"); do
  line="$("$build/bench/orb-headless-window")"
  hl+=("$(sed -E 's/.*window_ms=([0-9.]+).*/\1/' <<<"$line")")
  hrss+=("$(sed -E 's/.*peak_rss_kb=([0-9]+).*/\1/' <<<"$line")")
done
echo "headless main window from exec (ms), median of $runs: $(printf '%s\n' "${hl[@]}" | median)  [all: ${hl[*]}]"
echo "headless peak RSS (KiB), median: $(printf '%s\n' "${hrss[@]}" | median)"
