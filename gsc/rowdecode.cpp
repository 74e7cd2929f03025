// rowdecode.cpp - plain disc rows decoded without a byte loop: each field's
// digits checked and summed eight bytes at a time (the portable path), RA
// and Dec side by side in vector registers where the processor allows.
#include "rowdecode.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define GSC_ROWDECODE_X86 1
#include <immintrin.h>
#endif

namespace gsc {
namespace {

// Row fields: offset within the row (widths: I5, F9.5, F9.5, F5.2, I1).
constexpr int kIdAt = 0, kRaAt = 5, kDecAt = 14, kMagAt = 28, kClassAt = 39;
constexpr double kRaDecScale = 1e5;  // F9.5: five decimals
constexpr double kMagScale = 1e2;    // F5.2: two decimals

constexpr uint64_t kOnes = 0x0101010101010101ULL;  // one in every byte

// Eight bytes as one word, the first byte lowest (on any byte order).
inline uint64_t load64(const char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// The digits of one field gathered into the bytes Start to 7 of w (byte 7
// the last digit; lower bytes 0), of which the first Prefix may instead read
// blanks then an optional sign before at least one digit. True when w is so
// shaped, with *value the digits' number and *negative the sign.
template <int Start, int Prefix>
inline bool plainDigits(uint64_t w, uint32_t* value, bool* negative) {
    static_assert(Start >= 0 && Start + Prefix <= 8 && Prefix >= 1);
    const uint64_t d = w ^ (0x30 * kOnes);
    // The top bit of every byte that is no digit: d above 9 in it.
    const uint64_t nonDigit = ((((d & (0x7F * kOnes)) + 0x76 * kOnes) | d) & (0x80 * kOnes));
    const uint64_t own = nonDigit >> (8 * Start);  // the field's bytes from byte 0
    const uint64_t isDigit = ~own & (0x80 * kOnes) >> (8 * Start);
    if (isDigit == 0) return false;
    const int run = __builtin_ctzll(isDigit) >> 3;  // leading bytes that are no digit
    if (run >= Prefix || (own >> (8 * run)) != 0) return false;
    *negative = false;
    if (run > 0) {
        // Blanks, the last of them perhaps a sign.
        const uint64_t mask = (uint64_t{1} << (8 * run)) - 1;
        const uint64_t diff = ((w >> (8 * Start)) ^ (0x20 * kOnes)) & mask;
        if ((diff & (mask >> 8)) != 0) return false;
        const uint64_t last = diff >> (8 * (run - 1));
        if (last != 0 && last != ('+' ^ ' ') && last != ('-' ^ ' ')) return false;
        *negative = last == ('-' ^ ' ');
    }
    // Digit values, the blanks and sign counting 0; then pairs, quads, eight.
    uint64_t v = d & ~((nonDigit >> 7) * 0xFF);
    v = (v * 10 + (v >> 8)) & (0xFF * 0x0001000100010001ULL);
    v = (v * 100 + (v >> 16)) & (0xFFFF * 0x0000000100000001ULL);
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The value of the eight digits of a plain F9.5 field and its sign.
inline bool plainF95(const char* f, uint32_t* mantissa, bool* negative) {
    if (f[3] != '.') return false;
    // Bytes 0-2 and 4-8: the point dropped.
    const uint64_t w = (load64(f) & 0xFFFFFF) | ((load64(f + 1) >> 24) << 24);
    return plainDigits<0, 3>(w, mantissa, negative);
}

// The class digit, or 0 when the byte is none.
inline int classOf(char c) {
    const unsigned v = static_cast<unsigned char>(c) - unsigned{'0'};
    return v <= 9 ? static_cast<int>(v) : 0;
}

// The star number, magnitude and class, common to both paths.
inline bool plainRest(const char* row, GSCEntry* entry) {
    uint32_t id = 0, mag = 0;
    bool idNegative = false, magNegative = false;
    const char* m = row + kMagAt;
    if (m[2] != '.') return false;
    // I5 in bytes 3-7; F5.2's bytes 0-1 and 3-4 in bytes 4-7.
    const auto* u = reinterpret_cast<const unsigned char*>(m);
    const uint64_t magBytes = uint64_t{u[0]} << 32 | uint64_t{u[1]} << 40 | uint64_t{u[3]} << 48 |
                              uint64_t{u[4]} << 56;
    if (!plainDigits<3, 5>(load64(row + kIdAt) << 24, &id, &idNegative) ||
        !plainDigits<4, 2>(magBytes, &mag, &magNegative)) {
        return false;
    }
    entry->id = idNegative ? -static_cast<int>(id) : static_cast<int>(id);
    const double v = static_cast<double>(mag) / kMagScale;
    entry->mag = magNegative ? -v : v;
    entry->cls = classOf(row[kClassAt]);
    return true;
}

int decodePortable(const char* row, GSCEntry* entry) {
    uint32_t ra = 0, dec = 0;
    bool raNegative = false, decNegative = false;
    if (!plainF95(row + kRaAt, &ra, &raNegative) || !plainF95(row + kDecAt, &dec, &decNegative) ||
        !plainRest(row, entry)) {
        return 0;
    }
    const double r = static_cast<double>(ra) / kRaDecScale;
    const double d = static_cast<double>(dec) / kRaDecScale;
    entry->ra = (raNegative ? -r : r) * GSC_PI / 180;
    entry->dec = (decNegative ? -d : d) * GSC_PI / 180;
    return 1;
}

#ifdef GSC_ROWDECODE_X86
// RA's eight digits in lanes 0-7, Dec's in 8-15, checked and summed at once,
// then converted, signed and scaled as a pair of doubles in the order the
// portable path takes.
__attribute__((target("ssse3,sse4.1"))) int decodeVector(const char* row, GSCEntry* entry) {
    const char* ra = row + kRaAt;
    const char* dec = row + kDecAt;
    if (ra[3] != '.' || dec[3] != '.') return 0;
    const __m128i gather = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 7, 8, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i raBytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ra)), gather);
    const __m128i decBytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dec)), gather);
    const __m128i text = _mm_unpacklo_epi64(raBytes, decBytes);
    const __m128i d = _mm_sub_epi8(text, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const unsigned nonDigit = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFF;
    const unsigned blank = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8(' '))));
    const unsigned minus = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('-'))));
    const unsigned plus = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('+'))));
    // Per field: only lanes 0-2 may be no digit, as a run from lane 0 that
    // leaves a digit (lane masks 0, 1 or 3), all blanks but a sign at its top.
    const unsigned sign = minus | plus;
    const unsigned top = nonDigit & ~(nonDigit >> 1);
    if ((nonDigit & ~0x0303u) != 0 || (nonDigit & (nonDigit + 0x0101u)) != 0 ||
        ((blank | sign) & nonDigit) != nonDigit || (sign & nonDigit & ~top) != 0) {
        return 0;
    }
    if (!plainRest(row, entry)) return 0;
    const __m128i values = _mm_andnot_si128(_mm_cmpeq_epi8(digit, _mm_setzero_si128()), d);
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
    const __m128i quads = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
    const __m128i eights = _mm_madd_epi16(_mm_packus_epi32(quads, quads),
                                          _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
    __m128d v = _mm_div_pd(_mm_cvtepi32_pd(eights), _mm_set1_pd(kRaDecScale));
    const __m128d negative = _mm_castsi128_pd(_mm_set_epi64x((minus & 0xFF00) ? INT64_MIN : 0,
                                                             (minus & 0x00FF) ? INT64_MIN : 0));
    v = _mm_xor_pd(v, negative);
    v = _mm_div_pd(_mm_mul_pd(v, _mm_set1_pd(GSC_PI)), _mm_set1_pd(180));
    entry->ra = _mm_cvtsd_f64(v);
    entry->dec = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
    return 1;
}

bool haveVector() {
    static const bool have = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    return have;
}
#endif

// The path in use: the vector one where the processor has it.
std::atomic<int> selected{-1};

int pathInUse() {
    int p = selected.load(std::memory_order_relaxed);
    if (p < 0) p = gscRowDecodeSelect(kRowVector);
    return p;
}

}  // namespace

int gscRowDecodeSelect(int path) {
    int use = kRowPortable;
#ifdef GSC_ROWDECODE_X86
    if (path == kRowVector && haveVector()) use = kRowVector;
#else
    (void)path;
#endif
    selected.store(use, std::memory_order_relaxed);
    return use;
}

int gscDecodeRowPlain(const char* row, GSCEntry* entry) {
#ifdef GSC_ROWDECODE_X86
    if (pathInUse() == kRowVector) return decodeVector(row, entry);
#else
    (void)pathInUse;
#endif
    return decodePortable(row, entry);
}

}  // namespace gsc
