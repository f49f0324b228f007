#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The contract of a build for another system, judged against the native Linux build: for the same
# files and arguments, the same messages (with CR LF line ends on Windows, where the progress
# line's lone carriage return stays one byte), the same status, and the same files left, byte for
# byte. Windows runs under Wine, other Linux machines under qemu-user, x86-64 as it is. Then what
# only that kind of system has: on Windows, names in another letter case and links that lead to
# the input, named pipes, files held open by other programs, attributes, the devices' names,
# Ctrl-C and being killed while a run is written, how the batch's conversions end, and the
# programs' imports; on Linux, files over 2 and 4 GiB and signals during a run.
#   foreign_contract_test.sh LINUX_BUILD KIND FOREIGN_PROGRAMS
# KIND is windows or linux-ARCH (x86-64, arm64, armhf, s390x); FOREIGN_PROGRAMS is the folder
# with that build's two programs.
set -euo pipefail
linux=$(realpath "$1") kind=$2 foreign=$(realpath "$3")
here=$(realpath "$(dirname "$0")")
readme=$here/../README.md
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
  # A run that hangs is a failure, not a check that never ends.
  wine() { timeout -k 10 300 setarch "$(uname -m)" -R "$wine_program" "$@"; }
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
# and the batch's names with Windows' separator.
if [ "$kind" = windows ]; then
  advice_form() { sed -E "/^    /{s/\[ -e '([^']*)' \] \|\| /if not exist \"\1\" /; s/'/\"/g}"; }
  path_form() { sed 's|/|\\|g'; }
else
  advice_form() { cat; }
  path_form() { cat; }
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
# A chunk before the data longer than a read, passed over by seeking.
{ printf 'RIFF'; le32 $(($(stat -c %s mono8k16.wav) + 100000)); head -c 36 mono8k16.wav | tail -c +9
  printf 'JUNK'; le32 100000; head -c 100000 /dev/zero; tail -c +37 mono8k16.wav; } > long-chunk.wav
printf 'RIFF but not a WAV file at all, and longer than 44 bytes' > not-wav.wav
printf 'RIFF, too short' > short.wav
sox mono8k16.wav -b 24 wide24.wav
# Earlier outputs: one kept whole when the header is refused, one replaced by a complete run.
printf 'old' > not-wav.GSM
printf 'old' > mono8k8.GSM
# Earlier outputs with a second hard link, written in place: one longer than the new output, which
# must be emptied first, and one whose run fails once records have reached it (its data ends
# inside a sample frame), which is emptied and its name removed.
head -c 100000 /dev/zero | tr '\0' x > linked.GSM
ln linked.GSM linked-too.GSM
cp mono8k16.wav linked.wav
{ head -c 40 mono8k16.wav; le32 320001; head -c 320100 /dev/zero; } > cut.wav
printf 'old' > cut.GSM
ln cut.GSM cut-too.GSM
# Earlier outputs that are no WAV, which are replaced: RIFF but an AVI's start, and a WAV's form
# under another first word (RIFX, a big-endian one's).
cp mono8k16.wav avi.wav
{ printf 'RIFF'; le32 4; printf 'AVI LIST'; } > avi.GSM
cp mono8k16.wav rifx.wav
{ printf 'RIFX'; le32 4; printf 'WAVEfmt '; } > rifx.GSM
long=$(printf 'a%.0s' {1..120})/$(printf 'b%.0s' {1..120})
mkdir -p "$long"
cp mono8k16.wav "$long/$(printf 'c%.0s' {1..40}).wav"

# Holds a run of the foreign PROGRAM to the native one, the case named WHAT: the messages
# ($tmp/L.out in the foreign form against $tmp/W.out), the statuses and the files left in the two
# folders.
judged() { # PROGRAM WHAT LINUX_STATUS FOREIGN_STATUS LINUX_FOLDER FOREIGN_FOLDER
  local program=$1 what=$2 linux_status=$3 foreign_status=$4
  if [ "$program" = tunskel-batch ]; then
    advice_form < "$tmp/L.out" | path_form | line_ends > "$tmp/L.expected"
  else
    advice_form < "$tmp/L.out" | line_ends > "$tmp/L.expected"
  fi
  local differs=0
  cmp -s "$tmp/L.expected" "$tmp/W.out" || { fail "$what: messages differ"; differs=1; }
  [ "$linux_status" = "$foreign_status" ] ||
    { fail "$what: status $foreign_status, not $linux_status"; differs=1; }
  diff -r "$5" "$6" > "$tmp/files.diff" ||
    { fail "$what: files differ"; sed 's/^/  /' "$tmp/files.diff"; differs=1; }
  if [ "$differs" = 1 ]; then
    echo "  expected (the native build):"; od -An -c "$tmp/L.expected" | sed 's/^/   /'
    got "$foreign_status" "$tmp/W.out" "$tmp/W.err"
  fi
}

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
  judged "$program" "$program $*" "$linux_status" "$foreign_status" "$tmp/L" "$tmp/W"
}

compare tunskel
compare tunskel /?
compare tunskel a b c
compare tunskel SONG
for input in mono8k16.wav mono8k8.wav stereo44k16.wav stereo48k8.wav mono11k16.wav \
             list-chunk.wav long-chunk.wav placeholder.wav odd-size.wav not-wav.wav short.wav; do
  compare tunskel "$input"
done
compare tunskel tone
compare tunskel A.B.C
compare tunskel stereo44k16.wav OUT
compare tunskel mono8k16.wav nowhere/out.gsm
compare tunskel X.GSM
compare tunskel "$long/$(printf 'c%.0s' {1..40}).wav" "$long/out.gsm"
compare tunskel linked.wav
compare tunskel cut.wav
for input in avi.wav rifx.wav; do
  compare tunskel "$input"
done
# A name as long as a name may be, nearly: the new file beside it must fit too.
compare tunskel mono8k16.wav "$(printf 'n%.0s' {1..247}).gsm"
# With standard streams closed, no file takes their place: the messages go nowhere, the records
# into the output alone. (Windows programs are started so by the helper below.)
closed_streams() { # STREAMS (letters of i o e)
  rm -rf "$tmp/L" "$tmp/W"
  cp -a "$fixtures" "$tmp/L"
  cp -a "$fixtures" "$tmp/W"
  local linux_status=0 foreign_status=0 shell=
  [[ $1 == *i* ]] && shell+=' <&-'
  [[ $1 == *o* ]] && shell+=' >&-'
  [[ $1 == *e* ]] && shell+=' 2>&-'
  (cd "$tmp/L" && eval '"$linux/tunskel" mono8k16.wav out.gsm > /dev/null' "$shell") ||
    linux_status=$?
  if [ "$kind" = windows ]; then
    (cd "$tmp/W" && LC_ALL=C.UTF-8 wine "$tmp/helper.exe" run --closed "$1" -- \
       "${windows_program[tunskel]}" mono8k16.wav out.gsm > /dev/null 2> "$tmp/W.err") ||
      foreign_status=$?
  else
    (cd "$tmp/W" && eval 'foreign_run tunskel mono8k16.wav out.gsm > /dev/null' "$shell" \
       2> "$tmp/W.err") ||
      foreign_status=$?
  fi
  [ "$linux_status" = "$foreign_status" ] && diff -r "$tmp/L" "$tmp/W" > "$tmp/files.diff" ||
    { fail "standard streams closed ($1): status $foreign_status, not $linux_status, or files" \
        "differ"
      sed 's/^/  /' "$tmp/files.diff"; }
}
[ "$kind" = windows ] || for streams in o io e; do closed_streams "$streams"; done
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
  # Trees: subfolders, a link to a folder inside one (not followed) and one named (followed), an
  # earlier output, names with spaces, cmd's own characters, a leading dash and other scripts,
  # and files refused with advice to paste; beside the inputs and under -o.
  set=$tmp/trees
  mkdir -p "$set/walk/sub/deeper"
  cp "$fixtures/mono8k16.wav" "$set/walk/a.wav"
  printf 'old' > "$set/walk/a.GSM"
  cp "$fixtures/not-wav.wav" "$set/walk/sub/b.wav"
  cp "$fixtures/stereo44k16.wav" "$set/walk/sub/deeper/c.wav"
  cp "$fixtures/short.wav" "$set/walk/odd & 100%.wav"
  cp "$fixtures/mono8k8.wav" "$set/walk/Ünïcødé ☃.wav"
  cp "$fixtures/mono11k16.wav" "$set/walk/-dash.wav"
  sox -n -r 4000 -b 16 -c 1 "$set/walk/sub/rate.wav" synth 0.2 sine 300
  mkdir "$set/walk/bad"
  cp "$fixtures/short.wav" "$set/walk/bad/x.wav" # its folder made under -o, then removed
  ln -s sub "$set/walk/folder-link"
  ln -s walk/sub "$set/linked"
  compare tunskel-batch walk linked nothere.wav
  compare tunskel-batch -o out walk
  set=$fixtures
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

  # What only a Windows user meets, through a helper built here (windows_contract_helper.cpp):
  # attributes, sharing, named pipes, Ctrl-C and being killed at a chosen moment, and a stand-in
  # converter beside the batch.
  x86_64-w64-mingw32-g++ -std=c++20 -municode -O2 -static -Wall -Wextra -Werror \
    -o "$tmp/helper.exe" "$here/windows_contract_helper.cpp"
  declare -A windows_program
  for program in tunskel tunskel-decode tunskel-batch; do
    windows_program[$program]=$(winepath -w "$foreign/$program.exe")
  done
  helper() { LC_ALL=C.UTF-8 wine "$tmp/helper.exe" "$@" 2> /dev/null | tr -d '\r'; }
  # Runs the helper's `run` here: the program's messages in $tmp/out.txt, the helper's report in
  # $tmp/report, its status in `status`.
  helped() {
    status=0
    LC_ALL=C.UTF-8 wine "$tmp/helper.exe" run "$@" > "$tmp/out.txt" 2> "$tmp/err.txt" || status=$?
    { grep -a '^helper: ' "$tmp/err.txt" || true; } | tr -d '\r' > "$tmp/report"
  }
  reported() { grep -qxE -- "$1" "$tmp/report"; }
  entries() { (cd "$1" && ls -A | LC_ALL=C sort | tr '\n' ' '); }
  # A folder of its own for each case, with copies of the fixtures named.
  case_folder() {
    rm -rf "$tmp/case" && mkdir -p "$tmp/case" && cd "$tmp/case"
    local name
    for name in "$@"; do cp "$fixtures/$name" .; done
  }
  failed_case() {
    fail "$1"
    echo "  left: $(entries "$tmp/case")"; echo "  report:"; sed 's/^/    /' "$tmp/report"
    got "$status" "$tmp/out.txt" "$tmp/err.txt"
  }
  # What the native converter prints and writes for mono8k16.wav, as the Windows one must.
  mkdir -p "$tmp/native" && cp "$fixtures/mono8k16.wav" "$tmp/native/"
  (cd "$tmp/native" && "$linux/tunskel" mono8k16.wav out.gsm > messages)
  reference=$tmp/native/out.gsm
  # The messages of a run of mono8k16.wav into OUTPUT: up to the names, whole with the closing
  # message LAST, or the names and LAST alone.
  names_of() {
    printf 'TUNSKEL - WAV to GSM 06.10 converter\n\nConverting: %s\n        to: %s\n\n' \
      mono8k16.wav "$1" | line_ends
  }
  whole_run() {
    sed -e "s/^        to: out.gsm\$/        to: ${1//\\/\\\\}/" -e "s/Done!\$/$2/" \
      "$tmp/native/messages" | line_ends
  }
  said_at_once() { names_of "$1"; printf '%s\n\n' "$2" | line_ends; }
  said() { cmp -s - "$tmp/out.txt"; }

  # Started as Windows starts a program without standard streams (closed_streams, above).
  for streams in o io e; do closed_streams "$streams"; done

  # Input from a named pipe, read to its end as a FIFO is on Linux, whether its server only
  # closes it (a program that ends) or disconnects first, and records into one: the same
  # messages (the pipe's name aside), status and files as the native converter's. The sound of
  # one declares its size, espeak-ng's a placeholder, and the third none, read to the end; the
  # fourth's data ends inside a sample frame where the pipe does, which fails its run once records
  # have reached an earlier output with a second hard link, written in place, so emptied and its
  # name removed.
  { head -c 40 "$fixtures/mono8k16.wav"; le32 0; tail -c +45 "$fixtures/mono8k16.wav"; } > \
    "$fixtures/unsized.wav"
  { head -c 40 "$fixtures/mono8k16.wav"; le32 320001; head -c 320001 /dev/zero; } > \
    "$fixtures/odd-end.wav"
  pipe_cases='mono8k16.wav new
placeholder.wav new
unsized.wav new
odd-end.wav linked'
  earlier_for_pipe() { # new or linked
    [ "$1" = new ] || { printf 'old' > records.gsm && ln records.gsm records-too.gsm; }
  }
  # What a run left beside its input: each output's name and checksum.
  left_by_pipe() {
    local name
    for name in records.gsm records-too.gsm; do
      [ ! -e "$name" ] || echo "$name $(cksum < "$name")"
    done
  }
  while read -r input earlier; do
    mkdir -p "$tmp/pipe/$input" && cd "$tmp/pipe/$input"
    mkfifo in.wav
    earlier_for_pipe "$earlier"
    cat "$fixtures/$input" > in.wav &
    linux_status=0
    "$linux/tunskel" in.wav records.gsm > messages || linux_status=$?
    wait
    echo "$linux_status" > status
    left_by_pipe > left
  done <<< "$pipe_cases"
  rm -rf "$tmp/L" && mkdir "$tmp/L" && cd "$tmp/L"
  cp "$fixtures/mono8k16.wav" .
  mkfifo out.gsm
  cat out.gsm > piped.gsm &
  "$linux/tunskel" mono8k16.wav out.gsm > "$tmp/L.out"
  wait
  while read -r input earlier; do
    native=$tmp/pipe/$input
    for end in '' --disconnect; do
      case_folder "$input"
      earlier_for_pipe "$earlier"
      helped --input-pipe in.wav "$input" 1000000 $end -- "${windows_program[tunskel]}" \
        '\\.\pipe\in.wav' records.gsm
      sed 's/^Converting: in.wav$/Converting: \\\\.\\pipe\\in.wav/' "$native/messages" | line_ends |
        said && [ "$status" = "$(cat "$native/status")" ] &&
        [ "$(left_by_pipe)" = "$(cat "$native/left")" ] &&
        [ "$(entries .)" = "$({ echo "$input"; cut -d' ' -f1 "$native/left"; } | LC_ALL=C sort |
          tr '\n' ' ')" ] ||
        failed_case "$input from a named pipe${end:+ that its server disconnects}"
    done
  done <<< "$pipe_cases"
  case_folder mono8k16.wav
  helped --output-pipe out.gsm "$tmp/piped.gsm" -- "${windows_program[tunskel]}" mono8k16.wav \
    '\\.\pipe\out.gsm'
  sed 's/^        to: out.gsm$/        to: \\\\.\\pipe\\out.gsm/' "$tmp/L.out" | line_ends | said &&
    [ "$status" = 0 ] && cmp -s "$tmp/piped.gsm" "$tmp/L/piped.gsm" &&
    [ "$(entries .)" = "mono8k16.wav " ] || failed_case "output into a named pipe"

  # While a run is written, the only new name beside its output is a hidden one that starts with
  # a dot and ends in twelve hex digits, beside a name as long as a name may be too; another
  # program may move it meanwhile (it is shared for that). Done, the output is a plain file with
  # the native bytes, whether it replaced an earlier one or not.
  # The input comes from a named pipe, held after its first 2000 bytes until that name is seen.
  long_name=$(printf 'n%.0s' {1..247}).gsm
  for earlier in '' old; do
    for folder in . sub; do
      for base in out.gsm "$long_name"; do
        case_folder mono8k16.wav
        mkdir -p sub
        [ -z "$earlier" ] || printf 'old' > "$folder/$base"
        shown=$base
        [ "$folder" = . ] || shown="$folder\\$base"
        start="${shown%$base}.${base:0:200}."
        helped --input-pipe in.wav mono8k16.wav 2000 --when "$start*" look \
          --try-move "$start*" "${shown%$base}moved" -- "${windows_program[tunskel]}" \
          '\\.\pipe\in.wav' "$shown"
        hidden=$(sed -n 's/^helper: \(.*\): hidden$/\1/p' "$tmp/report")
        left=$(entries .)
        [ "$folder" = . ] || left="$left| $(entries sub)"
        expected="mono8k16.wav $base sub "
        [ "$folder" = . ] || expected="mono8k16.wav sub | $base "
        [ "$status" = 0 ] && [ "${hidden:0:${#start}}" = "$start" ] &&
          grep -qxF "helper: $start* moved" "$tmp/report" &&
          [[ ${hidden:${#start}} =~ ^[0-9a-f]{12}$ ]] && cmp -s "$folder/$base" "$reference" &&
          [ "$(helper attributes "$shown")" = "$shown: plain" ] && [ "$left" = "$expected" ] ||
          failed_case "${earlier:-no} earlier output, $folder, ${#base} characters: while written"
      done
    done
  done

  # Wine shows every name that starts with a dot as hidden; what was made hidden it records in
  # an extended attribute (where the file system keeps them), as Windows records it.
  touch "$tmp/xattr-probe"
  if setfattr -n user.probe -v 1 "$tmp/xattr-probe" 2> /dev/null; then
    hidden_as_made() {
      (( $(getfattr --only-values -n user.DOSATTRIB "$1" 2> /dev/null || echo 0) & 2 ))
    }
  else
    hidden_as_made() { true; }
  fi
  # Ctrl-C while the run is written gives the output up: the name holds what it held before,
  # and nothing else is left; the run ends as Windows ends a program on Ctrl-C. Killed, it
  # cannot: the name still holds what it held, and the hidden file is left beside it. Should
  # another program's file take the name meanwhile (the earlier output moved away first), that
  # file is kept, and so is the earlier one; the run gives its own up and says so.
  "$linux/tunskel" mono8k16.wav "$tmp/mono8k16.gsm" > /dev/null
  for program in tunskel tunskel-decode; do
    input=mono8k16.wav output=out.gsm
    [ "$program" = tunskel ] || input=mono8k16.gsm output=out.wav
    for earlier in '' old; do
      for action in ctrl-c kill put; do
        case_folder
        cp "$fixtures/mono8k16.wav" "$tmp/mono8k16.gsm" .
        [ -z "$earlier" ] || printf 'old' > "$output"
        moment=("$action")
        [ "$action" != put ] || moment=(look --put "$output")
        helped --input-pipe "in.${input#*.}" "$input" 2000 --when ".$output.*" "${moment[@]}" -- \
          "${windows_program[$program]}" "\\\\.\\pipe\\in.${input#*.}" "$output"
        left=$(entries .)
        expected="mono8k16.gsm mono8k16.wav ${earlier:+$output }"
        if [ "$action" = ctrl-c ]; then
          reported 'helper: exit code 0xC000013A' && reported "helper: \\.$output\\..* let go of" &&
            [ "$left" = "$expected" ] || false
        elif [ "$action" = kill ]; then
          [ "${left#.$output.}" != "$left" ] && [ "${left#* }" = "$expected" ] &&
            reported "helper: \\.$output\\..* let go of" && hidden_as_made "${left%% *}" || false
        else
          reported "helper: $output put" && [ "$status" = 1 ] && [ "$(cat "$output")" = theirs ] &&
            [ "$left" = "mono8k16.gsm mono8k16.wav $output ${earlier:+$output.moved }" ] &&
            grep -qa "Can't create outfile!" "$tmp/out.txt" &&
            { [ -z "$earlier" ] || [ "$(cat "$output.moved")" = old ]; } || false
        fi && { [ -z "$earlier" ] || [ "$action" = put ] || [ "$(cat "$output")" = old ]; } &&
          ! grep -qa 'Done!' "$tmp/out.txt" ||
          failed_case "$program ${earlier:-with no} earlier output, $action while written"
      done
    done
  done

  # Held open by another program with its own sharing: an input that others may read is read, one
  # they may not is refused; an earlier output that another program may write, or that it keeps
  # from being written or removed, is refused and kept, at once where it cannot be opened, after
  # the run where it cannot be replaced (another program has it open). Nothing else is left
  # either way.
  while read -r name access share closing whole; do
    case_folder mono8k16.wav
    printf 'old' > out.gsm
    helped --hold "$name" "$access" "$share" -- "${windows_program[tunskel]}" mono8k16.wav out.gsm
    if [ "$whole" = whole ]; then
      whole_run out.gsm "${closing//_/ }"
    else
      said_at_once out.gsm "${closing//_/ }"
    fi | said && [ "$(entries .)" = "mono8k16.wav out.gsm " ] &&
      if [ "$closing" = Done! ]; then
        [ "$status" = 0 ] && cmp -s out.gsm "$reference"
      else
        [ "$status" = 1 ] && [ "$(cat out.gsm)" = old ]
      fi || failed_case "$name held ($access, shared $share)"
  done <<'CASES'
mono8k16.wav w rwd Done! whole
mono8k16.wav r rw Done! whole
mono8k16.wav r - Can't_open_infile! at-once
out.gsm r rwd Can't_create_outfile! whole
out.gsm r rw Can't_create_outfile! at-once
out.gsm w rwd Can't_create_outfile! at-once
out.gsm r - Can't_create_outfile! at-once
CASES
  # The batch's advice for an earlier output that another program holds open: no right of the
  # user's is missing, so none is asked for.
  case_folder
  mkdir tree && cp "$fixtures/mono8k16.wav" tree/a.wav && printf 'old' > tree/a.GSM
  helped --hold 'tree\a.GSM' r - -- "${windows_program[tunskel-batch]}" tree
  printf '%s\n' 'TUNSKEL-BATCH - every WAV file in folders to GSM 06.10 records' '' \
    "tree\\a.wav: Can't create outfile! The earlier output is kept." '' \
    "0 converted, 1 refused (1 Can't create outfile!)." '' \
    "For \"Can't create outfile!\" (tree\\a.GSM): give another output name or folder" '' |
    line_ends | said && [ "$status" = 1 ] && [ "$(cat tree/a.GSM)" = old ] ||
    failed_case "a batch whose earlier output another program holds"
  # Standard output made the output by a shell, shared as cmd shares it or more, or opened for
  # reading alone (cmd's 1<): records and messages are never mixed in it, and an earlier output
  # that is standard output is kept, as on Linux, though a second link to it would have it
  # written in place.
  rm -rf "$tmp/L" && mkdir "$tmp/L" && cp "$fixtures/mono8k16.wav" "$tmp/L/"
  (cd "$tmp/L" && "$linux/tunskel" mono8k16.wav out.gsm > out.gsm) || true
  while read -r access share; do
    case_folder mono8k16.wav
    printf 'old' > out.gsm
    ln out.gsm out-too.gsm
    helped --stdout out.gsm "$access" "$share" -- "${windows_program[tunskel]}" mono8k16.wav \
      out.gsm
    if [ "$access" = w ]; then
      line_ends < "$tmp/L/out.gsm" | cmp -s - out.gsm
    else
      printf old | cmp -s - out.gsm
    fi && [ "$status" = 1 ] && [ "$(entries .)" = "mono8k16.wav out-too.gsm out.gsm " ] ||
      failed_case "standard output as the output ($access, shared $share)"
  done <<'CASES'
w rw
w rwd
r rwd
CASES

  # Attributes: a read-only or hidden input converts, and is left so; the new output is plain. A
  # hidden earlier output is replaced by one hidden too.
  for attribute in read-only hidden; do
    case_folder mono8k16.wav
    if [ "$attribute" = read-only ]; then chmod a-w mono8k16.wav; else helper hide mono8k16.wav; fi
    printf 'old' > out.gsm
    [ "$attribute" = read-only ] || helper hide out.gsm
    status=0
    foreign_run tunskel mono8k16.wav out.gsm > "$tmp/out.txt" 2> "$tmp/err.txt" || status=$?
    output_attributes=plain
    [ "$attribute" = read-only ] || output_attributes=hidden
    whole_run out.gsm Done! | said && [ "$status" = 0 ] && cmp -s out.gsm "$reference" &&
      [ "$(helper attributes mono8k16.wav out.gsm | tr '\n' ' ')" = \
        "mono8k16.wav: $attribute out.gsm: $output_attributes " ] &&
      [ "$(entries .)" = "mono8k16.wav out.gsm " ] ||
      failed_case "a $attribute input and earlier output"
  done

  # Names: the null device under any extension, also in a folder whose name is over MAX_PATH,
  # takes the records and makes no file; an earlier output in another letter case is replaced,
  # and stays one file.
  deep=$(printf 'f%.0s' {1..130})/$(printf 'g%.0s' {1..130})
  for name in NUL.gsm nul.GSM "${deep//\//\\}\\NUL.gsm"; do
    case_folder mono8k16.wav
    here="mono8k16.wav "
    if [[ $name == *\\* ]]; then mkdir -p "$deep"; here="${deep%%/*} $here"; fi
    status=0
    foreign_run tunskel mono8k16.wav "$name" > "$tmp/out.txt" 2> "$tmp/err.txt" || status=$?
    whole_run "$name" Done! | said && [ "$status" = 0 ] && [ "$(entries .)" = "$here" ] &&
      { [[ $name != *\\* ]] || [ -z "$(entries "$deep")" ]; } ||
      failed_case "$name as the output"
  done
  # On a share, named in full (\\HOST\SHARE\..., as Wine's dosdevices\unc\HOST\SHARE is one): the
  # output is made there, under a short name, and under one past MAX_PATH that only the \\?\UNC\
  # form reaches.
  mkdir -p "$WINEPREFIX/dosdevices/unc/host"
  ln -sfn "$tmp/case" "$WINEPREFIX/dosdevices/unc/host/share"
  for name in out.gsm "$deep/out.gsm"; do
    case_folder mono8k16.wav
    mkdir -p "$(dirname "$name")"
    shown="\\\\host\\share\\${name//\//\\}"
    status=0
    foreign_run tunskel mono8k16.wav "$shown" > "$tmp/out.txt" 2> "$tmp/err.txt" || status=$?
    expected="out.gsm "
    [ "$name" != out.gsm ] || expected="mono8k16.wav out.gsm "
    whole_run "$shown" Done! | said && [ "$status" = 0 ] && cmp -s "$name" "$reference" &&
      [ "$(entries "$(dirname "$name")")" = "$expected" ] || failed_case "$shown as the output"
  done
  # On a console (Wine's, on a terminal) the names reach it as wide text, whole in any script.
  case_folder
  cp "$fixtures/Привет.wav" .
  status=0
  LC_ALL=C.UTF-8 script -qec "$(printf '%q ' timeout -k 10 300 setarch "$(uname -m)" -R \
    "$wine_program" "$foreign/tunskel.exe" Привет.wav out.gsm)" /dev/null < /dev/null \
    > "$tmp/out.txt" 2> "$tmp/err.txt" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$tmp/out.txt" | tr -d '\r' > "$tmp/console.txt"
  grep -qxF 'Converting: Привет.wav' "$tmp/console.txt" &&
    grep -qxF '        to: out.gsm' "$tmp/console.txt" && grep -q 'Done!$' "$tmp/console.txt" &&
    [ "$status" = 0 ] && cmp -s out.gsm "$reference" || failed_case "names on a console"
  case_folder mono8k16.wav
  printf 'old' > MONO8K16.gsm
  status=0
  foreign_run tunskel mono8k16.wav > "$tmp/out.txt" 2> "$tmp/err.txt" || status=$?
  whole_run mono8k16.GSM Done! | said && [ "$status" = 0 ] &&
    [ "$(ls | grep -ci '^mono8k16\.gsm$')" = 1 ] &&
    cmp -s "$(ls | grep -i '^mono8k16\.gsm$')" "$reference" ||
    failed_case "an earlier output in another letter case"

  # The batch's own names: a file named as the null device is no file.
  rm -rf "$tmp/devices" && mkdir -p "$tmp/devices/tree" && cd "$tmp/devices"
  cp "$fixtures/mono8k16.wav" tree/NUL.wav
  cp "$fixtures/mono8k16.wav" tree/a.wav
  status=0
  LC_ALL=C.UTF-8 wine "$foreign/tunskel-batch.exe" tree > "$tmp/out.txt" 2> "$tmp/err.txt" ||
    status=$?
  printf '%s\n' 'TUNSKEL-BATCH - every WAV file in folders to GSM 06.10 records' '' \
    'tree\NUL.wav: Not converted: a device, not a file!' 'tree\a.wav: Done!' '' \
    '1 converted, 1 refused (1 Not a file!).' '' \
    'For "Not a file!" (tree\NUL.wav): convert what it gives from a file, or through the'\
' converter itself' '' |
    line_ends | said && [ "$status" = 1 ] && cmp -s tree/a.GSM "$reference" &&
    [ "$(entries tree)" = "NUL.wav a.GSM a.wav " ] ||
    { fail "batch over a file named NUL.wav"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }

  # Without its converter beside it, the batch says where it looked, as on Linux.
  rm -rf "$tmp/alone" && mkdir -p "$tmp/alone/tree" && cd "$tmp/alone"
  cp "$foreign/tunskel-batch.exe" .
  cp "$fixtures/mono8k16.wav" tree/
  status=0
  LC_ALL=C.UTF-8 wine tunskel-batch.exe tree > "$tmp/out.txt" 2> "$tmp/err.txt" || status=$?
  printf '%s\n' 'TUNSKEL-BATCH - every WAV file in folders to GSM 06.10 records' '' \
    'tree\mono8k16.wav: Not converted: the converter could not be run!' \
    "Can't run the converter $(winepath -w "$tmp/alone" 2> /dev/null)\\tunskel.exe!" '' |
    line_ends | said && [ "$status" = 1 ] && [ "$(entries tree)" = "mono8k16.wav " ] ||
    { fail "batch without its converter"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }

  # How conversions end, as a stand-in converter beside the batch ends them: an exit code past
  # 255 is what ended it, one that says nothing has no closing message, and one that says Done!
  # a while before it ends is done, whatever it printed while it ran.
  rm -rf "$tmp/stand-in" && mkdir -p "$tmp/stand-in/ends" && cd "$tmp/stand-in"
  cp "$foreign/tunskel-batch.exe" .
  cp "$tmp/helper.exe" tunskel.exe
  for name in 00000001 000000ff c0000005 c000013a slow; do printf 'RIFF' > "ends/$name.wav"; done
  status=0
  LC_ALL=C.UTF-8 wine tunskel-batch.exe ends > "$tmp/out.txt" 2> "$tmp/err.txt" || status=$?
  printf '%s\n' 'TUNSKEL-BATCH - every WAV file in folders to GSM 06.10 records' '' \
    'ends\00000001.wav: No closing message!' 'ends\000000ff.wav: No closing message!' \
    'ends\c0000005.wav: Ended by exit code 0xC0000005!' \
    'ends\c000013a.wav: Ended by exit code 0xC000013A!' 'ends\slow.wav: Done!' '' \
    '1 converted, 4 refused (1 Ended by exit code 0xC0000005!, 1 Ended by exit code'\
' 0xC000013A!, 2 No closing message!).' '' |
    line_ends | said && [ "$status" = 1 ] ||
    { fail "batch over conversions that end badly"; got "$status" "$tmp/out.txt" "$tmp/err.txt"; }
  # Ctrl-C twice ends the batch at once, and a conversion deaf to it ends with the batch; so
  # does one whose batch is killed.
  rm -rf ends && mkdir ends && printf 'RIFF' > ends/hold.wav
  for action in ctrl-c-twice kill; do
    rm -f ends/hold.wav.held
    helped --when 'ends\hold.wav.held' "$action" -- "$(winepath -w tunskel-batch.exe)" ends
    reported 'helper: ends\\hold\.wav\.held let go of' &&
      ! grep -qa ' converted, ' "$tmp/out.txt" &&
      { [ "$action" = kill ] || reported 'helper: exit code 0xC000013A'; } ||
      failed_case "a batch ended by $action while a conversion holds on"
  done
  # A conversion that prints nothing for a while keeps no other from being taken as it ends: with
  # every place the batch has for conversions taken, all silent but one, which prints more than
  # its pipe holds and then ends, that one makes way for the last input's.
  places=$(helper cores)
  [ "$places" -le 64 ] || places=64
  rm -rf ends && mkdir ends && printf 'RIFF' > ends/chatty.wav
  for n in $(seq 2 "$places") z; do printf 'RIFF' > "ends/hold$n.wav"; done
  helped --when 'ends\holdz.wav.held' kill -- "$(winepath -w tunskel-batch.exe)" ends
  reported 'helper: ends\\holdz\.wav\.held let go of' ||
    failed_case "a batch whose conversions but one are silent"

  # A folder the batch made for outputs is held while its conversion runs: no other program can
  # move it away meanwhile.
  rm -rf ends out && mkdir -p ends/sub && printf 'RIFF' > ends/sub/hold.wav
  helped --when 'ends\sub\hold.wav.held' kill --try-move 'out\sub' 'out\moved' -- \
    "$(winepath -w tunskel-batch.exe)" -o out ends
  reported 'helper: out\\sub not moved' && [ "$(entries out)" = "sub " ] ||
    failed_case "a folder made for outputs, moved while a conversion writes into it"

  # Ctrl-C once is a request to stop: the conversion gives its output up, and the batch reports
  # it and what it left, then ends as Ctrl-C ends a program. The earlier output is kept, and
  # nothing else is left. The input is long, to be converted for far longer than that takes.
  rm -rf "$tmp/case" && mkdir -p "$tmp/case/long" && cd "$tmp/case"
  header 1 8000 16 data $((1 << 30)) > long/long.wav
  truncate -s $((44 + (1 << 30))) long/long.wav
  printf 'old' > long/long.GSM
  helped --when 'long\.long.GSM.*' ctrl-c -- "${windows_program[tunskel-batch]}" long
  printf '%s\n' 'TUNSKEL-BATCH - every WAV file in folders to GSM 06.10 records' '' \
    'long\long.wav: Stopped: the earlier output is kept.' '' '0 converted, 1 refused (1 Stopped!).' '' \
    'For "Stopped!" (long\long.wav): run the batch again: it converts what is left' '' |
    line_ends | said && reported 'helper: exit code 0xC000013A' &&
    reported 'helper: long\\\.long\.GSM\..* let go of' && [ "$(cat long/long.GSM)" = old ] &&
    [ "$(entries long)" = "long.GSM long.wav " ] || failed_case "a batch stopped by Ctrl-C"

  # As a user who is not root, whose rights Wine holds to as Windows does (root's it does not): an
  # earlier output that may not be written, a folder where no file may be made (its earlier
  # output written in place, a new one refused), an input that may not be read; each against the
  # native converter run as that user, and the batch over them with its advice. As root, the
  # user nobody, in a folder of its own with its own copies of the programs and its own prefix.
  user_dir=$(mktemp -d)
  chmod 755 "$user_dir"
  if [ "$(id -u)" = 0 ]; then
    chown nobody: "$user_dir"
    as_user() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
                  env HOME="$user_dir" WINEPREFIX="$user_dir/prefix" "$@"; }
  else
    as_user() { env HOME="$user_dir" WINEPREFIX="$user_dir/prefix" "$@"; }
  fi
  trap 'as_user "$server" -k 2> /dev/null; as_user "$server" -w; rm -rf "$user_dir"
        "$server" -k 2> /dev/null; "$server" -w; rm -rf "$tmp"' EXIT
  mkdir "$user_dir/native" "$user_dir/programs"
  for program in tunskel tunskel-decode tunskel-batch; do
    cp "$linux/$program" "$user_dir/native/"
    cp "$foreign/$program.exe" "$user_dir/programs/"
  done
  cp "$fixtures/mono8k16.wav" "$user_dir/"
  [ "$(id -u)" != 0 ] || chown -R nobody: "$user_dir"
  user_wine() {
    as_user env LC_ALL=C.UTF-8 timeout -k 10 300 setarch "$(uname -m)" -R "$wine_program" "$@"
  }
  user_wine wineboot --init > "$tmp/user-wineboot.log" 2>&1 || cat "$tmp/user-wineboot.log"
  as_user "$server" -w
  as_user "$server" -p
  # The tree, made as the user, in FOLDER; for the batch without the new output in the folder
  # that holds no new file, as Wine lets every folder be opened to make files in, and so the
  # batch cannot tell that this folder is what blocks it.
  rights_tree() {
    as_user sh -c 'cd "$1" && mkdir rights rights/locked &&
      for name in ro locked/in $2 secret; do cp ../mono8k16.wav rights/$name.wav; done &&
      printf old > rights/ro.GSM && printf old > rights/locked/in.GSM &&
      chmod a-w rights/ro.GSM rights/locked && chmod 0 rights/secret.wav' sh "$1" "$2"
  }
  user_compare() {
    local program=$1
    shift
    as_user rm -rf "$user_dir/L" "$user_dir/W"
    as_user mkdir "$user_dir/L" "$user_dir/W"
    local new=locked/new
    [ "$program" != tunskel-batch ] || new=
    rights_tree "$user_dir/L" "$new"
    rights_tree "$user_dir/W" "$new"
    local linux_status=0 foreign_status=0
    (cd "$user_dir/L" && as_user "$user_dir/native/$program" "$@" > "$tmp/L.out") || linux_status=$?
    (cd "$user_dir/W" && user_wine "$user_dir/programs/$program.exe" "$@" > "$tmp/W.out" \
       2> "$tmp/W.err") || foreign_status=$?
    chmod -R u+rwX "$user_dir/L" "$user_dir/W" # for root's diff and removal alike
    judged "$program" "$program $* (as a user)" "$linux_status" "$foreign_status" \
      "$user_dir/L" "$user_dir/W"
  }
  for input in ro locked/in locked/new secret; do
    user_compare tunskel "rights/$input.wav"
  done
  user_compare tunskel-batch rights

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
