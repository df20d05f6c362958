#!/usr/bin/env bash
# Installs what is missing, builds the plug-in library, and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset default -B build/release -DVYR_BUILD_TESTS=OFF >/dev/null
cmake --build build/release
echo "The plug-in library: $(pwd)/build/release/libnpvyr.so"
