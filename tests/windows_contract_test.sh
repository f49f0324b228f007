#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build's contract, run under Wine and judged against the Linux build: for the same
# files and arguments, the same messages with CR LF line ends (the progress line's lone carriage
# return stays one byte), the same status, and the same files left, byte for byte. Then what only
# Windows does: a name in another letter case leads to the same file.
#   windows_contract_test.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
linux=$(realpath "$1") windows=$(realpath "$2")
wine_program=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
# Wine maps a few regions at fixed addresses, and Debian's build has no preloader to reserve them
# before the kernel lays out the process; with the layout randomised, about one start in two
# thousand finds one of them taken and dies with no output ("failed to map the shared user
# data"). Without the randomisation the layout is the same every time.
wine() { setarch "$(uname -m)" -R "$wine_program" "$@"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Wine's errors stay on, to be shown when a check fails; its notes on what it lacks do not.
export WINEPREFIX=$tmp/prefix WINEDEBUG=fixme-all WINEDLLOVERRIDES='mscoree,mshtml='
failed=0
fail() { echo "FAILED: $*"; failed=1; }
# What a Windows run gave: its status, its standard output with escapes, and Wine's own messages.
got() {
  echo "  status $1"
  echo "  standard output:"; od -An -c "$2" | sed 's/^/   /'
  echo "  Wine's standard error:"; sed 's/^/    /' "$3"
}

# Wine's server ends a few seconds after its last program does, and a program that starts in that
# moment can connect to it as it goes and die with no output ("recvmsg: Connection reset by
# peer"), about once in a few thousand runs. So the prefix is set up first (it goes on being set
# up in the background after the first program), that server is let go, and then one server is
# kept for the whole check, ended with it.
server=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)
[ -x "$server" ] || server=wineserver
wine wineboot --init > "$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log"; exit 1; }
"$server" -w
"$server" -p
trap '"$server" -k 2> /dev/null; "$server" -w; rm -rf "$tmp"' EXIT

# The inputs, made by sox, ffmpeg, espeak-ng and by hand.
fixtures=$tmp/fixtures
mkdir -p "$fixtures"
cd "$fixtures"
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; \
         printf "\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 24 & 255)))"; }
sox -n -r 8000 -b 16 -c 1 mono8k16.wav synth 1.1 sine 440
sox -n -r 8000 -b 8 -c 1 -e unsigned mono8k8.wav synth 0.7 sine 300
sox -n -r 44100 -b 16 -c 2 stereo44k16.wav synth 0.9 sine 440 sine 660
sox -n -r 48000 -b 8 -c 2 -e unsigned stereo48k8.wav synth 0.8 square 500 sine 230
sox -n -r 11025 -b 16 -c 1 mono11k16.wav synth 0.6 sine 1000
sox -n -r 8000 -b 16 -c 1 tone.WAV synth 0.3 sine 700
cp mono8k16.wav A.B.C
cp mono8k16.wav X.GSM
ffmpeg -v error -f lavfi -i sine=f=440:d=0.7:r=22050 list-chunk.wav
espeak-ng --stdout 'Please hold.' > placeholder.wav
{ head -c 40 mono8k16.wav; le32 3201; head -c 3300 /dev/zero; } > odd-size.wav
printf 'RIFF but not a WAV file at all, and longer than 44 bytes' > not-wav.wav
printf 'RIFF, too short' > short.wav
printf 'old' > not-wav.GSM
long=$(printf 'a%.0s' {1..120})/$(printf 'b%.0s' {1..120})
mkdir -p "$long"
cp mono8k16.wav "$long/$(printf 'c%.0s' {1..40}).wav"

# Runs both programs on copies of the fixtures with the same arguments, and compares.
compare() {
  local program=$1
  shift
  rm -rf "$tmp/L" "$tmp/W"
  cp -a "$fixtures" "$tmp/L"
  cp -a "$fixtures" "$tmp/W"
  local linux_status=0 windows_status=0
  (cd "$tmp/L" && "$linux/$program" "$@" > "$tmp/L.out") || linux_status=$?
  (cd "$tmp/W" && wine "$windows/$program.exe" "$@" > "$tmp/W.out" 2> "$tmp/W.err") ||
    windows_status=$?
  sed 's/$/\r/' "$tmp/L.out" > "$tmp/L.crlf"
  local differs=0
  cmp -s "$tmp/L.crlf" "$tmp/W.out" || { fail "$program $*: messages differ"; differs=1; }
  [ "$linux_status" = "$windows_status" ] ||
    { fail "$program $*: status $windows_status, not $linux_status"; differs=1; }
  diff -r "$tmp/L" "$tmp/W" > "$tmp/files.diff" ||
    { fail "$program $*: files differ"; sed 's/^/  /' "$tmp/files.diff"; differs=1; }
  if [ "$differs" = 1 ]; then
    echo "  expected (Linux build, CR LF):"; od -An -c "$tmp/L.crlf" | sed 's/^/   /'
    got "$windows_status" "$tmp/W.out" "$tmp/W.err"
  fi
}

compare tunskel
compare tunskel /?
compare tunskel a b c
compare tunskel SONG
for input in mono8k16.wav mono8k8.wav stereo44k16.wav stereo48k8.wav mono11k16.wav \
             list-chunk.wav placeholder.wav odd-size.wav not-wav.wav short.wav; do
  compare tunskel "$input"
done
compare tunskel tone
compare tunskel A.B.C
compare tunskel stereo44k16.wav OUT
compare tunskel mono8k16.wav nowhere/out.gsm
compare tunskel X.GSM
compare tunskel "$long/$(printf 'c%.0s' {1..40}).wav" "$long/out.gsm"
(cd "$fixtures" && "$linux/tunskel" stereo44k16.wav records.gsm > /dev/null)
compare tunskel-decode records.gsm
compare tunskel-decode stereo44k16.wav

# Windows only: another letter case, a hard link and a symbolic link lead to the input itself.
cd "$fixtures"
ln mono8k16.wav hard.wav
ln -s mono8k16.wav symbolic.wav
for output in MONO8K16.WAV hard.wav symbolic.wav; do
  status=0
  wine "$windows/tunskel.exe" mono8k16.wav "$output" > "$tmp/out.txt" 2> "$tmp/err.txt" ||
    status=$?
  expected=$(printf 'Converting: mono8k16.wav\r\n        to: %s\r\n\r\nInfile and outfile are the same file!\r\n\r\n' "$output")
  [ "$status" = 1 ] && [ "$(tail -c +41 "$tmp/out.txt")" = "$expected" ] ||
    { fail "$output: not refused as the input itself"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }
  cmp -s mono8k16.wav "$tmp/L/mono8k16.wav" || fail "$output: the input changed"
done

# Self-contained: nothing is imported but what every Windows has.
for program in tunskel tunskel-decode; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$windows/$program.exe" | sed -n 's/.*DLL Name: //p' |
         grep -viE '^(kernel32|msvcrt)\.dll$' || true)
  [ -z "$dlls" ] || fail "$program.exe needs $dlls"
done

[ "$failed" = 0 ] && echo "windows contract: ok"
exit "$failed"
