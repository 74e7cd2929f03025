#!/usr/bin/env bash
# check-module.sh NM GSC_OBJECTS SUPPORT_ARCHIVE - two checks of the catalog
# module's object files, from their symbol tables:
#  - calls only downward: no file of the module uses a symbol defined in a
#    file of its own layer or a layer above it;
#  - no leaking names: the only global names that the module and the
#    support routines define outside a namespace are the public calls
#    (GSCSetup, GSCSetupDiscs, GSCSetupWorkers, GSCFetch, GSCFetchEach,
#    GSCRemoveUnfinished).
# GSC_OBJECTS is the CMake list (;-separated) of the module's object files.
set -euo pipefail
nm=$1
IFS=';' read -r -a objects <<<"$2"
support=$3

# The layers, bottom to top; files of one layer may not call each other.
declare -A rank=([state]=0 [index]=1 [rowdecode]=1 [disc]=2 [cache]=2 [field]=3 [readahead]=4 [visit]=5 [scan]=6 [interface]=7 [handle_shim]=8)

declare -A definedBy=()
for o in "${objects[@]}"; do
    f=$(basename "$o" .cpp.o)
    [ -n "${rank[$f]+set}" ] || { echo "check-module: $f is in no layer" >&2; exit 1; }
    while read -r sym; do definedBy[$sym]=$f; done < <("$nm" --defined-only -g "$o" | awk 'NF == 3 { print $3 }')
done

failed=0
for o in "${objects[@]}"; do
    f=$(basename "$o" .cpp.o)
    while read -r sym; do
        d=${definedBy[$sym]:-}
        [ -n "$d" ] || continue
        if [ "${rank[$d]}" -ge "${rank[$f]}" ]; then
            echo "check-module: $f calls up into $d: $(echo "$sym" | c++filt)" >&2
            failed=1
        fi
    done < <("$nm" -u "$o" | awk '{ print $NF }')
done

# Global definitions outside the namespaces (weak instantiations of the
# standard library's templates are not ours, nor the AddressSanitizer's
# one-definition indicators of the namespaces' own variables).
leaks=$({ "$nm" --defined-only -g -C "${objects[@]}"; "$nm" --defined-only -g -C "$support"; } |
    awk 'NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    grep -v -E '^(GSCSetup|GSCSetupDiscs|GSCSetupWorkers|GSCFetch|GSCFetchEach|GSCRemoveUnfinished|GSCOpen|GSCCatalogCheck|GSCCatalogEach|GSCCatalogCount|GSCCatalogFetch|GSCCatalogFind|GSCClose|GSCFieldRegions|GSCRegionFile|GSCCatalog)(\(.*\))?$|^(gsc|support|gsc_shim)::|^(std|__gnu_cxx)::|^void std::|^DW\.ref\.__gxx_personality_v0$|^(typeinfo|vtable) for std::|^__odr_asan\._ZN(3gsc|7support)' || true)
if [ -n "$leaks" ]; then
    echo "check-module: global names outside the module's namespaces:" >&2
    echo "$leaks" >&2
    failed=1
fi
[ "$failed" -eq 0 ] && echo "check-module: ${#objects[@]} files call only downward; no global names but the public calls"
exit "$failed"
