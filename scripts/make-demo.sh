#!/usr/bin/env bash
# make-demo.sh DIR NXUTIL: makes the demo directory DIR for korb when it is missing: KORB.DAT
# (44-byte records, key 0 on the name with duplicates allowed and modifiable, so that Edit may
# change a name; five sample records), KORB2.DAT (44-byte records without an index, three
# records to post) and the message file QELVA.ERR.
# An existing DIR is left as it is.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 DIR NXUTIL" >&2
  exit 2
fi
dir="$1"
nxutil="$2"
top="$(cd "$(dirname "$0")/.." && pwd)"
[ -e "$dir" ] && exit 0
if [ ! -x "$nxutil" ]; then
  echo "$0: nxutil not found at $nxutil" >&2
  exit 1
fi
if [ ! -f "$top/data/QELVA.ERR" ]; then
  echo "$0: the message file $top/data/QELVA.ERR is missing" >&2
  exit 1
fi

# One record in nxutil's load format: the length, a comma, the 44 bytes, CR LF.
record() { printf '44,%-30.30s%-14.14s\r\n' "$1" "$2"; }

work="$(mktemp -d "${dir%/}.making.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# mktemp makes the folder for its owner alone; the demo takes the usual bits of the umask, so a
# second person of the group (or everybody, with umask 022) can run korb on it too.
chmod "$(printf '%o' $((0777 & ~0$(umask))))" "$work"
"$nxutil" create "$work/KORB.DAT" --record-length 44 --key 1:30:string:dm >/dev/null
{
  record "Anderson, Alice" "555-0101"
  record "Baker, Bob" "555-0102"
  record "Carter, Carol" "555-0103"
  record "Dawson, Dave" "555-0104"
  record "Evans, Eve" "555-0105"
} | "$nxutil" load "$work/KORB.DAT" >/dev/null
"$nxutil" create "$work/KORB2.DAT" --record-length 44 >/dev/null
{
  record "Foster, Frank" "555-0201"
  record "Garcia, Grace" "555-0202"
  record "Hughes, Henry" "555-0203"
} | "$nxutil" load "$work/KORB2.DAT" >/dev/null
cp "$top/data/QELVA.ERR" "$work/QELVA.ERR"
mv "$work" "$dir"
trap - EXIT
echo "Made the demo directory $dir"
