#!/usr/bin/env bash
# check-deb.sh DIR - checks the Debian packages that `cpack -G DEB` left
# in DIR: their metadata and that each holds the files it must.
set -euo pipefail
dir=$1
fail() { echo "check-deb: $*" >&2; exit 1; }

tool=$(ls "$dir"/starhaul_*_*.deb)
dev=$(ls "$dir"/starhaul-dev_*_*.deb)
python=$(ls "$dir"/python3-starhaul_*_*.deb)

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$tool" Package)" = starhaul ] || fail "tool package name"
[ "$(field "$dev" Package)" = starhaul-dev ] || fail "dev package name"
# One version throughout: the packages, the man pages and the changelog's last entry.
version=$(field "$tool" Version)
[ "$(field "$dev" Version)" = "$version" ] || fail "the packages' versions differ"
for page in starhaul gscgen; do
    dpkg-deb --fsys-tarfile "$tool" | tar -xO "./usr/share/man/man1/$page.1.gz" | gzip -dc |
        grep -q "^\.TH .* \"starhaul $version\"" || fail "$page.1 does not show version $version"
done
dpkg-deb --fsys-tarfile "$tool" | tar -xO ./usr/share/doc/starhaul/changelog.gz | gzip -dc |
    head -1 | grep -q "^starhaul ($version)" || fail "the changelog's last entry is not $version"
[ "$(field "$python" Version)" = "$version" ] || fail "the Python package's version differs"
[ "$(field "$tool" Section)" = science ] || fail "section"
[ "$(field "$tool" Maintainer)" = "starhaul developers <maintainers@users.noreply.c-seed-a76a6b71.example>" ] ||
    fail "maintainer"
depends=$(field "$tool" Depends)
grep -q libc6 <<<"$depends" || fail "Depends lacks libc6: $depends"
# Every shared library the binaries need must come from a dependency.
for program in starhaul starhaul-serve starhaul-samp gscgen; do
    binary=$(mktemp)
    dpkg-deb --fsys-tarfile "$tool" | tar -xO "./usr/bin/$program" >"$binary"
    needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    rm -f "$binary"
    [ -n "$needed" ] || fail "cannot read the shared libraries of $program"
    for lib in $needed; do
        case $lib in
        libstdc++*) grep -q libstdc++6 <<<"$depends" || fail "Depends lacks libstdc++6: $depends" ;;
        libgcc_s*) grep -q libgcc-s1 <<<"$depends" || fail "Depends lacks libgcc-s1: $depends" ;;
        libcpp-httplib*) grep -q libcpp-httplib <<<"$depends" || fail "Depends lacks libcpp-httplib: $depends" ;;
        libmicrohttpd*) grep -q libmicrohttpd <<<"$depends" || fail "Depends lacks libmicrohttpd: $depends" ;;
        libexpat*) grep -q libexpat1 <<<"$depends" || fail "Depends lacks libexpat1: $depends" ;;
        esac
    done
done
[ "$(field "$tool" Description | wc -l)" -gt 2 ] || fail "no long description"

has() {
    dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "./usr/$2" || fail "$(basename "$1") lacks /usr/$2"
}
for f in bin/starhaul bin/starhaul-serve bin/starhaul-samp lib/systemd/system/starhaul.service bin/gscgen share/man/man1/starhaul.1.gz share/man/man1/gscgen.1.gz \
         share/doc/starhaul/copyright share/doc/starhaul/changelog.gz; do
    has "$tool" "$f"
done
for f in include/starhaul/gsc.h include/starhaul/gsc_version.h share/doc/starhaul-dev/copyright; do
    has "$dev" "$f"
done
for f in libstarhaul-gsc.a pkgconfig/starhaul-gsc.pc \
         cmake/starhaul/starhaulConfig.cmake; do
    has "$dev" "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$f"
done
# The Python module: Debian's Python's directory, numpy needed, astropy suggested.
[ "$(field "$python" Package)" = python3-starhaul ] || fail "Python package name"
[ "$(field "$python" Section)" = python ] || fail "Python package section"
python_depends=$(field "$python" Depends)
for dep in python3-numpy "python3 (>= " libc6; do
    grep -qF "$dep" <<<"$python_depends" || fail "python3-starhaul Depends lacks $dep: $python_depends"
done
[ "$(field "$python" Suggests)" = python3-astropy ] || fail "python3-starhaul does not suggest python3-astropy"
[ "$(field "$python" Description | wc -l)" -gt 2 ] || fail "no long description of python3-starhaul"
for f in __init__.py __init__.pyi py.typed; do
    has "$python" "lib/python3/dist-packages/starhaul/$f"
done
dpkg-deb -c "$python" | awk '{print $6}' |
    grep -qx './usr/lib/python3/dist-packages/starhaul/_core\.cpython-.*\.so' ||
    fail "python3-starhaul lacks the native module"
has "$python" share/doc/python3-starhaul/copyright
dpkg-deb --fsys-tarfile "$tool" | tar -xO ./usr/share/doc/starhaul/copyright | grep -q "MIT" ||
    fail "copyright does not state the MIT license"
# The service's unit is installed, not enabled, and sandboxed.
if dpkg-deb -c "$tool" | awk '{print $6}' | grep -q '\.wants/'; then fail "the service is enabled"; fi
control=$(mktemp -d)
dpkg-deb -e "$tool" "$control"
if cat "$control"/postinst 2>/dev/null | grep -q enable; then fail "the package enables the service"; fi
rm -rf "$control"
unit=$(dpkg-deb --fsys-tarfile "$tool" | tar -xO ./usr/lib/systemd/system/starhaul.service)
for line in DynamicUser=yes ProtectSystem=strict ReadWritePaths=/var/cache/starhaul StandardError=journal; do
    grep -qx "$line" <<<"$unit" || fail "the unit lacks $line"
done
echo "check-deb: $(basename "$tool"), $(basename "$dev") and $(basename "$python") are in order"
