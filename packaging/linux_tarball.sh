#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs a static Linux build's programs (stripped) with the README, the licence and the man pages
# into BUILD/tunskel-VERSION-linux-ARCH.tar.gz, the same bytes from the same sources, and writes
# BUILD/SHA256SUMS beside it:   linux_tarball.sh BUILD ARCH STRIP
set -euo pipefail
build=$(realpath "$1") arch=$2 strip=$3
cd "$(dirname "$0")/.."
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=tunskel-$version-linux-$arch
stage=$build/$name
rm -rf "$stage" "$build/$name.tar.gz"
mkdir -p "$stage/man"
# A static program's hardening is inside it, where hardening-check cannot see it; its symbols
# show it: the stack protector's and the fortified calls'.
nm=${strip%strip}nm
for program in tunskel tunskel-decode tunskel-batch; do
  symbols=$("$nm" "$build/$program")
  # The fortified printf family: which member a program calls depends on what it prints.
  for symbol in __stack_chk_fail '__v?[fs]?n?printf_chk'; do
    grep -qE " $symbol\$" <<< "$symbols" || { echo "$program: no $symbol: not hardened"; exit 1; }
  done
done
for program in tunskel tunskel-decode tunskel-batch; do
  "$strip" -o "$stage/$program" "$build/$program"
  cp "$build/man/$program.1" "$stage/man/"
done
cp README.md LICENSE "$stage/"
tar -C "$build" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - "$name" |
  gzip -9 -n > "$build/$name.tar.gz"
rm -rf "$stage"
(cd "$build" && sha256sum "$name.tar.gz" > SHA256SUMS)
echo "$build/$name.tar.gz"
