// constants.h - the numbers the layer and the front ends share.
#ifndef APP_CONSTANTS_H
#define APP_CONSTANTS_H

namespace support {

constexpr double kPi = 3.141592653589793;
constexpr double kRadiansPerDegree = kPi / 180;  // degrees to radians
constexpr double kDegreesPerRadian = 180 / kPi;  // radians to degrees

// Degrees to radians as every field's centre and diameter is converted, the
// product with pi first and the division after: the tool, the field lists
// and the generator compute the same last bit, so that their scans of a
// field visit the same regions.
constexpr double degreesToRadians(double degrees) { return degrees * kPi / 180; }

}  // namespace support

#endif
