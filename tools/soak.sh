#!/usr/bin/env bash
# Runs a built suite ROUNDS times the way a small, busy machine does: pinned
# to two CPUs, four tests at once, in random order. A race that a quiet
# many-core machine hides shows here.
#   tools/soak.sh [BUILD_DIR] [ROUNDS]      defaults: build/default, 2
# Uses the shared soak tool (../shared/tools/soak) when there is one, which
# also tallies the failures; else runs the rounds itself.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/default}
rounds=${2:-2}
shared=../shared/tools/soak
if [ -x "$shared" ]; then
    exec "$shared" "$dir" "$rounds"
fi
cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
for r in $(seq 1 "$rounds"); do
    start=$(date +%s)
    taskset -c "$cpus" ctest --test-dir "$dir" -j 4 --schedule-random --timeout 600 \
        --output-on-failure
    echo "soak round $r of $rounds: $(( $(date +%s) - start )) s, all passed"
done
