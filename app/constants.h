// constants.h - the numbers the layer and the front ends share.
#ifndef APP_CONSTANTS_H
#define APP_CONSTANTS_H

namespace support {

constexpr double kPi = 3.141592653589793;
constexpr double kRadiansPerDegree = kPi / 180;  // degrees to radians
constexpr double kDegreesPerRadian = 180 / kPi;  // radians to degrees

}  // namespace support

#endif
