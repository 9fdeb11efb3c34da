#!/usr/bin/env bash
# make-demo.sh [--server] DIR NXUTIL: makes the demo directory DIR for korb when it is missing:
# KORB.DAT (44-byte records, key 0 on the name with duplicates allowed and modifiable, so that
# Edit may change a name; five sample records), KORB2.DAT (44-byte records without an index, three
# records to post) and the message file QELVA.ERR. An existing DIR is left as it is.
# With --server (and KORB_SERVER set), DIR holds only QELVA.ERR and the two data files are made on
# the server under DIR's name there, when the server does not hold them yet.
set -euo pipefail
server=no
if [ "${1:-}" = "--server" ]; then
  server=yes
  shift
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 [--server] DIR NXUTIL" >&2
  exit 2
fi
dir="$1"
nxutil="$2"
top="$(cd "$(dirname "$0")/.." && pwd)"
[ "$server" = no ] && [ -e "$dir" ] && exit 0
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

make_files() {
  local where=$1
  "$nxutil" create "$where/KORB.DAT" --record-length 44 --key 1:30:string:dm >/dev/null
  {
  record "Anderson, Alice" "555-0101"
  record "Baker, Bob" "555-0102"
  record "Carter, Carol" "555-0103"
  record "Dawson, Dave" "555-0104"
  record "Evans, Eve" "555-0105"
  } | "$nxutil" load "$where/KORB.DAT" >/dev/null
  "$nxutil" create "$where/KORB2.DAT" --record-length 44 >/dev/null
  {
  record "Foster, Frank" "555-0201"
  record "Garcia, Grace" "555-0202"
  record "Hughes, Henry" "555-0203"
  } | "$nxutil" load "$where/KORB2.DAT" >/dev/null
}

if [ "$server" = yes ]; then
  if [ -z "${KORB_SERVER:-}" ]; then
    echo "$0: --server needs KORB_SERVER" >&2
    exit 1
  fi
  mkdir -p "$dir"
  [ -f "$dir/QELVA.ERR" ] || cp "$top/data/QELVA.ERR" "$dir/QELVA.ERR"
  # The names on the server are those of DIR's files, absolute: the same for every station that
  # runs korb in a folder of that name.
  dir=$(cd "$dir" && pwd)
  if ! "$nxutil" stat "$dir/KORB.DAT" >/dev/null 2>&1; then
    make_files "$dir"
    echo "Made the demo files on the server for $dir"
  fi
  exit 0
fi

work="$(mktemp -d "${dir%/}.making.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# mktemp makes the folder for its owner alone; the demo takes the usual bits of the umask, so a
# second person of the group (or everybody, with umask 022) can run korb on it too.
chmod "$(printf '%o' $((0777 & ~0$(umask))))" "$work"
make_files "$work"
cp "$top/data/QELVA.ERR" "$work/QELVA.ERR"
mv "$work" "$dir"
trap - EXIT
echo "Made the demo directory $dir"
