#!/usr/bin/env bash
# debian_source.sh PACKAGE DEST WORK
# Unpacks the current Debian source of PACKAGE (upstream tarball plus Debian's patches, among
# them the security fixes of the stable release) into DEST. The package lists are the
# machine's own apt sources, read as source entries into a private state under WORK, so the
# machine's apt set-up is neither changed nor needed writable. apt checks every file it
# fetches against the signed index; dpkg-source checks them again against the .dsc.
set -euo pipefail
pkg=$1 dest=$2 work=$3

if [ -f "$dest/.orb-debian-source" ]; then
  exit 0
fi
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/download"
rm -f "$work/parts/"*

# The machine's sources, as source entries.
eval "$(apt-config shell etc Dir::Etc/d list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
list=${list:-${etc}sources.list}
parts=${parts:-${etc}sources.list.d/}
: >"$work/sources.list"
if [ -f "$list" ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >>"$work/sources.list"
fi
for f in "$parts"*.list; do
  [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$work/sources.list"
done
n=0
for f in "$parts"*.sources; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  sed 's/^\(Types:\).*/\1 deb-src/' "$f" >"$work/parts/$n.sources"
done

apt=(apt-get -q -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
     -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "Debug::NoLocking=1")
# As root apt would hand the download to its own user, who cannot write into a build tree.
[ "$(id -u)" -ne 0 ] || apt+=(-o "APT::Sandbox::User=root")

# An index that fails (a source without source packages) leaves the others usable.
"${apt[@]}" update >"$work/update.log" 2>&1 || true
rm -rf "$work/download" && mkdir -p "$work/download"
if ! (cd "$work/download" && "${apt[@]}" source --download-only "$pkg") >"$work/source.log" 2>&1; then
  cat "$work/update.log" "$work/source.log" >&2
  echo "debian_source.sh: the Debian source of $pkg could not be fetched (see above)" >&2
  exit 1
fi

dsc=$(ls "$work/download/${pkg}"_*.dsc | head -n 1)
rm -rf "$work/unpack"
dpkg-source --no-copy -x "$dsc" "$work/unpack" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
mkdir -p "$dest"
# DEST may already exist (the build tool makes it); its content is replaced.
find "$dest" -mindepth 1 -delete
(cd "$work/unpack" && tar -cf - .) | (cd "$dest" && tar -xf -)
rm -rf "$work/unpack"
basename "$dsc" .dsc >"$dest/.orb-debian-source"
echo "debian_source.sh: $(cat "$dest/.orb-debian-source") unpacked in $dest"
