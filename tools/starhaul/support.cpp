// support.cpp - sexagesimal angle text, file opening and small numeric helpers.
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace support {

namespace {

// HOME as the environment holds it, once a call has found it set; else null.
const char* home = nullptr;

// True for the six white-space characters of the C locale; never for bytes >= 128.
bool isBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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
    const int got = std::sscanf(text, "%lf%n%*[:;/,]%lf%n%*[:;/,]%lf%n", &d, &end[0], &m, &end[1],
                                &s, &end[2]);
    if (got < 1) return -1;
    double sum = d + m / 60 + s / 3600;
    *value = negative ? -sum : sum;
    return static_cast<int>(text - start) + end[got - 1];
}

int scansex(const char* text, double* value) {
    return scansexRead(text, value) < 0 ? -1 : 0;
}

// The magnitude is rounded to a whole step first, so carries run through
// every field.
void fs_sexa(char* out, double value, int w, int fracbase) {
    switch (fracbase) {
    case 60:
    case 600:
    case 3600:
    case 36000:
    case 360000:
        break;
    default:
        std::printf("fs_sexa: unknown fracbase: %d\n", fracbase);
        std::exit(1);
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
    case 60:
        std::snprintf(frac, fracRoom, ":%02d", f);
        break;
    case 600:
        std::snprintf(frac, fracRoom, ":%02d.%1d", f / 10, f % 10);
        break;
    case 3600:
        std::snprintf(frac, fracRoom, ":%02d:%02d", f / 60, f % 60);
        break;
    case 36000:
        std::snprintf(frac, fracRoom, ":%02d:%02d.%1d", f / 600, (f % 600) / 10, (f % 600) % 10);
        break;
    default:  // 360000
        std::snprintf(frac, fracRoom, ":%02d:%02d.%02d", f / 6000, (f % 6000) / 100,
                      (f % 6000) % 100);
        break;
    }
}

namespace {

// path with leading spaces skipped, trailing ones overwritten with NULs in the
// caller's buffer and a leading ~ replaced by HOME (plain concatenation, so
// ~data becomes $HOME"data"; HOME is read while it has not been found), handed
// to open(name, ctx). Returns what open does, or null with ENOMEM.
FILE* openTrimmed(char* path, FILE* (*open)(const char* name, void* ctx), void* ctx) {
    if (home == nullptr) home = std::getenv("HOME");

    char* p = path;
    while (*p == ' ') p++;
    size_t len = std::strlen(p);
    while (len > 0 && p[len - 1] == ' ') p[--len] = '\0';

    if (p[0] != '~' || home == nullptr) return open(p, ctx);

    const size_t homeLen = std::strlen(home);
    const size_t restLen = len - 1;
    char* expanded = static_cast<char*>(std::malloc(homeLen + restLen + 1));
    if (expanded == nullptr) return nullptr;  // errno is ENOMEM
    std::memcpy(expanded, home, homeLen);
    std::memcpy(expanded + homeLen, p + 1, restLen + 1);
    FILE* fp = open(expanded, ctx);
    const int openErrno = errno;
    std::free(expanded);
    errno = openErrno;  // callers report the failed open's error next
    return fp;
}

FILE* openWithMode(const char* name, void* mode) { return std::fopen(name, static_cast<const char*>(mode)); }

FILE* openRegularStream(const char* name, void* notRegular) {
    const int fd = openRegular(AT_FDCWD, name, 0);
    *static_cast<int*>(notRegular) = fd == -2 ? 1 : 0;
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr) {
        const int why = errno;
        close(fd);
        errno = why;
    }
    return fp;
}

}  // namespace

FILE* fopenh(char* path, const char* mode) {
    return openTrimmed(path, openWithMode, const_cast<char*>(mode));
}

FILE* fopenhRegular(char* path, int* notRegular) {
    *notRegular = 0;
    return openTrimmed(path, openRegularStream, notRegular);
}

// O_NONBLOCK keeps a FIFO without a writer (or a device) from holding the
// open; the file type is then taken from the open descriptor itself.
int openRegular(int dirfd, const char* path, int flags, struct stat* st) {
    const int fd = openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) return (flags & O_NOFOLLOW) != 0 && errno == ELOOP ? -2 : -1;
    struct stat local;
    if (st == nullptr) st = &local;
    int rc = fstat(fd, st) != 0 ? -1 : S_ISREG(st->st_mode) ? 0 : -2;
    // Of the status flags F_SETFL sets, the open set O_NONBLOCK alone.
    if (rc == 0 && fcntl(fd, F_SETFL, 0) != 0) rc = -1;
    if (rc != 0) {
        const int why = errno;
        close(fd);
        errno = why;
        return rc;
    }
    return fd;
}

// Text of the current errno; valid until the next call.
const char* syserrstr() { return std::strerror(errno); }

void zero_mem(void* area, size_t length) {
    if (length > 0) std::memset(area, 0, length);
}

// No correction after the subtraction: -1e-20 with r 360 gives exactly 360.
void range(double* v, double r) { *v = *v - r * std::floor(*v / r); }

namespace {

// The progress meter: off (null stream) unless the front end turns it on.
FILE* meterStream = nullptr;
int meterFd = -1;            // meterStream's descriptor, for pm_clear_on_signal
int meterSeen = -1;          // percentage of the last pm_set that was looked at
volatile sig_atomic_t meterShowing = 0;  // the meter's line is on the stream now
int64_t meterDrawnAt = 0;    // monotonic time of the last drawing, nanoseconds
constexpr int64_t kMeterInterval = 250000000;  // at most four drawings a second
constexpr char kMeterFormat[] = "\rstarhaul: scanning %3d%%";
// Width of the longest meter line, which blanks of that width erase.
constexpr int kMeterWidth = sizeof "starhaul: scanning 100%" - 1;
// The erasing text whole, for a signal handler that cannot format it.
constexpr char kMeterErase[] = "\r                       \r";
static_assert(sizeof kMeterErase == kMeterWidth + 3);

// Nanoseconds on the monotonic clock.
int64_t monotonicNanos() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Meter on stream, or off with null; see support.h.
void pm_enable(FILE* stream) {
    pm_clear();
    meterStream = stream;
    meterFd = stream != nullptr ? fileno(stream) : -1;
    meterSeen = -1;
}

// Erases a showing meter line; see support.h.
void pm_clear() {
    if (meterShowing) {
        std::fprintf(meterStream, "%s", kMeterErase);
        std::fflush(meterStream);
        meterShowing = 0;
    }
    // Redraw at the next call even if the percentage has not moved.
    meterSeen = -1;
}

// Draws the percentage when the meter is on, the percentage differs from the
// last call's and the last drawing is a quarter second old (or gone). The
// scan calls this for every probe, so the common case is two compares.
void pm_set(int percent) {
    if (meterStream == nullptr || percent == meterSeen) return;
    meterSeen = percent;
    const int64_t now = monotonicNanos();
    if (meterShowing && now - meterDrawnAt < kMeterInterval) return;
    // Showing before it is drawn, so that a signal in between still erases it.
    meterShowing = 1;
    std::fprintf(meterStream, kMeterFormat, percent < 0 ? 0 : percent > 100 ? 100 : percent);
    std::fflush(meterStream);
    meterDrawnAt = now;
}

void pm_clear_on_signal() {
    if (meterShowing && meterFd >= 0) {
        const ssize_t ignored = write(meterFd, kMeterErase, sizeof kMeterErase - 1);
        (void)ignored;
    }
}

}  // namespace support
