#!/usr/bin/env bash
# check-module.sh NM GSC_OBJECTS - three checks of the catalog module's object
# files, from their symbol tables:
#  - calls only downward: no file of the module uses a symbol defined in a
#    file of its own layer or a layer above it, and every file has a layer;
#  - no leaking names: the only global names the module defines outside its
#    namespaces are the public calls and record types, and the only global
#    types its own routines take are the public record types (and the C
#    library's), so that no private type sits at global scope;
#  - no exits, no standard streams: no file references exit, _exit, _Exit,
#    abort, quick_exit, printf, vprintf, puts, putchar, perror, stdout,
#    stderr, std::cout/cerr/clog, or writes to a stream it was not handed
#    (fprintf, vfprintf, fputs, fputc, putc, fwrite, dprintf); write, writev
#    and pwrite only in the cache's file store (store), whose descriptors are all
#    its own from open/openat: GSCOpen keeps 0, 1 and 2 open, so none of them
#    is a standard one. nm cannot see a call's arguments, so the check bans
#    each such symbol outright, file by file, instead of trusting the fd.
#    The one exception, printed below: legacy, the process-wide calls, whose
#    contract is to print the fetch's lines on stderr (fprintf, stderr).
# GSC_OBJECTS is the CMake list (;-separated) of the module's object files.
set -euo pipefail
nm=$1
IFS=';' read -r -a objects <<<"$2"

# The layers, bottom to top; files of one layer may not call each other.
declare -A rank=([os]=0 [state]=1 [rowdecode]=1 [index]=2 [disc]=3 [cacherecord]=3 [store]=3 [regioncache]=3 [cache]=4 [field]=4
                 [readahead]=5 [visit]=6 [scan]=7 [handle]=8 [legacy]=9 [match]=9)

declare -A definedBy=()
for o in "${objects[@]}"; do
    f=$(basename "$o" .cpp.o)
    [ -n "${rank[$f]+set}" ] || { echo "check-module: $f is in no layer" >&2; exit 1; }
    while read -r sym; do definedBy[$sym]=$f; done < <("$nm" --defined-only -g "$o" | awk 'NF == 3 { print $3 }')
done
[ "${#definedBy[@]}" -gt 0 ] || { echo "check-module: no symbols read" >&2; exit 1; }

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
public='GSCSetup|GSCSetupDiscs|GSCSetupWorkers|GSCFetch|GSCFetchEach|GSCRemoveUnfinished|GSCOpenStandardDescriptors|GSCOpen|GSCCatalogCheck|GSCCatalogEach|GSCCatalogCount|GSCCatalogFetch|GSCCatalogFind|GSCCatalogMatch|GSCCatalogMatchEach|GSCCatalogRegionCache|GSCClose|GSCFieldRegions|GSCRegionFile|GSCCatalog'
leaks=$("$nm" --defined-only -g -C "${objects[@]}" |
    awk 'NF >= 3 && !($2 ~ /^[VWu]$/ && $0 ~ /(std|__gnu_cxx)::|^[0-9a-f]+ [VW] operator (new|delete)\(/) { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    grep -v -E "^($public)(\(.*\))?$|^gsc::|^(std|__gnu_cxx)::|^void std::|^DW\.ref\.(__gxx_personality_v0|_ZTISt[0-9A-Za-z_]+)$|^(typeinfo|vtable) for std::|^__odr_asan\._ZN3gsc" || true)
if [ -n "$leaks" ]; then
    echo "check-module: global names outside the module's namespaces:" >&2
    echo "$leaks" >&2
    failed=1
fi

# Global types in the parameters of the module's own routines: every name
# not qualified by a namespace is a built-in type, a public record type or
# one of the C library's.
publicTypes='SkyObject|GSCStarFunc|GSCCatalog|GSCReportFunc|GSCProgress|GSCProgressFunc|GSCConfig|GSCField|GSCStar|GSCStarEachFunc'
builtin='void|bool|char|signed|unsigned|short|int|long|float|double|const|volatile|operator|lambda|anonymous|namespace|auto'
libc='_IO_FILE|FILE|DIR|__dirstream|stat|dirent|timespec|__va_list_tag|sigset_t|__sigset_t|pthread_[a-z_]+'
types=$("$nm" -g -C "${objects[@]}" | grep -v ':$' | sed -E 's/^ *[0-9a-f]* +[A-Za-z] //' | grep '^gsc::' |
    sed -E 's/^[^(]*//' | grep -oE '(^|[^:A-Za-z0-9_])[A-Za-z_][A-Za-z0-9_]*(::)?' | sed -E 's/^[^A-Za-z_]//' |
    grep -v '::$' | grep -v -E "^($publicTypes|$builtin|$libc)\$" | sort -u || true)
if [ -n "$types" ]; then
    echo "check-module: global types in the module's routines that are not public:" $types >&2
    failed=1
fi

# Exits and standard streams, by the undefined symbols each file uses.
banned='exit|_exit|_Exit|abort|quick_exit|printf|vprintf|puts|putchar|perror|stdout|stderr|fprintf|vfprintf|fputs|fputc|putc|fwrite|fputs_unlocked|fwrite_unlocked|dprintf|vdprintf|__printf_chk|__fprintf_chk|__vfprintf_chk|__dprintf_chk|_IO_putc|_ZSt4cout|_ZSt4cerr|_ZSt4clog'
writes='write|writev|pwrite|pwrite64|pwritev|__write_chk'
for o in "${objects[@]}"; do
    f=$(basename "$o" .cpp.o)
    used=$("$nm" -u "$o" | awk '{ print $NF }' | sed 's/@.*//')
    allowed=''
    [ "$f" = legacy ] && allowed='^(fprintf|stderr)$'
    [ "$f" = store ] && allowed="^($writes)\$"
    bad=$(echo "$used" | grep -E "^($banned|$writes)\$" | { [ -n "$allowed" ] && grep -v -E "$allowed" || cat; } || true)
    # The standard library's own templates, instantiated here, may call abort
    # in an unoptimised build (std::list::splice on unequal allocators): an
    # abort referenced only from such code is not the module's.
    if echo "$bad" | grep -qx abort; then
        callers=$(objdump -dr -C "$o" | awk '/^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn) }
                                             /R_X86_64_[A-Z0-9]+[ \t]+abort([-+]|$)/ { print fn }' |
                  grep -v -E '^([^ (]+ )?(std|__gnu_cxx)::' || true)
        [ -z "$callers" ] && bad=$(echo "$bad" | grep -vx abort || true)
    fi
    if [ -n "$bad" ]; then
        echo "check-module: $f uses $(echo $bad)" >&2
        failed=1
    fi
done

if [ "$failed" -eq 0 ]; then
    echo "check-module: ${#objects[@]} files call only downward; no global names but the public calls and types;"
    echo "check-module: no exit, no standard stream (but legacy's stderr, the process-wide calls' lines);"
    echo "check-module: write calls only in store, on its own descriptors"
fi
exit "$failed"
