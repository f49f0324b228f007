#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the bundled sample: a few seconds of synthetic speech, as a 44.1 kHz 16-bit stereo WAV.
set -eu
cd "$(dirname "$0")"
espeak-ng -v en -s 150 -w speech.tmp.wav \
  "Hello. This is a sample for the converter. One, two, three, four, five."
sox speech.tmp.wav -r 44100 -b 16 -e signed -c 2 greeting.wav
rm speech.tmp.wav
