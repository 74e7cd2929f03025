// numbers.cpp - strict reading of decimals and counts.
#include "numbers.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace support {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool readPlainDecimal(std::string_view text, double* value) {
    size_t k = 0, digits = 0;
    const size_t n = text.size();
    if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
    while (k < n && isDigit(text[k])) ++k, ++digits;
    if (k < n && text[k] == '.') {
        ++k;
        while (k < n && isDigit(text[k])) ++k, ++digits;
    }
    // Both loops add to the same count, so "5." and ".5" pass, while "", "-" and "." stop here.
    if (digits == 0) return false;
    if (k < n && (text[k] == 'e' || text[k] == 'E')) {
        ++k;
        if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
        size_t expDigits = 0;
        while (k < n && isDigit(text[k])) ++k, ++expDigits;
        // An exponent mark needs a digit of its own: strtod would read "1e+" as 1 and leave the
        // rest unread.
        if (expDigits == 0) return false;
    }
    if (k != n) return false;
    // The form is checked: the standard conversion gives its value.
    const double v = std::strtod(std::string(text).c_str(), nullptr);
    // "1e999" has the right form but converts to infinity, so it is refused before *value is
    // touched.
    if (!std::isfinite(v)) return false;
    *value = v;
    return true;
}

bool readBlankedDecimal(std::string_view text, double* value) {
    // White space before the number as the standard conversion skips it.
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return false;
    const size_t last = text.find_last_not_of(" \t");
    // Blanks inside, as in "1 2", stay in the piece and are refused there, and so is a line end
    // after the number.
    return readPlainDecimal(text.substr(first, last + 1 - first), value);
}

bool readCount(std::string_view text, long most, long* value) {
    if (text.empty()) return false;
    long v = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        v = v * 10 + (c - '0');
        // Tested after each digit, so a long text stops early: with most 64, "640" fails at its
        // third digit, while "007" gives 7.
        if (v > most) return false;
    }
    *value = v;
    return true;
}

}  // namespace support
