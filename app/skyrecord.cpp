// skyrecord.cpp - a handle's star as a SkyObject record.
#include "skyrecord.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr float kEpochJ2000 = 36525.0f;  // J2000.0 in days from 1899 Dec 31 noon

short hundredths(double mag) {
    double x = std::floor(mag * 100 + 0.5);
    if (!(std::fabs(x) < 9.0e18)) return 0;
    return static_cast<short>(static_cast<uint16_t>(static_cast<long long>(x)));
}

}  // namespace

SkyObject skyObjectOf(const GSCStar& star) {
    SkyObject o{};
    static_assert(sizeof star.name <= sizeof o.name);
    std::memcpy(o.name, star.name, sizeof star.name);
    o.kind = 1;
    o.clsLetter = star.cls != 0 ? 'T' : 'S';
    o.ra = static_cast<float>(star.ra);
    o.dec = static_cast<float>(star.dec);
    o.epoch = kEpochJ2000;
    o.mag100 = hundredths(star.mag);
    return o;
}
