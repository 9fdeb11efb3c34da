#!/usr/bin/env bash
# Builds korb, makes the demo directory demo/ when it is missing (KORB.DAT, KORB2.DAT and
# QELVA.ERR), and starts korb there. Arguments are passed to korb (the open mode, 0 to 4).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target korb nxutil
scripts/make-demo.sh "$top/demo" "$top/build/default/src/tools/nxutil"
cd "$top/demo"
exec "$top/build/default/src/app/korb" "$@"
