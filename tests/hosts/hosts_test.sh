#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's recipe for several machines, run as it is printed there, against real sshd hosts:
# three network namespaces of this test's own, each with an sshd that takes a key login only, for
# a user of the test's own, and gives commands a PATH with its own copy of the static Linux
# programs (one host has none), and a
# client namespace that reaches them over veth pairs; no other traffic. 200 prompts with awkward
# names in subfolders and a file the converter refuses, some with earlier outputs; one host's
# sshd is killed midway. Every output must equal a local conversion, or be reported failed with
# the earlier output whole; a second run must convert exactly the rest. Needs root.
#   hosts_test.sh NATIVE_BUILD LINUX_ARCHIVE
set -euo pipefail
native=$(realpath "$1")
archive=$(realpath "$2")
readme=$(realpath "$(dirname "$0")/../../README.md")
[ "$(id -u)" = 0 ] || { echo "hosts test: needs root (network namespaces, sshd)"; exit 1; }

scratch=$(mktemp -d /tmp/hosts-test.XXXXXX)
chmod 755 "$scratch" # the hosts' user reads its keys and programs here
tag=tk$$
hosts=(1 2 3)
# The hosts' user, of this test's own: its shell (sh) reads no start-up file of anybody's, which
# could make a session wait (a version manager's lock, say, left by a session killed in it).
user=tunskel-hosts-$$
cleanup() {
  for n in "${hosts[@]}" c; do
    ip netns pids "$tag-$n" 2> /dev/null | xargs -r kill -9 2> /dev/null || true
    ip netns delete "$tag-$n" 2>/dev/null || true
  done
  userdel "$user" 2> /dev/null || true
  [ -n "${KEEP_HOSTS_TEST:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "hosts test: $*" >&2; exit 1; }

# --- The hosts ----------------------------------------------------------------------------------
mkdir -p /run/sshd "$scratch/client/bin" "$scratch/home"
useradd -M -d "$scratch/home" -s /bin/sh -p "*" "$user" # no password, yet not locked: sshd refuses a locked account
chown "$user" "$scratch/home"
ssh-keygen -q -t ed25519 -N '' -f "$scratch/client/key"
ip netns add "$tag-c"
ip -n "$tag-c" link set lo up
for n in "${hosts[@]}"; do
  home=$scratch/host$n
  mkdir -p "$home/bin"
  # Host 3 has no programs: every job sent there fails.
  if [ "$n" != 3 ]; then
    tar -xzf "$archive" -C "$home/bin" --strip-components=1 --wildcards '*/tunskel'
  fi
  ssh-keygen -q -t ed25519 -N '' -f "$home/host_key"
  cp "$scratch/client/key.pub" "$home/authorized_keys"
  chmod 755 "$home" "$home/bin"
  chmod 644 "$home/authorized_keys"
  cat > "$home/sshd_config" <<EOF
ListenAddress 10.231.$n.2
HostKey $home/host_key
AuthorizedKeysFile $home/authorized_keys
PermitRootLogin no
AllowUsers $user
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
SetEnv PATH=$home/bin:/usr/bin:/bin
PidFile $home/sshd.pid
EOF
  ip netns add "$tag-$n"
  ip -n "$tag-$n" link set lo up
  ip link add "$tag-c$n" netns "$tag-c" type veth peer name "$tag-h$n" netns "$tag-$n"
  ip -n "$tag-c" addr add "10.231.$n.1/24" dev "$tag-c$n"
  ip -n "$tag-$n" addr add "10.231.$n.2/24" dev "$tag-h$n"
  ip -n "$tag-c" link set "$tag-c$n" up
  ip -n "$tag-$n" link set "$tag-h$n" up
  ip netns exec "$tag-$n" /usr/sbin/sshd -f "$home/sshd_config" -E "$home/sshd.log"
  echo "10.231.$n.2 $(cat "$home/host_key.pub")" >> "$scratch/client/known_hosts"
done
# What the README puts in ~/.ssh/config, with this test's key and known hosts; ssh reads the
# user's own ~/.ssh, so the ssh that the recipe finds on the PATH is given this file instead.
cat > "$scratch/client/ssh_config" <<EOF
Host *
    BatchMode yes
    ConnectTimeout 10
    ServerAliveInterval 5
    ServerAliveCountMax 3
    IdentityFile $scratch/client/key
    UserKnownHostsFile $scratch/client/known_hosts
    User $user
EOF
printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$scratch/client/ssh_config" \
  > "$scratch/client/bin/ssh"
chmod +x "$scratch/client/bin/ssh"
in_client() {
  ip netns exec "$tag-c" env PATH="$scratch/client/bin:$PATH" HOME="$scratch/client" "$@"
}
for n in "${hosts[@]}"; do # every sshd is up
  for _ in $(seq 100); do
    in_client ssh "10.231.$n.2" true 2>/dev/null && break
    sleep 0.1
  done
done
in_client ssh 10.231.1.2 'command -v tunskel' > /dev/null || fail "host 1 has no tunskel"

# --- The prompts --------------------------------------------------------------------------------
work=$scratch/work
mkdir -p "$work/prompts" "$scratch/client/.parallel" && touch "$scratch/client/.parallel/will-cite"
for i in 0 1 2 3; do
  sox -n -r $((8000 + i * 11025)) -c $((i % 2 + 1)) -b 16 "$scratch/base$i.wav" \
    synth 0.$((i + 2)) sine $((300 + 90 * i)) 2> /dev/null
done
awkward=("with space" "it's" 'say "hi"' 'cost $5' '#1' '~home' '[x]' '{a,b}' 'a*b' 'Приём'
         '名前' 'tab	in' $'new\nline' '-dash' 'semi;colon' 'pipe|and&' 'back\slash' '(paren)')
count=0
while [ "$count" -lt 200 ]; do
  for name in "${awkward[@]}"; do
    [ "$count" -lt 200 ] || break
    folder=$work/prompts/$(printf 'sub %d' $((count % 4)))
    [ $((count % 7)) = 0 ] && folder=$folder/deeper
    mkdir -p "$folder"
    ext=(wav WAV Wav)
    file="$folder/$name $count.${ext[$((count % 3))]}"
    [ $((count % 11)) = 0 ] && file="$folder/.$name $count.wav" # hidden
    cp "$scratch/base$((count % 4)).wav" "$file"
    count=$((count + 1))
  done
done
printf 'not a WAV at all' > "$work/prompts/sub 1/refused.wav"
# Some inputs have an earlier output, of an older recording of that name, which may only ever be
# replaced by a complete one.
mapfile -d '' inputs < <(cd "$work" && find prompts -iname '*.wav' -print0 | sort -z)
[ "${#inputs[@]}" = 201 ] || fail "made ${#inputs[@]} inputs"
for i in $(seq 0 9 200); do printf 'earlier' > "$work/${inputs[$i]%.*}.GSM"; done
printf 'earlier' > "$work/prompts/sub 1/refused.GSM"
find "$work/prompts" -name '*.GSM' -exec touch -d @0 {} +
# What the converter gives each input here, to judge the hosts' outputs by.
mkdir "$scratch/local"
for i in "${!inputs[@]}"; do
  "$native/tunskel" /dev/./stdin "$scratch/local/$i.gsm" < "$work/${inputs[$i]}" > /dev/null || true
done

# --- The recipe, as the README prints it ---------------------------------------------------------
recipe=$(sed -n '/^    find prompts -iname .*-print0 |$/{N;/parallel -0 -j/{N;s/^    //;s/\n    /\n/g;p}}' "$readme")
check=$(sed -n '/^    find prompts -iname .*while IFS= read/{N;N;s/^    //;s/\n    /\n/g;p}' "$readme")
[ -n "$recipe" ] && [ -n "$check" ] || fail "the README's recipe is not where this test looks"
run_recipe() { # HOST_NUMBERS...: hosts.txt's lines, a job at a time for each
  : > "$work/hosts.txt"
  for n in "$@"; do printf '10.231.%s.2\n' "$n" >> "$work/hosts.txt"; done
  (cd "$work" && in_client bash -c "$recipe") || true
}
outputs_done() {
  find "$work/prompts" -name '*.GSM' -newer "$work/hosts.txt" | wc -l
}
# Judges every input: its output equals the local one, or it is reported failed and what was
# there before is whole. Prints how many failed.
judge() {
  local failed=0 i out
  for i in "${!inputs[@]}"; do
    out=$work/${inputs[$i]%.*}.GSM
    if [ -f "$scratch/local/$i.gsm" ] && [ "$out" -nt "$work/${inputs[$i]}" ] &&
       cmp -s "$out" "$scratch/local/$i.gsm"; then
      continue
    fi
    failed=$((failed + 1))
    if [ -e "$out" ] && [ "$(cat "$out")" != earlier ]; then
      fail "${inputs[$i]}: an output that is neither the local one nor the earlier one"
    fi
  done
  find "$work/prompts" -name '*.part' | grep -q . && fail "a .part file was left"
  echo "$failed"
}
failed_in_log() { # jobs whose last line in the job log says they failed
  awk -F'\t' 'NR > 1 { failed[$1] = $7 != 0 || $8 != 0 } END { n = 0; for (j in failed) n += failed[j]; print n }' \
    "$work/hosts.joblog"
}

# First run: host 3 has no tunskel, host 2's sshd is killed once 30 files are converted, long
# before the last of them.
run_recipe 1 1 2 2 3 &
runner=$!
for _ in $(seq 600); do
  [ "$(outputs_done)" -ge 30 ] && break
  sleep 0.02
done
kill -0 "$runner" 2> /dev/null || fail "the run ended before host 2 could be stopped in it"
stop_host() { # N: every process of host N's namespace, sshd and its sessions, until none is left
  local pids
  while pids=$(ip netns pids "$tag-$1") && [ -n "$pids" ]; do
    kill -9 $pids 2> /dev/null || true # some may end by themselves meanwhile
    sleep 0.05
  done
}
stop_host 2
wait "$runner"
first=$(judge)
logged=$(failed_in_log)
echo "first run: $((201 - first)) converted, $first failed ($logged failed in the job log)"
[ "$first" = "$logged" ] || fail "$first inputs have no output, but the job log says $logged failed"
[ "$first" -gt 1 ] || fail "the broken hosts failed nothing"
missing=$(cd "$work" && in_client bash -c "$check" | grep -c '^no complete output: ' || true)
[ "$missing" = "$first" ] || fail "the README's check lists $missing inputs, not $first"

# Second run, once the hosts are mended (host 2's sshd started again, host 3 left out): it
# converts exactly what failed.
ip netns exec "$tag-2" /usr/sbin/sshd -f "$scratch/host2/sshd_config" -E "$scratch/host2/sshd.log"
lines_before=$(wc -l < "$work/hosts.joblog")
run_recipe 1 1 2 2
rerun=$(($(wc -l < "$work/hosts.joblog") - lines_before))
second=$(judge)
echo "second run: $rerun jobs, $second left failed"
[ "$rerun" = "$first" ] || fail "the second run ran $rerun jobs, not the $first that failed"
[ "$second" = 1 ] || fail "$second inputs still have no output; only the refused one should"
[ "$(cat "$work/prompts/sub 1/refused.GSM")" = earlier ] || fail "the refused file's earlier output"
listed=$(cd "$work" && in_client bash -c "$check")
[ "$listed" = "no complete output: prompts/sub 1/refused.wav" ] || fail "the check lists: $listed"
echo "hosts: ok"
