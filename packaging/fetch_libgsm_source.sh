#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's libgsm source package into FOLDER (once), for builds that compile libgsm
# themselves. apt works on a temporary list of its own, with a source entry for the configured
# Debian mirror, so the machine's own apt setup is left as it is.
#   fetch_libgsm_source.sh FOLDER
set -euo pipefail
folder=$1
[ -f "$folder/src/gsm_encode.c" ] && exit 0
mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs: *//p' | head -n 1 || true)
[ -n "$mirror" ] ||
  mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || { echo "no Debian mirror is configured"; exit 1; }
. /etc/os-release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo "deb-src $mirror $VERSION_CODENAME main" > "$work/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/none"
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
             -o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" -qq update
(cd "$work" && apt-get "${apt_options[@]}" -qq source libgsm > /dev/null)
rm -rf "$folder"
mkdir -p "$(dirname "$folder")"
mv "$(find "$work" -maxdepth 1 -type d -name 'libgsm-*' | head -n 1)" "$folder"
