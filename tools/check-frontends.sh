#!/usr/bin/env bash
# check-frontends.sh [ROOT] - the layout rule of the front ends, from the
# sources below ROOT (default: this script's project):
#  - the front ends (tools/starhaul, tools/serve, tools/python, and the SAMP
#    helper tools/samp) stand on the query layer (app/) and the installed
#    header (<starhaul/gsc.h>) alone: no file of theirs includes a header
#    of the library's internals (gsc/...), nor a header of another front
#    end; none's CMakeLists.txt links the
#    library's private target (gsc_private) or names another's files;
#  - the layer includes no front end's header and no internal library
#    header, and links no private target;
#  - every front end has a CMakeLists.txt of its own.
# Prints each front end's dependencies (the layer's headers it includes, the
# targets it links); exit 1, naming each breach, when any is found.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
frontends=(tools/starhaul tools/serve tools/python tools/samp)
layer=app
failed=0

breach() {
    echo "check-frontends: $*" >&2
    failed=1
}

# The headers "NAME" a directory's own files may include: its own, the layer's.
has() { [ -f "$root/$1/$2" ]; }

# The quoted and angled includes of one file, one "KIND NAME" a line.
includes() {
    sed -n -E 's@^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]+)[">].*@\1 \2@p' "$1"
}

# Checks the sources of dir (a front end, or the layer when own is "layer").
check_sources() {
    local dir=$1 own=$2 file kind name rel other
    while IFS= read -r -d '' file; do
        rel=${file#"$root"/}
        while read -r kind name; do
            [ -n "$name" ] || continue
            case $name in
            gsc/*) breach "$rel includes the library's internal header $name"; continue ;;
            esac
            [ "$kind" = '"' ] || continue
            if has "$dir" "$name"; then continue; fi
            if [ "$own" != layer ] && has "$layer" "$name"; then
                echo "$name" >>"$deps_file"
                continue
            fi
            for other in "${frontends[@]}"; do
                if [ "$other" != "$dir" ] && has "$other" "$name"; then
                    breach "$rel includes $name of the front end $other"
                    continue 2
                fi
            done
            breach "$rel includes \"$name\", which is neither its own nor the layer's"
        done < <(includes "$file")
    done < <(find "$root/$dir" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
}

# Checks dir's CMakeLists.txt: no private target, no file of another front end.
check_cmake() {
    local dir=$1 lists="$root/$1/CMakeLists.txt" other
    if [ ! -f "$lists" ]; then
        breach "$dir has no CMakeLists.txt of its own"
        return
    fi
    if grep -n -E '(^|[^[:alnum:]_])gsc_private([^[:alnum:]_]|$)' "$lists" >/dev/null; then
        breach "$dir/CMakeLists.txt links the library's private target gsc_private"
    fi
    for other in "${frontends[@]}"; do
        [ "$other" != "$dir" ] || continue
        if grep -n -E "(\\.\\./${other#tools/}|$other)(/|[[:space:])]|\$)" "$lists" |
            grep -v -E '^[0-9]+:[[:space:]]*#' >/dev/null; then
            breach "$dir/CMakeLists.txt names files of the front end $other"
        fi
    done
}

# The targets a CMakeLists.txt links.
linked() {
    sed -n -E 's/^[[:space:]]*target_link_libraries\([^ ]+ +(PRIVATE|PUBLIC|INTERFACE)? *([^)]*)\).*/\2/p' "$1" |
        tr ' ' '\n' | grep -E '^[A-Za-z]' | grep -v -E '^(PRIVATE|PUBLIC|INTERFACE)$' | sort -u | tr '\n' ' '
}

deps_file=$(mktemp)
trap 'rm -f "$deps_file"' EXIT

: >"$deps_file"
check_sources "$layer" layer
check_cmake "$layer"
for f in "${frontends[@]}"; do
    : >"$deps_file"
    check_sources "$f" frontend
    check_cmake "$f"
    if [ -f "$root/$f/CMakeLists.txt" ]; then
        echo "check-frontends: $f: links $(linked "$root/$f/CMakeLists.txt")"
    fi
    echo "check-frontends: $f: includes $(sort -u "$deps_file" | tr '\n' ' ')"
done

if [ "$failed" -eq 0 ]; then
    echo "check-frontends: the front ends stand on the layer ($layer/) and <starhaul/gsc.h> alone"
fi
exit "$failed"
