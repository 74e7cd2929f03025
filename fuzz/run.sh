#!/usr/bin/env bash
# fuzz/run.sh - builds the fuzz harnesses (the CMake targets of a clang build
# with STARHAUL_FUZZ=ON: libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), then runs them side by side
# for a bounded time each. Fails when a harness crashes, hangs (longer than
# FUZZ_TIMEOUT seconds on one input), runs out of memory or reports anything.
#
# Environment:
#   FUZZ_SECONDS    seconds each harness runs (default 60; 0 only replays the corpora)
#   FUZZ_BUILD      build and work directory (default build/fuzz)
#   FUZZ_HARNESSES  which harnesses (default "disc cache angle cmdline query request")
#   FUZZ_TIMEOUT    seconds one input may take (default 10)
#   CXX             the clang++ to use (default clang++)
#
# New inputs go to $FUZZ_BUILD/corpus/<harness>; the seeds in fuzz/corpus are
# only read. A failing input is kept as $FUZZ_BUILD/artifacts/<harness>/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build/fuzz}
harnesses=${FUZZ_HARNESSES:-disc cache angle cmdline query request}
timeout=${FUZZ_TIMEOUT:-10}
cxx=${CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz: $cxx not found (apt-get install clang libclang-rt-14-dev)" >&2
    exit 1
fi

for h in $harnesses; do
    case $h in
    disc | cache | angle | cmdline | query | request) ;;
    *) echo "fuzz: no harness named $h" >&2; exit 1 ;;
    esac
done
# Longest input tried: a few table rows behind the header blocks, a few
# hundred cache records, a line of angle text, a command line of many words,
# a query and a request of a few hundred bytes.
declare -A maxlen=([disc]=16384 [cache]=4096 [angle]=128 [cmdline]=1024 [query]=512 [request]=1024)

echo "== building fuzz harnesses in $build"
targets=()
for h in $harnesses; do targets+=("fuzz_$h"); done
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
      -DSTARHAUL_FUZZ=ON -DSTARHAUL_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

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
        "${timer[@]}" -o "$build/$h.time" "$build/fuzz/fuzz_$h" "${args[@]}" >"$build/$h.log" 2>&1 &
    else
        "$build/fuzz/fuzz_$h" "${args[@]}" >"$build/$h.log" 2>&1 &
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
