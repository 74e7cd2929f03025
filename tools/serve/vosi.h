// vosi.h - the service's VOSI documents (IVOA Support Interfaces 1.1): its
// capabilities, its table and its availability.
#ifndef SERVE_VOSI_H
#define SERVE_VOSI_H

#include <ctime>
#include <string>
#include <string_view>

namespace serve {

// The capabilities document: the cone search (with its parameters, the
// largest radius maxSR in degrees and the most rows maxRecords) and the
// three VOSI endpoints, every URL below base ("http://host:port").
std::string capabilitiesDocument(std::string_view base, double maxSR, long maxRecords);

// The tables document: the one table the cone search answers with, every
// column with its type, unit, UCD and description.
std::string tablesDocument();

// The availability document: up or not, since when (upSince, UTC) and, when
// not up, note (escaped here).
std::string availabilityDocument(bool up, time_t upSince, std::string_view note);

}  // namespace serve

#endif
