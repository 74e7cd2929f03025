// service.cpp - the cone search, the page and the availability document.
#include "service.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <starhaul/gsc.h>

#include "constants.h"
#include "listing.h"
#include "query.h"

namespace serve {
namespace {

constexpr double kRadians = support::kRadiansPerDegree;
constexpr char kVotableType[] = "text/xml;content=x-votable";

// A document written through C stdio into memory.
class Document {
public:
    Document() : fp_(open_memstream(&data_, &size_)) {}
    ~Document() {
        if (fp_ != nullptr) std::fclose(fp_);
        std::free(data_);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    FILE* fp() const { return fp_; }
    // The text written; empty when memory ran out.
    std::string text() {
        if (fp_ == nullptr) return {};
        const bool failed = std::fflush(fp_) != 0 || std::ferror(fp_);
        return failed ? std::string() : std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* fp_;
};

Reply errorReply(const char* message) {
    Reply r;
    r.contentType = kVotableType;
    Document doc;
    if (doc.fp() != nullptr) writeVotableError(doc.fp(), message);
    r.body = doc.text();
    return r;
}

// What the fetch of a cone feeds: rows written until limit, then overflow.
struct ConeFeed {
    FILE* fp;
    const ListingField* field;
    bool brief;
    long limit;
    long rows;
    bool overflow;
};

int takeStar(const GSCStar* star, void* ctx) {
    ConeFeed* feed = static_cast<ConeFeed*>(ctx);
    if (feed->rows == feed->limit) {
        feed->overflow = true;
        return 1;
    }
    StarValues v;
    starValues(*star, feed->field->ra, feed->field->dec, &v);
    writeVotableRow(feed->fp, v, feed->brief);
    ++feed->rows;
    return 0;
}

Reply cone(GSCCatalog* cat, const ServiceSettings& settings, std::string_view query) {
    char msg[GSC_MSGLEN];
    ConeQuery q;
    if (parseConeQuery(query, settings.maxRadius, &q, msg) != 0) return errorReply(msg);

    // The request as PARAMs, after the field's own.
    char ra[32], dec[32], sr[32], mag[32], verb[8], maxrec[24];
    std::snprintf(ra, sizeof ra, "%.10g", q.ra);
    std::snprintf(dec, sizeof dec, "%.10g", q.dec);
    std::snprintf(sr, sizeof sr, "%.10g", q.sr);
    std::snprintf(mag, sizeof mag, "%.10g", q.mag);
    std::snprintf(verb, sizeof verb, "%d", q.verb);
    std::snprintf(maxrec, sizeof maxrec, "%ld", q.maxrec);
    const VotableParam params[] = {{"RA", "double", "deg", ra}, {"DEC", "double", "deg", dec},
                                   {"SR", "double", "deg", sr}, {"MAG", "double", "mag", mag},
                                   {"VERB", "int", "", verb},   {"MAXREC", "int", "", maxrec}};
    const size_t nparams = q.maxrec >= 0 ? std::size(params) : std::size(params) - 1;

    GSCField field{};
    field.ra = q.ra * kRadians;
    field.dec = q.dec * kRadians;
    field.fov = 2 * q.sr * kRadians;
    field.mag = q.mag;
    const ListingField shown{field.ra, field.dec, field.fov, field.mag};
    const bool brief = q.verb == 1;
    // MAXREC up to the service's limit cuts the table (QUERY_STATUS
    // OVERFLOW); a field past the limit itself is refused.
    const bool cut = q.maxrec >= 0 && q.maxrec <= settings.maxRecords;
    const long limit = cut ? q.maxrec : settings.maxRecords;

    Document doc;
    if (doc.fp() == nullptr) return errorReply("Out of memory");
    beginVotable(doc.fp(), shown, {params, nparams}, brief);
    ConeFeed feed{doc.fp(), &shown, brief, limit, 0, false};
    if (q.sr > 0 && limit > 0) {
        if (GSCCatalogEach(cat, &field, takeStar, &feed, msg) < 0) return errorReply(msg);
    } else if (q.sr > 0) {
        feed.overflow = true;  // MAXREC=0: the table's metadata alone
    }
    if (feed.overflow && !cut) {
        std::snprintf(msg, sizeof msg,
                      "The field holds more than %ld stars, the service's limit: "
                      "ask for a smaller SR or a brighter MAG, or set MAXREC",
                      settings.maxRecords);
        return errorReply(msg);
    }
    endVotable(doc.fp(), feed.overflow ? "OVERFLOW" : "OK");
    Reply r;
    r.contentType = kVotableType;
    r.body = doc.text();
    if (r.body.empty()) return errorReply("Out of memory");
    r.rows = feed.rows;
    return r;
}

// Text for HTML or XML: the special characters escaped, bytes that are no
// printable ASCII shown as '?'.
std::string escaped(std::string_view text) {
    std::string s;
    for (char c : text) {
        switch (c) {
        case '&': s += "&amp;"; break;
        case '<': s += "&lt;"; break;
        case '>': s += "&gt;"; break;
        case '"': s += "&quot;"; break;
        case '\'': s += "&#39;"; break;
        default: s.push_back(c >= 0x20 && c < 0x7f ? c : '?');
        }
    }
    return s;
}

Reply page(const ServiceSettings& settings, std::string_view host) {
    std::string base = "http://" + escaped(host.empty() ? std::string_view(settings.listen) : host);
    std::string discs;
    for (const std::string& d : settings.discs)
        discs += (discs.empty() ? "<code>" : ", <code>") + escaped(d) + "</code>";
    if (discs.empty()) discs = "none (the cache alone)";
    const std::string cache =
        settings.cache.empty() ? std::string("none") : "<code>" + escaped(settings.cache) + "</code>";
    char limits[160];
    std::snprintf(limits, sizeof limits, "at most %g degrees; at most %ld stars per answer",
                  settings.maxRadius, settings.maxRecords);
    Reply r;
    r.contentType = "text/html; charset=utf-8";
    r.body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
        "<title>starhaul cone search</title></head>\n<body>\n"
        "<h1>Guide Star Catalog cone search</h1>\n"
        "<p>starhaul " GSC_VERSION
        " answers IVOA Simple Cone Search 1.03 queries from the "
        "Guide Star Catalog: positions FK5 J2000 in degrees.</p>\n"
        "<p>Mount points: " +
        discs + "<br>\nCache: " + cache +
        "</p>\n"
        "<p>Cone search URL for TOPCAT, Aladin, astroquery or pyvo: <code>" +
        base +
        "/scs?</code></p>\n"
        "<p>Parameters: RA and DEC (degrees), SR (radius, degrees; " +
        limits +
        "), MAG (faintest magnitude, default 20), VERB (1, 2 or 3), MAXREC (most rows).</p>\n"
        "<p>Example: <a href=\"/scs?RA=83.82&amp;DEC=-5.39&amp;SR=0.1\">"
        "/scs?RA=83.82&amp;DEC=-5.39&amp;SR=0.1</a></p>\n"
        "<p><a href=\"/availability\">Availability</a></p>\n</body>\n</html>\n";
    return r;
}

Reply availability(GSCCatalog* cat) {
    char msg[GSC_MSGLEN];
    const bool up = GSCCatalogCheck(cat, msg) == 0;
    Reply r;
    r.contentType = "text/xml";
    r.body = std::string(
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<vosi:availability xmlns:vosi=\"http://www.ivoa.net/xml/VOSIAvailability/v1.0\">\n"
                 "  <vosi:available>") +
             (up ? "true" : "false") + "</vosi:available>\n";
    if (!up) r.body += "  <vosi:note>" + escaped(msg) + "</vosi:note>\n";
    r.body += "</vosi:availability>\n";
    return r;
}

Reply plain(int status, const char* text) {
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text;
    return r;
}

}  // namespace

Reply answer(GSCCatalog* cat, const ServiceSettings& settings, std::string_view method,
             std::string_view target, bool hasBody, std::string_view host) {
    if ((method != "GET" && method != "HEAD") || hasBody) {
        Reply r = plain(405, "Only GET and HEAD without a body are served\n");
        r.close = true;
        return r;
    }
    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    if (path == "/scs") return cone(cat, settings, query);
    if (path == "/") return page(settings, host);
    if (path == "/availability") return availability(cat);
    return plain(404, "Not found: the service has /, /scs and /availability\n");
}

}  // namespace serve
