#!/usr/bin/env bash
# package.sh [OUTDIR]: builds Korb for installation under /usr (Release, without tests) in
# build/package and makes its two Debian packages with CPack: korb (korb, nxsh, nxutil, their
# manual pages, share/korb/QELVA.ERR) and korb-dev (the static libraries, the public headers,
# the CMake package Korb and korb.pc). The packages go to OUTDIR (default build/package/debs);
# their paths are printed, one a line, on standard output. Exits non-zero when a step fails.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/package"
out="${1:-$build/debs}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
cd "$top"
scripts/setup.sh
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DKORB_BUILD_TESTS=OFF -DKORB_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" >&2
rm -f "$out"/korb_*.deb "$out"/korb-dev_*.deb
(cd "$build" && cpack -G DEB -B "$out" >&2)
rm -rf "$out/_CPack_Packages"
ls "$out"/korb_*.deb "$out"/korb-dev_*.deb
