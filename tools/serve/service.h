// service.h - the documents of the cone-search service: the answer to one
// request, whatever carries it (the HTTP server, the fuzz harness).
#ifndef SERVE_SERVICE_H
#define SERVE_SERVICE_H

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct GSCCatalog;

namespace serve {

// The coverage map as last made: the MOC's bytes, or why there is none.
struct CoverageMap {
    std::mutex mutex;
    std::string moc;      // "" while none
    std::string failure;  // why none, "" while it is being made
};

// What the service serves and its limits.
struct ServiceSettings {
    std::vector<std::string> discs;  // mount points read (none with -m)
    std::string cache;               // cache base directory; empty with -a
    double maxRadius;                // largest SR, degrees
    long maxRecords;                 // most stars one answer may hold
    std::string listen;              // HOST:PORT the service listens on
    void (*log)(const char* line) = nullptr;  // the server's log of failures, or null
    time_t upSince = 0;                       // when the service started (VOSI availability)
    CoverageMap* coverage = nullptr;          // /coverage, or null: none
};

// One answer: HTTP status, content type, the document, and the stars in it.
struct Reply {
    int status = 200;
    std::string contentType;
    std::string body;
    long rows = -1;      // stars sent; -1 when the document is no table
    bool close = false;  // the connection ends after the answer (a refused request)
};

// Answers a request: method as sent, target its path and query, hasBody
// whether it carries a body, host its Host header ("" for none). GET or HEAD
// of "/" (the page), "/scs?..." (a VOTable: the stars, or the protocol's
// error document, with status 200), "/chart.png?RA=&DEC=&SR=&MAG=" (the
// cone's finding chart; 400 or 503 with a line of text when refused or
// failed), "/capabilities", "/tables" and "/availability" (VOSI),
// "/coverage" (the MOC, FITS; 503 while it is being made or cannot be); any other method or a body gives 405,
// any other path 404. The catalog is only read.
Reply answer(GSCCatalog* cat, const ServiceSettings& settings, std::string_view method,
             std::string_view target, bool hasBody, std::string_view host);

}  // namespace serve

#endif
