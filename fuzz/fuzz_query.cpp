// fuzz_query.cpp - arbitrary query texts through the cone search's parser. An
// accepted query must hold a centre on the sky, a radius within the limit, a
// finite magnitude, a verbosity of 1 to 3 and a row limit of -1 or more; a
// refusal must leave one printable line of message within its room.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzzutil.h"
#include "query.h"

namespace {
constexpr double kMaxRadius = 5;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    serve::ConeQuery q{};
    char msg[serve::kQueryMessageRoom];
    std::memset(msg, 'x', sizeof msg);
    if (serve::parseConeQuery(query, kMaxRadius, &q, msg) == 0) {
        if (!(q.ra >= 0 && q.ra <= 360)) fuzzFail("RA off the sky");
        if (!(q.dec >= -90 && q.dec <= 90)) fuzzFail("DEC off the sky");
        if (!(q.sr >= 0 && q.sr <= kMaxRadius)) fuzzFail("SR past the limit");
        if (!std::isfinite(q.mag)) fuzzFail("MAG not finite");
        if (q.verb < 1 || q.verb > 3) fuzzFail("VERB not 1 to 3");
        if (q.maxrec < -1) fuzzFail("MAXREC below -1");
        return 0;
    }
    const size_t len = strnlen(msg, sizeof msg);
    if (len == 0 || len == sizeof msg) fuzzFail("refusal without a message that ends");
    for (size_t k = 0; k < len; ++k) {
        if (msg[k] < 0x20 || msg[k] >= 0x7f) fuzzFail("message byte not printable");
    }
    return 0;
}
