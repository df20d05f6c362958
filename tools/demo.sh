#!/usr/bin/env bash
# The whole story in one command: installs what is missing, builds, serves the
# demo engine from nginx on loopback with a release file signed by a key made
# for this run, configures the plug-in library with the release's URL and that
# key (with --pinned: the engine's URL and digest), and runs vyrhost in a window of its own with an empty HOME.
# The engine downloads (with a progress bar on a terminal), is verified and
# installed, starts and draws into vyrhost's window. A screenshot goes to
# build/demo.png. Then the project's test browser loads the same library,
# embeds a page element and clicks it, with another empty HOME: the element's
# face mid-download goes to build/face.png, the engine drawing in the element
# to build/page.png. Then everything started here is stopped.
#
#   tools/demo.sh                 the demo (an X server of its own without DISPLAY)
#   tools/demo.sh --no-download   install the demo engine in vyrhost's empty HOME
#                                 directly, skipping that download (the page
#                                 still downloads: its face shows the download)
#   tools/demo.sh --pinned        the engine's digest built in instead of a key
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

download=1
pinned=0
for arg in "$@"; do
    case "$arg" in
        --no-download) download=0 ;;
        --pinned) pinned=1 ;;
        *) echo "usage: tools/demo.sh [--no-download] [--pinned]" >&2; exit 2 ;;
    esac
done

say() { printf '== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

bash tools/setup.sh

build=build/demo
say "build the plug-in, vyrhost, the demo engine and the page demo ($build)"
# Tests on for the page demo's target only: just the targets below are built.
targets=(npvyr vyrhost vyrdemoengine vyrrelease vyr_pagedemo)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target vyrdemoengine vyrrelease
engine="$build/tools/vyrdemoengine"
digest=$(sha256sum "$engine" | cut -d' ' -f1)

# Everything this run makes lives here, and goes at the end with what it runs.
work=$(mktemp -d /tmp/vyrdemo-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    exec 4>&- 2>/dev/null || true
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
# Takes a process that has been waited for off the list; whole entries only,
# so that no other pid is cut down to a wrong one.
forget() {
    local kept=() pid
    for pid in "${pids[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    pids=("${kept[@]}")
}
trap 'exit 130' INT TERM

say "serve the demo engine from nginx on loopback"
mkdir -p "$work/www" "$work/tmp" "$work/home"
cp "$engine" "$work/www/vyrdemoengine"
chmod 644 "$work/www/vyrdemoengine"
port=""
for attempt in 1 2 3 4 5 6 7 8; do
    try=$((20000 + RANDOM % 40000))
    cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
    access_log $work/nginx-access.log;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$try;
        root $work/www;
        # Slow enough that the download takes a few seconds and its
        # progress shows.
        limit_rate 128k;
        # The page's download: slower, so that from a quarter of it on the
        # face has the rate and the time left (the rate needs a second of
        # samples) while a screenshot is taken.
        location /slow/ {
            alias $work/www/;
            limit_rate 48k;
        }
    }
}
EOF
    nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" </dev/null >/dev/null 2>&1 &
    nginxpid=$!
    for _ in $(seq 50); do
        if curl -sfI -o /dev/null "http://127.0.0.1:$try/vyrdemoengine"; then
            port=$try
            break
        fi
        kill -0 "$nginxpid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "$port" ]; then
        pids+=("$nginxpid")
        break
    fi
    kill "$nginxpid" 2>/dev/null || true
    wait "$nginxpid" 2>/dev/null || true
done
[ -n "$port" ] || fail "nginx did not start (see $work/nginx-error.log)"
url="http://127.0.0.1:$port/vyrdemoengine"
pageurl="http://127.0.0.1:$port/slow/vyrdemoengine"
echo "$url  sha256 $digest"

if [ "$pinned" = 1 ]; then
    say "configure the library with the engine's URL and digest, and build"
    cmake "$build" -DVYR_ENGINE_RELEASE_URL= -DVYR_ENGINE_KEYS= \
        -DVYR_ENGINE_URL="$url" -DVYR_ENGINE_SHA256="$digest" >/dev/null
    pageenv=(VYR_ENGINE_URL="$pageurl" VYR_ENGINE_SHA256="$digest")
else
    say "make a key, sign a release of the demo engine, and build the library with the key"
    key=$("$build/tools/vyrrelease" keygen "$work/release.pem" 2>/dev/null)
    # The engine's URL is relative: under /slow/ the same file names the
    # slower address of the page's download.
    "$build/tools/vyrrelease" sign "$work/release.pem" --version 1 --expires 1 \
        --engine "$(uname -m | sed 's/^i.86$/i386/')" "$engine" vyrdemoengine >"$work/www/release"
    chmod 644 "$work/www/release"
    "$build/tools/vyrrelease" verify "$key" "$work/www/release" | sed 's/^/  /'
    cmake "$build" -DVYR_ENGINE_SHA256= -DVYR_ENGINE_RELEASE_URL="http://127.0.0.1:$port/release" \
        -DVYR_ENGINE_KEYS="$key" >/dev/null
    pageenv=(VYR_ENGINE_RELEASE_URL="http://127.0.0.1:$port/slow/release" VYR_ENGINE_KEYS="$key")
fi
cmake --build "$build" --target "${targets[@]}"

if [ -z "${DISPLAY:-}" ]; then
    say "start Xvfb (there is no DISPLAY)"
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    pids+=($!)
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] || fail "Xvfb did not start (see $work/xvfb.log)"
    export DISPLAY=":$(head -n1 "$work/display")"
fi

if [ "$download" = 0 ]; then
    mkdir -p "$work/home/.vyr"
    install -m 0500 "$engine" "$work/home/.vyr/curtestgl"
fi

say "run vyrhost --open-window 640x480 with an empty HOME"
mkfifo "$work/input"
# vyrhost's input is the FIFO: it runs while this script holds the writing
# end, and releases its context when the script closes it.
env -u VYR_ENGINE_URL -u VYR_ENGINE_SHA256 -u VYR_ENGINE_RELEASE_URL -u VYR_ENGINE_KEYS HOME="$work/home" \
    "$build/tools/vyrhost" --open-window 640x480 --set game=q2 --set server=127.0.0.1:27910 \
    <"$work/input" &
hostpid=$!
pids+=("$hostpid")
exec 4>"$work/input"

# The engine is drawing once vyrhost's window holds a window of the engine's.
drawn=0
for _ in $(seq 300); do
    kill -0 "$hostpid" 2>/dev/null || break
    if xwininfo -tree -name vyrhost 2>/dev/null | grep -q '^ *1 child'; then
        drawn=1
        break
    fi
    sleep 0.1
done
if [ "$drawn" = 0 ]; then
    exec 4>&-
    status=0
    wait "$hostpid" || status=$?
    if [ "$status" = 4 ]; then
        fail "the library did not download an engine: it has no engine download built in yet"
    fi
    fail "the engine did not draw into vyrhost's window (vyrhost ended with $status)"
fi
# Property writes on vyrhost's input reach the running engine as commands,
# which it shows among the last ones it received.
printf 'playername=visitor\ntopcolor=4\n' >&4
# The engine redraws about once a second; give it one round, then take the
# host's window with the drawing inside it.
sleep 1.5
xwd -silent -name vyrhost | xwdtopnm 2>/dev/null | pnmtopng >"$root/build/demo.png"

say "quit: end of vyrhost's input releases the context"
exec 4>&-
status=0
wait "$hostpid" || status=$?
forget "$hostpid"
[ "$status" = 0 ] || fail "vyrhost ended with status $status"
if [ "$download" = 1 ]; then
    [ -x "$work/home/.vyr/curtestgl" ] || fail "the engine was not installed"
    cmp -s "$engine" "$work/home/.vyr/curtestgl" || fail "the installed engine differs from the one served"
    echo "installed: \$HOME/.vyr/curtestgl ($(stat -c %A "$work/home/.vyr/curtestgl"))"
fi
[ -s "$root/build/demo.png" ] || fail "no screenshot"
echo "screenshot: $root/build/demo.png"

say "a page in the test browser: the element's face while the engine downloads"
# The test browser starts an X server of its own, and gives the element a
# widget of its own there; the library is the one vyrhost loaded, sent to
# the slower address by the variables that replace its built-in settings.
rm -f "$root/build/face.png" "$root/build/page.png"
mkdir -p "$work/pagehome"
curl -sfI -o /dev/null "$pageurl" || fail "nginx does not serve $pageurl"
env "${pageenv[@]}" HOME="$work/pagehome" \
    "$build/tests/vyr_pagedemo" --library "$build/libnpvyr.so" \
    --face "$work/face.ppm" --engine "$work/page.ppm" </dev/null &
pagepid=$!
pids+=("$pagepid")
status=0
wait "$pagepid" || status=$?
forget "$pagepid"
[ "$status" = 0 ] || fail "vyr_pagedemo ended with status $status"
cmp -s "$engine" "$work/pagehome/.vyr/curtestgl" || fail "the page's engine is not the one served"
pnmtopng "$work/face.ppm" >"$root/build/face.png" 2>/dev/null || fail "cannot convert the face"
pnmtopng "$work/page.ppm" >"$root/build/page.png" 2>/dev/null || fail "cannot convert the page"
[ -s "$root/build/face.png" ] || fail "no face screenshot"
[ -s "$root/build/page.png" ] || fail "no page screenshot"
echo "face: $root/build/face.png"
echo "page: $root/build/page.png"
