#!/usr/bin/env bash
# bench/run.sh - the benchmark in one command: builds a Release starhaul,
# generates a whole synthetic northern disc below bench/data (kept between
# runs, written again when the generator's sources or the seed change), then
# times the main uses against their floors with hyperfine (medians, warm page
# cache) and prints two tables: every case against its floor, then the load
# against cat and against the floors of its file operations (bench/floor.cpp)
# with user and system time. The micro-benchmarks follow when Google
# Benchmark was found.
#
# Environment: BENCH_RUNS (runs of the large cases, default 10), BENCH_SMALL_RUNS
# (runs of the small fields, default 200), BENCH_BUILD (build directory,
# default build/bench), BENCH_DATA (data directory, default bench/data),
# BENCH_SEED (generator seed, default 1), BENCH_MICRO=0 to skip the
# micro-benchmarks, BENCH_PY_RUNS (runs of the Python module's cases, default 3),
# BENCH_OLD (another starhaul, whose loads are timed in the same run and shown
# beside this one's).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
data=${BENCH_DATA:-$root/bench/data}
runs=${BENCH_RUNS:-10}
small_runs=${BENCH_SMALL_RUNS:-200}
seed=${BENCH_SEED:-1}

for tool in hyperfine cmake ninja /usr/bin/time taskset wrk curl; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed" >&2; exit 1; }
done

echo "== Release build in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTARHAUL_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
starhaul=$build/starhaul
gscgen=$build/gscgen

# The disc: written again when what decides its content changed.
mkdir -p "$data"
disc=$data/disc
stamp=$(cat "$root"/tools/gscgen/*.cpp "$root"/tools/gscgen/*.h "$root"/gsc/index.* "$root"/gsc/state.h |
            sha256sum | cut -d' ' -f1)
stamp="$stamp seed $seed"
if [ ! -f "$data/stamp" ] || [ "$(cat "$data/stamp")" != "$stamp" ] || [ ! -d "$disc/gsc" ]; then
    echo "== Generating the northern disc in $disc" >&2
    rm -rf "$disc" "$data/stamp"
    "$gscgen" --north --seed "$seed" "$disc" >"$data/gscgen.txt"
    printf '%s\n' "$stamp" >"$data/stamp"
fi
cat "$data/gscgen.txt" >&2

hemi=(0 90 194 20)
small=(5:35:17 -5:23:28 1.5 12)
chart_field=(6:00 30 4.5 20)  # about 10,000 stars
dense_field=(20:22:13 40:15:24 10 14)  # about 36,000 stars: a chart shows the brightest 1,847
wide_field=(12:00 60 120 20)  # about 3.5 million stars

# A reference load: the cache that the cached cases read, and the list of
# region files a load reads (one per cache file it writes).
echo "== Reference load into $data/cache" >&2
rm -rf "$data/cache"
mkdir "$data/cache"
"$starhaul" -r "$disc" -c "$data/cache" "${hemi[@]}" >"$data/load-count.txt"
(cd "$data/cache" && find . -name '*.ech' | sed 's|^\./||' | sort) >"$data/cache-files.txt"
sed 's|^\(.*\)/\([0-9]*\)\.ech$|gsc/\1/\2.gsc|' "$data/cache-files.txt" >"$data/load-files.txt"
(cd "$disc" && xargs -r -a "$data/load-files.txt" ls >/dev/null) ||
    { echo "run.sh: a cache file without its region file" >&2; exit 1; }

# The cache alone must count what the load counted.
if [ "$("$starhaul" -m -c "$data/cache" "${hemi[@]}")" != "$(cat "$data/load-count.txt")" ]; then
    echo "run.sh: the cached count differs from the load's" >&2
    exit 1
fi

# So must the streaming call through the library.
if [ "$("$build/starhaul_stream" each - "$data/cache" "${hemi[@]}")" != "$(cat "$data/load-count.txt")" ]; then
    echo "run.sh: the streamed count differs from the load's" >&2
    exit 1
fi

rm -rf "$data/small-cache"
mkdir "$data/small-cache"
"$starhaul" -r "$disc" -c "$data/small-cache" "${small[@]}" >/dev/null
(cd "$data/small-cache" && find . -name '*.ech' | sed 's|^\./||' | sort |
    sed 's|^\(.*\)/\([0-9]*\)\.ech$|gsc/\1/\2.gsc|') >"$data/small-files.txt"

# Rows the disc files of a list hold: the sum of their NAXIS2 cards, which lie
# in the first three 2880-byte blocks of each file.
rows_of() {
    (cd "$disc" && xargs -a "$1" head -q -c 8640) | grep -a -o 'NAXIS2  = *[0-9]*' |
        awk '{ s += $NF } END { print s }'
}
# Records of a cache: the sum of the counts in its files' header lines.
entries() {
    find "$1" -name '*.ech' -exec head -q -n 1 {} + | awk '{ s += $3 } END { printf "%d\n", s }'
}
load_rows=$(rows_of "$data/load-files.txt")
small_rows=$(rows_of "$data/small-files.txt")
cache_entries=$(entries "$data/cache")
# The cache files with their sizes, for the write floor.
(cd "$data/cache" && xargs -a "$data/cache-files.txt" stat -c '%n %s') >"$data/cache-sizes.txt"
load_bytes=$(cd "$disc" && xargs -a "$data/load-files.txt" stat -c %s | awk '{ s += $1 } END { print s }')
cache_bytes=$(cd "$data/cache" && xargs -a "$data/cache-files.txt" stat -c %s | awk '{ s += $1 } END { print s }')

out=$data/results
mkdir -p "$out"
rm -f "$out"/*.json

# time_case NAME RUNS PREPARE COMMAND [noshell]: median seconds into
# $out/NAME.json; with noshell the command is run without a shell in between.
time_case() {
    local name=$1 n=$2 prepare=$3 cmd=$4
    local args=(--warmup 1 --runs "$n" --export-json "$out/$name.json" --style none)
    [ -n "$prepare" ] && args+=(--prepare "$prepare")
    [ "${5:-}" = noshell ] && args+=(-N)
    hyperfine "${args[@]}" "$cmd" >/dev/null
}
median() { grep -o '"median": *[0-9.eE+-]*' "$out/$1.json" | head -1 | sed 's/.*: *//'; }
# Peak resident set of one run of COMMAND, in kilobytes (after PREPARE).
peak_kb() {
    local prepare=$1 cmd=$2
    [ -n "$prepare" ] && sh -c "$prepare"
    /usr/bin/time -f '%M' -o "$out/rss.txt" sh -c "exec $cmd" >/dev/null 2>&1
    tail -1 "$out/rss.txt"
}

q() { printf '%q' "$1"; }
# A fresh empty cache; through sh, as hyperfine runs it without a shell under -N.
fresh="sh -c 'rm -rf $(q "$data/load-cache") && mkdir $(q "$data/load-cache")'"
load_cmd="$(q "$starhaul") -r $(q "$disc") -c $(q "$data/load-cache") ${hemi[*]}"
load_floor="cd $(q "$disc") && xargs -a $(q "$data/load-files.txt") cat >/dev/null"
# The load with N worker threads, and on two cores against cat on the same two.
load_jobs() { printf '%s --jobs %s -r %s -c %s %s' "$(q "$starhaul")" "$1" "$(q "$disc")" "$(q "$data/load-cache")" "${hemi[*]}"; }
two_cores="taskset -c 0,1"
load2_cmd="$two_cores $(load_jobs 2)"
load2_floor="cd $(q "$disc") && $two_cores xargs -a $(q "$data/load-files.txt") cat >/dev/null"
# The load on eight cores, and the floors of its file operations (the
# region files read into one reused buffer, the cache files' bytes written as
# files without a name linked into place) at 1, 2, 4 and 8 threads, on as
# many cores.
eight_cores="taskset -c 0-7"
load8_cmd="$eight_cores $(q "$starhaul") -r $(q "$disc") -c $(q "$data/load-cache") ${hemi[*]}"
load8_floor="cd $(q "$disc") && $eight_cores xargs -a $(q "$data/load-files.txt") cat >/dev/null"
floor=$build/starhaul_floor
fresh_floor="sh -c 'rm -rf $(q "$data/floor-cache") && mkdir $(q "$data/floor-cache")'"
cores_for() { case $1 in 1) echo "" ;; 2) echo "$two_cores " ;; 4) echo "taskset -c 0-3 " ;; *) echo "$eight_cores " ;; esac; }
floor_read() { printf '%s%s read %s %s %s' "$(cores_for "$1")" "$(q "$floor")" "$1" "$(q "$disc")" "$(q "$data/load-files.txt")"; }
floor_write() { printf '%s%s write %s %s %s' "$(cores_for "$1")" "$(q "$floor")" "$1" "$(q "$data/floor-cache")" "$(q "$data/cache-sizes.txt")"; }
count_cmd="$(q "$starhaul") -m -c $(q "$data/cache") ${hemi[*]}"
count_floor="cd $(q "$data/cache") && xargs -a $(q "$data/cache-files.txt") cat >/dev/null"
sfield_cmd="$(q "$starhaul") -m -c $(q "$data/cache") ${small[*]}"
slist_cmd="$(q "$starhaul") -l -m -c $(q "$data/cache") ${small[*]}"
sdisc_cmd="$(q "$starhaul") -r $(q "$disc") -c $(q "$data/load-cache") ${small[*]}"
sdisc_floor="cd $(q "$disc") && xargs -a $(q "$data/small-files.txt") cat >/dev/null"
csv_cmd="$(q "$starhaul") -m -c $(q "$data/cache") --format=csv ${hemi[*]}"
stream_cmd="$(q "$build/starhaul_stream") each - $(q "$data/cache") ${hemi[*]}"
array_cmd="$(q "$build/starhaul_stream") array - $(q "$data/cache") ${hemi[*]}"
# Field lists of the small field, 10 and 10,000 lines: the peak memory of a
# list does not grow with its length.
for n in 10 10000; do
    for ((k = 0; k < n; k++)); do echo "${small[*]}"; done >"$data/fields-$n.txt"
done
flist_cmd() { printf '%s -m -c %s --fields=%s' "$(q "$starhaul")" "$(q "$data/cache")" "$(q "$data/fields-$1.txt")"; }
# The chart field counted, then counted with a chart of each kind.
ccount_cmd="$(q "$starhaul") -m -c $(q "$data/cache") ${chart_field[*]}"
chart_cmd() { printf '%s -m -c %s --chart=%s %s' "$(q "$starhaul")" "$(q "$data/cache")" "$(q "$out/chart.$1")" "${chart_field[*]}"; }
# The dense field listed, then listed with a chart; the wide field counted,
# then counted with a chart (the chart keeps only the brightest it shows).
dlist_cmd="$(q "$starhaul") -m -c $(q "$data/cache") -l --all ${dense_field[*]}"
dchart_cmd="$dlist_cmd --chart=$(q "$out/dense.png")"
wcount_cmd="$(q "$starhaul") -m -c $(q "$data/cache") ${wide_field[*]}"
wchart_cmd="$wcount_cmd --chart=$(q "$out/wide.png")"

echo "== Timing ($runs runs of the large cases, $small_runs of the small ones)" >&2
time_case load "$runs" "$fresh" "$load_cmd"
time_case load_floor "$runs" "" "$load_floor"
for j in 1 2 4 8; do time_case "load_j$j" "$runs" "$fresh" "$(load_jobs "$j")"; done
time_case load2 "$runs" "$fresh" "$load2_cmd"
time_case load2_floor "$runs" "" "$load2_floor"
time_case load8 "$runs" "$fresh" "$load8_cmd"
old=${BENCH_OLD:-}
if [ -n "$old" ]; then
    time_case old_load_j1 "$runs" "$fresh" "$(load_jobs 1 | sed "s|^$(q "$starhaul")|$(q "$old")|")"
    time_case old_load_j8 "$runs" "$fresh" "$(load_jobs 8 | sed "s|^$(q "$starhaul")|$(q "$old")|")"
    time_case old_load2 "$runs" "$fresh" "$two_cores $(load_jobs 2 | sed "s|^$(q "$starhaul")|$(q "$old")|")"
    time_case old_load8 "$runs" "$fresh" "$eight_cores $(q "$old") -r $(q "$disc") -c $(q "$data/load-cache") ${hemi[*]}"
fi
time_case load8_floor "$runs" "" "$load8_floor"
for j in 1 2 4 8; do
    time_case "floor_read_j$j" "$runs" "" "$(floor_read "$j")"
    time_case "floor_write_j$j" "$runs" "$fresh_floor" "$(floor_write "$j")"
done
time_case count "$runs" "" "$count_cmd"
time_case count_floor "$runs" "" "$count_floor"
time_case sfield "$small_runs" "" "$sfield_cmd" noshell
time_case slist "$small_runs" "" "$slist_cmd" noshell
time_case true "$small_runs" "" "/bin/true" noshell
time_case sdisc "$small_runs" "$fresh" "$sdisc_cmd" noshell
time_case sdisc_floor "$small_runs" "" "$sdisc_floor"
time_case csv "$runs" "" "$csv_cmd"
time_case stream "$runs" "" "$stream_cmd"
time_case array "$runs" "" "$array_cmd"
time_case flist10000 3 "" "$(flist_cmd 10000)" noshell
time_case ccount "$small_runs" "" "$ccount_cmd" noshell
for e in png svg pdf; do time_case "chart_$e" "$runs" "" "$(chart_cmd "$e")" noshell; done
time_case dlist "$runs" "" "$dlist_cmd" noshell
time_case dchart "$runs" "" "$dchart_cmd" noshell
time_case wcount "$runs" "" "$wcount_cmd" noshell
time_case wchart "$runs" "" "$wchart_cmd" noshell

rss_load=$(peak_kb "$fresh" "$load_cmd")
for j in 1 2 4 8; do eval "rss_load_j$j=\$(peak_kb \"\$fresh\" \"\$(load_jobs $j)\")"; done
rss_load2=$(peak_kb "$fresh" "$load2_cmd")
rss_load8=$(peak_kb "$fresh" "$load8_cmd")
rss_count=$(peak_kb "" "$count_cmd")
rss_sfield=$(peak_kb "" "$sfield_cmd")
rss_slist=$(peak_kb "" "$slist_cmd")
rss_sdisc=$(peak_kb "$fresh" "$sdisc_cmd")
rss_true=$(peak_kb "" "/bin/true")
rss_csv=$(peak_kb "" "$csv_cmd")
rss_stream=$(peak_kb "" "$stream_cmd")
rss_array=$(peak_kb "" "$array_cmd")
rss_flist10=$(peak_kb "" "$(flist_cmd 10)")
rss_flist10000=$(peak_kb "" "$(flist_cmd 10000)")
for e in png svg pdf; do eval "rss_chart_$e=\$(peak_kb \"\" \"\$(chart_cmd $e)\")"; done
chart_stars=$(sh -c "$ccount_cmd")
rss_dchart=$(peak_kb "" "$dchart_cmd")
rss_wchart=$(peak_kb "" "$wchart_cmd")
dense_stars=$(sh -c "$dlist_cmd" | wc -l)
wide_stars=$(sh -c "$wcount_cmd")

cores=$(nproc)
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: *//')
true_s=$(median true)

echo
echo "starhaul benchmark: $(date -u +%Y-%m-%d), $cpu, $cores cores (the load uses up to 8 of them unless --jobs says)"
echo "disc: $(head -1 "$data/gscgen.txt" | sed 's/^gscgen: wrote //; s/, below.*//'); load reads $(wc -l <"$data/load-files.txt") files, $load_bytes bytes, $load_rows rows"
echo "cache: $(wc -l <"$data/cache-files.txt") files, $cache_bytes bytes, $cache_entries entries; hemisphere count $(cat "$data/load-count.txt")"
echo "floors: cat FILES >/dev/null (GNU cat reads every byte in 128 KiB reads), /bin/true"
echo
# row NAME MEDIAN_FILE UNIT_COUNT UNIT FLOOR_FILE RSS
row() {
    local what=$1 key=$2 units=$3 unit=$4 floor=$5 rss=$6
    local m f
    m=$(median "$key")
    f=$(median "$floor")
    awk -v what="$what" -v m="$m" -v units="$units" -v unit="$unit" -v f="$f" -v fname="$7" \
        -v rss="$rss" -v t="$true_s" 'BEGIN {
        per = units > 0 ? sprintf("%.1f ns/%s", m * 1e9 / units, unit) : "-"
        ratio = (fname == "/bin/true") ? sprintf("+%.2f ms", (m - t) * 1e3) : sprintf("%.2fx", m / f)
        mb = rss > 0 ? sprintf("%.1f", rss / 1024) : "-"
        printf "%-34s %10.4f  %-16s %-24s %8s\n", what, m, per, ratio " " fname, mb
    }'
}
printf "%-34s %10s  %-16s %-24s %8s\n" "case" "median s" "per unit" "vs floor" "peak MB"
row "load hemisphere (empty cache)" load "$load_rows" row load_floor "$rss_load" "cat region files"
row "  floor: cat region files" load_floor "$load_rows" row load_floor 0 "(itself)"
for j in 1 2 4 8; do
    eval "rss=\$rss_load_j$j"
    row "load hemisphere --jobs $j" "load_j$j" "$load_rows" row load_floor "$rss" "cat region files"
done
row "load --jobs 2 on 2 cores" load2 "$load_rows" row load2_floor "$rss_load2" "cat on 2 cores"
row "load on 8 cores (default jobs)" load8 "$load_rows" row load8_floor "$rss_load8" "cat on 8 cores"
row "  floor: cat on 2 cores" load2_floor "$load_rows" row load2_floor 0 "(itself)"
row "count hemisphere (cache)" count "$cache_entries" entry count_floor "$rss_count" "cat cache files"
row "  floor: cat cache files" count_floor "$cache_entries" entry count_floor 0 "(itself)"
row "small field count (cache)" sfield 0 - true "$rss_sfield" "/bin/true"
row "small field list -l (cache)" slist 0 - true "$rss_slist" "/bin/true"
row "small field (disc, empty cache)" sdisc "$small_rows" row sdisc_floor "$rss_sdisc" "cat region files"
row "  floor: /bin/true" true 0 - true "$rss_true" "/bin/true"
row "csv hemisphere (cache, streamed)" csv "$cache_entries" entry count_floor "$rss_csv" "cat cache files"
row "stream hemisphere (GSCFetchEach)" stream "$cache_entries" entry count_floor "$rss_stream" "cat cache files"
row "array hemisphere (GSCFetch)" array "$cache_entries" entry count_floor "$rss_array" "cat cache files"
# added NAME MEDIAN_FILE BASE_FILE RSS BASE_NAME: the time a case adds to another.
added() {
    awk -v what="$1" -v m="$(median "$2")" -v b="$(median "$3")" -v rss="$4" -v base="$5" 'BEGIN {
        mb = rss > 0 ? sprintf("%.1f", rss / 1024) : "-"
        printf "%-34s %10.4f  %-16s %-24s %8s\n", what, m, "-", sprintf("+%.2f ms", (m - b) * 1e3) " " base, mb
    }'
}
for e in png svg pdf; do
    eval "rss=\$rss_chart_$e"
    added "chart of $chart_stars stars, $e" "chart_$e" ccount "$rss" "the count alone"
done
added "dense chart, $dense_stars stars, png" dchart dlist "$rss_dchart" "the listing alone"
added "120-degree chart, $wide_stars stars" wchart wcount "$rss_wchart" "the count alone"

row "field list, 10000 small fields" flist10000 10000 field true "$rss_flist10000" "/bin/true"
printf "%-34s %10s  %-16s %-24s %8.1f\n" "  the same list of 10 fields" - - - "$(awk -v k="$rss_flist10" 'BEGIN { print k / 1024 }')"
echo

# The load against cat and against the floor of its file operations (read
# and write floors of as many threads, summed), with user and system time.
mean_of() { grep -o "\"$2\": *[0-9.eE+-]*" "$out/$1.json" | head -1 | sed 's/.*: *//'; }
floor_row() {
    local what=$1 key=$2 cat=$3 j=$4
    awk -v what="$what" -v m="$(median "$key")" -v u="$(mean_of "$key" user)" -v s="$(mean_of "$key" system)" \
        -v c="$(median "$cat")" -v r="$(median "floor_read_j$j")" -v w="$(median "floor_write_j$j")" 'BEGIN {
        printf "%-34s %10.4f %8.3f %8.3f  %7.2fx cat  %7.2fx floor (%.4f + %.4f)\n", what, m, u, s, m / c, m / (r + w), r, w
    }'
}
printf "%-34s %10s %8s %8s  %-12s %s\n" "load against its floors" "median s" "user s" "sys s" "vs cat" "vs read + write floor"
floor_row "load --jobs 1" load_j1 load_floor 1
floor_row "load --jobs 2 on 2 cores" load2 load2_floor 2
floor_row "load on 8 cores (default jobs)" load8 load8_floor 8
floor_row "load (empty cache), all cores" load load_floor 8
for j in 2 4 8; do floor_row "load --jobs $j, all cores" "load_j$j" load_floor "$j"; done
if [ -n "$old" ]; then
    floor_row "  old: load --jobs 1" old_load_j1 load_floor 1
    floor_row "  old: load --jobs 8, all cores" old_load_j8 load_floor 8
    floor_row "  old: load --jobs 2 on 2 cores" old_load2 load2_floor 2
    floor_row "  old: load on 8 cores" old_load8 load8_floor 8
fi
for j in 1 2 4 8; do
    for kind in read write; do
        key="floor_${kind}_j$j"
        awk -v what="  floor: $kind, $j thread(s)" -v m="$(median "$key")" -v u="$(mean_of "$key" user)" \
            -v s="$(mean_of "$key" system)" 'BEGIN { printf "%-34s %10.4f %8.3f %8.3f\n", what, m, u, s }'
    done
done
for c in load_floor:"cat region files" load2_floor:"cat on 2 cores" load8_floor:"cat on 8 cores"; do
    key=${c%%:*}
    awk -v what="  floor: ${c#*:}" -v m="$(median "$key")" -v u="$(mean_of "$key" user)" \
        -v s="$(mean_of "$key" system)" 'BEGIN { printf "%-34s %10.4f %8.3f %8.3f\n", what, m, u, s }'
done
echo

# The cone-search service's rows (wrk on loopback; see bench/serve.sh).
bash "$root/bench/serve.sh" "$build" "$disc" "$data/cache" "$out/serve"
echo

# The Python module's rows, when the build made the module (STARHAUL_PYTHON).
if [ -d "$build/python/starhaul" ]; then
    /usr/bin/python3 "$root/bench/python.py" "$starhaul" "$build/python" "$data/cache"
    echo
    /usr/bin/python3 "$root/bench/match.py" "$starhaul" "$build/python" "$data/cache"
    echo
fi

micro=$build/starhaul_micro
if [ "${BENCH_MICRO:-1}" != 0 ] && [ -x "$micro" ]; then
    echo "== Micro-benchmarks"
    "$micro" --benchmark_min_time=0.2
fi
