#!/usr/bin/env bash
# Runs every ```sh block of a documentation page, in page order, as one bash script with
# errexit and pipefail, in a fresh folder, with an installed tree's bin/ first on PATH and
# ORB_SYSROOT, HOME and TMPDIR inside that folder. A page whose blocks fail fails the test.
#
#   run_page.sh PAGE PREFIX [NAME=VALUE]...     (extra environment for the page, such as SETUP)
set -euo pipefail
page=$1 prefix=$2
shift 2
[ -r "$page" ] || { echo "run_page: cannot read $page" >&2; exit 1; }
[ -x "$prefix/bin/orb-brand" ] || { echo "run_page: no installed tools in $prefix/bin" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orb-page.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sysroot" "$work/home" "$work/tmp" "$work/page"
chmod 700 "$work/tmp"

script="$work/page.sh"
{
  echo 'set -euo pipefail'
  # A service the page started is stopped however the page ends.
  echo 'trap '\''if [ -n "${sim_pid:-}" ]; then kill "$sim_pid" 2>/dev/null || true; fi'\'' EXIT'
  awk '
    /^```sh[[:space:]]*$/ { inside = 1; blocks++; printf "echo \"+++ block %d (line %d)\" >&2\n", blocks, NR; next }
    /^```/ && inside      { inside = 0; next }
    inside                { print }
    END {
      if (inside) { print "echo \"run_page: unterminated block\" >&2; exit 1"; }
      if (!blocks) { print "echo \"run_page: the page has no sh block\" >&2; exit 1"; }
    }' "$page"
} > "$script"

cd "$work/page"
env PATH="$prefix/bin:$PATH" ORB_SYSROOT="$work/sysroot" HOME="$work/home" TMPDIR="$work/tmp" \
  XDG_STATE_HOME="$work/home/.local/state" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" "$@" \
  bash "$script"
