// printable.cpp - printable copies of outside text for messages.
#include "printable.h"

#include <cstdarg>
#include <cstdio>

namespace support {

char shownChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f ? '?' : c;
}

namespace {

// text with each byte as show shows it, cut after most bytes (0: never) and
// "..." put behind when it is longer.
template <typename Show>
std::string shownCopy(std::string_view text, size_t most, Show show) {
    const size_t n = most > 0 && text.size() > most ? most : text.size();
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = show(text[k]);
    if (n < text.size()) s += "...";
    return s;
}

}  // namespace

std::string printable(std::string_view text, size_t most) { return shownCopy(text, most, shownChar); }

std::string printableAscii(std::string_view text, size_t most) {
    return shownCopy(text, most, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 ? '?' : shownChar(c);
    });
}

namespace {

// The length of the valid UTF-8 sequence of two or more bytes at p (n bytes
// left), 0 when none starts there (overlong forms and surrogates are none).
size_t utf8Length(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    }
    if (len == 0 || len > n || p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (p[k] < 0x80 || p[k] > 0xbf) return 0;
    }
    return len;
}

}  // namespace

std::string printableUtf8(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::string s;
    for (size_t k = 0; k < text.size();) {
        if (p[k] < 0x80) {
            s += shownChar(static_cast<char>(p[k++]));
            continue;
        }
        const size_t len = utf8Length(p + k, text.size() - k);
        if (len > 0) {
            s.append(text.data() + k, len);
            k += len;
        } else {
            s += "\\x";
            s += kHex[p[k] >> 4];
            s += kHex[p[k] & 15];
            ++k;
        }
    }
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
