#!/bin/sh
# demo.sh STARHAUL GSCGEN DIR [ROOT] - the main job in one go, on a synthetic
# disc: writes the regions around Orion below DIR/disc, loads them into the
# fresh cache DIR/cache while listing the stars of a 1.5-degree field down to
# magnitude 12, then counts the same field from the cache alone and draws its
# finding chart (DIR/chart.png). Fails unless the runs are clean and agree.
# Ends by naming the programs and the listing command to run again by hand,
# with paths as typed from ROOT (the repository).
set -eu

if [ $# -ne 3 ] && [ $# -ne 4 ]; then
    echo "usage: demo.sh STARHAUL GSCGEN DIR [ROOT]" >&2
    exit 1
fi
# Absolute paths of the programs, as the runs below work inside DIR.
absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd -P)" "$(basename "$1")"); }
starhaul=$(absolute "$1")
gscgen=$(absolute "$2")
dir=$3
root=
if [ $# -eq 4 ]; then root=$(cd "$4" && pwd -P); fi
# A path as typed from ROOT when it lies below it, else the absolute path.
fromroot() {
    if [ -n "$root" ]; then
        case $1 in "$root"/*) printf '%s\n' "${1#"$root"/}"; return ;; esac
    fi
    printf '%s\n' "$1"
}

field="5:35:17 -5:23:28 1.5"
mag=12

mkdir -p "$dir"
cd "$dir"
here=$(pwd -P)
rm -rf disc cache
mkdir cache

echo "== A synthetic disc (not the published catalog): the regions of the field"
echo "== $field around Orion and the probe region 4615, below $dir/disc"
echo "\$ gscgen --field $field disc"
# shellcheck disable=SC2086  # the field is three words
"$gscgen" --field $field disc

echo
echo "== Load those regions into the fresh cache $dir/cache and list the stars"
echo "== of the field down to magnitude $mag"
echo "\$ starhaul -r disc -c cache -l $field $mag"
# shellcheck disable=SC2086
"$starhaul" -r disc -c cache -l $field $mag >listing.txt 2>errors.txt || {
    cat errors.txt >&2
    echo "demo: the listing run failed" >&2
    exit 1
}
cat listing.txt
listed=$(wc -l <listing.txt | tr -d ' ')

echo
echo "== Count the same field again from the cache alone (-m: no disc)"
echo "\$ starhaul -m -c cache $field $mag"
# shellcheck disable=SC2086
"$starhaul" -m -c cache $field $mag >count.txt 2>>errors.txt || {
    cat errors.txt >&2
    echo "demo: the counting run failed" >&2
    exit 1
}
cat count.txt
counted=$(tr -d ' \n' <count.txt)

# A run can succeed and still report trouble on standard error (a region it
# could not cache, say): the demo wants both runs clean.
if [ -s errors.txt ]; then
    cat errors.txt >&2
    echo "demo: starhaul reported trouble" >&2
    exit 1
fi
if [ "$listed" -eq 0 ] || [ "$counted" != "$listed" ]; then
    echo "demo: listed $listed stars but the cache counts $counted" >&2
    exit 1
fi
echo
echo "== $listed stars listed from the disc; the cache alone counts the same $counted."

echo
echo "== A finding chart of the field, its 8 brightest stars named: $(fromroot "$here/chart.png")"
echo "\$ starhaul -m -c cache --chart=chart.png --chart-labels=8 $field $mag"
# shellcheck disable=SC2086
if ! "$starhaul" -m -c cache --chart=chart.png --chart-labels=8 $field $mag 2>errors.txt; then
    # A starhaul built without cairo's headers draws no chart and says so.
    if grep -q 'built without cairo' errors.txt; then
        cat errors.txt
        echo "== (no chart: install libcairo2-dev and libpng-dev, or run bash tools/install-deps.sh, and build again)"
        : >errors.txt
    else
        cat errors.txt >&2
        echo "demo: the chart run failed" >&2
        exit 1
    fi
fi
if [ -s errors.txt ]; then
    cat errors.txt >&2
    echo "demo: starhaul reported trouble" >&2
    exit 1
fi
echo
echo "== The programs: $(fromroot "$starhaul") and $(fromroot "$gscgen")"
echo "== The listing again, by hand${root:+ from $root}:"
echo "$(fromroot "$starhaul") -r $(fromroot "$here/disc") -c $(fromroot "$here/cache") -l $field $mag"
