#!/usr/bin/env bash
# Packaging checks run by CTest: packaging_test.sh install|man|deb BUILD_DIR SOURCE_DIR
set -euo pipefail
mode=$1 build=$2 source=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case $mode in
install) # install into a temporary prefix and run what was installed
  cmake --install "$build" --prefix "$tmp/prefix" > /dev/null
  for page in tunskel.1 tunskel-decode.1; do test -f "$tmp/prefix/share/man/man1/$page"; done
  cd "$tmp"
  sox -n -r 8000 -b 16 -c 1 tone.wav synth 0.5 sine 440
  "$tmp/prefix/bin/tunskel" tone.wav > convert.txt
  grep -q 'Done!$' convert.txt
  test "$(stat -c %s tone.GSM)" -eq $((25 * 38))
  "$tmp/prefix/bin/tunskel-decode" tone.GSM > decode.txt
  grep -q '^25 records, 0.50 seconds of sound.$' decode.txt
  test "$(soxi -s tone.wav)" -eq 4000
  ;;
man) # both pages render with no warning at all
  for page in "$source"/man/*.1; do
    out=$(groff -ww -z -t -man "$page" 2>&1)
    [ -z "$out" ] || { echo "$page: $out"; exit 1; }
    MANWIDTH=80 man -l "$page" | grep -q 'EXIT STATUS'
  done
  ;;
deb) # a Debian package with computed dependencies and every installed file
  cpack --config "$build/CPackConfig.cmake" -B "$tmp" > /dev/null
  deb=$(ls "$tmp"/tunskel_*.deb)
  dpkg-deb -f "$deb" Depends | grep -q 'libgsm1'
  files=$(dpkg-deb -c "$deb")
  for path in usr/bin/tunskel usr/bin/tunskel-decode usr/share/man/man1/tunskel.1 \
              usr/share/man/man1/tunskel-decode.1; do
    grep -q "\./$path\$" <<< "$files" || { echo "missing $path"; exit 1; }
  done
  ;;
esac
echo "$mode: ok"
