// fuzz_angle.cpp - arbitrary text through scansex, and values within the
// documented limits through fs_sexa (|value| x fracbase below 2^32 - 1,
// w from 2 to 8, the five fracbases) into a buffer of exactly the size the
// contract asks for (w + 10 bytes). The formatted text must have the length
// of its precision and, when the whole part fits its width, read back with
// scansex to the value within half a step.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzzutil.h"
#include "sexagesimal.h"

using namespace support;

namespace {

struct Precision {
    int fracbase;
    size_t fractionLength;  // characters written behind the whole part
};
constexpr Precision kPrecisions[] = {{60, 3}, {600, 5}, {3600, 6}, {36000, 8}, {360000, 9}};
constexpr double kCountLimit = 4294967295.0;  // 2^32 - 1: |value| x fracbase stays below it

// Characters "%d" takes for the signed whole part of value at this precision.
int wholeWidth(double value, int fracbase) {
    const auto count = static_cast<uint32_t>(std::fabs(value) * fracbase + 0.5);
    const uint32_t whole = count / static_cast<uint32_t>(fracbase);
    int digits = 1;
    for (uint32_t w = whole; w >= 10; w /= 10) ++digits;
    return digits + (value < 0 ? 1 : 0);
}

// Formats value at every precision and width 2 to 8 it may take.
void checkFormat(double value, int onlyWidth) {
    if (!std::isfinite(value)) return;
    for (const Precision& p : kPrecisions) {
        if (!(std::fabs(value) * p.fracbase < kCountLimit)) continue;
        for (int w = 2; w <= 8; ++w) {
            if (onlyWidth != 0 && w != onlyWidth) continue;
            const size_t room = static_cast<size_t>(w) + 10;
            std::unique_ptr<char[]> out(new char[room]);
            fs_sexa(out.get(), value, w, p.fracbase);
            if (memchr(out.get(), '\0', room) == nullptr) fuzzFail("fs_sexa text not terminated");
            if (strlen(out.get()) != static_cast<size_t>(w) + p.fractionLength) {
                fuzzFail("fs_sexa text of the wrong length");
            }
            if (wholeWidth(value, p.fracbase) > w) continue;  // outside the width contract
            double back = 0;
            if (scansex(out.get(), &back) != 0) fuzzFail("fs_sexa text does not read back");
            const double tolerance = 0.5 / p.fracbase * (1 + 1e-9) + 1e-12 * std::fabs(value);
            if (!(std::fabs(back - value) <= tolerance)) fuzzFail("fs_sexa text reads back elsewhere");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text, terminated, in a buffer of exactly its size.
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    double value = 12345.0;  // must stay untouched on failure
    const int rc = scansex(text.get(), &value);
    if (rc != 0 && rc != -1) fuzzFail("scansex result other than 0 and -1");
    if (rc == -1 && value != 12345.0) fuzzFail("scansex stored a value on failure");
    if (rc == 0) checkFormat(value, 0);

    // The first bytes as a raw double and a width, for values scansex rarely makes.
    if (size >= sizeof(double) + 1) {
        double raw;
        memcpy(&raw, data, sizeof raw);
        checkFormat(raw, 2 + data[sizeof raw] % 7);
    }
    return 0;
}
