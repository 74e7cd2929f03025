#!/bin/sh
# demo.sh STARHAUL GSCGEN DIR - the main job in one go, on a synthetic disc:
# writes the regions around Orion below DIR/disc, loads them into the fresh
# cache DIR/cache while listing the stars of a 1.5-degree field down to
# magnitude 12, then counts the same field from the cache alone. Fails unless
# both runs are clean and agree.
set -eu

if [ $# -ne 3 ]; then
    echo "usage: demo.sh STARHAUL GSCGEN DIR" >&2
    exit 1
fi
# Absolute paths of the programs, as the runs below work inside DIR.
absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd)" "$(basename "$1")"); }
starhaul=$(absolute "$1")
gscgen=$(absolute "$2")
dir=$3

field="5:35:17 -5:23:28 1.5"
mag=12

mkdir -p "$dir"
cd "$dir"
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

# A failed fetch still ends with status 0, so judge the runs by what they printed.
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
