// Tests of the finding chart as a FITS image: fitsverify finds it clean, and
// astropy's WCS of it puts the five brightest stars of the listing on the
// discs drawn for them (each disc's centroid in the image within a pixel),
// for fields at the equator, near the pole and across 0h, at two sizes; DS9
// places the tool's regions of those stars on the chart where astropy does.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

#ifndef STARHAUL_PYTHON
#define STARHAUL_PYTHON ""
#endif
#ifndef STARHAUL_FITSVERIFY
#define STARHAUL_FITSVERIFY ""
#endif
#ifndef STARHAUL_DS9
#define STARHAUL_DS9 ""
#endif

namespace {

// For each star (ra dec in degrees, one pair per argument after the file):
// the distance in pixels from where the WCS puts it to the centroid of the
// bright blob there, "%.3f" a line.
const char* const kDiscs = R"(
import sys
import numpy as np
from astropy.io import fits
from astropy.wcs import WCS
with fits.open(sys.argv[1]) as h:
    img = h[0].data.astype(float)
    wcs = WCS(h[0].header)
bright = img >= 128
for pair in sys.argv[2:]:
    ra, dec = map(float, pair.split(','))
    x, y = wcs.world_to_pixel_values(ra, dec)
    # The blob: bright pixels connected to the one nearest the position.
    ys, xs = np.nonzero(bright)
    k = np.argmin((xs - x) ** 2 + (ys - y) ** 2)
    seen = {(ys[k], xs[k])}
    todo = [(ys[k], xs[k])]
    while todo:
        j, i = todo.pop()
        for dj, di in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            n = (j + dj, i + di)
            if n not in seen and 0 <= n[0] < img.shape[0] and 0 <= n[1] < img.shape[1] and bright[n]:
                seen.add(n)
                todo.append(n)
    pts = np.array(sorted(seen), float)
    w = img[pts[:, 0].astype(int), pts[:, 1].astype(int)]
    cy, cx = (pts * w[:, None]).sum(0) / w.sum()
    print('%.3f %d' % (np.hypot(cx - x, cy - y), len(pts)))
)";

TEST(ChartFits, TheWcsPutsTheBrightestStarsOnTheirDiscs) {
    ASSERT_NE(std::string(STARHAUL_PYTHON), "") << "Python 3 with astropy is needed: apt-get install python3-astropy";
    ASSERT_NE(std::string(STARHAUL_FITSVERIFY), "") << "fitsverify is needed: apt-get install fitsverify";
    TempDir tmp;
    ASSERT_EQ(writeTableFieldsDisc(tmp / "disc"), "");
    const struct {
        const char* what;
        std::vector<std::string> field;
        const char* size;
    } cases[] = {
        {"Orion", {"5:35:17", "-5:23:28", "1.5", "12"}, "1024"},
        {"Orion, a small chart", {"5:35:17", "-5:23:28", "1.5", "12"}, "400"},
        {"across 0h", {"23:58", "20", "3", "14"}, "1024"},
        {"near the pole", {"0", "89", "1", "13"}, "800"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string chart = tmp / "chart.fits";
        std::vector<std::string> args = {"-a", "-r", tmp / "disc", "--format=csv", "--brightest=5", "--class=star",
                                         "--chart=" + chart, std::string("--chart-size=") + c.size};
        args.insert(args.end(), c.field.begin(), c.field.end());
        const RunResult r = runStarhaul(args);
        ASSERT_EQ(r.status, 0) << r.err;
        RunOptions how;
        how.timeoutSeconds = 120;
        const RunResult verified = runProgram(STARHAUL_FITSVERIFY, {"fitsverify", "-q", chart}, how);
        EXPECT_NE(verified.out.find("verification OK"), std::string::npos) << verified.out;

        std::vector<std::string> py = {STARHAUL_PYTHON, "-c", kDiscs, chart};
        std::vector<std::string> rows;
        size_t at = r.out.find('\n') + 1;  // past the header
        for (size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
            std::vector<std::string> cells;
            std::string line = r.out.substr(at, end - at), cell;
            for (size_t p = 0, q; p <= line.size(); p = q + 1) {
                q = line.find(',', p);
                if (q == std::string::npos) q = line.size();
                cells.push_back(line.substr(p, q - p));
            }
            py.push_back(cells.at(4) + "," + cells.at(5));
        }
        ASSERT_EQ(py.size(), 4u + 5u);
        const RunResult d = runProgram(STARHAUL_PYTHON, py, how);
        ASSERT_EQ(d.status, 0) << d.err;
        std::istringstream in(d.out);
        double off = 0;
        int pixels = 0, n = 0;
        while (in >> off >> pixels) {
            SCOPED_TRACE(py[4 + n]);
            EXPECT_LE(off, 1.0);
            EXPECT_GE(pixels, 1);
            ++n;
        }
        EXPECT_EQ(n, 5);
    }
}

// DS9 (in a virtual display, asked through XPA) loads the chart and the
// region file of its five brightest stars and gives their pixels: those
// astropy's WCS of the chart gives, which the test above finds on the discs.
TEST(ChartFits, Ds9PlacesTheRegionsWhereTheWcsDoes) {
    if (std::string(STARHAUL_DS9).empty())
        GTEST_SKIP() << "DS9, Xvfb or xpaget missing (apt-get install saods9 xvfb xpa-tools)";
    ASSERT_NE(std::string(STARHAUL_PYTHON), "") << "Python 3 with astropy is needed: apt-get install python3-astropy";
    TempDir tmp;
    ASSERT_EQ(writeTableFieldsDisc(tmp / "disc"), "");
    const RunResult r = runStarhaul({"-a", "-r", tmp / "disc", "--format=ds9", "--brightest=5", "--class=star",
                                     "--output=" + (tmp / "field.reg"), "--chart=" + (tmp / "field.fits"),
                                     "23:58", "20", "3", "14"});
    ASSERT_EQ(r.status, 0) << r.err;
    RunOptions how;
    how.cwd = tmp.path();
    how.timeoutSeconds = 90;
    how.env["XPA_METHOD"] = "local";
    how.env["XPA_TMPDIR"] = tmp.path();
    const RunResult ds9 = runProgram("/bin/sh", {"sh", std::string(TEST_SOURCE_DIR) + "/ds9_regions.sh", STARHAUL_DS9,
                                                 "field.fits", "field.reg", "5", "image"},
                                     how);
    ASSERT_EQ(ds9.status, 0) << ds9.err;
    // The regions' centres, in DS9's pixels and in astropy's (both counting from 1).
    const char* both = R"(
import re, sys
from astropy.io import fits
from astropy.wcs import WCS
wcs = WCS(fits.getheader(sys.argv[1]))
sky = [tuple(map(float, m)) for m in re.findall(r'^circle\(([-0-9.]+),([-0-9.]+),', open(sys.argv[2]).read(), re.M)]
pix = [tuple(map(float, m)) for m in re.findall(r'^circle\(([-0-9.]+),([-0-9.]+),', sys.argv[3], re.M)]
assert len(sky) == len(pix) == 5, (sky, pix)
for (ra, dec), (x, y) in zip(sky, pix):
    ax, ay = wcs.world_to_pixel_values(ra, dec)
    print('%.3f' % max(abs(ax + 1 - x), abs(ay + 1 - y)))
)";
    const RunResult d = runProgram(STARHAUL_PYTHON, {STARHAUL_PYTHON, "-c", both, tmp / "field.fits", tmp / "field.reg",
                                                     ds9.out}, how);
    ASSERT_EQ(d.status, 0) << d.err << ds9.out;
    std::istringstream in(d.out);
    int n = 0;
    for (double off = 0; in >> off; ++n) EXPECT_LE(off, 0.01) << ds9.out;
    EXPECT_EQ(n, 5);
}

}  // namespace
