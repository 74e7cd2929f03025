// unitangle.cpp - angles written with unit marks.
#include "unitangle.h"

#include <cstdlib>
#include <cstring>

namespace unitangle {

namespace {

// The marks ending each part, in the order the parts come: the whole unit,
// minutes, seconds. The UTF-8 marks are the degree sign and the prime and
// double prime.
constexpr const char* kHourMarks[3][3] = {{"h"}, {"m"}, {"s"}};
constexpr const char* kDegreeMarks[3][3] = {
    {"d", "\xc2\xb0"}, {"m", "'", "\xe2\x80\xb2"}, {"s", "\"", "\xe2\x80\xb3"}};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the mark of part level at p, or 0 when none of them is there.
size_t markAt(const char* p, Unit unit, int level) {
    const auto& marks = unit == Unit::hours ? kHourMarks[level] : kDegreeMarks[level];
    for (const char* mark : marks) {
        if (mark == nullptr) break;
        const size_t len = std::strlen(mark);
        if (std::strncmp(p, mark, len) == 0) return len;
    }
    return 0;
}

// Moves *p past digits with an optional fraction (at least one digit),
// setting *fractional when a point is there. False, *p anywhere, for none.
bool skipNumber(const char** p, bool* fractional) {
    const char* start = *p;
    while (isDigit(**p)) ++*p;
    const bool whole = *p > start;
    *fractional = **p == '.';
    if (!*fractional) return whole;
    ++*p;
    const char* fraction = *p;
    while (isDigit(**p)) ++*p;
    return whole || *p > fraction;
}

}  // namespace

// Each part is digits with an optional fraction, its mark right after it; a
// part with a fraction must be the last.
bool readUnitAngle(const char* text, Unit unit, double* value) {
    const char* p = text;
    while (isBlank(*p)) p++;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (!isDigit(*p) && *p != '.') return false;  // the sign stands before a number
    double sum = 0;
    double scale = 1;
    int level = 0;
    bool fractional = false;
    for (;;) {
        while (isBlank(*p)) p++;
        if (*p == '\0') break;
        if (level == 3 || fractional) return false;
        const char* start = p;
        if (!skipNumber(&p, &fractional)) return false;
        const size_t mark = markAt(p, unit, level);
        if (mark == 0) return false;
        sum += std::strtod(start, nullptr) / scale;
        p += mark;
        scale *= 60;
        level++;
    }
    if (level == 0) return false;
    *value = negative ? -sum : sum;
    return true;
}

// Digits with at most one point; a part before the last must be whole.
bool readBlankSexagesimal(const char* text, double* value) {
    const char* p = text;
    while (isBlank(*p)) p++;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    double sum = 0;
    double scale = 1;
    int parts = 0;
    bool fractional = false;
    for (;;) {
        if (parts == 3 || fractional) return false;
        const char* start = p;
        if (!skipNumber(&p, &fractional)) return false;
        sum += std::strtod(start, nullptr) / scale;
        scale *= 60;
        parts++;
        const char* gap = p;
        while (isBlank(*p)) p++;
        if (*p == '\0') break;
        if (p == gap) return false;  // parts are separated by blanks only
    }
    if (parts < 2) return false;
    *value = negative ? -sum : sum;
    return true;
}

bool readUnitSize(const char* text, double* degrees) {
    // Longer marks first, so that "deg" is not read as "d" and a tail.
    static const struct {
        const char* mark;
        double perDegree;
    } kUnits[] = {{"arcmin", 60}, {"amin", 60},           {"\xe2\x80\xb2", 60}, {"'", 60},  {"arcsec", 3600},
                  {"asec", 3600}, {"\xe2\x80\xb3", 3600}, {"\"", 3600},         {"deg", 1}, {"\xc2\xb0", 1},
                  {"d", 1}};
    const char* p = text;
    while (isBlank(*p)) p++;
    const char* start = p;
    if (*p == '-' || *p == '+') p++;
    bool fractional = false;
    if (!skipNumber(&p, &fractional)) return false;
    const double number = std::strtod(start, nullptr);
    while (isBlank(*p)) p++;
    for (const auto& u : kUnits) {
        const size_t len = std::strlen(u.mark);
        if (std::strncmp(p, u.mark, len) != 0) continue;
        const char* rest = p + len;
        while (isBlank(*rest)) rest++;
        if (*rest != '\0') return false;
        *degrees = number / u.perDegree;
        return true;
    }
    return false;
}

}  // namespace unitangle
