#!/usr/bin/env bash
# cmake --install into a DESTDIR: the tree holds exactly the tools, the generic installer, the
# manual pages, the documents and the polkit action(s) of the source tree, and the installed
# orb-brand finds the installed installer. cpack -G DEB: the package lists the same files under
# /usr and depends on the libraries the programs link.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/orb-layout.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "layout: $*" >&2; exit 1; }

tools="orb-brand orb-sign orb-fetch orb-vendor-sim orb-reg"
expected=()
for t in $tools; do expected+=("usr/bin/$t" "usr/share/man/man1/$t.1"); done
expected+=(usr/libexec/orb/kvorb usr/share/man/man8/kvorb.8 usr/share/doc/orb/README.md usr/share/doc/orb/vendor.md)
while IFS= read -r p; do
  name=$(basename "$p"); expected+=("usr/share/polkit-1/actions/${name%.in}")
done < <(find "$source/resources" "$source/app" "$source/platform" "$source/ui" \
           \( -name '*.policy' -o -name '*.policy.in' \) 2>/dev/null)

# ---- DESTDIR install ----
DESTDIR="$work/dest" cmake --install "$build" --prefix /usr > "$work/install.log"
got=$(cd "$work/dest" && find . -type f | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[ "$got" = "$want" ] || fail "installed tree differs:
$(diff <(echo "$want") <(echo "$got") || true)"
for t in $tools; do
  [ -x "$work/dest/usr/bin/$t" ] || fail "$t is not executable"
  grep -q '^\.SH NAME' "$work/dest/usr/share/man/man1/$t.1" || fail "$t.1 has no NAME section"
  grep -q "^$t \\\\- " "$work/dest/usr/share/man/man1/$t.1" || fail "$t.1 does not name $t"
  grep -q "^usage: ${t//-/\\\\-}" "$work/dest/usr/share/man/man1/$t.1" || fail "$t.1 does not carry the --help text"
done
[ -x "$work/dest/usr/libexec/orb/kvorb" ] || fail "kvorb is not executable"
cmp -s "$work/dest/usr/share/doc/orb/vendor.md" "$source/docs/vendor.md" || fail "vendor.md differs"

# The installed orb-brand brands the installed generic installer without --base.
mkdir -p "$work/product"
cp "$source/resources/product.xml" "$work/product/"
"$work/dest/usr/bin/orb-brand" --product "$work/product" --out "$work/branded" > /dev/null
[ "$(stat -c %s "$work/branded")" -gt "$(stat -c %s "$work/dest/usr/libexec/orb/kvorb")" ] ||
  fail "the branded copy is not the installed installer with a bundle"

# ---- Debian package ----
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" > "$work/cpack.log") ||
  fail "cpack failed: $(tail -20 "$work/cpack.log")"
deb=$(ls "$work"/deb/orb-vendor-tools_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no orb-vendor-tools .deb: $(ls "$work/deb")"
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)
[ "$listed" = "$want" ] || fail "package contents differ:
$(diff <(echo "$want") <(echo "$listed") || true)"
dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/orb-brand" {print $1}' | grep -q '^-rwxr-xr-x$' ||
  fail "orb-brand is not installed with mode 0755"
[ "$(dpkg-deb -f "$deb" Package)" = orb-vendor-tools ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no library dependencies: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Depends | grep -q 'libcurl' || fail "libcurl is not a dependency: $(dpkg-deb -f "$deb" Depends)"
echo "layout: $(echo "$want" | wc -l) files installed and packaged in $(basename "$deb")"
