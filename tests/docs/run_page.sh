#!/usr/bin/env bash
# Runs every ```sh block of a documentation page, in page order, as one bash script with
# errexit and pipefail, in a fresh folder, with ORB_SYSROOT, HOME and TMPDIR inside that folder.
# A block opened with ```sh user is what the page says a normal user runs: it runs in a shell of
# its own (it sees the exported variables only) as ORB_PAGE_USER (a uid; when this script runs
# as root and it is set), else as the caller. A page whose blocks fail fails the test.
#
#   run_page.sh PAGE [NAME=VALUE]...     (extra environment for the page, such as SETUP)
set -euo pipefail
page=$1
shift
[ -r "$page" ] || { echo "run_page: cannot read $page" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orb-page.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sysroot" "$work/home" "$work/tmp" "$work/page" "$work/blocks"
chmod 700 "$work/tmp"
as_user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${ORB_PAGE_USER:-}" ]; then
  # The normal user owns the page folder and HOME, as a vendor owns their working folder.
  chmod 755 "$work"
  chown "$ORB_PAGE_USER:$ORB_PAGE_USER" "$work/page" "$work/home" "$work/blocks"
  as_user="setpriv --reuid $ORB_PAGE_USER --regid $ORB_PAGE_USER --clear-groups --"
fi

script="$work/page.sh"
{
  echo 'set -euo pipefail'
  # A service the page started is stopped however the page ends.
  echo 'trap '\''if [ -n "${sim_pid:-}" ]; then kill "$sim_pid" 2>/dev/null || true; fi'\'' EXIT'
  awk -v blocks_dir="$work/blocks" -v as_user="$as_user" '
    /^```sh[[:space:]]+user[[:space:]]*$/ {
      inside = 2; blocks++; file = sprintf("%s/block-%d.sh", blocks_dir, blocks)
      printf "echo \"+++ block %d (line %d, as a normal user)\" >&2\n", blocks, NR
      printf "%s bash -euo pipefail %s\n", as_user, file
      printf "" > file
      next
    }
    /^```sh[[:space:]]*$/ { inside = 1; blocks++; printf "echo \"+++ block %d (line %d)\" >&2\n", blocks, NR; next }
    /^```/ && inside      { if (inside == 2) close(file); inside = 0; next }
    inside == 1           { print }
    inside == 2           { print >> file }
    END {
      if (inside) { print "echo \"run_page: unterminated block\" >&2; exit 1"; }
      if (!blocks) { print "echo \"run_page: the page has no sh block\" >&2; exit 1"; }
    }' "$page"
} > "$script"
chmod -R a+rX "$work/blocks"

cd "$work/page"
env ORB_SYSROOT="$work/sysroot" HOME="$work/home" TMPDIR="$work/tmp" \
  XDG_STATE_HOME="$work/home/.local/state" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" "$@" \
  bash "$script"
