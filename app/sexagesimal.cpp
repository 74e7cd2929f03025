// sexagesimal.cpp - sexagesimal angle text, read and written.
#include "sexagesimal.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace support {

namespace {

// True for the six white-space characters of the C locale; never for bytes >= 128.
bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// The leading minus is taken off first and applied to the whole sum, so -0:30
// is -0.5; a sign inside the text belongs to its own number. %n marks where
// each number read ends.
int scansexRead(const char* text, double* value) {
    const char* start = text;
    while (isBlankChar(*text)) text++;
    bool negative = false;
    if (*text == '-') {
        negative = true;
        text++;
    }
    double d = 0, m = 0, s = 0;
    int end[3] = {-1, -1, -1};
    const int got =
        std::sscanf(text, "%lf%n%*[:;/,]%lf%n%*[:;/,]%lf%n", &d, &end[0], &m, &end[1], &s, &end[2]);
    if (got < 1) return -1;
    double sum = d + m / 60 + s / 3600;
    *value = negative ? -sum : sum;
    return static_cast<int>(text - start) + end[got - 1];
}

int scansex(const char* text, double* value) { return scansexRead(text, value) < 0 ? -1 : 0; }

// The magnitude is rounded to a whole step first, so carries run through
// every field.
void fs_sexa(char* out, double value, int w, int fracbase) {
    switch (fracbase) {
    case 60:
    case 600:
    case 3600:
    case 36000:
    case 360000: break;
    default: std::printf("fs_sexa: unknown fracbase: %d\n", fracbase); std::exit(1);
    }

    const bool negative = value < 0;
    const double steps = std::fabs(value) * fracbase + 0.5;
    // The count is an unsigned 32-bit number; values beyond it are outside the
    // contract and are held at its top rather than converted undefined.
    const uint32_t count = steps < 4294967296.0 ? static_cast<uint32_t>(steps) : UINT32_MAX;
    const uint32_t whole = count / static_cast<uint32_t>(fracbase);
    const int f = static_cast<int>(count % static_cast<uint32_t>(fracbase));

    // The whole part may take at most w characters: the fraction starts at w.
    const size_t wholeRoom = static_cast<size_t>(w) + 1;
    if (negative && whole == 0) {
        std::snprintf(out, wholeRoom, "%*s-0", w - 2, "");
    } else {
        const long long shown = negative ? -static_cast<long long>(whole) : whole;
        std::snprintf(out, wholeRoom, "%*lld", w, shown);
    }

    char* frac = out + w;
    const size_t fracRoom = 10;  // longest fraction text, 9 characters, and the NUL
    switch (fracbase) {
    case 60: std::snprintf(frac, fracRoom, ":%02d", f); break;
    case 600: std::snprintf(frac, fracRoom, ":%02d.%1d", f / 10, f % 10); break;
    case 3600: std::snprintf(frac, fracRoom, ":%02d:%02d", f / 60, f % 60); break;
    case 36000:
        std::snprintf(frac, fracRoom, ":%02d:%02d.%1d", f / 600, (f % 600) / 10, (f % 600) % 10);
        break;
    default:  // 360000
        std::snprintf(frac, fracRoom, ":%02d:%02d.%02d", f / 6000, (f % 6000) / 100, (f % 6000) % 100);
        break;
    }
}

}  // namespace support
