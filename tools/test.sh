#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs the test suite
# for each preset named (default: the optimised build).
#   tools/test.sh                 the normal build
#   tools/test.sh asan tsan       under the sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
[ $# -gt 0 ] || set -- default
for preset in "$@"; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
