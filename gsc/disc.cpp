// disc.cpp - the disc region reader: FITS header walk and 45-byte rows read
// by read(2) in large blocks, stdio's buffer unused, their fixed-width fields
// parsed exactly.
#include "disc.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <unistd.h>

#include "os.h"
#include "rowdecode.h"

namespace gsc {
namespace {

constexpr int kCardLen = 80;                                        // bytes in a header card
constexpr int kCardsPerBlock = 36;                                  // cards in a 2880-byte block
constexpr const char kSimple[] = "SIMPLE  =                    T";  // card 1, T in column 30
constexpr int kSimpleLen = sizeof kSimple - 1;
constexpr const char kVersionSuffix[] = ";1";  // ISO 9660 version suffix

// Row fields: offset and width within the row.
constexpr int kIdAt = 0, kIdWidth = 5;
constexpr int kRaAt = 5, kRaWidth = 9;
constexpr int kDecAt = 14, kDecWidth = 9;
constexpr int kMagAt = 28, kMagWidth = 5;
constexpr int kClassAt = 39, kClassWidth = 1;
// Where the point stands in the decimal fields as the catalog prints them
// (F9.5, F9.5, F5.2).
constexpr int kRaPoint = 3, kDecPoint = 3, kMagPoint = 2;

void blockReset(DiscReader* reader) {
    reader->fd = -1;
    reader->rows = 0;
    reader->next = 0;
    reader->ends = 0;
}

// Header bytes read at once: the catalog's tables have a primary header block
// and two of the table's; a longer header is read on a block at a time.
constexpr int kHeaderRead = 3 * kCardsPerBlock * kCardLen;

// Largest mantissa digit count and power of ten for which m / 10^k is one
// correctly rounded division of exact doubles.
constexpr int kMaxExactDigits = 15;
constexpr int kMaxExactPower = 22;
constexpr double kPow10[kMaxExactPower + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

// Longest field text converted on the stack; longer ones (never in a row)
// are copied to the heap.
constexpr int kFieldBuf = 64;

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether any of the width bytes at field is a decimal digit.
bool hasDigit(const char* field, int width) {
    for (int i = 0; i < width; ++i) {
        if (isDigit(field[i])) return true;
    }
    return false;
}

// The integer that a decimal integer text of width bytes gives: leading
// spaces and tabs skipped, optional sign, digits up to the first other byte;
// 0 when there are no digits. width is at most 9, so nothing overflows.
int parseInteger(const char* field, int width) {
    int i = 0;
    while (i < width && isBlank(field[i])) ++i;
    bool negative = false;
    if (i < width && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    int v = 0;
    while (i < width && isDigit(field[i])) v = v * 10 + (field[i++] - '0');
    return negative ? -v : v;
}

// "%lf" on a terminated copy of the field: true with *v the value, or false
// when there is no conversion, the value is not finite or a long field's copy
// finds no memory.
bool scanFinite(const char* field, int width, double* v) {
    if (width <= 0) return false;
    char local[kFieldBuf];
    char* text = local;
    if (width >= kFieldBuf) {
        text = static_cast<char*>(malloc(static_cast<size_t>(width) + 1));
        if (text == nullptr) return false;
    }
    memcpy(text, field, static_cast<size_t>(width));
    text[width] = '\0';
    const bool ok = sscanf(text, "%lf", v) == 1 && std::isfinite(*v);
    if (text != local) free(text);
    return ok;
}

// scanFinite's value, or 0 when it finds none.
double scanDecimal(const char* field, int width) {
    double v = 0;
    return scanFinite(field, width, &v) ? v : 0;
}

// Reads a terminated card as "NAXIS2  =%d": true with *count set when it is
// such a card. A count beyond int is held at INT_MAX or INT_MIN, where "%d"
// would wrap it round (NAXIS2 = 4294967297 would read as 1 row).
bool naxis2Count(const char* card, int* count) {
    int at = -1;
    if (sscanf(card, "NAXIS2  =%n", &at) != 0 || at < 0) return false;
    char* end = nullptr;
    const long long v = strtoll(card + at, &end, 10);
    if (end == card + at) return false;
    *count = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return true;
}

// Formats into msg (GSC_MSGLEN bytes), cut to fit.
__attribute__((format(printf, 2, 3))) void putMessage(char* msg, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, GSC_MSGLEN, fmt, ap);
    va_end(ap);
}

}  // namespace

// Plain [blanks][sign]digits[.digits][blanks] texts of up to 15 significant
// digits are converted directly as mantissa / 10^k; the division of two exact
// doubles is correctly rounded, as "%lf" is. Anything else goes through sscanf.
double gscParseDecimal(const char* field, int width) {
    int i = 0;
    while (i < width && isBlank(field[i])) ++i;
    bool negative = false;
    if (i < width && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    long long mantissa = 0;
    int significant = 0;  // digits from the first nonzero one on
    int digits = 0;
    int scale = 0;  // digits after the point
    bool point = false;
    for (; i < width; ++i) {
        const char c = field[i];
        if (isDigit(c)) {
            mantissa = mantissa * 10 + (c - '0');
            if (mantissa != 0 && ++significant > kMaxExactDigits) return scanDecimal(field, width);
            ++digits;
            scale += point ? 1 : 0;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    while (i < width && isBlank(field[i])) ++i;
    if (i < width || digits == 0 || scale > kMaxExactPower) return scanDecimal(field, width);
    const double v = static_cast<double>(mantissa) / kPow10[scale];
    return negative ? -v : v;
}

namespace {

// Character classes of the fixed-width fields, and the value of a digit (0
// for any other byte), by table so that the shape test does not branch.
enum CharClass : unsigned char { kBlankClass, kMinusClass, kPlusClass, kDigitClass, kOtherClass };
constexpr int kClasses = 5;

struct ByteTables {
    unsigned char cls[256];
    unsigned char digit[256];
};
constexpr ByteTables buildByteTables() {
    ByteTables t{};
    for (int c = 0; c < 256; ++c) {
        t.cls[c] = kOtherClass;
        if (c == ' ') t.cls[c] = kBlankClass;
        if (c == '-') t.cls[c] = kMinusClass;
        if (c == '+') t.cls[c] = kPlusClass;
        if (c >= '0' && c <= '9') {
            t.cls[c] = kDigitClass;
            t.digit[c] = static_cast<unsigned char>(c - '0');
        }
    }
    return t;
}
constexpr ByteTables kBytes = buildByteTables();

// Place values of the digits of a fixed-width field.
constexpr long long kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// For every sequence of Len classes (class i the i-th base-5 digit, first
// byte most significant): bit 0 when it reads blanks, an optional sign and at
// least one digit, bit 1 when that sign is a minus.
constexpr unsigned char kShapeOk = 1, kShapeMinus = 2;
constexpr int classPower(int n) { return n == 0 ? 1 : kClasses * classPower(n - 1); }
template <int Len>
struct PrefixTable {
    static constexpr int kSize = classPower(Len);
    unsigned char shape[kSize];
};
template <int Len>
constexpr PrefixTable<Len> buildPrefixTable() {
    PrefixTable<Len> t{};
    for (int index = 0; index < PrefixTable<Len>::kSize; ++index) {
        int cls[Len];
        for (int i = Len - 1, v = index; i >= 0; --i, v /= kClasses) cls[i] = v % kClasses;
        int i = 0;
        while (i < Len && cls[i] == kBlankClass) ++i;
        const bool minus = i < Len && cls[i] == kMinusClass;
        if (i < Len && (cls[i] == kMinusClass || cls[i] == kPlusClass)) ++i;
        bool ok = i < Len;
        for (; i < Len; ++i) ok = ok && cls[i] == kDigitClass;
        t.shape[index] = static_cast<unsigned char>((ok ? kShapeOk : 0) | (ok && minus ? kShapeMinus : 0));
    }
    return t;
}
template <int Len>
constexpr PrefixTable<Len> kPrefix = buildPrefixTable<Len>();

// gscParseDecimal kept out of line, so that the common shape stays compact;
// NaN when the field holds no finite number (nan, inf, an overflow, none).
[[gnu::noinline, gnu::cold]] double parseOther(const char* field, int width) {
    const double v = gscParseDecimal(field, width);
    double read = 0;
    if (v == 0 && !scanFinite(field, width, &read)) return NAN;
    return v;
}

// The value of a fixed-point field of Width bytes shaped as the catalog
// prints its F columns: blanks, an optional sign, at least one digit, the
// point at index Point and digits filling the rest ("  0.00000", "-89.99999",
// "12.34"). It is the mantissa over a power of ten, exactly as
// gscParseDecimal computes it; any other shape goes through gscParseDecimal.
template <int Width, int Point>
inline double parseFixed(const char* field) {
    constexpr int kFraction = Width - Point - 1;
    static_assert(kFraction > 0 && Width - 2 < static_cast<int>(std::size(kPow10Int)) &&
                  Width <= kMaxExactDigits);
    const auto* f = reinterpret_cast<const unsigned char*>(field);
    // Each digit times its place value, summed independently rather than as
    // one chain of multiply-adds; blanks and the sign count as 0.
    long long mantissa = 0;
    int index = 0;
    for (int i = 0; i < Point; ++i) {
        index = index * kClasses + kBytes.cls[f[i]];
        mantissa += kBytes.digit[f[i]] * kPow10Int[Width - 2 - i];
    }
    bool shaped = f[Point] == '.';
    for (int i = Point + 1; i < Width; ++i) {
        shaped &= kBytes.cls[f[i]] == kDigitClass;
        mantissa += kBytes.digit[f[i]] * kPow10Int[Width - 1 - i];
    }
    const unsigned char shape = kPrefix<Point>.shape[index];
    if (!shaped || !(shape & kShapeOk)) [[unlikely]]
        return parseOther(field, Width);
    const double v = static_cast<double>(mantissa) / kPow10[kFraction];
    return (shape & kShapeMinus) ? -v : v;
}

}  // namespace

// The other columns are skipped.
void gscDecodeRow(const char* row, Entry* entry) {
    entry->id = parseInteger(row + kIdAt, kIdWidth);
    entry->ra = parseFixed<kRaWidth, kRaPoint>(row + kRaAt) * GSC_PI / 180;
    entry->dec = parseFixed<kDecWidth, kDecPoint>(row + kDecAt) * GSC_PI / 180;
    entry->mag = parseFixed<kMagWidth, kMagPoint>(row + kMagAt);
    // A position off the sky is none: NaN, outside every field and in no
    // cache record; a magnitude that is no finite number, likewise.
    if (!gscOnTheSky(entry)) entry->ra = entry->dec = NAN;
    if (!std::isfinite(entry->mag)) entry->mag = NAN;
    // One byte: its digit, or 0 when it is none (a lone sign or blank).
    static_assert(kClassWidth == 1);
    entry->cls = kBytes.digit[static_cast<unsigned char>(row[kClassAt])];
}

// Both names go through fopenh's trimming and ~ expansion. Only "no such
// file" moves on to the ";1" name; any other failure names the file.
int gscOpenFileIn(const char* mount, Region* region, char* msg) {
    region->fd = -1;
    char path[GSC_PATHLEN];
    const int len = snprintf(path, sizeof path, "%s/gsc/%s/%s", mount, region->dir, region->file);
    if (len < 0 || len + static_cast<int>(sizeof kVersionSuffix) > GSC_PATHLEN) {
        snprintf(msg, GSC_MSGLEN, "Mount point too long: %s", mount);
        return -2;
    }
    // fopenh trims and expands its argument in place; messages keep the path
    // as built, so it gets a copy.
    char trial[GSC_PATHLEN];
    int notRegular = 0;
    for (int suffixed = 0; suffixed < 2 && region->fd < 0; ++suffixed) {
        if (suffixed) memcpy(path + len, kVersionSuffix, sizeof kVersionSuffix);
        memcpy(trial, path, sizeof trial);
        region->fd = os::openhRegular(trial, &notRegular);
        if (region->fd < 0 && (notRegular || errno != ENOENT)) {
            putMessage(msg, "%s: %s", path, notRegular ? "not a regular file" : os::syserrstr());
            return -2;
        }
    }
    if (region->fd < 0) {
        snprintf(msg, GSC_MSGLEN, "No GSC files in %s", mount);
        return -1;
    }
    snprintf(msg, GSC_MSGLEN, "%s", path);
    return 0;
}

int gscOpenFile(const Config* cfg, Region* region, char* msg) {
    region->fd = -1;
    const int ncdpaths = cfg->ncdpaths;
    const char* const* cdpaths = cfg->cdpaths;
    for (int k = 0; k < ncdpaths; ++k) {
        const int rc = gscOpenFileIn(cdpaths[k], region, msg);
        if (rc != -1) return rc;
    }
    int len = snprintf(msg, GSC_MSGLEN, "No GSC files in %s", ncdpaths > 0 ? cdpaths[0] : "");
    for (int k = 1; k < ncdpaths && len >= 0 && len < GSC_MSGLEN; ++k) {
        len += snprintf(msg + len, static_cast<size_t>(GSC_MSGLEN - len), ", %s", cdpaths[k]);
    }
    return -1;
}

int gscSimpleFits(FILE* stream) {
    char card[kCardLen];
    if (fread(card, 1, kCardLen, stream) != kCardLen) return -1;
    return memcmp(card, kSimple, kSimpleLen) == 0 ? 0 : -1;
}

// The header ends at the first END card after the NAXIS2 card, then on to the
// block boundary.
int gscOpenRegion(Fetch* f, Region* region) {
    region->fd = -1;
    if (f->reader == nullptr) {
        f->reader = static_cast<DiscReader*>(malloc(sizeof(DiscReader)));
        if (f->reader == nullptr) {
            gscMessage(f, "No more memory");
            return -1;
        }
        blockReset(f->reader);
    }
    char msg[GSC_MSGLEN];
    if (gscOpenTable(f->cfg, region, f->reader, msg) == 0) return 0;
    gscMessage(f, "%s", msg);
    return -1;
}

int gscOpenTable(const Config* cfg, Region* region, DiscReader* reader, char* msg) {
    char path[GSC_MSGLEN];
    if (gscOpenFile(cfg, region, path) != 0) {
        snprintf(msg, GSC_MSGLEN, "%s", path);
        return -1;
    }
    blockReset(reader);
    // The header's cards through the reader's block: three blocks of the file
    // at once, then one at a time; the file is left at the first row.
    const int fd = region->fd;
    static_assert(sizeof reader->block >= kHeaderRead);
    size_t held = os::readFull(fd, reader->block, kHeaderRead);  // bytes in the block
    size_t used = 0;                                             // of them, the cards walked
    long long done = 0;                                          // header bytes before the block
    const char* failure = nullptr;                               // what went wrong, after the path
    if (held < kCardLen || memcmp(reader->block, kSimple, kSimpleLen) != 0) {
        failure = "not a SIMPLE FITS file";
    } else {
        used = kCardLen;
        enum { kFindCount, kFindEnd, kSkipToBlockEnd } phase = kFindCount;
        char card[kCardLen + 1];
        card[kCardLen] = '\0';
        for (int n = 2;; ++n) {
            if (held - used < kCardLen) {
                done += static_cast<long long>(used);
                held = used == held ? os::readFull(fd, reader->block, kCardsPerBlock * kCardLen) : 0;
                used = 0;
                if (held < kCardLen) {
                    failure = "unexpected EOF";
                    break;
                }
            }
            memcpy(card, reader->block + used, kCardLen);
            used += kCardLen;
            if (phase == kFindCount) {
                int count = 0;
                if (memcmp(card, "NAXIS2", 6) == 0 && naxis2Count(card, &count)) {
                    region->nstars = count;
                    phase = kFindEnd;
                }
            } else if (phase == kFindEnd) {
                if (memcmp(card, "END", 3) == 0) {
                    if (n % kCardsPerBlock == 0) break;
                    phase = kSkipToBlockEnd;
                }
            } else if (n % kCardsPerBlock == 0) {
                break;
            }
        }
        // Rows read with a short header are read again, from its end.
        if (failure == nullptr && used < held &&
            lseek(fd, static_cast<off_t>(done + static_cast<long long>(used)), SEEK_SET) < 0) {
            failure = "unexpected EOF";
        }
    }
    if (failure != nullptr) {
        // Cut to fit, as every message is.
        const size_t at = strnlen(path, GSC_MSGLEN - 1);
        memcpy(msg, path, at);
        snprintf(msg + at, GSC_MSGLEN - at, ": %s", failure);
        close(region->fd);
        region->fd = -1;
        return -1;
    }
    return 0;
}

namespace {

// Decodes the reader's block into its entries, up to its first row without a
// star number (a block's blank padding counted as rows): the rows decoded.
// Rows in the plain form on the sky are decoded at once, any other through
// the parse, which gives no position off the sky.
int decodeBlock(DiscReader* reader) {
    int i = 0;
    for (;;) {
        i += gscDecodeRowsPlain(reader->block + static_cast<size_t>(i) * GSC_ROWLEN, reader->rows - i,
                                &reader->entries[i]);
        if (i == reader->rows) return i;
        const char* row = reader->block + static_cast<size_t>(i) * GSC_ROWLEN;
        if (!hasDigit(row + kIdAt, kIdWidth)) return i;
        gscDecodeRow(row, &reader->entries[i]);
        ++i;
    }
}

}  // namespace

// Rows come from a block of at most the rows still expected, so nothing
// beyond the last counted row is read.
int gscGetNextEntry(Fetch* f, Region* region, Entry* entry) {
    if (gscNextRow(region, f->reader, entry) == 0) return 0;
    if (region->nstars > 0) gscReportShort(f, region);
    return -1;
}

int gscGetNextEntries(Fetch* f, Region* region, const Entry** rows) {
    const int n = gscNextRows(region, f->reader, GSC_BLOCKROWS, rows);
    if (n == 0 && region->nstars > 0) gscReportShort(f, region);
    return n;
}

int gscNextRows(Region* region, DiscReader* reader, int most, const Entry** rows) {
    if (region->nstars <= 0) return 0;
    if (reader->fd != region->fd || reader->next >= reader->rows) {
        const int want = region->nstars < GSC_BLOCKROWS ? region->nstars : GSC_BLOCKROWS;
        const size_t got = os::readFull(region->fd, reader->block, static_cast<size_t>(want) * GSC_ROWLEN);
        reader->fd = region->fd;
        reader->rows = static_cast<int>(got / GSC_ROWLEN);
        reader->next = 0;
        reader->ends = decodeBlock(reader);
    }
    // A row without a star number ended the table: the rows still expected are short.
    int n = reader->ends - reader->next;
    if (n <= 0) return 0;
    if (n > most) n = most;
    *rows = &reader->entries[reader->next];
    reader->next += n;
    region->nstars -= n;
    return n;
}

int gscNextRow(Region* region, DiscReader* reader, Entry* entry) {
    const Entry* row = nullptr;
    if (gscNextRows(region, reader, 1, &row) == 0) return -1;
    *entry = *row;
    return 0;
}

// Kept out of line: the row loop's frame stays small.
[[gnu::noinline, gnu::cold]] void gscReportShort(Fetch* f, const Region* region) {
    char line[64];
    snprintf(line, sizeof line, "%s: %d stars short", region->file, region->nstars);
    gscReport(f, line);
}

void gscCloseRegion(Fetch* f, Region* region) {
    if (f->reader != nullptr) {
        gscCloseTable(region, f->reader);
    } else if (region->fd >= 0) {
        close(region->fd);
        region->fd = -1;
    }
}

void gscReleaseReader(Fetch* f) {
    free(f->reader);
    f->reader = nullptr;
}

void gscCloseTable(Region* region, DiscReader* reader) {
    blockReset(reader);
    if (region->fd < 0) return;
    close(region->fd);
    region->fd = -1;
}

}  // namespace gsc
