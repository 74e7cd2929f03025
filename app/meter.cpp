// meter.cpp - the progress meter: drawn at most four times a second, on the
// stream the front end chose.
#include "meter.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

namespace support {

namespace {

// The progress meter: off (null stream) unless the front end turns it on.
FILE* meterStream = nullptr;
int meterFd = -1;                              // meterStream's descriptor, for pm_clear_on_signal
int meterSeen = -1;                            // percentage of the last pm_set that was looked at
volatile sig_atomic_t meterShowing = 0;        // the meter's line is on the stream now
int64_t meterDrawnAt = 0;                      // monotonic time of the last drawing, nanoseconds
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

// Meter on stream, or off with null; see meter.h.
void pm_enable(FILE* stream) {
    pm_clear();
    meterStream = stream;
    meterFd = stream != nullptr ? fileno(stream) : -1;
    meterSeen = -1;
}

// Erases a showing meter line; see meter.h.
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
