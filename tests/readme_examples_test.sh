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
# The first screen's three things, as they stand: one file, a folder, hearing the result (sox's
# play, which needs a sound device, replaced by a look at the file).
mkdir first && cd first
cp "$source/examples/greeting.wav" welcome.wav
mkdir -p prompts/menu
cp welcome.wav prompts/a.wav && cp welcome.wav prompts/menu/B.WAV
awk '/^## What you do/ {on = 1; next} /^## / {on = 0}
     on && /^    / {sub(/^    /, ""); print}' "$source/README.md" > first.sh
grep -q 'tunskel-batch' first.sh && grep -q 'tunskel-decode' first.sh
play() { soxi -s "$1" > played.txt; }
export -f play
PATH="$bin:$PATH" bash -euo pipefail first.sh > first.txt
test "$(grep -c 'Done!$' first.txt)" -ge 4
for made in welcome.GSM welcome-8k.gsm prompts/a.GSM prompts/menu/B.GSM heard.wav; do
  test -s "$made"
done
test "$(cat played.txt)" -gt 0
cd ..

# The mend the README gives for "Unknown WAV format!" (and the same for the bits, the channels and
# the format): what sox and ffmpeg write for 24 and 32-bit, floating-point, A-law sound and three
# or six channels (a format chunk of 40 bytes), and a bext chunk first, re-saved plainly, convert.
mend=$(sed -n 's/.*`\(sox odd\.wav [^`]*\)`.*/\1/p' "$source/README.md")
[ -n "$mend" ]
sox -n -r 8000 -b 16 -c 1 plain-source.wav synth 0.5 sine 440
ffmpeg -v error -i plain-source.wav -c:a pcm_s24le wide.wav
ffmpeg -v error -i plain-source.wav -write_bext 1 -metadata description=x bext.wav
ffmpeg -v error -i plain-source.wav -c:a pcm_f32le ffmpeg-float.wav
ffmpeg -v error -i plain-source.wav -c:a pcm_alaw ffmpeg-alaw.wav
ffmpeg -v error -i plain-source.wav -ac 6 ffmpeg-six.wav
sox plain-source.wav -b 24 sox-24.wav
sox plain-source.wav -e floating-point -b 32 sox-float.wav
sox plain-source.wav -e a-law sox-alaw.wav
sox plain-source.wav -c 3 sox-three.wav
sox plain-source.wav -c 6 sox-six.wav
for odd in wide.wav bext.wav ffmpeg-float.wav ffmpeg-alaw.wav ffmpeg-six.wav sox-24.wav \
           sox-float.wav sox-alaw.wav sox-three.wav sox-six.wav; do
  ! "$bin/tunskel" "$odd" refused.gsm > /dev/null
  cp "$odd" odd.wav
  rm -f plain.wav
  bash -c "$mend"
  "$bin/tunskel" plain.wav > mended.txt
  grep -q 'Done!$' mended.txt
done
echo "readme examples: ok"
