#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The generated mutation sweep of the page's scripts: StrykerJS makes its mutants of web/*.js and
# holds each against the page's browser test in Chromium (stryker.config.mjs); then, per file,
# how many were made, killed, survived, timed out or were reached by no test. Exits 1 if a mutant
# survives that web_equivalents.txt does not record as equivalent, or a recorded one no longer
# survives. Needs `make build` and `make web` run before, and the page test's packages.
#   tests/mutants/stryker.sh [FILE[:LINES]...]    FILE web/page.js, LINES 10-40; web/*.js if none
# BUILD and WEB_BUILD name the native and the web build (build, build-web); JOBS how many mutants
# run at once (StrykerJS's own choice if unset).
set -euo pipefail
cd "$(dirname "$0")/../.."
(cd web && npm ci --silent)
[ $# -gt 0 ] || set -- web/*.js
# Everything a mutant's run leaves, in one folder, removed at the end.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
report=build-mutation/web-mutation.json
rm -f "$report"
start=$(date +%s)
# StrykerJS takes only a range of lines, and makes no mutant of a single line: LINE is LINE-LINE.
mutate=()
for asked in "$@"; do
  [[ $asked =~ :[0-9]+$ ]] && asked=$asked-${asked##*:}
  mutate+=("$asked")
done
web/node_modules/.bin/stryker run tests/mutants/stryker.config.mjs \
  --mutate "$(IFS=,; echo "${mutate[*]}")" ${JOBS:+--concurrency "$JOBS"}
echo "StrykerJS took $(( $(date +%s) - start )) s"
python3 tests/mutants/stryker_report.py "$report" tests/mutants/web_equivalents.txt "$@"
