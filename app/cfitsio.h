// cfitsio.h - CFITSIO as the tool calls it: loaded when a FITS file is
// first made, not at each start (its libraries would slow every run), the
// calls through pointers of their declared types. For the FITS writers only.
#ifndef STARHAUL_CFITSIO_H
#define STARHAUL_CFITSIO_H

#include <fitsio.h>

#include <cstddef>
#include <string>

namespace cfitsio {

// The calls the writers use, under CFITSIO's own names.
#define STARHAUL_CFITSIO_CALLS(X) \
    X(ffimem) X(ffcrim) X(ffcrtb) X(ffpky) X(ffpkys) X(ffpkyg) X(ffpkyj) X(ffptbb) X(ffppr) \
        X(ffflus) X(ffghadll) X(ffclos) X(ffgerr) X(ffcmsg)
#define STARHAUL_CFITSIO_POINTER(f) extern decltype(&::f) f;
STARHAUL_CFITSIO_CALLS(STARHAUL_CFITSIO_POINTER)
#undef STARHAUL_CFITSIO_POINTER

// Loads CFITSIO once: "", or why it could not be loaded (the pointers are
// then null).
std::string load();

// "CFITSIO: <its text for status>".
std::string statusText(int status);

// A FITS file made in memory (CFITSIO loaded first): created empty, its
// bytes taken whole at the end. status is CFITSIO's, 0 while all is well.
class MemoryFile {
public:
    fitsfile* fp = nullptr;
    int status = 0;

    // Creates the file: "", or why it could not be made.
    std::string create();
    // Closes the file; "" and the bytes up to its last HDU's end in *data
    // and *len (valid while this lives), or why not.
    std::string close(const void** data, size_t* len);
    MemoryFile() = default;
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

private:
    void* memory_ = nullptr;
    size_t size_ = 0;
};

}  // namespace cfitsio

#endif
