// cfitsio.cpp - loads Debian's CFITSIO when a FITS file is first made.
#include "cfitsio.h"

#include <dlfcn.h>

#include <cstdlib>

#include <mutex>

namespace cfitsio {

#define STARHAUL_CFITSIO_POINTER(f) decltype(&::f) f = nullptr;
STARHAUL_CFITSIO_CALLS(STARHAUL_CFITSIO_POINTER)
#undef STARHAUL_CFITSIO_POINTER

namespace {
constexpr char kLibrary[] = "libcfitsio.so.10";  // the run-time name of Debian's libcfitsio10
constexpr size_t kFirstRoom = 64 * 2880;         // bytes of a memory file at first
constexpr size_t kGrowth = size_t{8} << 20;      // and the most it grows by at once
}  // namespace

std::string load() {
    // Once, also for the service's threads.
    static std::once_flag once;
    static std::string missing;
    std::call_once(once, [] {
        void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            missing = dlerror();
            return;
        }
#define STARHAUL_CFITSIO_RESOLVE(f)                                  \
    f = reinterpret_cast<decltype(f)>(dlsym(handle, #f));            \
    if (f == nullptr) {                                              \
        missing = std::string(kLibrary) + ": no " #f;                \
        return;                                                      \
    }
        STARHAUL_CFITSIO_CALLS(STARHAUL_CFITSIO_RESOLVE)
#undef STARHAUL_CFITSIO_RESOLVE
    });
    return missing;
}

std::string MemoryFile::create() {
    const std::string missing = load();
    if (!missing.empty()) return missing + " (apt-get install libcfitsio10)";
    size_ = kFirstRoom;
    memory_ = std::calloc(1, size_);  // CFITSIO reads a block before it fills it
    if (memory_ == nullptr) return "out of memory";
    ffimem(&fp, &memory_, &size_, kGrowth, std::realloc, &status);
    return status == 0 ? "" : statusText(status);
}

std::string MemoryFile::close(const void** data, size_t* len) {
    long long head = 0, start = 0, end = 0;
    ffflus(fp, &status);
    ffghadll(fp, &head, &start, &end, &status);
    if (status == 0) ffclos(fp, &status);
    fp = nullptr;
    if (status != 0) return statusText(status);
    constexpr long long kBlock = 2880;  // FITS files are whole blocks
    const auto bytes = static_cast<size_t>((end + kBlock - 1) / kBlock * kBlock);
    if (bytes > size_) return "the file is shorter than its last HDU";
    *data = memory_;
    *len = bytes;
    return "";
}

MemoryFile::~MemoryFile() {
    if (fp != nullptr) {
        int ignored = 0;
        ffclos(fp, &ignored);
    }
    std::free(memory_);
}

std::string statusText(int status) {
    char text[FLEN_STATUS] = "";
    if (ffgerr != nullptr) ffgerr(status, text);
    return std::string("CFITSIO: ") + (text[0] != '\0' ? text : "error " + std::to_string(status));
}

}  // namespace cfitsio
