#!/usr/bin/env bash
# Installs the Debian packages that building and testing Korb need, when they are missing.
# Idempotent and non-interactive; prints nothing when everything is already there.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libsqlite3-dev libncurses-dev libgtest-dev libgmock-dev
          libbenchmark-dev libvterm-dev libreadline-dev tmux sqlite3 clang libclang-rt-14-dev python3
          groff-base dpkg-dev file valgrind postgresql libpq-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
