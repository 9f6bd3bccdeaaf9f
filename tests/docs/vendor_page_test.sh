#!/usr/bin/env bash
# Installs the build into a private prefix and runs the page's command blocks against it. The
# page's trial install runs the installer, which needs root: as another user the test is skipped.
#
#   vendor_page_test.sh BUILD PAGE RUNNER SETUP
set -euo pipefail
build=$1 page=$2 runner=$3 setup=$4
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the page's trial install needs root"
  exit 77
fi
prefix=$(mktemp -d "${TMPDIR:-/tmp}/orb-page-prefix.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
"$runner" "$page" "$prefix" "SETUP=$setup"
