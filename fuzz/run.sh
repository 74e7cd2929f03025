#!/usr/bin/env bash
# fuzz/run.sh - builds the fuzz harnesses with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs them side by side
# for a bounded time each. Fails when a harness crashes, hangs (longer than
# FUZZ_TIMEOUT seconds on one input), runs out of memory or reports anything.
#
# Environment:
#   FUZZ_SECONDS    seconds each harness runs (default 60; 0 only replays the corpora)
#   FUZZ_BUILD      build and work directory (default build/fuzz)
#   FUZZ_HARNESSES  which harnesses (default "disc cache angle cmdline")
#   FUZZ_TIMEOUT    seconds one input may take (default 10)
#   CXX             the clang++ to use (default clang++)
#
# New inputs go to $FUZZ_BUILD/corpus/<harness>; the seeds in fuzz/corpus are
# only read. A failing input is kept as $FUZZ_BUILD/artifacts/<harness>/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build/fuzz}
harnesses=${FUZZ_HARNESSES:-disc cache angle cmdline}
timeout=${FUZZ_TIMEOUT:-10}
cxx=${CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz: $cxx not found (apt-get install clang libclang-rt-14-dev)" >&2
    exit 1
fi

# Sources each harness needs besides its own file.
module="gsc_index.cpp gsc_disc.cpp gsc_cache.cpp gsc_visit.cpp gsc_scan.cpp tools/starhaul/support.cpp"
declare -A sources=(
    [disc]="$module"
    [cache]="$module"
    [angle]="tools/starhaul/support.cpp"
    [cmdline]="tools/starhaul/cmdline.cpp tools/starhaul/support.cpp"
)
# Longest input tried: a few table rows behind the header blocks, a few
# hundred cache records, a line of angle text, a command line of many words.
declare -A maxlen=([disc]=16384 [cache]=4096 [angle]=128 [cmdline]=1024)

mkdir -p "$build"
# The version header the public header includes is made by configuring the
# project (nothing is built there).
cmake -S . -B "$build/config" -G Ninja -DSTARHAUL_TESTS=OFF -DCMAKE_CXX_COMPILER="$cxx" >/dev/null

flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I. -Itools/starhaul -Ifuzz -I"$build/config/generated/starhaul")

echo "== building fuzz harnesses in $build"
pids=()
for h in $harnesses; do
    if [ -z "${sources[$h]+set}" ]; then
        echo "fuzz: no harness named $h" >&2
        exit 1
    fi
    # shellcheck disable=SC2086  # the source lists are words
    "$cxx" "${flags[@]}" "fuzz/fuzz_$h.cpp" ${sources[$h]} -o "$build/fuzz_$h" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

timer=()
if [ -x /usr/bin/time ]; then timer=(/usr/bin/time -f "%e s wall, %U s user, %S s sys"); fi

echo "== running each harness for ${seconds} s: $harnesses"
declare -A running=()
for h in $harnesses; do
    mkdir -p "$build/corpus/$h" "$build/artifacts/$h"
    args=(-timeout="$timeout" -rss_limit_mb=2048 -max_len="${maxlen[$h]}" -close_fd_mask=3
          -print_final_stats=1 -artifact_prefix="$build/artifacts/$h/")
    if [ -f "fuzz/$h.dict" ]; then args+=(-dict="fuzz/$h.dict"); fi
    if [ "$seconds" -gt 0 ]; then
        args+=(-max_total_time="$seconds" "$build/corpus/$h" "fuzz/corpus/$h")
    else
        args+=(-runs=0 "fuzz/corpus/$h")
    fi
    if [ ${#timer[@]} -gt 0 ]; then
        "${timer[@]}" -o "$build/$h.time" "$build/fuzz_$h" "${args[@]}" >"$build/$h.log" 2>&1 &
    else
        "$build/fuzz_$h" "${args[@]}" >"$build/$h.log" 2>&1 &
    fi
    running[$h]=$!
done

failed=0
for h in $harnesses; do
    status=0
    wait "${running[$h]}" || status=$?
    # Sanitizer reports end the run, but look for them anyway.
    if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$build/$h.log"; then
        echo "fuzz_$h: FAILED (status $status); the end of $build/$h.log:" >&2
        tail -n 40 "$build/$h.log" >&2
        ls "$build/artifacts/$h" >&2 || true
        failed=1
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$h.log" | tail -n 1)
    cov=$(grep -oE 'cov: [0-9]+' "$build/$h.log" | tail -n 1 || true)
    took=$(cat "$build/$h.time" 2>/dev/null | tail -n 1 || true)
    echo "fuzz_$h: ok, ${runs:-?} inputs, ${cov:-cov: ?}, ${took:-time not measured}"
done
exit "$failed"
