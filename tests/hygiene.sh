#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The code's hygiene, which CI holds it to: every C++ file clang-format clean, no clang-tidy
# finding, and an SPDX line in every source, test and script file.
#   hygiene.sh BUILD_DIR    (a build with compile_commands.json)
set -euo pipefail
build=$(realpath "$1")
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
# The fuzz targets, the Windows and web page calls and the Windows contract's helper are not in
# this build's compile database (the Windows and web builds, and the contract, have their own
# warnings-as-errors compiles).
git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' |
  grep -vE '^(src/platform/(windows|web)_[a-z]+|tests/windows_contract_helper)\.cpp$' |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>/dev/null
# JSON has no comments: the npm files carry their licence as a field.
missing=$(git ls-files | grep -vE '\.(wav|md|png)$|^LICENSE$|^packaging/|^web/package(-lock)?\.json$' |
          xargs grep -L 'SPDX-License-Identifier: MIT' || true)
[ -z "$missing" ] || { echo "no SPDX line in:" $missing; exit 1; }
echo "hygiene: ok"
