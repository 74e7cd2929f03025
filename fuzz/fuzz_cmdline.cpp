// fuzz_cmdline.cpp - arbitrary argument vectors through scanCommandLine: the
// input split on NUL bytes into words, each in a buffer of exactly its size,
// the vector ended by a null pointer as the system hands it to main. No fetch
// is run. An accepted command line must hold a finite field with a declination
// between the poles, paths that are the defaults or words of the vector, notes
// that name words of the vector, an RA within one turn, and, for a text
// listing, an estimate the listing guard lets through (unless --brightest or
// --all lifts it); a refusal must carry its message and status 1. Every
// message is one line, or two when a hint line "starhaul: ..." follows it.
// The usage, help and note texts are written whenever asked for.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmdline.h"
#include "fuzzutil.h"

namespace {

constexpr size_t kMaxWords = 64;
constexpr double kPi = 3.141592653589793;
constexpr double kMaxListed = 10000;

FILE* devNull() {
    static FILE* fp = fopen("/dev/null", "w");
    if (fp == nullptr) fuzzFail("cannot open /dev/null");
    return fp;
}

bool isWord(const char* p, const std::vector<char*>& argv) {
    for (char* w : argv) {
        if (w == p) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::unique_ptr<char[]>> words;
    size_t start = 0;
    for (size_t i = 0; i <= size && words.size() < kMaxWords; ++i) {
        if (i == size || data[i] == '\0') {
            const size_t len = i - start;
            if (i == size && len == 0 && !words.empty()) break;  // input ending in NUL
            words.emplace_back(new char[len + 1]);
            memcpy(words.back().get(), data + start, len);
            words.back()[len] = '\0';
            start = i + 1;
        }
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.get());
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    const CommandOutcome out = scanCommandLine(argc, argv.data());
    if (out.name == nullptr) fuzzFail("outcome without a name");
    const size_t len = strnlen(out.message, sizeof out.message);
    if (len == sizeof out.message) fuzzFail("message not terminated");
    const char* firstEnd = strchr(out.message, '\n');
    if (len > 0 && (out.message[len - 1] != '\n' || firstEnd == nullptr))
        fuzzFail("message without its newline");
    if (firstEnd != nullptr && firstEnd != out.message + len - 1) {
        // A hint line: one more line, beginning "starhaul: ".
        if (strncmp(firstEnd + 1, "starhaul: ", 10) != 0) fuzzFail("second message line that is no hint");
        if (strchr(firstEnd + 1, '\n') != out.message + len - 1) fuzzFail("message of more than two lines");
    }
    for (size_t k = 0; k < len; k++) {
        const auto c = static_cast<unsigned char>(out.message[k]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) fuzzFail("control byte in a message");
    }
    if (!out.accepted) {
        if (out.status != 1) fuzzFail("refusal with a status other than 1");
        if (out.usage) writeUsage(devNull(), out.name);
        return 0;
    }
    const CommandLine& cl = out.settings;
    if (cl.ask == Ask::Help) writeHelp(devNull(), out.name);
    if (cl.ask != Ask::Run) return 0;
    if (out.noteCount < 0 || out.noteCount > 4) fuzzFail("note count out of range");
    for (int k = 0; k < out.noteCount; k++) {
        if (!isWord(out.notes[k].text, argv)) fuzzFail("note text not a word");
    }
    writeArgumentNotes(devNull(), out);
    if (std::fabs(cl.dec) * 180 / kPi > 90 + 1e-9) fuzzFail("accepted declination beyond a pole");
    if (!std::isfinite(cl.ra) || !std::isfinite(cl.dec) || !std::isfinite(cl.fov)) {
        fuzzFail("accepted field that is not finite");
    }
    if (cl.cdpath != cdpath_default && !isWord(cl.cdpath, argv)) fuzzFail("mount point not a word");
    if (cl.chpath != chpath_default && !isWord(cl.chpath, argv)) fuzzFail("cache base not a word");
    if (cl.discs.empty()) fuzzFail("accepted without a mount point");
    if (cl.aflag < 0 || cl.lflag < 0 || cl.mflag < 0) fuzzFail("negative flag count");
    if (cl.brightest < 0 || cl.brightest > kMaxBrightest) fuzzFail("--brightest out of range");
    if ((cl.format != ListFormat::text || cl.brightest > 0) && cl.lflag == 0) {
        fuzzFail("a table or the brightest stars without a listing");
    }
    if (!(cl.ra >= 0 && cl.ra <= 2 * kPi + 1e-12)) fuzzFail("accepted RA beyond one turn");
    if (cl.lflag != 0 && cl.brightest == 0 && cl.allflag == 0 && cl.format == ListFormat::text) {
        const double fovdeg = cl.fov * 180 / kPi;
        const double estimate = fovdeg * fovdeg * std::pow(10.0, cl.mag / 5);
        if (!(estimate < kMaxListed + 1)) fuzzFail("listing guard let a long listing through");
    }
    return 0;
}
