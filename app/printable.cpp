// printable.cpp - printable copies of outside text for messages.
#include "printable.h"

#include <cstdarg>
#include <cstdio>

namespace support {

char shownChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f ? '?' : c;
}

std::string printable(std::string_view text, size_t most) {
    const size_t n = most > 0 && text.size() > most ? most : text.size();
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = shownChar(text[k]);
    if (n < text.size()) s += "...";
    return s;
}

void formatShown(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    if (n < 0) out[0] = '\0';
    for (char* c = out; *c != '\0'; ++c) *c = shownChar(*c);
}

}  // namespace support
