#!/usr/bin/env bash
# Runs every benchmark of the download client and of the element's face and
# prints the figures that bench/README.md records. Builds the "bench" preset
# first unless BUILD_DIR points at a build that has them. The 256 MiB file, a
# certificate made for the run and nginx (plain and TLS on two loopback ports)
# live in a temporary folder that is removed at the end; bench_face starts and
# removes its own X server, HTTP server and folder.
#
#   bash bench/run.sh            # all benchmarks, 5 rounds of the fetch
#   ROUNDS=9 bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench}
ROUNDS=${ROUNDS:-5}
SIZE_MIB=${SIZE_MIB:-256}

if [ "$BUILD_DIR" = build/bench ]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target bench_pipe bench_chunked bench_fetch bench_rusage bench_launch bench_install bench_relay bench_face vyr_testengine vyrrelease >/dev/null
fi
B=$BUILD_DIR/bench

echo "machine: $(nproc) cores, $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
echo "== memory pipe: fill in 64 KiB writes, drain in 8192-byte reads"
"$B/bench_pipe"
echo
echo "== chunked decoding from a loopback server"
"$B/bench_chunked"
echo
echo "== engine launch from a 16 MiB and a 4 GiB host, and a property write's round trip"
"$B/bench_launch"
echo
echo "== the element's face: one redraw at 640x480 and 1920x1080 beside the X round trip alone,"
echo "   and the main thread's CPU while 64 elements show one 10 s engine download"
# The library's log lines (stderr) are not figures; the benchmark's own are kept.
"$B/bench_face" 2> >(grep '^bench_face:' >&2 || true)
echo

work=$(mktemp -d /tmp/vyrbench-XXXXXX)
nginx_pid=""
stall_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ -n "$stall_pid" ] && kill "$stall_pid" 2>/dev/null && wait "$stall_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/tmp"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$work/www/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
tlsport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# A self-signed certificate for 127.0.0.1, trusted by both contenders alone.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
  server {
    listen 127.0.0.1:$tlsport ssl;
    ssl_certificate $work/tls.pem;
    ssl_certificate_key $work/tls.key;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
    sleep 0.05
done
url="http://127.0.0.1:$port/big.bin"
# Warm the page cache so every contender reads the file from memory.
curl -s -o /dev/null "$url"

echo "== $SIZE_MIB MiB file from nginx on loopback, $ROUNDS rounds each, median"
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
declare -a t_client t_null t_file m_client m_null m_file b_client
for r in $(seq "$ROUNDS"); do
    # Every contender starts on a quiet machine: the file the last one wrote
    # is on disk, not being written back while this one runs.
    sync
    out=$("$B/bench_rusage" "$B/bench_fetch" "$url" drop 2>&1)
    echo "$out" | grep -q '^ok' || { echo "client download failed: $out"; exit 1; }
    t_client+=("$(echo "$out" | head -1 | field seconds)")
    b_client+=("$(echo "$out" | head -1 | field baseline_kb)")
    m_client+=("$(echo "$out" | tail -1 | field peak_kb)")
    out=$("$B/bench_rusage" curl -s -o /dev/null "$url" 2>&1)
    t_null+=("$(echo "$out" | field seconds)")
    m_null+=("$(echo "$out" | field peak_kb)")
    rm -f "$work/out.bin"
    sync
    out=$("$B/bench_rusage" curl -s -o "$work/out.bin" "$url" 2>&1)
    t_file+=("$(echo "$out" | field seconds)")
    m_file+=("$(echo "$out" | field peak_kb)")
    rm -f "$work/out.bin"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
tc=$(median "${t_client[@]}"); tn=$(median "${t_null[@]}"); tf=$(median "${t_file[@]}")
mc=$(median "${m_client[@]}"); mn=$(median "${m_null[@]}"); mf=$(median "${m_file[@]}")
bc=$(median "${b_client[@]}")
awk -v size="$SIZE_MIB" -v tc="$tc" -v tn="$tn" -v tf="$tf" -v mc="$mc" -v mn="$mn" -v mf="$mf" -v bc="$bc" 'BEGIN {
    printf "%-22s %9s %9s %12s %14s\n", "contender", "seconds", "MiB/s", "peak MiB", "vs curl null"
    printf "%-22s %9.3f %9.0f %12.1f %14.2f\n", "client, bytes dropped", tc, size / tc, mc / 1024, tc / tn
    printf "%-22s %9.3f %9.0f %12.1f %14.2f\n", "curl -o /dev/null", tn, size / tn, mn / 1024, 1
    printf "%-22s %9.3f %9.0f %12.1f %14.2f\n", "curl -o FILE", tf, size / tf, mf / 1024, tf / tn
    printf "\nclient / curl -o FILE: %.2f (target below 1)\n", tc / tf
    printf "client / curl -o /dev/null: %.2f (target at most 1.25)\n", tc / tn
    printf "client peak above its baseline: %.1f MiB for a %d MiB file (target at most 16 MiB)\n", (mc - bc) / 1024, size
}'

echo
echo "== $SIZE_MIB MiB file from nginx over TLS on loopback, $ROUNDS rounds each, median"
tlsurl="https://127.0.0.1:$tlsport/big.bin"
curl -s --cacert "$work/tls.pem" -o /dev/null "$tlsurl"
declare -a t_tls t_tlscurl
for r in $(seq "$ROUNDS"); do
    out=$(SSL_CERT_FILE="$work/tls.pem" SSL_CERT_DIR="$work" "$B/bench_rusage" "$B/bench_fetch" "$tlsurl" drop 2>&1)
    echo "$out" | grep -q '^ok' || { echo "client download over TLS failed: $out"; exit 1; }
    t_tls+=("$(echo "$out" | head -1 | field seconds)")
    out=$("$B/bench_rusage" curl -s --cacert "$work/tls.pem" -o /dev/null "$tlsurl" 2>&1)
    t_tlscurl+=("$(echo "$out" | field seconds)")
done
ts=$(median "${t_tls[@]}"); tsc=$(median "${t_tlscurl[@]}")
awk -v size="$SIZE_MIB" -v ts="$ts" -v tsc="$tsc" 'BEGIN {
    printf "%-22s %9s %9s\n", "contender", "seconds", "MiB/s"
    printf "%-22s %9.3f %9.0f\n", "client, bytes dropped", ts, size / ts
    printf "%-22s %9.3f %9.0f\n", "curl -o /dev/null", tsc, size / tsc
    printf "\nclient / curl -o /dev/null over TLS: %.2f (target at most 1.15)\n", ts / tsc
}'

echo
echo "== the engine download from nginx: start to installed and to running, beside"
echo "   curl -o FILE && openssl dgst -sha256 FILE of the same file ($ROUNDS rounds each, median)"
printf '%-8s %11s %14s %7s %10s %10s %16s\n' engine installed "curl+dgst" ratio "gap p50" "gap max" "peak above base"
for mib in 64 256; do
    # The test engine, padded: an executable that still runs.
    cp "$BUILD_DIR/tests/vyr_testengine" "$work/www/engine$mib"
    truncate -s "${mib}M" "$work/www/engine$mib"
    engine_url="http://127.0.0.1:$port/engine$mib"
    curl -s -o /dev/null "$engine_url"
    digest=$(sha256sum "$work/www/engine$mib" | cut -d' ' -f1)
    sync
    line=$("$B/bench_install" "$engine_url" "$digest" "$ROUNDS" 2>/dev/null | tail -1)
    declare -a t_dgst=()
    for r in $(seq "$ROUNDS"); do
        rm -f "$work/out.bin"
        sync
        out=$("$B/bench_rusage" sh -c "curl -s -o '$work/out.bin' '$engine_url' && openssl dgst -sha256 '$work/out.bin' >/dev/null" 2>&1)
        t_dgst+=("$(echo "$out" | field seconds)")
    done
    rm -f "$work/out.bin"
    ti=$(echo "$line" | sed -n 's/.*median installed=\([0-9.]*\).*/\1/p')
    gp=$(echo "$line" | sed -n 's/.* gap_ms=\([0-9.]*\).*/\1/p')
    gm=$(echo "$line" | sed -n 's/.*max_gap_ms=\([0-9.]*\).*/\1/p')
    pk=$(echo "$line" | sed -n 's/.*max_peak_above_kb=\([0-9.]*\).*/\1/p')
    td=$(median "${t_dgst[@]}")
    awk -v mib="$mib" -v ti="$ti" -v td="$td" -v gp="$gp" -v gm="$gm" -v pk="$pk" 'BEGIN {
        printf "%-8s %10.3fs %13.3fs %7.2f %8.1fms %8.1fms %12.1f MiB\n", mib " MiB", ti, td, ti / td, gp, gm, pk / 1024
    }'
done
echo "targets: installed / (curl + dgst) at most 1.0; running less installed at most 50 ms;"
echo "         peak resident memory at most 16 MiB above the start of the round"

echo
echo "== a 64 MiB engine whose first connection is cut at 50%, resumed"
"$B/bench_install" "http://127.0.0.1:$port/engine64" "$(sha256sum "$work/www/engine64" | cut -d' ' -f1)" "$ROUNDS" 50 2>/dev/null |
    sed -n 's/.*\(connections=.*\)/\1/p; s/^\(max_second_share=.*\)/\1/p'
echo "target: second_share at most 0.55"

echo
echo "== a 4 MiB engine over a bad link: a relay that cuts every connection after 500 KB of"
echo "   body, and one at 64 KB/s; start to installed beside wget -c --tries=0 and"
echo "   curl -C - --retry 5 on the same relay (each with its digest check), one run each"
cp "$BUILD_DIR/tests/vyr_testengine" "$work/www/engine4"
truncate -s 4M "$work/www/engine4"
digest4=$(sha256sum "$work/www/engine4" | cut -d' ' -f1)
# Runs "$@" with RELAY_URL through a relay of its own (cut bytes, rate bytes a
# second); prints the wall seconds, then "ok" when FILE (or the engine) came
# whole, and the relay's connections.
through_relay() {
    local cutat=$1 rate=$2 kind=$3
    coproc RELAY { "$B/bench_relay" "$port" "$cutat" "$rate"; }
    local relay_out=${RELAY[0]} relay_in=${RELAY[1]} relay_pid=$RELAY_PID line rport
    read -r line <&"$relay_out"
    rport=${line#port=}
    local rurl="http://127.0.0.1:$rport/engine4" out seconds ok=failed
    rm -f "$work/out.bin"
    case $kind in
    client)
        out=$("$B/bench_install" "$rurl" "$digest4" 1 2>/dev/null | tail -1)
        seconds=$(echo "$out" | sed -n 's/.*median installed=\([0-9.]*\).*/\1/p')
        [ -n "$seconds" ] && [ "$seconds" != "-1.000" ] && ok=ok
        ;;
    wget)
        out=$("$B/bench_rusage" sh -c "wget -q -c --tries=0 -O '$work/out.bin' '$rurl'; openssl dgst -sha256 '$work/out.bin' >/dev/null" 2>&1)
        seconds=$(echo "$out" | field seconds)
        ;;
    curl)
        out=$("$B/bench_rusage" sh -c "curl -s -C - --retry 5 -o '$work/out.bin' '$rurl'; openssl dgst -sha256 '$work/out.bin' >/dev/null" 2>&1)
        seconds=$(echo "$out" | field seconds)
        ;;
    esac
    if [ "$kind" != client ] && [ -f "$work/out.bin" ] &&
        [ "$(sha256sum "$work/out.bin" | cut -d' ' -f1)" = "$digest4" ]; then
        ok=ok
    fi
    exec {relay_in}>&-
    read -r line <&"$relay_out" || line="connections=?"
    wait "$relay_pid" 2>/dev/null || true
    rm -f "$work/out.bin"
    printf '%-28s %9.3f s  %-6s %s\n' "$4" "${seconds:-0}" "$ok" "$line"
}
for link in "512000 0 cut every 500 KB" "0 65536 64 KB/s"; do
    set -- $link
    echo "-- ${*:3}"
    through_relay "$1" "$2" client "client, to installed"
    through_relay "$1" "$2" wget "wget -c --tries=0"
    through_relay "$1" "$2" curl "curl -C - --retry 5"
done
echo "target: the client no slower than the better of wget and curl on each link"
echo "== the release mode: a 64 MiB engine's first install against the pinned mode's"
R=$BUILD_DIR/tools/vyrrelease
pub=$("$R" keygen "$work/release.pem" 2>/dev/null)
"$R" sign "$work/release.pem" --version 1 --expires 1 --engine "$(uname -m | sed 's/^i.86$/i386/')" \
    "$work/www/engine64" engine64 >"$work/www/release"
digest64=$(sha256sum "$work/www/engine64" | cut -d' ' -f1)
pinned=$("$B/bench_install" "http://127.0.0.1:$port/engine64" "$digest64" "$ROUNDS" 2>/dev/null | tail -1)
released=$(VYR_ENGINE_RELEASE_URL="http://127.0.0.1:$port/release" VYR_ENGINE_KEYS="$pub" \
    "$B/bench_install" "http://127.0.0.1:$port/engine64" "$digest64" "$ROUNDS" 2>/dev/null | tail -1)
tp=$(echo "$pinned" | sed -n 's/.*median installed=\([0-9.]*\).*/\1/p')
tr=$(echo "$released" | sed -n 's/.*median installed=\([0-9.]*\).*/\1/p')
awk -v tp="$tp" -v tr="$tr" 'BEGIN { printf "pinned %.3fs  release %.3fs  ratio %.3f\n", tp, tr, tr / tp }'
echo "target: at most 1.05 times, plus one round trip"

echo
echo "== a start of an installed engine with the release server stalled, against the pinned mode"
# A listener that never accepts: the release check's connect completes and
# its request waits for ever.
stallport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -c "import socket, time
s = socket.socket(); s.bind(('127.0.0.1', $stallport)); s.listen(64); time.sleep(3600)" &
stall_pid=$!
for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $stallport)).close()" 2>/dev/null && break
    sleep 0.1
done
plain=$("$B/bench_launch" --rounds 30 --large 16 2>/dev/null | sed -n 's/^16 MiB *\([0-9.]*\) ms.*/\1/p')
stalled=$(VYR_ENGINE_RELEASE_URL="http://127.0.0.1:$stallport/release" VYR_ENGINE_KEYS="$pub" \
    "$B/bench_launch" --rounds 30 --large 16 2>/dev/null | sed -n 's/^16 MiB *\([0-9.]*\) ms.*/\1/p')
awk -v a="$plain" -v b="$stalled" 'BEGIN { printf "launch p50: pinned %.3f ms  release, server stalled %.3f ms  difference %.3f ms\n", a, b, b - a }'
echo "target: within 5 ms"
