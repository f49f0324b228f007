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

# The batch's example as it stands: its lines, summary and advice, for a tree like the one shown.
mkdir -p batch/prompts/menu && cd batch
sox -n -r 8000 -b 16 -c 1 prompts/welcome.wav synth 0.3 sine 440
printf RIFF > prompts/broken.wav
cp prompts/welcome.wav prompts/hello.wav && cp prompts/welcome.wav prompts/hello.WAV
sox -n -r 44100 -b 16 -c 2 prompts/menu/options.wav synth 0.3 sine 440
sox prompts/welcome.wav -b 24 prompts/wide.wav
! "$bin/tunskel-batch" prompts > printed.txt
awk '/^## Batch/ {on = 1; next} on && /^    / {block = 1; sub(/^    /, ""); print; next}
     on && block && /^$/ {print; next} on && block {exit}' "$source/README.md" > shown.txt
tail -n +3 printed.txt | diff - shown.txt
cd ..

# The mend the README gives for "Unknown WAV format!" (and the same for the bits, the channels and
# the format): what sox and ffmpeg write for 24 and 32-bit, floating-point, A-law and µ-law sound
# and three or six channels, and a bext chunk first, re-saved plainly beside it, convert; pasted
# twice, it writes over nothing.
mend=$(sed -n "s/.*\`\\(\\[ -e 'odd-plain\\.wav' \\] || sox 'odd\\.wav' -e [^\`]*\\)\`.*/\\1/p" "$source/README.md" | sort -u)
[ -n "$mend" ] && [ "$(printf '%s\n' "$mend" | wc -l)" = 1 ]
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
# What each producer really writes, as the README's table says: the format chunk's size and tag.
fmt_of() {
  python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read()
i = 12
while d[i:i + 4] != b"fmt ":
    i += 8 + struct.unpack("<I", d[i + 4:i + 8])[0]
print(struct.unpack("<I", d[i + 4:i + 8])[0], struct.unpack("<H", d[i + 8:i + 10])[0])' "$1"
}
grep -q "format tag 3, 6 or 7: sox's floating-point, A-law and µ-law files, ffmpeg's A-law and µ-law ones" "$source/README.md"
grep -q "sox's 24-bit files and those of more than two channels, ffmpeg's 24-bit, floating-point and more-than-two-channel ones" "$source/README.md"
sox plain-source.wav -e u-law sox-ulaw.wav
ffmpeg -v error -i plain-source.wav -c:a pcm_mulaw ffmpeg-ulaw.wav
ffmpeg -v error -i plain-source.wav -ac 3 ffmpeg-three.wav
while read -r file size tag; do
  [ "$(fmt_of "$file")" = "$size $tag" ] || { echo "$file: not $size $tag"; exit 1; }
done <<'END'
sox-float.wav 18 3
sox-alaw.wav 18 6
sox-ulaw.wav 18 7
ffmpeg-alaw.wav 18 6
ffmpeg-ulaw.wav 18 7
sox-24.wav 40 65534
sox-three.wav 40 65534
ffmpeg-three.wav 40 65534
wide.wav 40 65534
ffmpeg-float.wav 40 65534
END
for odd in wide.wav bext.wav ffmpeg-float.wav ffmpeg-alaw.wav ffmpeg-six.wav sox-24.wav \
           sox-float.wav sox-alaw.wav sox-ulaw.wav sox-three.wav sox-six.wav ffmpeg-ulaw.wav \
           ffmpeg-three.wav; do
  ! "$bin/tunskel" "$odd" refused.gsm > /dev/null
  cp "$odd" odd.wav
  rm -f odd-plain.wav
  bash -c "$mend"
  cp odd-plain.wav first-mend.wav
  bash -c "$mend"
  cmp odd.wav "$odd" && cmp odd-plain.wav first-mend.wav
  "$bin/tunskel" odd-plain.wav > mended.txt
  grep -q 'Done!$' mended.txt
done
# What is no WAV file at all: an MP3 under a WAV name, which sox here cannot read, and ffmpeg's
# mend as the README gives it re-saves; pasted twice, the second refuses to write over the first.
other=$(sed -n "s/.*\`\\(ffmpeg -n -i 'odd\\.wav' [^\`]*\\)\`.*/\\1/p" "$source/README.md" | sort -u)
[ -n "$other" ] && [ "$(printf '%s\n' "$other" | wc -l)" = 1 ]
ffmpeg -v error -i plain-source.wav song.mp3
cp song.mp3 odd.wav && rm -f odd-plain.wav
! "$bin/tunskel" odd.wav refused.gsm > /dev/null
! sox odd.wav -e signed-integer -b 16 -c 1 sox-tried.wav 2> /dev/null
grep -q "Debian's reads no MP3 without \`libsox-fmt-mp3\`" "$source/README.md"
bash -c "$other" 2> ffmpeg.log
cp odd-plain.wav first-mend.wav
! bash -c "$other" 2> ffmpeg.log
cmp odd.wav song.mp3 && cmp odd-plain.wav first-mend.wav
"$bin/tunskel" odd-plain.wav > mended.txt
grep -q 'Done!$' mended.txt
echo "readme examples: ok"
