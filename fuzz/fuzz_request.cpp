// fuzz_request.cpp - arbitrary requests through the service's answer: the
// first byte's low bit says whether the request has a body, the rest is
// method, target and Host header, split at newlines. The catalog has an empty
// cache and no disc, so a cone fails as a region that cannot be read does, and
// SR=0 gives the table's metadata. Every answer must be 200, 404 or 405 (a 405
// closes the connection), or for a chart 400 or 503; a cone's answer a whole
// VOTable, the error document when it failed; a chart a PNG; the documents
// printable text; the page and the XML documents free of scripts.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <starhaul/gsc.h>

#include "fuzzutil.h"
#include "service.h"

namespace {

GSCCatalog* catalog() {
    static GSCCatalog* cat = [] {
        const std::string cache = fuzzScratch() + "/cache";
        mkdir(cache.c_str(), 0755);
        static std::string path = cache;
        GSCConfig config{};
        config.chpath = path.c_str();
        config.nocdrom = 1;
        char msg[GSC_MSGLEN];
        GSCCatalog* c = GSCOpen(&config, msg);
        if (c == nullptr) fuzzFail(msg);
        return c;
    }();
    return cat;
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool hasBody = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view parts[3];
    for (int k = 0; k < 2; ++k) {
        const size_t nl = rest.find('\n');
        parts[k] = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    parts[2] = rest;

    serve::ServiceSettings settings;
    settings.cache = fuzzScratch() + "/cache";
    settings.maxRadius = 5;
    settings.maxRecords = 1000;
    settings.listen = "127.0.0.1:8765";
    const serve::Reply r = serve::answer(catalog(), settings, parts[0], parts[1], hasBody, parts[2]);
    const bool chart = r.contentType == "image/png";
    if (r.status != 200 && r.status != 404 && r.status != 405 && r.status != 400 && r.status != 503)
        fuzzFail("status not 200, 400, 404, 405 or 503");
    if (chart && (r.status != 200 || r.body.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)) fuzzFail("a chart not a PNG");
    if (r.status == 405 && !r.close) fuzzFail("a refused request keeps its connection");
    if (r.contentType.empty() || r.body.empty()) fuzzFail("an answer without type or body");
    const bool fits = r.contentType == "application/fits";
    if (fits && r.body.compare(0, 9, "SIMPLE  =") != 0) fuzzFail("a FITS answer not FITS");
    for (char c : chart || fits ? std::string() : r.body) {
        if ((c < 0x20 && c != '\n') || c >= 0x7f) fuzzFail("a document byte not printable");
    }
    if (r.contentType == "text/xml;content=x-votable") {
        if (!endsWith(r.body, "</VOTABLE>\n")) fuzzFail("a VOTable cut short");
        const bool error = r.body.find("<INFO name=\"Error\" value=\"") != std::string::npos;
        if (error != (r.rows < 0)) fuzzFail("an error document with rows, or a table without a count");
    }
    // A plain-text refusal may quote the client's value as given (served as
    // text, never sniffed); the page and the XML documents never hold one.
    const bool plainText = r.contentType.compare(0, 10, "text/plain") == 0;
    if (!plainText && r.body.find("<script") != std::string::npos) fuzzFail("a script in a document");
    return 0;
}
