#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What StrykerJS runs for each mutant, in its sandbox: the page made again by the sandbox's
# make_page.js from the sandbox's page.js and worker.js, around the programs the web build already
# has, then the page's browser test in Chromium, ending at the first test that fails (the quick,
# broad ones first). Mutants run at once share the sandbox: each run has a folder of its own.
#   page_under_mutant.sh PROJECT NATIVE_BUILD WEB_BUILD
set -euo pipefail
project=$1
native=$2
web=$3
mutant=${__STRYKER_ACTIVE_MUTANT__:-}
# In the temporary folder stryker.sh made for the whole sweep, which it removes at the end: a
# run ended for taking too long (killed) removes nothing itself. The test's scratch files and the
# browser's profile go in here too; the sandbox's own path is too long for the browser's sockets.
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
export TMPDIR=$run
mkdir "$run/web" "$run/page"
cp web/page.html web/page.css web/make_page.js "$run/web/"
# The page and its worker run in a browser, which has no environment to read the mutant from: it
# is named in each script, after 'use strict' (make_page.js reads it from the environment).
for script in page.js worker.js; do
  awk -v id="$mutant" '{ print } id != "" && !named && /^'"'use strict'"';$/ {
    print "globalThis.__stryker__ = { activeMutant: \"" id "\" };"; named = 1 }' \
    "web/$script" > "$run/web/$script"
  [ -z "$mutant" ] || grep -q "^globalThis.__stryker__ = " "$run/web/$script" ||
    { echo "$script has no 'use strict' line to name the mutant after" >&2; exit 2; }
done
page=$(cd "$web" && ls tunskel-*-web.html)
version=${page#tunskel-}
version=${version%-web.html}
node "$run/web/make_page.js" "$run/page/$page" "$version" "$web" \
  "$project/web/node_modules/fflate/umd/index.js" "$project/src/core/messages.cpp"
(cd "$run/page" && sha256sum "$page" > SHA256SUMS)
first=(test_a_file_dropped_on_the_page test_table_of_files_picked_at_once_and_their_zip)
last=(test_an_hour_long_file_moves_while_the_page_answers test_four_hundred_files_at_a_steady_pace
      test_time_of_a_minute_against_the_native_program)
tests=("${first[@]}")
test_file=$project/tests/web/web_page_test.py
for name in $(sed -n 's/^    def \(test_[a-z0-9_]*\)(.*/\1/p' "$test_file"); do
  [[ " ${first[*]} ${last[*]} " == *" $name "* ]] || tests+=("$name")
done
tests+=("${last[@]}")
cd "$project"
tests/web/run_web_test.sh "$native" "$run/page" chromium -- -f "${tests[@]/#/page_test.}"
