#!/bin/sh
# Runs the tests of program $1 that filter $2 names, in a process of its own
# as CTest runs each test, then checks that the process left nothing under
# /tmp: every folder a test makes there (TempDir) and the process's log file
# carry its process id. What it left is removed after the report.
program=$1
filter=$2
"$program" --gtest_filter="$filter" </dev/null &
pid=$!
wait $pid
status=$?
left=$(ls -d /tmp/vyrtest-"$pid"-* /tmp/vyrtest-log-"$pid" 2>/dev/null)
if [ -n "$left" ]; then
    echo "process $pid left in /tmp:"
    echo "$left"
    chmod -R u+rwx $left
    rm -rf $left
    exit 1
fi
if [ $status -ne 0 ]; then
    echo "$program --gtest_filter=$filter ended with status $status"
    exit 1
fi
