#!/bin/sh
# ds9_regions.sh DS9 IMAGE REGIONS COUNT SYSTEM - starts DS9 (the program
# DS9) in a virtual display of its own on IMAGE with the region file REGIONS
# loaded, asks it through XPA (local sockets: XPA_METHOD=local, XPA_TMPDIR
# set by the caller) for its regions in SYSTEM ("wcs -sky fk5" or "image")
# until it lists COUNT of them (at most 30 s), prints them and stops DS9 and
# the display. Run in a scratch directory: it writes display, ds9.log, listed.
set -u
timeout 80 Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>display 2>/dev/null &
x=$!
d=
trap 'kill $x $d 2>/dev/null' EXIT
for i in $(seq 100); do [ -s display ] && break; sleep 0.1; done
# No IRAF image channel (-unix/-fifo/-port none): DS9 would leave its
# socket /tmp/.IMT0 behind when it is stopped.
DISPLAY=:$(cat display) timeout 80 "$1" -unix none -fifo none -port none -title starhaultest "$2" \
    -regions load "$3" >ds9.log 2>&1 &
d=$!
for i in $(seq 150); do
    # shellcheck disable=SC2086 # SYSTEM is words
    xpaget starhaultest regions -format ds9 -system $5 >listed 2>/dev/null
    [ "$(grep -c '^circle\|^point' listed)" -ge "$4" ] && break
    sleep 0.2
done
cat listed
