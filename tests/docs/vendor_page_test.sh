#!/usr/bin/env bash
# Runs the vendor's guide as a vendor would, from a finished build: it installs the tools under
# a prefix in its own HOME as a normal user (and into a DESTDIR staging folder), then every other
# block. The page's trial install runs the installer, which needs root: as another user the test
# is skipped. Afterwards nothing may have appeared in the machine's folders the guide concerns.
#
#   vendor_page_test.sh BUILD PAGE RUNNER SETUP
set -euo pipefail
build=$(cd "$1" && pwd) page=$2 runner=$3 setup=$4
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the page's trial install needs root"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/orb-page-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
touch "$work/started"
user=65534  # nobody: owns nothing on the machine
# cmake --install records what it wrote in the build folder; the normal user may write that one
# file (a vendor owns their whole build folder).
manifest="$build/install_manifest.txt"
touch "$manifest" && chown "$user" "$manifest"
restore() { chown 0:0 "$manifest" 2>/dev/null || true; rm -rf "$work"; }
trap restore EXIT

# The page's table of result codes is the engine's own (orb-fetch --result-codes).
want=$("$build/tools/orb-fetch/orb-fetch" --result-codes)
got=$(sed -n '/^<!-- result-codes/,/^<!-- \/result-codes/p' "$page" | sed '1d;$d')
if [ "$want" != "$got" ]; then
  echo "the page's result codes differ from orb-fetch --result-codes:" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi

ORB_PAGE_USER=$user "$runner" "$page" "SETUP=$setup" "ORB_BUILD=$build"

# Nothing outside the page's own tree: the system polkit folder, the default prefix, the
# machine-wide folders a product and the registry store would take.
touched=$(find /usr/share/polkit-1/actions /usr/local /opt /var/lib/orb -newer "$work/started" \
               \( -iname '*orb*' -o -iname '*kestrelvane*' \) 2>/dev/null || true)
if [ -n "$touched" ]; then
  echo "the guide's run wrote outside its tree:" >&2
  echo "$touched" >&2
  exit 1
fi
