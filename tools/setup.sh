#!/usr/bin/env bash
# Installs, with apt-get, what building and testing Vyrmark needs on Debian 12,
# skipping packages that are already there. Safe to run again.
set -euo pipefail

packages=(
    # toolchain and build
    g++ clang cmake ninja-build pkg-config
    # the test suite and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
    # real peers for the tests: HTTP servers, a proxy, an X server (the tests
    # start tinyproxy with a config of their own and never use the system's)
    nginx-light curl tinyproxy xvfb x11-utils
    # the demo's screenshot (xwd, then PNG) and the .deb's dependency list
    x11-apps netpbm dpkg-dev
    # X libraries the plug-in loads, and XTest for synthesized clicks
    libx11-dev libxt-dev libxtst-dev
    # the engine's digest
    libssl-dev
    # the i386 build: the multilib compiler, and the target's own libraries
    # for the plug-in, the test browser and the suite
    g++-multilib
    libx11-dev:i386 libxt-dev:i386 libxtst-dev:i386 libgtest-dev:i386 libssl-dev:i386
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    # The :i386 packages need dpkg to take that architecture, once: a rerun
    # finds it listed already.
    for p in "${missing[@]}"; do
        if [[ $p == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
            $sudo dpkg --add-architecture i386
        fi
    done
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
