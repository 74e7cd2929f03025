// sphere.cpp - angles on the sphere.
#include "sphere.h"

#include <algorithm>
#include <cmath>

namespace support {

// Rounding can lift h just above 1 for nearly opposite points; the min keeps asin from returning
// NaN.
double separation(double ra1, double dec1, double ra2, double dec2) {
    const double sdec = std::sin((dec2 - dec1) / 2);
    const double sra = std::sin((ra2 - ra1) / 2);
    const double h = sdec * sdec + std::cos(dec1) * std::cos(dec2) * sra * sra;
    return 2 * std::asin(std::sqrt(std::min(1.0, h)));
}

// Floor rounds down, so negatives wrap upward: -30 with r 360 gives -30 + 360 = 330.
void range(double* v, double r) { *v = *v - r * std::floor(*v / r); }

}  // namespace support
