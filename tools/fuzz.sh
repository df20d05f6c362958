#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every one of them at once, each for the
# given number of seconds (default 60), from its seed corpus in
# tests/fuzz/corpus/<name>/. New inputs go to build/fuzz/work/, so the
# repository's corpus stays as it is. Fails when any target finds a fault.
#   tools/fuzz.sh          a minute each
#   tools/fuzz.sh 600      ten minutes each
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash tools/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

pids=() names=()
for corpus in tests/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    target=build/fuzz/tests/fuzz/fuzz_$name
    [ -x "$target" ] || { echo "no fuzz target for $corpus" >&2; exit 1; }
    mkdir -p "build/fuzz/work/$name"
    # The targets' own log lines stay off the terminal (-close_fd_mask=2);
    # libFuzzer and the sanitizers still report there.
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
        -artifact_prefix="build/fuzz/work/$name-" "build/fuzz/work/$name" "$corpus" \
        >"build/fuzz/work/$name.log" 2>&1 &
    pids+=($!) names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz_${names[$i]}: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "build/fuzz/work/${names[$i]}.log" | tail -1)"
    else
        echo "fuzz_${names[$i]} FAILED; see build/fuzz/work/${names[$i]}.log" >&2
        tail -40 "build/fuzz/work/${names[$i]}.log" >&2
        status=1
    fi
done
exit $status
