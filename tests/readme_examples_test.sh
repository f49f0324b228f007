#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's examples of converting what another program writes, exactly as they stand
# there, with the built programs: readme_examples_test.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1 source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
cp "$source/examples/greeting.wav" recording.wav
# The indented lines of the section, up to the next heading.
awk '/^## From another program/ {on = 1; next} /^## / {on = 0}
     on && /^    / {sub(/^    /, ""); print}' "$source/README.md" > examples.sh
grep -q 'mkfifo' examples.sh && grep -q '/dev/./stdin' examples.sh
PATH="$bin:$PATH" bash -euo pipefail examples.sh > log.txt
# Every conversion completed, and espeak-ng's placeholder size was seen as such.
test "$(grep -c 'Done!$' log.txt)" -eq "$(grep -c '^[^#]*| *tunskel \|^tunskel ' examples.sh)"
grep -q 'WARNING: WAV data is shorter than its header says!' log.txt
for records in speech.gsm recording.gsm; do
  "$bin/tunskel-decode" "$records" check.wav | grep -q '^[1-9][0-9]* records, '
done
echo "readme examples: ok"
