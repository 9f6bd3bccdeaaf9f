#!/usr/bin/env bash
# What a download installer weighs: the branded sample installer as orb-brand writes it from the
# installed (stripped) kvorb, and what each part of it costs.
#
#   bench/size.sh [--build DIR]      (default build/release; build it first: cmake --build DIR)
#
# It installs the build into a temporary DESTDIR as the calling user, brands the sample product
# (resources/product.xml and settings.xml, the sample skin and pictures compiled in) with the
# installed orb-brand, and prints:
#   - the branded installer, the installed kvorb, the appended bundle, and the kvorb of the build
#     folder before stripping;
#   - kvorb's sections (size -A), grouped as code, read-only data, unwind tables, relocations
#     and dynamic linking, writable data;
#   - the resources compiled into kvorb (skin archive, pictures, framework checker, texts);
#   - the largest functions and data (nm --size-sort -S on the unstripped kvorb);
#   - the shared libraries kvorb records (readelf -d), which the user's machine provides.
set -euo pipefail
build=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    *) echo "usage: bench/size.sh [--build DIR]" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$build" && pwd)"
[ -x "$build/app/startup/kvorb" ] || { echo "no kvorb in $build (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
for tool in size nm readelf; do
  command -v "$tool" > /dev/null || { echo "bench/size.sh needs $tool (binutils)" >&2; exit 1; }
done

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
DESTDIR="$tree/dest" cmake --install "$build" --prefix /opt/orb > "$tree/install.log" 2>&1 ||
  { cat "$tree/install.log" >&2; echo "bench/size.sh: cmake --install failed (build everything first)" >&2; exit 1; }
prefix="$tree/dest/opt/orb"
mkdir -p "$tree/product"
cp "$here/resources/product.xml" "$here/resources/settings.xml" "$tree/product/"
"$prefix/bin/orb-brand" --product "$tree/product" --out "$tree/kvorb-kestrelvane" > /dev/null 2> "$tree/brand.log" ||
  { cat "$tree/brand.log" >&2; exit 1; }

bytes() { stat -c %s "$1"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }
row() { printf '  %-40s %10d B  %s\n' "$1" "$2" "$(mib "$2")"; }

branded=$(bytes "$tree/kvorb-kestrelvane")
installed=$(bytes "$prefix/libexec/orb/kvorb")
echo "P10 installer size (goal: branded installer <= 1.50 MiB)"
row "branded sample installer" "$branded"
row "  installed kvorb (stripped base)" "$installed"
row "  appended bundle (product folder)" "$((branded - installed))"
row "kvorb in the build folder (unstripped)" "$(bytes "$build/app/startup/kvorb")"

echo
echo "kvorb's sections (stripped)"
size -A "$prefix/libexec/orb/kvorb" | awk '
  NR > 2 && $1 ~ /^\./ {
    n = $1; s = $2
    if (n == ".text" || n == ".init" || n == ".fini" || n == ".plt" || n == ".plt.got" || n == ".plt.sec") g = "code"
    else if (n == ".rodata") g = "read-only data (with the compiled-in resources)"
    else if (n == ".eh_frame" || n == ".eh_frame_hdr" || n == ".gcc_except_table") g = "unwind and exception tables"
    else if (n ~ /^\.(rela|dyn|gnu\.version|gnu\.hash|hash|interp|note|got)/) g = "dynamic linking and relocations"
    else if (n ~ /^\.(data|bss|tbss|tdata|init_array|fini_array)/) g = "writable data (.bss takes no file space)"
    else g = "other"
    sum[g] += s; list[g] = list[g] " " n
  }
  END { for (g in sum) printf "  %9d B  %s (%s )\n", sum[g], g, list[g] }' | sort -rn

echo
echo "resources compiled into kvorb"
for f in skin.zip background.png background@2x.png icon.png orb-netfx-check; do
  [ -e "$build/resources/$f" ] && row "$f" "$(bytes "$build/resources/$f")"
done
for f in product.xml settings.xml lang.xml; do row "$f" "$(bytes "$here/resources/$f")"; done
if [ -d "$build/resources/skin" ]; then
  pngs=$(find "$build/resources/skin" -name '*.png' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  xmls=$(find "$build/resources/skin" -name '*.xml' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  row "  skin pictures (1x and 2x, uncompressed sum)" "$pngs"
  row "  skin layouts (uncompressed sum)" "$xmls"
fi

echo
echo "largest functions and data of kvorb (nm --size-sort -S, unstripped)"
nm --size-sort -S -C "$build/app/startup/kvorb" 2>/dev/null | tail -n 12 | tac |
  while read -r _ size _ name; do printf '  %8d B  %s\n' "$((16#$size))" "$name"; done | cut -c1-110

echo
echo "shared libraries kvorb records (provided by the machine):"
readelf -d "$prefix/libexec/orb/kvorb" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' '
echo
