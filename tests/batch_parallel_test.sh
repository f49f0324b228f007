#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's GNU parallel command, as it stands there, on a folder with one bad file, then
# again once the file is mended: batch_parallel_test.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1 source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export HOME=$tmp PATH="$bin:$PATH"
mkdir -p .parallel prompts && touch .parallel/will-cite # no citation notice
command=$(sed -n '/^    find prompts -iname .* |$/{N;s/^    //;s/\n  */ /;/parallel -0 --joblog/p}' "$source/README.md")
[ -n "$command" ]
for name in one two three; do
  sox -n -r 8000 -b 16 -c 1 "prompts/$name.wav" synth 0.4 sine 440
done
# Another letter case in a subfolder is found too.
mkdir prompts/sub
sox -n -r 8000 -b 16 -c 1 prompts/sub/four.WAV synth 0.4 sine 440
printf 'RIFF but not a WAV file at all, not even 44 bytes' > prompts/bad.wav

status=0
bash -c "$command" || status=$?
test "$status" -eq 1 # parallel's status: the number of failed jobs
exitval() { awk -v f="prompts/$1.wav" 'NR > 1 && $NF == f {print $7}' convert.joblog | tail -n 1; }
for name in one two three; do
  test "$(exitval $name)" = 0
  test "$(stat -c %s "prompts/$name.GSM")" -eq $((20 * 38))
done
test "$(stat -c %s prompts/sub/four.GSM)" -eq $((20 * 38))
test "$(exitval bad)" = 1 && test ! -e prompts/bad.GSM
grep -q 'Unknown WAV format!' convert.log

# Mended, the rerun converts that file alone.
sox -n -r 8000 -b 16 -c 1 prompts/bad.wav synth 0.2 sine 300
before=$(stat -c %Y.%N prompts/one.GSM)
bash -c "$command"
test "$(wc -l < convert.joblog)" -eq 7 # the header, five jobs, and the one rerun
test "$(exitval bad)" = 0 && test "$(stat -c %s prompts/bad.GSM)" -eq $((10 * 38))
test "$(stat -c %Y.%N prompts/one.GSM)" = "$before"
test "$(grep -c 'Converting:' convert.log)" -eq 1
echo "batch with parallel: ok"
