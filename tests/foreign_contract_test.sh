#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The contract of a build for another system, judged against the native Linux build: for the same
# files and arguments, the same messages (with CR LF line ends on Windows, where the progress
# line's lone carriage return stays one byte), the same status, and the same files left, byte for
# byte. Windows runs under Wine, other Linux machines under qemu-user, x86-64 as it is. Then what
# only that kind of system has: on Windows, names in another letter case and links that lead to
# the input, and the programs' imports; on Linux, files over 2 and 4 GiB and signals during a run.
#   foreign_contract_test.sh LINUX_BUILD KIND FOREIGN_PROGRAMS
# KIND is windows or linux-ARCH (x86-64, arm64, armhf, s390x); FOREIGN_PROGRAMS is the folder
# with that build's two programs.
set -euo pipefail
linux=$(realpath "$1") kind=$2 foreign=$(realpath "$3")
readme=$(realpath "$(dirname "$0")/../README.md")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAILED ($kind): $*"; failed=1; }
# What a run of the foreign build gave: its status, its standard output with escapes, and its
# standard error (the emulator's own messages among them).
got() {
  echo "  status $1"
  echo "  standard output:"; od -An -c "$2" | sed 's/^/   /'
  echo "  standard error:"; sed 's/^/    /' "$3"
}

case $kind in
windows)
  wine_program=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
  # Wine maps a few regions at fixed addresses, and Debian's build has no preloader to reserve
  # them before the kernel lays out the process; with the layout randomised, about one start in
  # two thousand finds one of them taken and dies with no output ("failed to map the shared user
  # data"). Without the randomisation the layout is the same every time.
  wine() { setarch "$(uname -m)" -R "$wine_program" "$@"; }
  # Wine's errors stay on, to be shown when a check fails; its notes on what it lacks do not.
  export WINEPREFIX=$tmp/prefix WINEDEBUG=fixme-all WINEDLLOVERRIDES='mscoree,mshtml='
  # Wine's server ends a few seconds after its last program does, and a program that starts in
  # that moment can connect to it as it goes and die with no output ("recvmsg: Connection reset
  # by peer"), about once in a few thousand runs. So the prefix is set up first (it goes on being
  # set up in the background after the first program), that server is let go, and then one
  # server is kept for the whole check, ended with it.
  server=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)
  [ -x "$server" ] || server=wineserver
  wine wineboot --init > "$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log"; exit 1; }
  "$server" -w
  "$server" -p
  trap '"$server" -k 2> /dev/null; "$server" -w; rm -rf "$tmp"' EXIT
  # Wine reads names in the locale's code page: UTF-8, whatever the caller's environment says.
  foreign_run() { local program=$1; shift; LC_ALL=C.UTF-8 wine "$foreign/$program.exe" "$@"; }
  line_ends() { sed 's/$/\r/'; }
  ;;
linux-x86-64) emulator=() ;;
linux-arm64) emulator=(qemu-aarch64) ;;
linux-armhf) emulator=(qemu-arm) ;;
linux-s390x) emulator=(qemu-s390x) ;;
*) echo "unknown kind: $kind"; exit 2 ;;
esac
declare -F line_ends > /dev/null || line_ends() { cat; }
# The batch's mends to paste, as given for the shell here: in cmd's form on Windows.
if [ "$kind" = windows ]; then
  advice_form() { sed -E "/^    /{s/\[ -e '([^']*)' \] \|\| /if not exist \"\1\" /; s/'/\"/g}"; }
else
  advice_form() { cat; }
fi
declare -F foreign_run > /dev/null ||
  foreign_run() { local program=$1; shift; "${emulator[@]}" "$foreign/$program" "$@"; }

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
sox mono8k16.wav -b 24 wide24.wav
# Earlier outputs: one kept whole when the header is refused, one replaced by a complete run.
printf 'old' > not-wav.GSM
printf 'old' > mono8k8.GSM
long=$(printf 'a%.0s' {1..120})/$(printf 'b%.0s' {1..120})
mkdir -p "$long"
cp mono8k16.wav "$long/$(printf 'c%.0s' {1..40}).wav"

# Runs both programs on copies of a set of fixtures (`set`, the small ones unless told) with the
# same arguments, and compares.
set=$fixtures
compare() {
  local program=$1
  shift
  rm -rf "$tmp/L" "$tmp/W"
  cp -a "$set" "$tmp/L"
  cp -a "$set" "$tmp/W"
  local linux_status=0 foreign_status=0
  (cd "$tmp/L" && "$linux/$program" "$@" > "$tmp/L.out") || linux_status=$?
  (cd "$tmp/W" && foreign_run "$program" "$@" > "$tmp/W.out" 2> "$tmp/W.err") ||
    foreign_status=$?
  advice_form < "$tmp/L.out" | line_ends > "$tmp/L.expected"
  local differs=0
  cmp -s "$tmp/L.expected" "$tmp/W.out" || { fail "$program $*: messages differ"; differs=1; }
  [ "$linux_status" = "$foreign_status" ] ||
    { fail "$program $*: status $foreign_status, not $linux_status"; differs=1; }
  diff -r "$tmp/L" "$tmp/W" > "$tmp/files.diff" ||
    { fail "$program $*: files differ"; sed 's/^/  /' "$tmp/files.diff"; differs=1; }
  if [ "$differs" = 1 ]; then
    echo "  expected (the native build):"; od -An -c "$tmp/L.expected" | sed 's/^/   /'
    got "$foreign_status" "$tmp/W.out" "$tmp/W.err"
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
(cd "$fixtures" && "$linux/tunskel" stereo44k16.wav records.gsm > /dev/null &&
  cp records.gsm stereo44k16.gsm)
compare tunskel-decode records.gsm
compare tunskel-decode stereo44k16.wav
# Neither program replaces a WAV it was not told to: the decoder's made-up name, the converter's
# output that holds a WAV. A name given to the decoder is replaced.
compare tunskel-decode stereo44k16.gsm
compare tunskel-decode stereo44k16.gsm stereo44k16.wav
compare tunskel mono8k16.wav stereo44k16.wav
compare tunskel --version
# Names in other scripts than the code page's: Cyrillic, Greek, CJK, each way.
for name in 'Привет' 'Γειά σου' '你好'; do
  cp "$fixtures/mono8k16.wav" "$fixtures/$name.wav"
  compare tunskel "$name.wav"
  compare tunskel mono8k16.wav "$name.gsm"
  (cd "$fixtures" && "$linux/tunskel" "$name.wav" "$name.rec" > /dev/null)
  compare tunskel-decode "$name.rec"
done
compare tunskel-decode --help
# The batch starts the converter beside it, which qemu-user cannot do without binfmt set up.
if [ "$kind" = windows ] || [ ${#emulator[@]} = 0 ]; then
  compare tunskel-batch mono8k16.wav mono11k16.wav not-wav.wav short.wav tone.WAV wide24.wav
  compare tunskel-batch --version
fi

# Large files, sparse on disk: 4 GiB of 8-bit stereo sound at 4 GHz, whole frames and not; over
# 2 GiB of 16-bit mono; a 4 GiB chunk before the sound; and records the decoder must refuse.
large=$tmp/large
mkdir -p "$large"
header() { # channels rate bits data-id data-size
  printf 'RIFF'; le32 $((36 + $5 & 0xFFFFFFFF)); printf 'WAVEfmt '; le32 16
  printf '\x01\x00'; printf "\\x$(printf %02x "$1")\\x00"; le32 "$2"
  le32 $(($2 * $1 * $3 / 8 & 0xFFFFFFFF)); printf "\\x$(printf %02x $(($1 * $3 / 8)))\\x00"
  printf "\\x$(printf %02x "$3")\\x00"; printf '%s' "$4"; le32 "$5"
}
sparse() { # name size: the file grows to size without taking disk
  truncate -s "$2" "$large/$1"
}
header 2 4000000000 8 data $((0xFFFFFFFE)) > "$large/big.wav"; sparse big.wav $((44 + 0xFFFFFFFE))
header 2 4000000000 8 data $((0xFFFFFFFF)) > "$large/odd.wav"; sparse odd.wav $((44 + 0xFFFFFFFF))
header 1 4000000000 16 data $((0x80000010)) > "$large/over2g.wav"
sparse over2g.wav $((44 + 0x80000010))
{ header 1 8000 16 JUNK $((0xFFFFFFFF)); } > "$large/junk.wav"
sparse junk.wav $((44 + 0x100000000))
{ printf 'data'; le32 3200; head -c 3200 "$fixtures/mono8k16.wav"; } >> "$large/junk.wav"
: > "$large/many.gsm"; sparse many.gsm $(((1 << 32) + 380))
# Read where they are, not copied: the outputs go to empty folders.
set=$tmp/empty
mkdir -p "$set"
for input in big.wav odd.wav over2g.wav junk.wav; do
  compare tunskel "$large/$input" out.gsm
done
compare tunskel-decode "$large/many.gsm" out.wav
set=$fixtures

# A run ended by a signal while it waits for more input from a FIFO: the same status and the same
# files left (none), where the emulator passes signals on (not under Wine, which gives a program
# started from a script no console to send them to).
signalled() { # side program... ; prints "status, files left"
  local side=$1 dir=$tmp/$1-signal
  shift
  rm -rf "$dir"; mkdir -p "$dir"; mkfifo "$dir/in.wav"
  # The program by exec, with the signals it is sent at their defaults: started in the background
  # by a script, it would inherit SIGINT and SIGQUIT ignored, and keep them so.
  (cd "$dir" && exec env --default-signal=INT,TERM,HUP "$@" in.wav out.gsm > /dev/null 2>&1) &
  local pid=$! status=0 opened=0
  exec 3> "$dir/in.wav"
  head -c 2000 "$fixtures/mono8k16.wav" >&3
  # Its output is open once it has a file of that folder open: by name, or one with no name yet.
  for _ in $(seq 1000); do
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -qE "$dir/(out\.gsm|#[0-9]+ \(deleted\))" &&
      { opened=1; break; }
    sleep 0.01
  done
  [ "$opened" = 1 ] || echo "never opened its output; "
  sleep 0.2
  kill "-$sig" "$pid"
  for _ in $(seq 1000); do kill -0 "$pid" 2> /dev/null || break; sleep 0.01; done
  if kill -0 "$pid" 2> /dev/null; then
    echo "still running 10 s after SIG$sig; "
    kill -KILL "$pid"
  fi
  wait "$pid" || status=$?
  exec 3>&-
  echo "status $status, left: $(cd "$dir" && ls | tr '\n' ' ')"
}

if [ "$kind" = windows ]; then
  # The README's cmd recipe as it stands, in a batch file (where %f is written %%f, as the README
  # says: a command line handed over from here would reach cmd with its quotes escaped), in a
  # folder of prompts, with this check's folders for C:\tunskel and C:\prompts, no player started.
  mkdir -p "$tmp/prompts/menu"
  cp "$fixtures/mono8k16.wav" "$tmp/prompts/welcome.wav"
  cp "$fixtures/stereo44k16.wav" "$tmp/prompts/menu/options.wav"
  programs=$(winepath -w "$foreign")
  prompts=$(winepath -w "$tmp/prompts")
  awk '/^In cmd:/ {on = 1; next} /^In PowerShell:/ {on = 0} on && /^    / {sub(/^    /, ""); print}' \
    "$readme" > "$tmp/recipe.txt"
  [ "$(wc -l < "$tmp/recipe.txt")" -ge 4 ] || fail "no cmd recipe in the README"
  mkdir -p "$tmp/temp"
  temp=$(winepath -w "$tmp/temp")
  while IFS= read -r line; do
    line=${line//C:\\tunskel/$programs}
    line=${line//C:\\prompts/$prompts}
    line=${line% && start *}
    line=${line//%TEMP%/$temp}
    printf '%s\r\n' "${line//%f/%%f}"
  done < "$tmp/recipe.txt" > "$tmp/recipe.bat"
  (cd "$tmp/prompts" && LC_ALL=C.UTF-8 wine cmd /c "$(winepath -w "$tmp/recipe.bat")" \
     < /dev/null > "$tmp/recipe.out" 2>&1) || { fail "cmd recipe"; cat "$tmp/recipe.out"; }
  for made in prompts/welcome.GSM prompts/menu/options.GSM temp/heard.wav; do
    [ -s "$tmp/$made" ] || { fail "cmd recipe: no $made"; cat "$tmp/recipe.out"; }
  done
  # What was heard is not converted as if it were a prompt.
  [ ! -e "$tmp/prompts/heard.GSM" ] && [ ! -e "$tmp/temp/heard.GSM" ] ||
    fail "cmd recipe: the decoded file was converted"

  # Windows only: another letter case, a hard link and a symbolic link lead to the input itself.
  cd "$fixtures"
  cp mono8k16.wav "$tmp/mono8k16.original"
  ln mono8k16.wav hard.wav
  ln -s mono8k16.wav symbolic.wav
  for output in MONO8K16.WAV hard.wav symbolic.wav; do
    status=0
    wine "$foreign/tunskel.exe" mono8k16.wav "$output" > "$tmp/out.txt" 2> "$tmp/err.txt" ||
      status=$?
    expected=$(printf 'Converting: mono8k16.wav\r\n        to: %s\r\n\r\nInfile and outfile are the same file!\r\n\r\n' "$output")
    [ "$status" = 1 ] && [ "$(tail -c +41 "$tmp/out.txt")" = "$expected" ] ||
      { fail "$output: not refused as the input itself"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }
    cmp -s mono8k16.wav "$tmp/mono8k16.original" || fail "$output: the input changed"
  done

  # The batch's walk through the same plan code: a subfolder, names that differ only in letter
  # case (one name here, so a clash that refuses only its own inputs), and the earlier output
  # kept.
  rm -rf "$tmp/tree" && mkdir -p "$tmp/tree/sub"
  cp mono8k16.wav "$tmp/tree/sub/a.wav"
  cp mono8k16.wav "$tmp/tree/hello.wav"
  cp mono8k16.wav "$tmp/tree/HELLO.WAV"
  printf 'old' > "$tmp/tree/hello.GSM"
  status=0
  (cd "$tmp" && LC_ALL=C.UTF-8 wine "$foreign/tunskel-batch.exe" tree > "$tmp/out.txt" \
     2> "$tmp/err.txt") || status=$?
  tr -d '\r' < "$tmp/out.txt" > "$tmp/out.lf"
  missing=0
  for line in 'tree\HELLO.WAV: Not converted: tree\hello.wav gives the same output, tree\HELLO.GSM!' \
              'tree\hello.wav: Not converted: tree\HELLO.WAV gives the same output, tree\hello.GSM!' \
              'tree\sub\a.wav: Done!' '1 converted, 2 refused (2 Another input gives the same output!).'; do
    grep -qxF -- "$line" "$tmp/out.lf" || missing=1
  done
  [ "$status" = 1 ] && [ "$missing" = 0 ] && [ "$(cat "$tmp/tree/hello.GSM")" = old ] &&
    [ -s "$tmp/tree/sub/a.GSM" ] ||
    { fail "batch over a tree"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }

  # With -o, the outputs' folders are made one at a time and held, never through what is in the
  # way: a file in the place of one refuses the files whose outputs go there. Each conversion
  # starts in its input's folder, given names relative to it.
  rm -rf "$tmp/out" && mkdir "$tmp/out" && printf 'x' > "$tmp/out/sub"
  status=0
  (cd "$tmp" && LC_ALL=C.UTF-8 wine "$foreign/tunskel-batch.exe" -o out tree > "$tmp/out.txt" \
     2> "$tmp/err.txt") || status=$?
  tr -d '\r' < "$tmp/out.txt" > "$tmp/out.lf"
  missing=0
  for line in 'tree\sub\a.wav: Not converted: out\sub is a link or no folder!' \
              '0 converted, 3 refused (2 Another input gives the same output!, 1 A folder of the output is a link or no folder!).'; do
    grep -qxF -- "$line" "$tmp/out.lf" || missing=1
  done
  [ "$status" = 1 ] && [ "$missing" = 0 ] && [ "$(cat "$tmp/out/sub")" = x ] ||
    { fail "batch with a file in an output folder's place"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }
  rm -f "$tmp/out/sub" "$tmp/tree/HELLO.WAV"
  status=0
  (cd "$tmp" && LC_ALL=C.UTF-8 wine "$foreign/tunskel-batch.exe" -o out tree > "$tmp/out.txt" \
     2> "$tmp/err.txt") || status=$?
  [ "$status" = 0 ] && [ -s "$tmp/out/sub/a.GSM" ] && [ -s "$tmp/out/hello.GSM" ] ||
    { fail "batch with -o"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }

  # The null device is written to, as /dev/null is, and no file is made for it.
  rm -rf "$tmp/nul" && mkdir "$tmp/nul" && cp mono8k16.wav "$tmp/nul/"
  status=0
  (cd "$tmp/nul" && wine "$foreign/tunskel.exe" mono8k16.wav NUL > "$tmp/out.txt" 2> "$tmp/err.txt") ||
    status=$?
  [ "$status" = 0 ] && [ "$(ls -A "$tmp/nul")" = mono8k16.wav ] ||
    { fail "NUL as the output"; ls -A "$tmp/nul"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }

  # Self-contained: nothing is imported but what every Windows has.
  for program in tunskel tunskel-decode tunskel-batch; do
    dlls=$(x86_64-w64-mingw32-objdump -p "$foreign/$program.exe" | sed -n 's/.*DLL Name: //p' |
           grep -viE '^(kernel32|msvcrt)\.dll$' || true)
    [ -z "$dlls" ] || fail "$program.exe needs $dlls"
  done
else
  # Linux only: signals during a run.
  for sig in TERM INT HUP; do
    expected=$(signalled L "$linux/tunskel")
    actual=$(signalled W "${emulator[@]}" "$foreign/tunskel")
    [ "$expected" = "$actual" ] && [ "$expected" = "status $((128 + $(kill -l $sig))), left: in.wav " ] ||
      fail "SIG$sig: $actual, not $expected"
  done
fi

[ "$failed" = 0 ] && echo "$kind contract: ok"
exit "$failed"
