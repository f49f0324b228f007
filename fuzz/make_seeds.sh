#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the seed corpus for the fuzz targets: small valid and near-valid WAV files.
set -eu
out=${1:?usage: make_seeds.sh FOLDER}
mkdir -p "$out"

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }

# header FMT_SIZE TAG CHANNELS RATE BITS DATA_ID DATA_SIZE
header() {
  printf 'RIFFxxxxWAVEfmt '
  le32 "$1"; le16 "$2"; le16 "$3"; le32 "$4"
  le32 $(($4 * $3 * $5 / 8)); le16 $(($3 * $5 / 8)); le16 "$5"
  printf '%s' "$6"; le32 "$7"
}
samples() { head -c "$1" /dev/zero | tr '\0' "$2"; }
# N pseudo-random 16-bit samples from -A-1 to A: channels that differ, quiet sound included, so
# that a sample off by one changes the encoded frames.
noise16() { perl -e 'print pack("s<*", map { ($_ * 7919 + $_ * $_ * 31) % (2 * $ARGV[1] + 2) - $ARGV[1] - 1 } 1..$ARGV[0])' "$1" "$2"; }

{ header 16 1 1 8000 16 data 640; samples 640 '\021'; } > "$out/mono8k16.wav"
{ header 16 1 2 44100 8 data 400; samples 400 '\200'; } > "$out/stereo44k8.wav"
{ header 16 1 2 22050 16 LIST 10; printf 'INFOISFT\x02\x00'; printf 'data'; le32 320; samples 320 '\005'; } > "$out/list-chunk.wav"
{ header 16 1 1 8000 16 data 321; samples 321 '\001'; } > "$out/odd-size.wav"
{ header 16 1 1 16000 16 data 4294967295; samples 700 '\177'; } > "$out/placeholder-size.wav"
{ header 18 1 1 8000 16 data 0; } > "$out/fmt18.wav"
{ header 16 3 1 8000 32 data 0; } > "$out/float.wav"
{ header 16 1 1 6000 8 data 10; samples 10 '\200'; } > "$out/rate6000.wav"
{ header 16 1 1 8000 24 data 6; samples 6 '\000'; } > "$out/bits24.wav"
{ header 16 1 2 4000000000 8 data 200; samples 200 '\377'; } > "$out/huge-rate.wav"
header 16 1 1 8000 16 data 0 | head -c 30 > "$out/short-header.wav"
# Long enough for whole records.
{ header 16 1 2 8000 16 data 2800; noise16 1400 40; } > "$out/stereo8k16-quiet.wav"
{ header 16 1 2 16000 16 data 3200; noise16 1600 32767; } > "$out/stereo16k16-loud.wav"
{ header 16 1 1 11025 16 data 1000; noise16 500 300; header 16 1 1 8000 16 data 20; } > "$out/mono11k16-trailing.wav"
{ header 16 1 2 8000 8 data 800; noise16 400 32767; } > "$out/stereo8k8.wav"
