// service.cpp - the cone search, the page and the availability document.
#include "service.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <starhaul/gsc.h>

#include "chart.h"
#include "fieldquery.h"
#include "listing.h"
#include "sources.h"
#include "query.h"
#include "fitstable.h"
#include "table.h"
#include "vosi.h"

namespace serve {
namespace {

// Errors and both VOTable serializations go out under this type, and so does an error for a
// request that asked for CSV or FITS, so a client has to read the type of the reply and not assume
// the format it asked for.
constexpr char kVotableType[] = "text/xml;content=x-votable";

// A document written through C stdio into memory.
class Document {
public:
    // open_memstream keeps the addresses of data_ and size_ and updates both as the stream is
    // flushed or closed, so the object must stay where it was built. A failed open leaves fp_
    // null, which callers test before writing.
    Document() : fp_(open_memstream(&data_, &size_)) {}
    // The stream is closed before the buffer is freed, because fclose still flushes into that
    // buffer and may move it. After a failed open data_ is null and free does nothing.
    ~Document() {
        if (fp_ != nullptr) std::fclose(fp_);
        std::free(data_);
    }
    // A copy would close the same stream and free the same buffer a second time.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    FILE* fp() const { return fp_; }
    // The text written; empty when memory ran out.
    std::string text() {
        if (fp_ == nullptr) return {};
        // data_ and size_ are only valid after a flush, so the flush must come before the string
        // is built. ferror also catches a write that failed earlier, which would otherwise pass as
        // a shortened document.
        const bool failed = std::fflush(fp_) != 0 || std::ferror(fp_);
        return failed ? std::string() : std::string(data_, size_);
    }

private:
    // data_ and size_ must stay declared before fp_: members are initialized in this order, and
    // the other way round their initializers would run after open_memstream had been given their
    // addresses.
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* fp_;
};

// The status stays 200 and rows stays -1, so the failure shows only in the document. If no memory
// stream can be opened the body is empty.
Reply errorReply(const char* message) {
    Reply r;
    r.contentType = kVotableType;
    Document doc;
    if (doc.fp() != nullptr) writeVotableError(doc.fp(), message);
    r.body = doc.text();
    return r;
}

// A star callback that stops at the first star: clientMessage only wants to know whether a lookup
// works, not what it finds.
int takeNothing(const GSCStar*, void*) { return 1; }

// The catalog's message about field as a client may see it: one that names
// a file or a directory of the server's says instead which of the field's
// regions cannot be read, or that the catalog could not be read (the whole
// message goes to the server's log).
// Whether text names a mount point or the cache of the server's, or (with
// anyPath) any path at all.
bool namesServerPath(const ServiceSettings& settings, const std::string& text, bool anyPath = true) {
    bool names = anyPath && text.find('/') != std::string::npos;
    // Empty entries are skipped, since find("") matches at position 0 and would make every text
    // look like one that names a path.
    for (const std::string& d : settings.discs) names = names || (!d.empty() && text.find(d) != std::string::npos);
    if (!settings.cache.empty()) names = names || text.find(settings.cache) != std::string::npos;
    return names;
}

// A message without a path is returned unchanged. Otherwise the regions are probed again one at a
// time, with a separate buffer for their messages, so that the caller's msg is still intact
// afterwards.
std::string clientMessage(GSCCatalog* cat, const ServiceSettings& settings, const GSCField& field,
                          const char* msg) {
    const std::string text = msg;
    if (!namesServerPath(settings, text)) return text;
    // The first of the field's regions whose first star cannot be looked up.
    constexpr int kMostRegions = GSC_NREGIONS;
    std::vector<int> ids(kMostRegions);
    char why[GSC_MSGLEN];
    const int n = GSCFieldRegions(&field, ids.data(), kMostRegions, why);
    // 0 stands for no region found, as region numbers start at 1.
    int region = 0;
    // A negative n skips the loop and leads to the general message. The bound on k keeps the index
    // inside ids whatever count is returned, and the loop ends at the first region that fails.
    for (int k = 0; k < n && k < kMostRegions && region == 0; ++k) {
        if (GSCCatalogFind(cat, ids[k], 1, takeNothing, nullptr, why) < 0) region = ids[k];
    }
    char out[96];
    if (region > 0) {
        std::snprintf(out, sizeof out, "region %d is not available on this service", region);
    } else {
        std::snprintf(out, sizeof out, "the catalog could not be read on this service");
    }
    return out;
}

// What the fetch of a cone feeds: rows written until limit, then overflow.
struct ConeFeed {
    ConeTable* table;
    FitsTable* fits;  // the FITS table instead, or null
    const ListingField* field;
    long limit;
    long rows;
    bool overflow;
    // cone takes a non-empty first character as a failure, so this must start as "".
    char fitsFailure[GSC_MSGLEN];  // the FITS table's message, "" while none
};

// Returning 1 ends the fetch, 0 asks for the next star. cone tells the reasons for an early end
// apart afterwards by overflow and fitsFailure.
int takeStar(const GSCStar* star, void* ctx) {
    ConeFeed* feed = static_cast<ConeFeed*>(ctx);
    // Tested before the row is written, so overflow means that one star more than the limit
    // exists. With a limit of 50, a field of exactly 50 stars is complete, and the 51st sets the
    // flag.
    if (feed->rows == feed->limit) {
        feed->overflow = true;
        return 1;
    }
    StarValues v;
    starValues(*star, feed->field->ra, feed->field->dec, &v);
    if (feed->fits != nullptr) {
        if (feed->fits->add(v, 0, feed->fitsFailure, sizeof feed->fitsFailure) != 0) return 1;
    } else {
        feed->table->row({v.name, v.region, v.star, v.cls, v.ra, v.dec, v.mag, v.dist});
    }
    // Counted only after the row was accepted; the number ends up in Reply::rows.
    ++feed->rows;
    return 0;
}

// Ten significant digits without trailing zeros, so 83.82 is echoed as "83.82" and 20 as "20".
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// k is an index into coneInputs(), so the ConeInput values and the order of that array must agree.
// Only the value is owned by the result; the other texts belong to the constant array.
RequestParam inputParam(ConeInput k, std::string value) {
    const ConeColumn& i = coneInputs()[k];
    return {i.name, i.datatype, i.unit, i.ucd, i.description, std::move(value)};
}

const char* contentType(TableFormat format) {
    if (format == TableFormat::fits) return "application/fits";
    return format == TableFormat::csv ? "text/csv; charset=utf-8" : kVotableType;
}

// The answer to MAXREC=0: each input is described with an empty value, and the catalog is not
// touched. rows is 0 and not -1, as the document does hold a table, with no stars in it.
Reply metadata() {
    std::vector<RequestParam> inputs;
    for (int k = 0; k < kConeInputs; ++k) inputs.push_back(inputParam(static_cast<ConeInput>(k), ""));
    Document doc;
    if (doc.fp() == nullptr) return errorReply("Out of memory");
    writeServiceMetadata(doc.fp(), inputs);
    Reply r;
    r.contentType = kVotableType;
    r.body = doc.text();
    if (r.body.empty()) return errorReply("Out of memory");
    r.rows = 0;
    return r;
}

// Nothing is sent while the table is being built, so a failure at any step can drop the partial
// document and return an error document in its place.
Reply cone(GSCCatalog* cat, const ServiceSettings& settings, std::string_view query) {
    char msg[GSC_MSGLEN];
    ConeQuery q;
    if (parseConeQuery(query, settings.maxRadius, &q, msg) != 0) return errorReply(msg);
    if (q.maxrec == 0) return metadata();

    // The request as PARAMs.
    std::vector<RequestParam> params = {inputParam(kRA, number(q.ra)), inputParam(kDEC, number(q.dec)),
                                        inputParam(kSR, number(q.sr)), inputParam(kMAG, number(q.mag)),
                                        inputParam(kVERB, std::to_string(q.verb))};
    // A negative maxrec means that the request set no limit, so none is echoed.
    if (q.maxrec >= 0) params.push_back(inputParam(kMAXREC, std::to_string(q.maxrec)));

    const GSCField field = support::queryField(support::coneQuery(q.ra, q.dec, q.sr, q.mag));
    const ListingField shown{field.ra, field.dec, field.fov, field.mag};
    // MAXREC up to the service's limit cuts the table (QUERY_STATUS
    // OVERFLOW); a field past the limit itself is refused.
    const bool cut = q.maxrec >= 0 && q.maxrec <= settings.maxRecords;
    const long limit = cut ? q.maxrec : settings.maxRecords;

    Document doc;
    if (doc.fp() == nullptr) return errorReply("Out of memory");
    // FITS: the query layer's table of every column, the request as keywords.
    std::unique_ptr<FitsTable> fits;
    if (q.format == TableFormat::fits) {
        if (!fitsTablesAvailable()) return errorReply("RESPONSEFORMAT fits: this service was built without CFITSIO");
        std::vector<VotableParam> keywords;
        // The keywords point into the strings of params, so params must not change or go away
        // before begin has used them.
        for (const RequestParam& p : params) keywords.push_back({p.name, p.datatype, p.unit, p.value.c_str()});
        fits = std::make_unique<FitsTable>();
        if (fits->begin(shown, keywords, msg, sizeof msg) != 0) return errorReply(msg);
    }
    // Built for FITS too, but then it writes nothing: the constructor only stores its arguments,
    // and begin, row and end are skipped.
    ConeTable table(doc.fp(), q.format, q.verb);
    if (fits == nullptr) table.begin(params);
    ConeFeed feed{&table, fits.get(), &shown, limit, 0, false, ""};
    // SR=0 skips the fetch and gives a valid table without rows.
    if (q.sr > 0 && GSCCatalogEach(cat, &field, takeStar, &feed, msg) < 0) {
        // The layer's hint for the sources after the message: the whole of
        // it in the log, in the document unless it names a mount point or
        // the cache.
        support::Sources sources;
        sources.discs = settings.discs;
        sources.cache = settings.cache;
        sources.useDisc = !settings.discs.empty();
        sources.useCache = !settings.cache.empty();
        const std::string hint = support::failureHint(sources, &field, msg);
        if (settings.log != nullptr) settings.log(support::hinted(sources, &field, msg).c_str());
        // Built from msg, which the log line above has already received in full. The hint is
        // checked apart from the message, with a looser test, because a relative file name in it
        // may be shown.
        std::string client = clientMessage(cat, settings, field, msg);
        // (A region's file below its disc, "gsc/s2230/6501.gsc", names none.)
        if (!hint.empty() && !namesServerPath(settings, hint, false)) client += "; " + hint;
        return errorReply(client.c_str());
    }
    // Reaching the service's own limit is refused outright rather than sent as a partial table,
    // which is only done when the client asked for a cut.
    if (feed.overflow && !cut) {
        std::snprintf(msg, sizeof msg,
                      "The field holds more than %ld stars, the service's limit: "
                      "ask for a smaller SR or a brighter MAG, or set MAXREC",
                      settings.maxRecords);
        return errorReply(msg);
    }
    // A failed add stops the fetch through the callback, so the result of GSCCatalogEach is not
    // relied on to report it.
    if (feed.fitsFailure[0] != '\0') return errorReply(feed.fitsFailure);
    if (fits != nullptr) {
        if (fits->finish(doc.fp(), msg, sizeof msg) != 0) return errorReply(msg);
    } else {
        // The status can only be written here, once the fetch has shown whether a further star
        // exists.
        table.end(feed.overflow ? "OVERFLOW" : "OK");
    }
    Reply r;
    r.contentType = contentType(q.format);
    r.body = doc.text();
    // A finished table is never empty, so an empty body means that the memory stream failed.
    if (r.body.empty()) return errorReply("Out of memory");
    r.rows = feed.rows;
    return r;
}

Reply page(const ServiceSettings& settings, std::string_view host) {
    // The Host header comes from the client and goes into HTML, so it is escaped; without one the
    // listening address is used.
    std::string base = "http://" + xmlEscaped(host.empty() ? std::string_view(settings.listen) : host);
    std::string discs;
    for (const std::string& d : settings.discs)
        discs += (discs.empty() ? "<code>" : ", <code>") + xmlEscaped(d) + "</code>";
    if (discs.empty()) discs = "none (the cache alone)";
    const std::string cache =
        settings.cache.empty() ? std::string("none") : "<code>" + xmlEscaped(settings.cache) + "</code>";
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
        "<p>A finding chart of a cone (a PNG, RA, DEC, SR up to 60 degrees and MAG as above): "
        "<a href=\"/chart.png?RA=83.82&amp;DEC=-5.39&amp;SR=0.75&amp;MAG=12\">"
        "/chart.png?RA=83.82&amp;DEC=-5.39&amp;SR=0.75&amp;MAG=12</a></p>\n"
        "<p>VOSI: <a href=\"/capabilities\">capabilities</a>, <a href=\"/tables\">tables</a>, "
        "<a href=\"/availability\">availability</a>; <a href=\"/coverage\">coverage</a> (MOC)</p>\n"
        "</body>\n</html>\n";
    return r;
}

// The status is 200 even when the catalog is down; the state is told inside the document. A note
// that names a path goes to the log and is replaced by a general sentence.
Reply availability(GSCCatalog* cat, const ServiceSettings& settings) {
    char msg[GSC_MSGLEN];
    const bool up = GSCCatalogCheck(cat, msg) == 0;
    std::string note = msg;
    if (!up && namesServerPath(settings, note)) {
        if (settings.log != nullptr) settings.log(msg);
        note = "a mount point or the cache of this service is not available";
    }
    Reply r;
    r.contentType = "text/xml";
    r.body = availabilityDocument(up, settings.upSince, note);
    return r;
}

// The service's address for the documents that name its URLs.
std::string baseUrl(const ServiceSettings& settings, std::string_view host) {
    return "http://" + std::string(host.empty() ? std::string_view(settings.listen) : host);
}

// The text is copied into the body, so callers may pass the c_str() of a temporary string.
Reply plain(int status, const char* text) {
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text;
    return r;
}

// The cone's finding chart, as the tool draws `starhaul --chart=c.png RA Dec
// 2*SR MAG` (1024 pixels, the brightest it can show, whatever the field
// holds): 400 with a line for a bad request, 503 when the fetch failed.
Reply chartReply(GSCCatalog* cat, const ServiceSettings& settings, std::string_view query) {
    char msg[GSC_MSGLEN];
    ConeQuery q;
    // Unlike the cone search, a chart reports errors through the HTTP status, as a client
    // expecting an image would not read a VOTable.
    if (parseConeQuery(query, settings.maxRadius, &q, msg) != 0) return plain(400, (std::string(msg) + "\n").c_str());
    // The chart's limit is on the full width, so SR counts twice: SR=0.75 draws 1.5 degrees.
    // Written as a negation, the test also refuses a radius that is not a number.
    if (!(q.sr > 0 && 2 * q.sr <= kChartMaxFovDegrees))
        return plain(400, "SR: a chart needs a radius above 0 and up to 60 degrees\n");
    ChartOptions options{};
    options.format = ChartFormat::png;
    // SOURCE_DATE_EPOCH, when set, lets the drawing time be fixed from outside, so that the same
    // request can give the same image again.
    options.drawnAt = chartDrawnAt(std::getenv("SOURCE_DATE_EPOCH"));
    const GSCField field = support::queryField(support::coneQuery(q.ra, q.dec, q.sr, q.mag));
    struct Feed {
        ChartStars stars;
        bool outOfMemory;
    } feed{ChartStars(chartStarCap(options)), false};
    // The lambda captures nothing, which lets it convert to the plain function pointer the catalog
    // takes; its state travels through ctx.
    auto take = [](const GSCStar* s, void* ctx) {
        auto* f = static_cast<Feed*>(ctx);
        // Once memory has run out the flag stays set and add is not called again.
        f->outOfMemory = f->outOfMemory || f->stars.add(chartStarOf(*s)) != 0;
        return f->outOfMemory ? 1 : 0;
    };
    if (GSCCatalogEach(cat, &field, take, &feed, msg) < 0 || feed.outOfMemory) {
        // A fetch stopped by the callback leaves no message of its own about memory, so msg is
        // filled here before it is logged and sent.
        if (feed.outOfMemory) std::snprintf(msg, sizeof msg, "Out of memory");
        if (settings.log != nullptr) settings.log(msg);
        return plain(503, (clientMessage(cat, settings, field, msg) + "\n").c_str());
    }
    const ChartField drawn{field.ra, field.dec, field.fov, field.mag, 0, 0, 0, feed.stars.fed()};
    Reply r;
    // The image is written straight into the reply's body. On failure that reply is dropped and a
    // new text reply is returned.
    if (chartBytes(options, drawn, feed.stars.kept(), "Guide Star Catalog", &r.body, msg, sizeof msg) != 0) {
        if (settings.log != nullptr) settings.log(msg);
        return plain(503, (std::string(msg) + "\n").c_str());
    }
    r.contentType = "image/png";
    return r;
}

}  // namespace

Reply answer(GSCCatalog* cat, const ServiceSettings& settings, std::string_view method,
             std::string_view target, bool hasBody, std::string_view host) {
    // HEAD gets the same reply as GET, body included, so leaving out the body is up to the caller.
    // close is set so that the connection is not used again after a refused request.
    if ((method != "GET" && method != "HEAD") || hasBody) {
        Reply r = plain(405, "Only GET and HEAD without a body are served\n");
        r.close = true;
        return r;
    }
    // For "/scs?RA=1" the path is "/scs" and the query "RA=1". Without a question mark substr(0,
    // npos) takes the whole target, and the query is empty.
    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    if (path == "/scs") return cone(cat, settings, query);
    if (path == "/") return page(settings, host);
    if (path == "/availability") return availability(cat, settings);
    if (path == "/capabilities") {
        Reply r;
        r.contentType = "text/xml";
        r.body = capabilitiesDocument(baseUrl(settings, host), settings.maxRadius, settings.maxRecords);
        return r;
    }
    // The pointer is checked before the lock, as the mutex lives in the map. The lock is held
    // until the map or the failure text has been copied into the reply, so another thread holding
    // the same mutex to replace them cannot change them halfway.
    if (path == "/coverage") {
        if (settings.coverage == nullptr) return plain(404, "Not found: no coverage map\n");
        std::lock_guard<std::mutex> lock(settings.coverage->mutex);
        if (settings.coverage->moc.empty()) {
            const std::string& why = settings.coverage->failure;
            return plain(503, (why.empty() ? std::string("The coverage map is being made\n") : why + "\n").c_str());
        }
        Reply r;
        r.contentType = "application/fits";
        r.body = settings.coverage->moc;
        return r;
    }
    if (path == "/tables") {
        Reply r;
        r.contentType = "text/xml";
        r.body = tablesDocument();
        return r;
    }
    if (path == "/chart.png") return chartReply(cat, settings, query);
    return plain(404, "Not found: the service has /, /scs, /chart.png, /capabilities, /tables, /availability and /coverage\n");
}

}  // namespace serve
