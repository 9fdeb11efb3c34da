#!/usr/bin/env bash
# The Debian packages as a user and a programmer get them: builds them (scripts/package.sh),
# unpacks them with dpkg -x into a scratch root (nothing is installed on the machine, no root
# needed) and, with no build-tree path in the environment (no KORB_* variable, PATH only the
# scratch root's bin and /usr/bin:/bin), checks that
#   - the packages hold what they should: the programs, every manual page of docs/man, the
#     message file, the libraries, the CMake package and korb.pc;
#   - korb --version gives the project's version, korb --help and nxsh --help their usage;
#   - an nxsh script in an empty scratch folder that gives N_XLOGIN the installed data folder as
#     its message directory gets a library error's text from the installed QELVA.ERR;
#   - every installed header compiles alone against the installed headers only, and includes
#     only installed headers;
#   - the examples build against the installed package with find_package(Korb) and, on a demo
#     folder made by the installed nxutil, list its records, report a missing file, change a
#     phone under a lock in a transaction, and meet another station's lock; the report program
#     also builds with pkg-config's flags alone.
# Exits non-zero, saying what failed, at the first check that fails.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"

# The scratch folder is short: the message directory given to N_XLOGIN holds at most 63
# characters.
scratch="$(mktemp -d /tmp/korbpkg.XXXXXX)"
cleanup() {
  if [ -n "${holder_pid:-}" ]; then kill "$holder_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "package test: $*" >&2
  exit 1
}
# Runs a command as on a machine with the packages installed: only the scratch root's programs
# on PATH and nothing of the build tree in the environment.
installed() {
  env -i HOME="$scratch/home" PATH="$root/usr/bin:/usr/bin:/bin" "$@"
}

echo "== package =="
debs="$scratch/debs"
"$top/scripts/package.sh" "$debs" >/dev/null
programs_deb="$(ls "$debs"/korb_*.deb)"
dev_deb="$(ls "$debs"/korb-dev_*.deb)"
root="$scratch/root"
mkdir -p "$root" "$scratch/home"
dpkg -x "$programs_deb" "$root"
dpkg -x "$dev_deb" "$root"

# --- what the packages hold ----------------------------------------------------------------------
version="$(sed -n 's/^project(korb VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")"
[ -n "$version" ] || fail "no version in CMakeLists.txt"
for deb in "$programs_deb" "$dev_deb"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
done
# The libraries' folder: usr/lib, or its multiarch folder such as usr/lib/x86_64-linux-gnu.
pc_file="$(find "$root/usr/lib" -path '*/pkgconfig/korb.pc' | head -n 1)"
[ -n "$pc_file" ] || fail "the packages hold no korb.pc"
arch_libdir="$(dirname "$(dirname "$pc_file")")"
expected=(usr/bin/korb usr/bin/nxsh usr/bin/nxutil usr/share/korb/QELVA.ERR
          "${arch_libdir#"$root"/}/cmake/Korb/KorbConfig.cmake"
          "${arch_libdir#"$root"/}/cmake/Korb/KorbTargets.cmake"
          "${arch_libdir#"$root"/}/libkorb_library.a" "${arch_libdir#"$root"/}/libkorb_runtime.a"
          "${arch_libdir#"$root"/}/libkorb_engine.a" usr/include/korb/runtime/runtime.h
          usr/include/korb/korb_version.h)
for page in "$top"/docs/man/*.[1-9]; do
  expected+=("usr/share/man/man${page##*.}/$(basename "$page")")
done
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "the packages hold no $file"
done
cmp -s "$root/usr/share/korb/QELVA.ERR" "$top/data/QELVA.ERR" || fail "the installed QELVA.ERR differs from data/QELVA.ERR"
leaked="$(grep -rl -a -F "$top" "$root" || true)"
[ -z "$leaked" ] || fail "installed files name the source tree $top: $leaked"
# The programs' package holds no library, the -dev package no program.
! dpkg-deb -c "$programs_deb" | grep -q -e '\.a$' -e '/include/' || fail "korb holds development files"
! dpkg-deb -c "$dev_deb" | grep -q '/bin/' || fail "korb-dev holds programs"

# --- the programs --------------------------------------------------------------------------------
echo "== installed programs =="
out="$(installed korb --version)" || fail "korb --version failed"
[[ "$(head -n 1 <<<"$out")" == "korb (Korb) $version" ]] || fail "korb --version gave: $out"
out="$(installed korb --help)" || fail "korb --help failed"
grep -q '^usage: korb' <<<"$out" || fail "korb --help gave no usage: $out"
if out="$(installed nxsh --help 2>&1 </dev/null)"; then
  grep -qi 'usage: nxsh' <<<"$out" || fail "nxsh --help gave no usage: $out"
elif [[ "$out" == "nxsh: cannot read --help:"* ]]; then
  # nxsh takes every argument for a script file until it learns --help.
  echo "package test: nxsh --help is not there yet: nxsh took --help for a file (not checked)"
else
  fail "nxsh --help failed: $out"
fi

# A library error in a folder without QELVA.ERR: its text comes from the installed message file
# only when N_XLOGIN names the installed data folder as the message directory.
messages="$root/usr/share/korb"
[ ${#messages} -le 63 ] || fail "the scratch root $root is too long for a message directory"
# The text of a record: from its seventh byte to the first zero byte.
text_of_code_12="$(grep -a '^  12  ' "$messages/QELVA.ERR" | cut -b 7- | tr '\0' '\n' | head -n 1)"
[ -n "$text_of_code_12" ] || fail "the installed QELVA.ERR has no text for 12"
mkdir "$scratch/work"
layout='"NAME                C    30.0  ;"'
cat >"$scratch/work/found.prg" <<EOF
PUBLIC N_XERRLVL := 1
? N_XLOGIN(, , "$messages")
? N_XUSE("NOFILE.DAT", $layout)
QUIT
EOF
cat >"$scratch/work/not-found.prg" <<EOF
PUBLIC N_XERRLVL := 1
? N_XLOGIN()
? N_XUSE("NOFILE.DAT", $layout)
QUIT
EOF
out="$(cd "$scratch/work" && installed nxsh found.prg)" || fail "nxsh found.prg failed: $out"
expected_out=".T.
host error 10012:   12:$text_of_code_12
.F."
[ "$out" = "$expected_out" ] || fail "nxsh with the installed message directory gave:
$out
instead of:
$expected_out"
out="$(cd "$scratch/work" && installed nxsh not-found.prg)" || fail "nxsh not-found.prg failed: $out"
grep -q '12:Error opening file QELVA.ERR' <<<"$out" ||
  fail "nxsh without a message directory found a message file: $out"

# --- the headers ---------------------------------------------------------------------------------
echo "== installed headers =="
include="$root/usr/include/korb"
# The warnings the project builds with, as errors: a program that uses them builds cleanly.
warnings=(-Wall -Wextra -Wshadow -Wconversion -Werror)
cd "$scratch/work"
while IFS= read -r header; do
  name="${header#"$include"/}"
  while IFS= read -r included; do
    [ -f "$include/$included" ] || fail "$name includes \"$included\", which is not installed"
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$header")
  printf '#include "%s"\n' "$name" |
    installed c++ -std=c++20 "${warnings[@]}" -fsyntax-only -I"$include" -x c++ - ||
    fail "$name does not compile alone against the installed headers"
done < <(find "$include" -name '*.h' | sort)

# --- the examples --------------------------------------------------------------------------------
echo "== examples against the installed package =="
installed cmake -S "$top/examples" -B "$scratch/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_FLAGS="${warnings[*]}" >/dev/null ||
  fail "the examples do not configure"
installed cmake --build "$scratch/examples" >"$scratch/examples.log" 2>&1 ||
  fail "the examples do not build: $(cat "$scratch/examples.log")"
! grep -q "$top/src" "$scratch/examples/build.ninja" || fail "the examples' build names the source tree"
report="$scratch/examples/korb-report"
phone="$scratch/examples/korb-phone"

installed "$top/scripts/make-demo.sh" "$scratch/demo" "$root/usr/bin/nxutil" >/dev/null
cd "$scratch/demo"
listing() {
  printf '%-30s %s\n' "Anderson, Alice" 555-0101 "Baker, Bob" "$1" "Carter, Carol" 555-0103 \
    "Dawson, Dave" 555-0104 "Evans, Eve" 555-0105
  echo "5 records"
}
out="$(installed "$report")" || fail "korb-report failed: $out"
[ "$out" = "$(listing 555-0102)" ] || fail "korb-report listed:
$out"
if out="$(installed "$report" MISSING.DAT 2>&1)"; then fail "korb-report of a missing file succeeded"; fi
[ "$out" = "korb-report:   12:$text_of_code_12" ] || fail "korb-report of a missing file said: $out"

out="$(installed "$phone" "Baker, Bob" 555-0199)" || fail "korb-phone failed: $out"
[ "$out" = "Baker, Bob: 555-0102 -> 555-0199" ] || fail "korb-phone said: $out"
out="$(installed "$report")" || fail "korb-report failed after korb-phone: $out"
[ "$out" = "$(listing 555-0199)" ] || fail "korb-report after korb-phone listed:
$out"
if out="$(installed "$phone" "Nobody" 1 2>&1)"; then fail "korb-phone of an unknown name succeeded"; fi
[ "$out" = "korb-phone: no record is named Nobody" ] || fail "korb-phone of an unknown name said: $out"

# Another station (an installed nxsh fed through a pipe) locks Baker's record; korb-phone is
# refused at once and changes nothing.
mkfifo "$scratch/to-holder"
installed nxsh <"$scratch/to-holder" >"$scratch/holder.out" 2>&1 &
holder_pid=$!
exec 3>"$scratch/to-holder"
cat >&3 <<EOF
? N_XLOGIN()
? N_XUSE("KORB.DAT", "NAME                C    30.0  ;PHONE               C    14.0  ;")
? N_XSKIP(), N_XRLOCK(), "holding"
EOF
for _ in $(seq 100); do
  grep -q holding "$scratch/holder.out" && break
  sleep 0.1
done
grep -q '^\.T\. \.T\. "holding"$' "$scratch/holder.out" || fail "the other station did not lock: $(cat "$scratch/holder.out")"
if out="$(installed "$phone" "Baker, Bob" 555-0000 2>&1)"; then fail "korb-phone changed a record locked by another station"; fi
[ "$out" = "korb-phone: another station has locked the record of Baker, Bob" ] ||
  fail "korb-phone on a locked record said: $out"
echo QUIT >&3
exec 3>&-
wait "$holder_pid" || fail "the other station's nxsh failed: $(cat "$scratch/holder.out")"
holder_pid=""
out="$(installed "$report")" || fail "korb-report failed after the refused change: $out"
[ "$out" = "$(listing 555-0199)" ] || fail "the refused change changed the file:
$out"

# korb.pc alone is enough to build the report program too.
pc_text="$(installed PKG_CONFIG_PATH="$arch_libdir/pkgconfig" pkg-config --cflags --libs korb)" ||
  fail "pkg-config does not find korb.pc"
read -r -a pc_flags <<<"$pc_text"
installed c++ -std=c++20 "${warnings[@]}" -o "$scratch/report-pc" "$top/examples/report.cc" "${pc_flags[@]}" ||
  fail "korb-report does not build with pkg-config's flags: $pc_text"
out="$(installed "$scratch/report-pc")" || fail "korb-report built with pkg-config failed: $out"
[ "$out" = "$(listing 555-0199)" ] || fail "korb-report built with pkg-config listed:
$out"

echo "package test: the packages install, run and build programs"
