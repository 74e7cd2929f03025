// rowdecode.cpp - plain disc rows decoded without a byte loop: the digits of
// every field gathered into two vector registers, checked and summed at
// once, RA and Dec converted side by side. Processors without SSSE3 and
// SSE4.1, and other architectures, leave every row to the disc reader's parse.
#include "rowdecode.h"

#include <atomic>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define GSC_ROWDECODE_X86 1
#include <immintrin.h>
#endif

namespace gsc {
namespace {

#ifdef GSC_ROWDECODE_X86
// Row fields: offset within the row (widths: I5, F9.5, F9.5, F5.2, I1).
constexpr size_t kRowLen = 45;  // bytes in a table row
constexpr int kIdAt = 0, kRaAt = 5, kDecAt = 14, kMagAt = 28, kClassAt = 39;
constexpr double kRaDecScale = 1e5;  // F9.5: five decimals
constexpr double kMagScale = 1e2;    // F5.2: two decimals

// Lanes of the two registers, as bits of one 32-bit mask: RA's eight digits
// in 0-7 and Dec's in 8-15 (both F9.5 without the point), the star number's
// five in 19-23 (after three lanes of '0') and the magnitude's four in 28-31
// (after four of '0'). Lanes that may hold blanks and a sign instead of
// leading digits (a digit must remain), the first lane of each field, and
// the lanes of each field.
constexpr uint32_t kMayBeBlank = 0x0303u | 0x0078u << 16 | 0x1000u << 16;
constexpr uint32_t kFirst = 1u << 0 | 1u << 8 | 1u << 19 | 1u << 28;
constexpr uint32_t kRaLanes = 0xFFu, kDecLanes = 0xFF00u, kIdLanes = 0xFFu << 16, kMagLanes = 0xFFu << 24;

// The class digit, or 0 when the byte is none.
inline int classOf(char c) {
    const unsigned v = static_cast<unsigned char>(c) - unsigned{'0'};
    return v <= 9 ? static_cast<int>(v) : 0;
}

// Bit i set where lane i of the first register (i < 16) or of the second
// (i - 16) equals c.
__attribute__((target("ssse3,sse4.1"))) inline uint32_t lanesOf(__m128i a, __m128i b, char c) {
    const __m128i v = _mm_set1_epi8(c);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, v))) |
           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v))) << 16;
}

// Each group of eight digit lanes as one number (lanes summed by place value).
__attribute__((target("ssse3,sse4.1"))) inline __m128i eightDigits(__m128i values) {
    const __m128i pairs =
        _mm_maddubs_epi16(values, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
    const __m128i quads = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
    return _mm_madd_epi16(_mm_packus_epi32(quads, quads),
                          _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
}

__attribute__((target("ssse3,sse4.1"), always_inline)) inline int decodeVector(const char* row,
                                                                               Entry* entry) {
    if (row[kRaAt + 3] != '.' || row[kDecAt + 3] != '.' || row[kMagAt + 2] != '.') return 0;
    const auto load = [row](int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at)); };
    const __m128i f95 = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 7, 8, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i positions =
        _mm_unpacklo_epi64(_mm_shuffle_epi8(load(kRaAt), f95), _mm_shuffle_epi8(load(kDecAt), f95));
    // The star number from bytes 0-4, the magnitude from bytes 28-29 and 31-32.
    const __m128i idBytes = _mm_shuffle_epi8(
        load(kIdAt), _mm_setr_epi8(-1, -1, -1, 0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m128i magBytes = _mm_shuffle_epi8(
        load(kMagAt), _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 3, 4));
    const __m128i filler = _mm_setr_epi8('0', '0', '0', 0, 0, 0, 0, 0, '0', '0', '0', '0', 0, 0, 0, 0);
    const __m128i others = _mm_or_si128(_mm_or_si128(idBytes, magBytes), filler);

    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    const __m128i d1 = _mm_sub_epi8(positions, zero), d2 = _mm_sub_epi8(others, zero);
    const __m128i digit1 = _mm_cmpeq_epi8(_mm_min_epu8(d1, nine), d1);
    const __m128i digit2 = _mm_cmpeq_epi8(_mm_min_epu8(d2, nine), d2);
    const uint32_t nonDigit = ~(static_cast<uint32_t>(_mm_movemask_epi8(digit1)) |
                                static_cast<uint32_t>(_mm_movemask_epi8(digit2)) << 16);
    const uint32_t minus = lanesOf(positions, others, '-');
    const uint32_t sign = minus | lanesOf(positions, others, '+');
    const uint32_t blank = lanesOf(positions, others, ' ');
    // Per field: lanes that are no digit only where blanks may be, as a run
    // from its first lane; all blanks but a sign at the run's top.
    const uint32_t top = nonDigit & ~(nonDigit >> 1);
    if ((nonDigit & ~kMayBeBlank) != 0 || ((nonDigit + kFirst) & nonDigit) != 0 ||
        ((blank | sign) & nonDigit) != nonDigit || (sign & ~top) != 0) {
        return 0;
    }

    const __m128i sums1 = eightDigits(_mm_and_si128(digit1, d1));
    const __m128i sums2 = eightDigits(_mm_and_si128(digit2, d2));
    __m128d v = _mm_div_pd(_mm_cvtepi32_pd(sums1), _mm_set1_pd(kRaDecScale));
    const __m128d negative = _mm_castsi128_pd(
        _mm_set_epi64x((minus & kDecLanes) ? INT64_MIN : 0, (minus & kRaLanes) ? INT64_MIN : 0));
    v = _mm_xor_pd(v, negative);
    v = _mm_div_pd(_mm_mul_pd(v, _mm_set1_pd(GSC_PI)), _mm_set1_pd(180));
    entry->ra = _mm_cvtsd_f64(v);
    entry->dec = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
    const int id = _mm_cvtsi128_si32(sums2);
    entry->id = (minus & kIdLanes) ? -id : id;
    const double mag = _mm_extract_epi32(sums2, 1) / kMagScale;
    entry->mag = (minus & kMagLanes) ? -mag : mag;
    entry->cls = classOf(row[kClassAt]);
    return 1;
}

__attribute__((target("ssse3,sse4.1"))) int decodeOneVector(const char* row, Entry* entry) {
    return decodeVector(row, entry);
}

// A block's rows in one loop, the decoder inlined: rows overlap in the processor.
__attribute__((target("ssse3,sse4.1"))) int decodeRunVector(const char* rows, int n, Entry* out) {
    int i = 0;
    while (i < n && decodeVector(rows + static_cast<size_t>(i) * kRowLen, &out[i]) && gscOnTheSky(&out[i]))
        ++i;
    return i;
}

bool haveVector() {
    static const bool have = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    return have;
}
#endif

// The path in use: the vector one where the processor has it.
std::atomic<int> selected{-1};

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

namespace {
// The path in use, selected on first use.
int pathInUse() {
    const int path = selected.load(std::memory_order_relaxed);
    return path >= 0 ? path : gscRowDecodeSelect(kRowVector);
}
}  // namespace

int gscDecodeRowPlain(const char* row, Entry* entry) {
#ifdef GSC_ROWDECODE_X86
    if (pathInUse() == kRowVector) return decodeOneVector(row, entry);
#else
    (void)row;
    (void)entry;
#endif
    return 0;
}

int gscDecodeRowsPlain(const char* rows, int n, Entry* out) {
#ifdef GSC_ROWDECODE_X86
    if (pathInUse() == kRowVector) return decodeRunVector(rows, n, out);
#else
    (void)rows;
    (void)n;
    (void)out;
#endif
    return 0;
}

}  // namespace gsc
