#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs the Windows programs with the README, the licence and the man pages rendered as text into
# WINDOWS_BUILD/tunskel-VERSION-windows-x64.zip:   windows_zip.sh WINDOWS_BUILD
set -euo pipefail
build=$(realpath "$1")
cd "$(dirname "$0")/.."
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=tunskel-$version-windows-x64
stage=$build/$name
rm -rf "$stage" "$stage.zip"
mkdir -p "$stage"
cp "$build/tunskel.exe" "$build/tunskel-decode.exe" "$build/tunskel-batch.exe" "$stage/"
# Text files with the line ends that Windows editors expect.
crlf() { sed 's/$/\r/' "$1" > "$2"; }
crlf README.md "$stage/README.md"
crlf LICENSE "$stage/LICENSE.txt"
for page in tunskel tunskel-decode tunskel-batch; do
  MANWIDTH=80 man -l "$build/man/$page.1" 2> /dev/null | col -bx > "$stage/$page.txt.unix"
  crlf "$stage/$page.txt.unix" "$stage/$page.txt"
  rm "$stage/$page.txt.unix"
done
(cd "$build" && zip -q -X -r "$name.zip" "$name")
rm -rf "$stage"
echo "$build/$name.zip"
