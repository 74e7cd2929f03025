// sphere.h - angles on the sphere, shared by the tool's listing and the
// Python module.
#ifndef TOOLS_SPHERE_H
#define TOOLS_SPHERE_H

namespace support {

// Great-circle distance between two points (radians in, radians out), by the
// haversine: exact for small angles.
double separation(double ra1, double dec1, double ra2, double dec2);

// Reduces *v into one period r (> 0): v - r * floor(v / r).
void range(double* v, double r);

}  // namespace support

#endif
