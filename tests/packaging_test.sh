#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packaging checks run by CTest: packaging_test.sh install|man|deb BUILD_DIR SOURCE_DIR
set -euo pipefail
mode=$1 build=$2 source=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case $mode in
install) # install into a temporary prefix and run what was installed
  cmake --install "$build" --prefix "$tmp/prefix" > /dev/null
  for page in tunskel.1.gz tunskel-decode.1.gz tunskel-batch.1.gz; do test -f "$tmp/prefix/share/man/man1/$page"; done
  test -f "$tmp/prefix/share/doc/tunskel/copyright"
  cd "$tmp"
  sox -n -r 8000 -b 16 -c 1 tone.wav synth 0.5 sine 440
  "$tmp/prefix/bin/tunskel" tone.wav > convert.txt
  grep -q 'Done!$' convert.txt
  test "$(stat -c %s tone.GSM)" -eq $((25 * 38))
  "$tmp/prefix/bin/tunskel-decode" tone.GSM heard.wav > decode.txt
  # The installed batch finds the installed converter beside it.
  rm tone.GSM
  "$tmp/prefix/bin/tunskel-batch" tone.wav | grep -q '^1 converted, 0 refused.$'
  test "$(stat -c %s tone.GSM)" -eq $((25 * 38))
  grep -q '^25 records, 0.50 seconds of sound.$' decode.txt
  test "$(soxi -s heard.wav)" -eq 4000
  # The README's make uninstall removes what was installed, as make install lists it, and leaves
  # a file of the user's own there.
  mkdir "$tmp/installed-from"
  cp "$build/install_manifest.txt" "$tmp/installed-from/installed-files.txt"
  echo mine > "$tmp/prefix/bin/mine"
  uninstall=$(sed -n 's/^    \(make uninstall\) .*/\1/p' "$source/README.md")
  [ "$uninstall" = "make uninstall" ]
  $uninstall -C "$source" --no-print-directory BUILD="$tmp/installed-from" SUDO= > /dev/null
  [ "$(find "$tmp/prefix" -type f)" = "$tmp/prefix/bin/mine" ]
  # and no folder of the project's own, empty, behind it
  [ ! -e "$tmp/prefix/share/doc/tunskel" ]
  ;;
man) # both pages, with the project's version, render with no warning at all
  version=$(sed -n 's/^CPACK_PACKAGE_VERSION:STRING=//p;s/^CMAKE_PROJECT_VERSION:STATIC=//p' \
            "$build/CMakeCache.txt" | head -n 1)
  for page in "$build"/man/*.1; do
    grep -q "^\.TH .* \"tunskel $version\"" "$page" || { echo "$page: no version $version"; exit 1; }
    out=$( (groff -ww -z -t -man "$page"; mandoc -Tlint -W warning "$page") 2>&1)
    [ -z "$out" ] || { echo "$page: $out"; exit 1; }
    MANWIDTH=80 man -l "$page" | grep -q 'EXIT STATUS'
  done
  ;;
deb) # a Debian package with computed dependencies and every installed file
  cpack --config "$build/CPackConfig.cmake" -B "$tmp" > /dev/null
  deb=$(ls "$tmp"/tunskel_*.deb)
  # The C++ runtime is linked in: the package depends on the C library and libgsm alone.
  depends=$(dpkg-deb -f "$deb" Depends)
  [ "$(tr -d ' ' <<< "$depends" | tr ',' '\n' | sed 's/(.*//' | sort | tr '\n' ' ')" = \
    'libc6 libgsm1 ' ] || { echo "Depends: $depends"; exit 1; }
  files=$(dpkg-deb -c "$deb")
  for path in usr/bin/tunskel usr/bin/tunskel-decode usr/bin/tunskel-batch \
              usr/share/man/man1/tunskel.1.gz usr/share/man/man1/tunskel-decode.1.gz \
              usr/share/man/man1/tunskel-batch.1.gz usr/share/doc/tunskel/copyright \
              usr/share/doc/tunskel/changelog.gz; do
    grep -q "\./$path\$" <<< "$files" || { echo "missing $path"; exit 1; }
  done
  # lintian, which warns when run as root: only its findings count, and no hardening tag at all.
  findings=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: ' || true)
  [ -z "$findings" ] || { echo "$findings"; exit 1; }
  findings=$(lintian -I --pedantic --tag-display-limit 0 "$deb" 2>&1 | grep -E 'hardening' || true)
  [ -z "$findings" ] || { echo "$findings"; exit 1; }
  # Debian's hardening in the programs built and in those packaged. Debian 12's own start files
  # carry no control-flow protection marks, so that one check cannot pass.
  dpkg-deb -x "$deb" "$tmp/unpacked"
  hardening-check --nocfprotection "$build/tunskel" "$build/tunskel-decode" "$build/tunskel-batch" \
    "$tmp/unpacked/usr/bin/tunskel" "$tmp/unpacked/usr/bin/tunskel-decode" \
    "$tmp/unpacked/usr/bin/tunskel-batch"
  ;;
esac
echo "$mode: ok"
