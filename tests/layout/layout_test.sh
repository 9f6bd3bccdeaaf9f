#!/usr/bin/env bash
# cmake --install into a DESTDIR: the tree holds exactly the tools, the generic installer, the
# manual pages, the documents and the polkit action(s) of the source tree, all under the prefix;
# the programs are stripped; each action names the kvorb of the prefix given at install time;
# the installed orb-brand finds the installed installer. cpack -G DEB: the package lists the same files under
# /usr and depends on the libraries the programs link.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/orb-layout.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "layout: $*" >&2; exit 1; }

tools="orb-brand orb-sign orb-fetch orb-vendor-sim orb-reg"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$prefix" ] || fail "no CMAKE_INSTALL_PREFIX in $build/CMakeCache.txt"
# Paths below the prefix.
expected=()
for t in $tools; do expected+=("bin/$t" "share/man/man1/$t.1"); done
expected+=(libexec/orb/kvorb share/man/man8/kvorb.8 share/doc/orb/README.md share/doc/orb/vendor.md)
policies=()
for p in "$source"/packaging/polkit/*.policy.in; do
  [ -e "$p" ] || continue
  name=$(basename "$p"); policies+=("share/polkit-1/actions/${name%.in}")
done
expected+=("${policies[@]}")
tree_for() {
  local under=${1#/}
  for f in "${expected[@]}"; do echo "$under/$f"; done | sed 's|^/||' | sort
}
names_kvorb() {  # names_kvorb TREE PREFIX: every action of TREE names PREFIX's kvorb
  for p in "${policies[@]}"; do
    grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$2/libexec/orb/kvorb</annotate>" \
      "$1$2/$p" || fail "$p does not name $2/libexec/orb/kvorb: $(grep exec.path "$1$2/$p")"
  done
}

# ---- DESTDIR install ----
DESTDIR="$work/dest" cmake --install "$build" --prefix /usr > "$work/install.log"
got=$(cd "$work/dest" && find . -type f | sed 's|^\./||' | sort)
want=$(tree_for /usr)
[ "$got" = "$want" ] || fail "installed tree differs:
$(diff <(echo "$want") <(echo "$got") || true)"
for t in $tools; do
  [ -x "$work/dest/usr/bin/$t" ] || fail "$t is not executable"
done
# Manual pages: the sections a reader looks for, rendered without a warning.
for page in "$work"/dest/usr/share/man/man1/*.1 "$work/dest/usr/share/man/man8/kvorb.8"; do
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
    grep -q "^\.SH \"\?$section\"\?\$" "$page" || fail "$(basename "$page") has no $section section"
  done
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
[ -x "$work/dest/usr/libexec/orb/kvorb" ] || fail "kvorb is not executable"
for f in "$work"/dest/usr/bin/* "$work/dest/usr/libexec/orb/kvorb"; do
  ! readelf -S "$f" | grep -q '\.symtab' || fail "$f is installed with its symbol table (not stripped)"
done
names_kvorb "$work/dest" /usr
# Another prefix at install time: the action follows it.
DESTDIR="$work/other" cmake --install "$build" --prefix /opt/vendor-orb > /dev/null
names_kvorb "$work/other" /opt/vendor-orb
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
want_deb=$(tree_for "$prefix")
[ "$listed" = "$want_deb" ] || fail "package contents differ:
$(diff <(echo "$want_deb") <(echo "$listed") || true)"
dpkg-deb -c "$deb" | awk -v p=".$prefix/bin/orb-brand" '$6 == p {print $1}' | grep -q '^-rwxr-xr-x$' ||
  fail "orb-brand is not installed with mode 0755"
# The polkit action names the installer where the package puts it.
dpkg-deb -x "$deb" "$work/unpacked"
names_kvorb "$work/unpacked" "$prefix"
for p in "${policies[@]}"; do
  # An administrator's password at every start, whatever the session: no kept authorisation.
  for k in allow_any allow_inactive allow_active; do
    grep -q "<$k>auth_admin</$k>" "$work/unpacked$prefix/$p" || fail "$p does not ask auth_admin for $k"
  done
done
[ -x "$work/unpacked$prefix/libexec/orb/kvorb" ] || fail "kvorb is not at $prefix/libexec/orb/kvorb in the package"
[ "$(dpkg-deb -f "$deb" Package)" = orb-vendor-tools ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no library dependencies: $(dpkg-deb -f "$deb" Depends)"
# The download engine's TLS library (libcurl itself is linked into the programs).
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "libssl3 is not a dependency: $(dpkg-deb -f "$deb" Depends)"
for p in fonts-noto-core fonts-noto-cjk at-spi2-core; do
  dpkg-deb -f "$deb" Depends | grep -qw "$p" || fail "$p is not a dependency: $(dpkg-deb -f "$deb" Depends)"
done
echo "layout: $(echo "$want" | wc -l) files installed and packaged in $(basename "$deb")"
