#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The page's browser test with no network at all: in a network namespace of its own where only
# loopback is up, for Selenium to reach chromedriver. Debian's python3, which has Debian's
# Selenium.
#   run_web_test.sh NATIVE_BUILD WEB_BUILD
set -euo pipefail
build=$1
web=$2
(cd "$web" && sha256sum -c --quiet SHA256SUMS)
page=$(ls "$web"/tunskel-*-web.html)
# Not root: the namespace comes with a user namespace of its own.
[ "$(id -u)" = 0 ] && as_root=() || as_root=(-r)
exec unshare "${as_root[@]}" -n sh -c 'ip link set lo up && exec /usr/bin/python3 "$@"' sh \
  tests/web/web_page_test.py "$build" "$page" "$web" "${@:3}"
