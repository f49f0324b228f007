#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The page's browser test in each engine, with no network at all: in a network namespace of its
# own where only loopback is up, for the test to reach the engines' WebDriver servers. WebKitGTK
# draws into Xvfb; Chromium and Firefox run headless. Debian's python3, which has Debian's
# Selenium and websocket client.
#   run_web_test.sh NATIVE_BUILD WEB_BUILD [ENGINE...] [-- TEST...]
set -euo pipefail
build=$1
web=$2
shift 2
engines=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do engines+=("$1"); shift; done
[ "${1:-}" = -- ] && shift
[ ${#engines[@]} -gt 0 ] || engines=(chromium webkit firefox)
(cd "$web" && sha256sum -c --quiet SHA256SUMS)
page=$(ls "$web"/tunskel-*-web.html)
# Not root: the namespace comes with a user namespace of its own.
[ "$(id -u)" = 0 ] && as_root=() || as_root=(-r)
for engine in "${engines[@]}"; do
  echo "== the page in $engine"
  display=()
  [ "$engine" = webkit ] && display=(xvfb-run -a -s "-screen 0 1280x1024x24")
  unshare "${as_root[@]}" -n sh -c 'ip link set lo up && exec "$@"' sh \
    "${display[@]}" /usr/bin/python3 tests/web/web_page_test.py "$build" "$page" "$web" "$engine" "$@"
done
