#!/usr/bin/env bash
# bench/serve.sh BUILD DISC CACHE OUT - the cone-search service's rows of the
# benchmark (bench/run.sh runs it; it also runs alone). BUILD holds a Release
# starhaul, DISC is a disc and CACHE a cache loaded from it that holds the
# small fields below (OUT is a scratch directory). Rows:
# - wrk, 64 connections for 10 s, small cached fields (1.5 degrees, mag 12):
#   every answer checked by its row count against the tool's count, the
#   queries per second against one tool run per field, p99 latency;
# - a cold cache filled by concurrent queries against the tool's load of
#   the same fields: the same cache tree;
# - SIGTERM during the load: the exit status, the time to exit, temporary files;
# - the service on 8 cores (taskset -c 0-7, wrk on the others): wrk's p50,
#   p99 and queries per second, and a timed client beside 1,000 idle and 200
#   trickling connections (bench/serve_abuse.py), each with the service's
#   peak RSS; with SERVE_OLD (a build directory of an older starhaul) the
#   same rows for it beside.
# Environment: SERVE_SECONDS (wrk's run, default 10), SERVE_CONNECTIONS
# (default 64), SERVE_THREADS (wrk's threads, default 8), SERVE_OLD.
set -euo pipefail

build=$1 disc=$2 cache=$3 out=$4
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${SERVE_SECONDS:-10}
connections=${SERVE_CONNECTIONS:-64}
wrk_threads=${SERVE_THREADS:-8}
starhaul=$build/starhaul
for tool in wrk hyperfine curl taskset python3; do
    command -v "$tool" >/dev/null || { echo "serve.sh: $tool is needed (apt-get install $tool)" >&2; exit 1; }
done
mkdir -p "$out"

# The fields: 16 small ones of the northern sky, degrees; RA DEC each.
fields=()
for k in $(seq 0 15); do fields+=("$((k * 22 + 5)).5 $((k * 5 + 2)).25"); done
fov=1.5 mag=12

# Each field's count by the tool, from the cache.
args=()
for f in "${fields[@]}"; do
    set -- $f
    n=$("$starhaul" -m -c "$cache" --deg "$1" "$2" "$fov" "$mag")
    args+=("/scs?RA=$1&DEC=$2&SR=0.75&MAG=$mag&VERB=1" "$n")
done

# start_server CACHE [OPTIONS]: sets pid and url; the log in $out/serve.log.
# $server_cmd (default: the build's starhaul) runs it, e.g. under taskset.
start_server() {
    local c=$1
    shift
    ${server_cmd:-$starhaul} serve --listen 127.0.0.1:0 -r "$disc" -c "$c" "$@" 2>"$out/serve.log" &
    pid=$!
    for _ in $(seq 200); do
        url=$(sed -n 's|.*listening on \(http://[0-9.:]*\)/ .*|\1|p' "$out/serve.log")
        [ -n "$url" ] && return 0
        sleep 0.05
    done
    echo "serve.sh: the server did not start:" >&2
    cat "$out/serve.log" >&2
    exit 1
}
# Waits for the server to end; sets status and ms (since $1, ns).
wait_server() {
    local since=$1
    status=0
    wait "$pid" || status=$?
    ms=$((($(date +%s%N) - since) / 1000000))
}
temporaries() { find "$1" -name '.*.tmp' | wc -l; }

# Row 1: the load on a cached field set; one tool run per field for comparison.
start_server "$cache" -m
wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency -s "$root/bench/serve.lua" "$url" -- "${args[@]}" \
    >"$out/wrk.txt"
kill -TERM "$pid"
wait_server "$(date +%s%N)"
set -- ${fields[0]}
hyperfine -N --warmup 3 --runs 200 --style none --export-json "$out/tool-field.json" \
    "$starhaul -m -c $cache --deg $1 $2 $fov $mag" >/dev/null
tool_s=$(grep -o '"median": *[0-9.eE+-]*' "$out/tool-field.json" | head -1 | sed 's/.*: *//')
qps=$(sed -n 's/^wrk: \([0-9.]*\) queries\/s.*/\1/p' "$out/wrk.txt")
p99=$(sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' "$out/wrk.txt")
checked=$(sed -n 's/^wrk: \(.*\) non-2xx$/\1 non-2xx/p' "$out/wrk.txt")
awk -v q="$qps" -v t="$tool_s" -v p="$p99" -v c="$connections" -v s="$seconds" -v k="$checked" 'BEGIN {
    printf "service: %d connections, %d s, 16 cached fields (1.5 deg, mag 12): %.0f queries/s, p99 %.2f ms\n", c, s, q, p
    printf "service:   one tool run per field %.2f ms (%.0f/s): the service does %.1fx (target: 20x or more)\n", t * 1e3, 1 / t, q * t
    printf "service:   %s\n", k
}'
grep -q ' 0 wrong, 0 socket errors' "$out/wrk.txt" || { echo "serve.sh: wrong answers or socket errors" >&2; exit 1; }

# Row 2: a cold cache filled by concurrent queries (each field asked by 8
# clients at once) against the tool's load of the same fields.
rm -rf "$out/cold" "$out/tool-load"
mkdir "$out/cold" "$out/tool-load"
for f in "${fields[@]}"; do
    set -- $f
    "$starhaul" -r "$disc" -c "$out/tool-load" --deg "$1" "$2" "$fov" "$mag" >/dev/null
done
start_server "$out/cold"
for f in "${fields[@]}"; do
    set -- $f
    for _ in 1 2 3 4 5 6 7 8; do
        curl -s -o /dev/null "$url/scs?RA=$1&DEC=$2&SR=0.75&MAG=$mag&VERB=1" &
    done
done
wait_clients() { while [ "$(jobs -rp | grep -vcx "$pid")" -gt 0 ]; do sleep 0.05; done; }
wait_clients
kill -TERM "$pid"
wait_server "$(date +%s%N)"
files=$(find "$out/tool-load" -type f | wc -l)
if diff -r "$out/cold" "$out/tool-load" >/dev/null; then
    echo "service: cold cache filled by 128 concurrent queries: the same cache tree as the tool's load ($files files)"
else
    echo "serve.sh: the cache the service filled differs from the tool's load" >&2
    exit 1
fi

# Row 3: SIGTERM while wrk is loading the service on a cold cache.
rm -rf "$out/cold"
mkdir "$out/cold"
start_server "$out/cold"
wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" -s "$root/bench/serve.lua" "$url" -- "${args[@]}" \
    >"$out/wrk-stop.txt" &
wrk_pid=$!
sleep 2
kill -TERM "$pid"
wait_server "$(date +%s%N)"
wait "$wrk_pid" || true
echo "service: SIGTERM under load: exit status $status after $ms ms, $(temporaries "$out/cold") temporary files;" \
    "$(sed -n 's/^wrk: \([0-9]* answers right, [0-9]* wrong\).*/\1/p' "$out/wrk-stop.txt")"

# Rows 4 and 5: on 8 cores, for this build and (SERVE_OLD) the older one.
peak_rss() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }
for build_dir in "$build" ${SERVE_OLD:+"$SERVE_OLD"}; do
    name=this
    [ "$build_dir" = "$build" ] || name=old
    server_cmd="taskset -c 0-7 $build_dir/starhaul"
    start_server "$cache" -m --jobs 8
    taskset -c 8-14 wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency -s "$root/bench/serve.lua" "$url" \
        -- "${args[@]}" >"$out/wrk-8-$name.txt"
    echo "service ($name, 8 cores): $(sed -n 's/^wrk: \([0-9.]* queries\/s.*\)/\1/p' "$out/wrk-8-$name.txt"),"\
        "$(sed -n 's/^wrk: \([0-9]* answers right, [0-9]* wrong\).*/\1/p' "$out/wrk-8-$name.txt"), peak RSS $(($(peak_rss) / 1024)) MB"
    kill -TERM "$pid"
    wait_server "$(date +%s%N)"
    start_server "$cache" -m --jobs 8
    set -- ${fields[0]}
    abuse=$(taskset -c 8-14 python3 "$root/bench/serve_abuse.py" "$url" "/scs?RA=$1&DEC=$2&SR=0.75&MAG=$mag&VERB=1" \
        1000 200 "$seconds")
    echo "service ($name, 8 cores): ${abuse#abuse: }; peak RSS $(($(peak_rss) / 1024)) MB"
    kill -TERM "$pid"
    wait_server "$(date +%s%N)"
done
server_cmd=
