// starhaul_py.cpp - the native part of the Python module (starhaul._core):
// one catalog handle per Catalog, fields fetched with the interpreter lock
// released into numpy record arrays, warnings and progress handed back to
// Python, Ctrl-C noticed while a fetch runs. The Python layer
// (starhaul/__init__.py) checks and converts the arguments before they get here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <starhaul/gsc.h>
#include "chart.h"
#include "cmdline.h"
#include "constants.h"
#include "fieldquery.h"
#include "listing.h"
#include "printable.h"
#include "selection.h"
#include "sources.h"
#include "sphere.h"

namespace py = pybind11;

namespace {

constexpr double kRadians = support::kRadiansPerDegree;
constexpr double kDegrees = support::kDegreesPerRadian;
// Characters of a star's name: "GSC RRRR-SSSSS" at the most.
constexpr int kNameChars = 14;
// How often a fetch on the main thread looks for a signal (Ctrl-C).
constexpr auto kSignalCheck = std::chrono::milliseconds(20);
// The hemisphere loads of the tool: centre Dec and diameter in degrees.
constexpr double kNorthFovDegrees = 194;
constexpr double kSouthFovDegrees = 164;

// One row of a field's array; its layout is the numpy dtype's (rowDtype):
// the schema of every table the module gives (match and cones add a target).
struct Row {
    char name[kNameChars];  // "GSC RRRR-SSSS", NUL padded
    int32_t region;
    int32_t star;
    char cls;               // 'S' a star, 'T' another object
    int16_t code;           // the catalog's class code: 0 a star (int16: VOTable has no int8)
    double ra;    // degrees, [0, 360)
    double dec;   // degrees
    double mag;   // magnitudes
    double dist;  // arc minutes from the field centre
};

py::dtype rowDtype() {
    py::dict d;
    d["names"] = py::make_tuple("name", "region", "star", "class", "class_code", "ra", "dec", "mag", "dist");
    d["formats"] = py::make_tuple("S14", "<i4", "<i4", "S1", "<i2", "<f8", "<f8", "<f8", "<f8");
    d["offsets"] = py::make_tuple(offsetof(Row, name), offsetof(Row, region), offsetof(Row, star),
                                  offsetof(Row, cls), offsetof(Row, code), offsetof(Row, ra), offsetof(Row, dec),
                                  offsetof(Row, mag), offsetof(Row, dist));
    d["itemsize"] = sizeof(Row);
    return py::dtype::from_args(d);
}

void fillRow(const GSCStar& s, double ra0, double dec0, Row* r) {
    int k = 0;
    for (; k < kNameChars && s.name[k] != '\0'; ++k) {
        const auto c = static_cast<unsigned char>(s.name[k]);
        r->name[k] = c >= 0x20 && c < 0x7f ? s.name[k] : '?';
    }
    for (; k < kNameChars; ++k) r->name[k] = '\0';
    r->region = s.region;
    r->star = s.star;
    r->cls = s.cls != 0 ? 'T' : 'S';
    r->code = static_cast<int16_t>(s.cls);
    double ra = s.ra * kDegrees;
    support::range(&ra, 360.0);
    r->ra = ra >= 360.0 ? 0.0 : ra;
    r->dec = s.dec * kDegrees;
    r->mag = s.mag;
    r->dist = support::separation(ra0, dec0, s.ra, s.dec) * kDegrees * 60;
}

// Rows of a field, handed to numpy without a copy. The first ones go on the
// heap; past kMapBytes they move, once, to memory mapped for them alone and
// grown by remapping (no copy, and untouched pages take no memory), so that
// a large field holds little more than its rows.
class RowBuffer {
public:
    RowBuffer() = default;
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;
    ~RowBuffer() { drop(mem_, bytes_, mapped_); }
    // Room for one more row; null when memory ran out.
    Row* next() {
        if (n_ == cap_ && !grow()) return nullptr;
        return &rows()[n_++];
    }
    Row* rows() { return static_cast<Row*>(mem_); }
    size_t size() const { return n_; }
    // The rows as a numpy array of dtype, which then owns the memory.
    py::array release(const py::dtype& dtype) {
        if (n_ == 0) return py::array(dtype, std::vector<py::ssize_t>{0}, std::vector<py::ssize_t>{});
        if (mapped_) {
            const size_t want = pageRound(n_ * sizeof(Row));
            if (want < bytes_) {
                void* p = mremap(mem_, bytes_, want, 0);
                if (p != MAP_FAILED) bytes_ = want;
            }
        }
        auto* owned = new Block{mem_, bytes_, mapped_};
        py::capsule base(owned, [](void* p) {
            auto* b = static_cast<Block*>(p);
            drop(b->mem, b->bytes, b->mapped);
            delete b;
        });
        void* data = mem_;
        const auto n = static_cast<py::ssize_t>(n_);
        mem_ = nullptr;
        bytes_ = n_ = cap_ = 0;
        mapped_ = false;
        return py::array(dtype, {n}, {static_cast<py::ssize_t>(sizeof(Row))}, data, base);
    }

private:
    static constexpr size_t kFirstBytes = 1 << 12;
    static constexpr size_t kMapBytes = 1 << 20;
    struct Block {
        void* mem;
        size_t bytes;
        bool mapped;
    };
    static void drop(void* mem, size_t bytes, bool mapped) {
        if (mapped) {
            munmap(mem, bytes);
        } else {
            std::free(mem);
        }
    }
    static size_t pageRound(size_t bytes) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }
    bool grow() {
        const size_t want = bytes_ == 0 ? kFirstBytes : bytes_ * 2;
        void* p;
        if (want <= kMapBytes) {
            p = std::realloc(mem_, want);
            if (p == nullptr) return false;
        } else if (!mapped_) {
            p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return false;
            std::memcpy(p, mem_, n_ * sizeof(Row));
            std::free(mem_);
            mapped_ = true;
        } else {
            p = mremap(mem_, bytes_, want, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) return false;
        }
        mem_ = p;
        bytes_ = want;
        cap_ = want / sizeof(Row);
        return true;
    }
    void* mem_ = nullptr;
    size_t bytes_ = 0;
    size_t n_ = 0;
    size_t cap_ = 0;
    bool mapped_ = false;
};

// Magnitude in hundredths, as the layer ranks the brightest.
int hundredths(double mag) { return static_cast<int>(std::floor(mag * 100 + 0.5)); }

// A row's rank in the layer's collector: the hundredths of its magnitude,
// its own values for the orders (RA from raFrom degrees, in [0, 360)).
struct RowRank {
    static int mag100(const Row& r) { return hundredths(r.mag); }
    static double key(const Row& r, SortKey key, const ListingField&, double raFrom) {
        if (key == SortKey::ra) {
            double k = r.ra - raFrom;
            support::range(&k, 360.0);
            return k;
        }
        return key == SortKey::dec ? r.dec : r.dist;
    }
};
using RowCollector = Collector<Row, RowRank>;

// The state of one fetch, reached by the catalog's callbacks through the
// fetching thread's pointer (the callbacks run on that thread only).
struct Fetch {
    bool mainThread = false;  // may look for signals
    py::object progress;      // Python callable(done, total), or None
    int lastDone = -1;        // regions done at the last call
    unsigned calls = 0;       // progress calls so far
    std::chrono::steady_clock::time_point nextCheck{};
    std::optional<py::error_already_set> error;  // raised in a callback: stops the fetch
    std::vector<std::string> warnings;
};

thread_local Fetch* current = nullptr;

void onReport(const char* line, void*) {
    if (current != nullptr) current->warnings.emplace_back(line);
}

int onProgress(const GSCProgress* p, void*) {
    Fetch* f = current;
    if (f == nullptr) return 0;
    const bool call = !f->progress.is_none() && p->regionsDone != f->lastDone;
    bool signals = false;
    // The clock read on every 256th call only: the scan calls this for every
    // probe (a few nanoseconds each), and a clock read costs more than the
    // probe itself.
    if (f->mainThread && (++f->calls & 255) == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= f->nextCheck) {
            signals = true;
            f->nextCheck = now + kSignalCheck;
        }
    }
    if (!call && !signals) return 0;
    py::gil_scoped_acquire gil;
    if (signals && PyErr_CheckSignals() != 0) {
        f->error.emplace();
        return 1;
    }
    if (call) {
        f->lastDone = p->regionsDone;
        try {
            f->progress(p->regionsDone, p->regionsTotal);
        } catch (py::error_already_set& e) {
            f->error.emplace(std::move(e));
            return 1;
        }
    }
    return 0;
}

py::handle catalogError;
py::handle catalogWarning;

// A library text as Python text: bytes that are no UTF-8 become U+FFFD.
py::str text(const char* bytes) {
    PyObject* t = PyUnicode_DecodeUTF8(bytes, static_cast<py::ssize_t>(std::strlen(bytes)), "replace");
    if (t == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(t);
}

[[noreturn]] void raiseCatalogError(const char* msg) {
    PyErr_SetObject(catalogError.ptr(), text(msg).ptr());
    throw py::error_already_set();
}

// The library's message with the layer's hint for sources after it.
[[noreturn]] void raiseCatalogError(const support::Sources& sources, const GSCField* field, const char* msg) {
    raiseCatalogError(support::hinted(sources, field, msg).c_str());
}

// The interpreter's main thread, the one that signal handlers run on.
unsigned long mainThread = 0;

bool onMainThread() { return PyThread_get_thread_ident() == mainThread; }

// The rows' dtype, made once (never freed: arrays may outlive the module).
const py::dtype* dtypeOfRows = nullptr;

class Catalog {
public:
    Catalog(const std::vector<std::string>& discs, std::optional<std::string> cache, bool useDisc,
            bool useCache, int jobs)
        : discs_(discs), cache_(std::move(cache)) {
        sources_.discs = discs_;
        sources_.cache = cache_ ? *cache_ : std::string();
        sources_.useDisc = useDisc;
        sources_.useCache = useCache && cache_.has_value();
        std::vector<const char*> paths;
        GSCConfig config = support::catalogConfig(sources_, jobs, &paths);
        config.report = onReport;
        config.progress = onProgress;
        char msg[GSC_MSGLEN] = "";
        Fetch opening;
        {
            py::gil_scoped_release release;
            current = &opening;
            cat_ = GSCOpen(&config, msg);
            current = nullptr;
        }
        warn(opening);
        if (cat_ == nullptr) raiseCatalogError(sources_, nullptr, msg);
    }
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;
    ~Catalog() { GSCClose(cat_); }

    // Streams the field to take(star, ctx) (null: counts it) with the lock released; raises
    // what a callback raised, CatalogError for a failed fetch, then the
    // fetch's warnings. Returns the library's count.
    int each(const GSCField& field, GSCStarEachFunc take, void* ctx, py::object progress) {
        Fetch fetch;
        fetch.mainThread = onMainThread();
        fetch.progress = std::move(progress);
        char msg[GSC_MSGLEN] = "";
        int n;
        {
            py::gil_scoped_release release;
            current = &fetch;
            n = take != nullptr ? GSCCatalogEach(cat_, &field, take, ctx, msg)
                                : GSCCatalogCount(cat_, &field, msg);
            current = nullptr;
        }
        if (fetch.error) throw std::move(*fetch.error);
        if (fetch.mainThread && PyErr_CheckSignals() != 0) throw py::error_already_set();
        warn(fetch);
        if (n < 0) raiseCatalogError(sources_, &field, msg);
        return n;
    }

    long count(double ra, double dec, double radius, double mag, bool hasBright, double bright, int cls,
               double boxWidth, double boxHeight) {
        const GSCField field = selectedField(ra, dec, radius, mag, hasBright, bright, cls, boxWidth, boxHeight);
        return each(field, nullptr, nullptr, py::none());
    }

    long load(bool south, py::object progress) {
        const GSCField field =
            south ? makeField(0, -90, kSouthFovDegrees / 2, 20) : makeField(0, 90, kNorthFovDegrees / 2, 20);
        return each(field, nullptr, nullptr, std::move(progress));
    }

    py::array cone(double ra, double dec, double radius, double mag, long brightest,
                   std::optional<std::string> sort, bool hasBright, double bright, int cls, double boxWidth,
                   double boxHeight) {
        const GSCField field = selectedField(ra, dec, radius, mag, hasBright, bright, cls, boxWidth, boxHeight);
        const SortKey key = sortOf(sort, brightest);
        const py::dtype& dtype = *dtypeOfRows;
        if (brightest == 0 && key == SortKey::scan) {
            // As the stars come, in memory for the rows alone.
            Sink sink{field.ra, field.dec, RowBuffer(), false};
            each(field, takeRow, &sink, py::none());
            if (sink.outOfMemory) throw std::bad_alloc();
            return sink.rows.release(dtype);
        }
        RowCollector rows(brightest);
        Gather gather{field.ra, field.dec, &rows, false};
        each(field, gatherRow, &gather, py::none());
        if (gather.outOfMemory) throw std::bad_alloc();
        rows.order(key, ListingField{field.ra, field.dec, field.fov, field.mag});
        RowBuffer out;
        for (long k = 0; k < rows.count(); ++k) put(&out, rows.at(k));
        return out.release(dtype);
    }

    // The rows of each star named in ids (the texts --id takes), in file
    // order, distances from its first row. Raises ValueError for a text that
    // names no star, LookupError naming the stars the catalog lacks.
    py::array find(const std::vector<std::string>& ids) {
        CommandLine cl{};
        const LongOption* id = longOption("id");
        for (const std::string& text : ids) {
            if (!id->store(&cl, text.c_str()))
                throw py::value_error("find: \"" + support::printable(text, 40) +
                                      "\" names no star: give GSC RRRR-SSSSS, RRRR-SSSSS or RRRR.SSSSS, "
                                      "region 1 to " + std::to_string(GSC_NREGIONS));
        }
        RowBuffer out;
        std::string missing;
        std::vector<Row> rows;
        for (const StarId& s : cl.ids) {
            rows.clear();
            Lookup lookup{&rows, false};
            run([&](char* msg) { return GSCCatalogFind(cat_, s.region, s.star, keepFound, &lookup, msg); });
            if (lookup.outOfMemory) throw std::bad_alloc();
            if (rows.empty()) {
                char name[48];
                std::snprintf(name, sizeof name, "GSC %04d-%04d: no such star", s.region, s.star);
                missing += (missing.empty() ? "" : "; ") + std::string(name);
            }
            // A repeated star's distances are from its first row.
            for (Row& r : rows) {
                r.dist = support::separation(rows[0].ra * kRadians, rows[0].dec * kRadians, r.ra * kRadians,
                                             r.dec * kRadians) *
                         kDegrees * 60;
                put(&out, r);
            }
        }
        if (!missing.empty()) {
            PyErr_SetString(PyExc_LookupError, missing.c_str());
            throw py::error_already_set();
        }
        return out.release(*dtypeOfRows);
    }

    // The stars of each field of a field list's lines (RA hours, Dec, FOV
    // and Mag degrees; fov and mag fill what a line leaves out), each field's
    // rows as cone's in its order: the rows and each row's line number.
    // Raises ValueError "NAME:LINE: why" for the first bad line, before any fetch.
    py::tuple fields(const std::vector<std::string>& lines, const std::string& name, std::optional<double> fov,
                     std::optional<double> mag, long brightest, std::optional<std::string> sort, bool hasBright,
                     double bright, int cls, double boxWidth, double boxHeight) {
        CommandLine cl{};
        cl.format = ListFormat::csv;
        cl.hasFov = fov.has_value();
        cl.fovDefault = support::degreesToRadians(fov.value_or(0));
        cl.hasMag = mag.has_value();
        cl.magDefault = mag.value_or(0);
        cl.hasBright = hasBright;
        cl.bright = bright;
        cl.cls = cls;
        cl.boxWidth = support::degreesToRadians(boxWidth);
        cl.boxHeight = support::degreesToRadians(boxHeight);
        cl.brightest = brightest;
        cl.sort = sortOf(sort, brightest);
        std::vector<ListingField> fields;
        for (size_t k = 0; k < lines.size(); ++k) {
            std::string line = lines[k];
            ListingField f{0, 0, 0, 0};
            f.fieldColumn = true;
            f.centre = false;
            f.fieldLine = static_cast<int>(k + 1);
            std::string bad;
            if (line.find('\0') != std::string::npos) bad = "holds a NUL character";
            const int read = bad.empty() ? readFieldLine(cl, line.data(), &f, &bad) : -1;
            if (read < 0)
                throw py::value_error(support::printable(name, 80) + ":" + std::to_string(k + 1) + ": " + bad);
            if (read > 0) fields.push_back(f);
        }
        RowBuffer out;
        std::vector<int32_t> lineOf;
        for (const ListingField& f : fields) {
            const GSCField g = fieldOf(cl, f);
            RowCollector rows(brightest);
            Gather gather{g.ra, g.dec, &rows, false};
            each(g, gatherRow, &gather, py::none());
            if (gather.outOfMemory) throw std::bad_alloc();
            rows.order(cl.sort, f);
            for (long k = 0; k < rows.count(); ++k) {
                put(&out, rows.at(k));
                lineOf.push_back(f.fieldLine);
            }
        }
        py::array_t<int32_t> numbers(static_cast<py::ssize_t>(lineOf.size()));
        if (!lineOf.empty()) std::memcpy(numbers.mutable_data(), lineOf.data(), lineOf.size() * sizeof(int32_t));
        return py::make_tuple(out.release(*dtypeOfRows), numbers);
    }

    // Keeps at most bytes of recently read cache files in memory (0: none).
    void setRegionCache(size_t bytes) {
        char msg[GSC_MSGLEN] = "";
        if (GSCCatalogRegionCache(cat_, bytes, msg) != 0) raiseCatalogError(msg);
    }

    // The spec's nth nearest star of each target (ra, dec: degrees) within
    // radius (degrees), as columns: target, name, region, star, class,
    // class_code, ra, dec, mag, dist (arc seconds); unmatched targets left
    // out, or kept (keep) with region 0 and NaN values.
    py::dict match(const py::array_t<double, py::array::c_style | py::array::forcecast>& ra,
                   const py::array_t<double, py::array::c_style | py::array::forcecast>& dec, double radius,
                   int nth, double mag, bool hasBright, double bright, int cls, int jobs, bool keep) {
        const size_t n = static_cast<size_t>(ra.size());
        std::vector<GSCMatch> found;
        GSCMatchSpec spec = makeSpec(radius, nth, mag, hasBright, bright, cls, jobs);
        Columns cols;
        run([&](char* msg) {
            std::vector<double> r, d;
            radians(ra.data(), dec.data(), n, r, d);
            found.resize(n);
            if (GSCCatalogMatch(cat_, r.data(), d.data(), n, &spec, found.data(), msg) < 0) return -1;
            for (size_t t = 0; t < n; ++t)
                if (keep || found[t].region != 0) cols.add(t, found[t], kDegrees * 3600);
            return 0;
        });
        return cols.release();
    }

    // Every star within radius (degrees; radii: one per centre, or empty) of
    // each centre, as match's columns with dist in arc minutes, by centre and
    // then distance.
    py::dict cones(const py::array_t<double, py::array::c_style | py::array::forcecast>& ra,
                   const py::array_t<double, py::array::c_style | py::array::forcecast>& dec, double radius,
                   const py::array_t<double, py::array::c_style | py::array::forcecast>& radii, double mag,
                   bool hasBright, double bright, int cls, int jobs) {
        const size_t n = static_cast<size_t>(ra.size());
        GSCMatchSpec spec = makeSpec(radius, 0, mag, hasBright, bright, cls, jobs);
        Columns cols;
        run([&](char* msg) {
            std::vector<double> r, d, each;
            radians(ra.data(), dec.data(), n, r, d);
            if (radii.size() > 0) {
                each.resize(n);
                for (size_t t = 0; t < n; ++t) each[t] = radii.data()[t] * kRadians;
                spec.radii = each.data();
            }
            std::vector<std::pair<size_t, GSCMatch>> all;
            auto take = [](size_t t, const GSCMatch* m, void* ctx) {
                static_cast<std::vector<std::pair<size_t, GSCMatch>>*>(ctx)->emplace_back(t, *m);
                return 0;
            };
            if (GSCCatalogMatchEach(cat_, r.data(), d.data(), n, &spec, take, &all, msg) < 0) return -1;
            std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
                if (a.first != b.first) return a.first < b.first;
                if (a.second.sep != b.second.sep) return a.second.sep < b.second.sep;
                if (a.second.region != b.second.region) return a.second.region < b.second.region;
                return a.second.star < b.second.star;
            });
            for (const auto& [t, m] : all) cols.add(t, m, kDegrees * 60);
            return 0;
        });
        return cols.release();
    }

    // Draws the field's finding chart into path as the tool's --chart does
    // for `starhaul --chart=path RA Dec 2*radius mag` and the same settings;
    // raises ValueError for a bad setting, OSError when the file cannot be
    // written, CatalogError when the fetch fails.
    void chart(const std::string& path, double ra, double dec, double radius, double mag, int size, int labels,
               bool invert, std::optional<std::string> title, const std::vector<std::pair<double, double>>& marks,
               const std::string& labelText, const std::string& paper, double boxWidth, double boxHeight,
               double boxPa) {
        ChartOptions o{};
        if (!parseChartFile(path.c_str(), &o)) throw py::value_error("path: name a FILE.png, FILE.svg or FILE.pdf");
        if (!parseChartLabelText(labelText.c_str(), &o.labelText))
            throw py::value_error("label_text: use both, id or mag");
        if (!parseChartPaper(paper.c_str(), &o.paper)) throw py::value_error("paper: use a4 or letter");
        if (static_cast<int>(marks.size()) > kChartMarksMax) throw py::value_error("marks: 16 at most");
        o.size = size;
        o.labels = labels;
        o.invert = invert ? 1 : 0;
        o.title = title ? title->c_str() : nullptr;
        for (const auto& [mra, mdec] : marks) {
            o.markRa[o.markCount] = support::degreesToRadians(mra);
            o.markDec[o.markCount++] = support::degreesToRadians(mdec);
        }
        o.drawnAt = chartDrawnAt(std::getenv("SOURCE_DATE_EPOCH"));
        const GSCField field = makeField(ra, dec, radius, mag);
        ChartFeed feed{ChartStars(chartStarCap(o)), false};
        each(field, takeChartStar, &feed, py::none());
        if (feed.outOfMemory) throw std::bad_alloc();
        // The marks, the box and its angle converted as the tool converts them.
        const ChartField drawn{field.ra,
                               field.dec,
                               field.fov,
                               mag,
                               support::degreesToRadians(boxWidth),
                               support::degreesToRadians(boxHeight),
                               support::degreesToRadians(boxPa),
                               feed.stars.fed()};
        char msg[GSC_MSGLEN] = "";
        int rc;
        {
            py::gil_scoped_release release;
            rc = writeChart(o, drawn, feed.stars.kept(), "Guide Star Catalog", msg, sizeof msg);
        }
        if (rc != 0) {
            PyErr_SetString(PyExc_OSError, msg);
            throw py::error_already_set();
        }
    }

private:
    struct ChartFeed {
        ChartStars stars;
        bool outOfMemory;
    };
    static int takeChartStar(const GSCStar* s, void* ctx) {
        auto* feed = static_cast<ChartFeed*>(ctx);
        if (feed->stars.add(chartStarOf(*s)) == 0) return 0;
        feed->outOfMemory = true;
        return 1;
    }

    // Issues the warning lines of fetch as CatalogWarning at the caller's line.
    static void warn(const Fetch& fetch) {
        for (const std::string& line : fetch.warnings) {
            const py::str message = text(line.c_str());
            if (PyErr_WarnEx(catalogWarning.ptr(), PyUnicode_AsUTF8(message.ptr()), 2) != 0) {
                throw py::error_already_set();
            }
        }
    }

    // The match of the nth nearest star within radius (degrees) with the
    // selections: the query layer's spec.
    static GSCMatchSpec makeSpec(double radius, int nth, double mag, bool hasBright, double bright, int cls,
                                 int jobs) {
        support::FieldQuery q{};
        q.mag = mag;
        q.hasBright = hasBright ? 1 : 0;
        q.bright = bright;
        q.cls = cls;
        return support::matchSpec(q, radius * kRadians, nth, jobs);
    }

    static void radians(const double* ra, const double* dec, size_t n, std::vector<double>& r,
                        std::vector<double>& d) {
        r.resize(n);
        d.resize(n);
        for (size_t t = 0; t < n; ++t) {
            r[t] = ra[t] * kRadians;
            d[t] = dec[t] * kRadians;
        }
    }

    // Runs body(msg) with the lock released as a fetch runs (warnings,
    // progress, Ctrl-C); raises as each() does when it returns -1.
    template <typename Body>
    void run(Body&& body) {
        Fetch fetch;
        fetch.mainThread = onMainThread();
        fetch.progress = py::none();
        char msg[GSC_MSGLEN] = "";
        int rc;
        {
            py::gil_scoped_release release;
            current = &fetch;
            try {
                rc = body(msg);
            } catch (const std::bad_alloc&) {
                snprintf(msg, sizeof msg, "No more memory");
                rc = -1;
            }
            current = nullptr;
        }
        if (fetch.error) throw std::move(*fetch.error);
        if (fetch.mainThread && PyErr_CheckSignals() != 0) throw py::error_already_set();
        warn(fetch);
        if (rc < 0) raiseCatalogError(sources_, nullptr, msg);
    }

    // The columns of match and cones, filled without the lock and made
    // numpy arrays with it.
    struct Columns {
        std::vector<int64_t> target;
        std::vector<char> name;  // kNameChars bytes a row, NUL padded
        std::vector<int32_t> region, star;
        std::vector<char> cls;   // 'S' a star, 'T' another object, '\0' no star
        std::vector<int16_t> code;
        std::vector<double> ra, dec, mag, dist;
        void add(size_t t, const GSCMatch& m, double distScale) {
            target.push_back(static_cast<int64_t>(t));
            const size_t at = name.size();
            name.resize(at + kNameChars, '\0');
            const bool found = m.region != 0;
            if (found) {
                char text[32];
                snprintf(text, sizeof text, "GSC %04d-%04d", m.region, m.star);
                std::memcpy(&name[at], text, std::min<size_t>(kNameChars, std::strlen(text)));
            }
            region.push_back(m.region);
            star.push_back(found ? m.star : 0);
            cls.push_back(found ? (m.cls != 0 ? 'T' : 'S') : '\0');
            code.push_back(static_cast<int16_t>(found ? m.cls : -1));
            double r = m.ra * kDegrees;
            support::range(&r, 360.0);
            ra.push_back(found ? (r >= 360.0 ? 0.0 : r) : NAN);
            dec.push_back(found ? m.dec * kDegrees : NAN);
            mag.push_back(found ? m.mag : NAN);
            dist.push_back(found ? m.sep * distScale : NAN);
        }
        template <typename T>
        static py::array take(std::vector<T>& v) {
            py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
            if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
            v = {};
            return a;
        }
        py::dict release() {
            py::dict d;
            d["target"] = take(target);
            py::array names(py::dtype("S14"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(region.size())});
            if (!name.empty()) std::memcpy(names.mutable_data(), name.data(), name.size());
            name = {};
            d["name"] = names;
            d["region"] = take(region);
            d["star"] = take(star);
            py::array letters(py::dtype("S1"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(cls.size())});
            if (!cls.empty()) std::memcpy(letters.mutable_data(), cls.data(), cls.size());
            cls = {};
            d["class"] = letters;
            d["class_code"] = take(code);
            d["ra"] = take(ra);
            d["dec"] = take(dec);
            d["mag"] = take(mag);
            d["dist"] = take(dist);
            return d;
        }
    };

    // The field of a cone (degrees, radius) without selections, through the
    // query layer, so that the tool and the module ask one field.
    static GSCField makeField(double ra, double dec, double radius, double mag) {
        return support::queryField(support::coneQuery(ra, dec, radius, mag));
    }

    // The field of a cone (degrees, radius) with the selections: a bright
    // limit (when hasBright), a class (GSC_CLASS_*), a box width by height
    // (degrees, converted as --box; 0: none), which must lie inside the cone.
    static GSCField selectedField(double ra, double dec, double radius, double mag, bool hasBright, double bright,
                                  int cls, double boxWidth, double boxHeight) {
        support::FieldQuery q = support::coneQuery(ra, dec, radius, mag);
        q.hasBright = hasBright ? 1 : 0;
        q.bright = bright;
        q.cls = cls;
        q.boxWidth = support::degreesToRadians(boxWidth);
        q.boxHeight = support::degreesToRadians(boxHeight);
        double neededFov = 0;
        if (!support::boxFits(q, &neededFov)) {
            char why[160];
            std::snprintf(why, sizeof why,
                          "box: its corners lie outside the cone of radius %g; give a radius of at least %.5f",
                          radius, neededFov / 2);
            throw py::value_error(why);
        }
        return support::queryField(q);
    }

    // The order sort names (the layer's names), else scan, or mag with brightest.
    static SortKey sortOf(const std::optional<std::string>& sort, long brightest) {
        SortKey key = brightest > 0 ? SortKey::mag : SortKey::scan;
        if (sort && !parseSortKey(sort->c_str(), &key))
            throw py::value_error("sort: must be one of scan, mag, ra, dec, dist, not '" + *sort + "'");
        return key;
    }

    static const LongOption* longOption(const char* name) {
        for (const LongOption& o : longOptions) {
            if (std::strcmp(o.name, name) == 0) return &o;
        }
        throw std::logic_error(std::string("no option --") + name);
    }

    static void put(RowBuffer* out, const Row& r) {
        Row* slot = out->next();
        if (slot == nullptr) throw std::bad_alloc();
        *slot = r;
    }

    // The rows of a field fed into the layer's collector.
    struct Gather {
        double ra0, dec0;
        RowCollector* rows;
        bool outOfMemory;
    };
    static int gatherRow(const GSCStar* s, void* ctx) {
        auto* g = static_cast<Gather*>(ctx);
        Row r;
        fillRow(*s, g->ra0, g->dec0, &r);
        if (g->rows->add(r) == 0) return 0;
        g->outOfMemory = true;
        return 1;
    }

    // The rows of one star looked up (distances set after).
    struct Lookup {
        std::vector<Row>* rows;
        bool outOfMemory;
    };
    static int keepFound(const GSCStar* s, void* ctx) {
        auto* l = static_cast<Lookup*>(ctx);
        Row r;
        fillRow(*s, 0, 0, &r);
        try {
            l->rows->push_back(r);
        } catch (const std::bad_alloc&) {
            l->outOfMemory = true;
            return 1;
        }
        return 0;
    }

    struct Sink {
        double ra0, dec0;
        RowBuffer rows;
        bool outOfMemory;
    };
    static int takeRow(const GSCStar* s, void* ctx) {
        auto* sink = static_cast<Sink*>(ctx);
        Row* r = sink->rows.next();
        if (r == nullptr) {
            sink->outOfMemory = true;
            return 1;
        }
        fillRow(*s, sink->ra0, sink->dec0, r);
        return 0;
    }

    std::vector<std::string> discs_;
    std::optional<std::string> cache_;
    support::Sources sources_;  // for the hints after a failure
    GSCCatalog* cat_ = nullptr;
};

}  // namespace

namespace {

// A new exception class name of module m (shown as starhaul.name), derived
// from base; it lives as long as the process.
py::handle newException(py::module_& m, const char* name, PyObject* base, const char* doc) {
    const std::string qualified = std::string("starhaul.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (type == nullptr) throw py::error_already_set();
    m.attr(name) = py::handle(type);
    return type;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Native part of the starhaul module: use the starhaul package instead.";

    catalogError = newException(m, "CatalogError", PyExc_OSError,
                                "A catalog could not be opened or a fetch failed; the text is the catalog "
                                "library's message, with the tool's hint after it where one fits, e.g. "
                                "\"No GSC files in /media/gsc/gsc; /media/gsc/gsc is a disc's gsc folder; the "
                                "mount point is the directory above it: /media/gsc\".");
    catalogWarning = newException(m, "CatalogWarning", PyExc_UserWarning,
                                  "Trouble a fetch met and went on past, e.g. \"8470.gsc: 12 stars short\" "
                                  "or \"3 more regions not cached\".");

    dtypeOfRows = new py::dtype(rowDtype());
    m.attr("dtype") = *dtypeOfRows;
    mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    m.attr("version") = GSC_VERSION;

    py::class_<Catalog>(m, "Catalog")
        .def(py::init<const std::vector<std::string>&, std::optional<std::string>, bool, bool, int>(),
             py::arg("discs"), py::arg("cache"), py::arg("use_disc"), py::arg("use_cache"), py::arg("jobs"))
        .def("count", &Catalog::count, py::arg("ra"), py::arg("dec"), py::arg("radius"), py::arg("mag"),
             py::arg("has_bright"), py::arg("bright"), py::arg("cls"), py::arg("box_width"), py::arg("box_height"))
        .def("load", &Catalog::load, py::arg("south"), py::arg("progress"))
        .def("chart", &Catalog::chart, py::arg("path"), py::arg("ra"), py::arg("dec"), py::arg("radius"),
             py::arg("mag"), py::arg("size"), py::arg("labels"), py::arg("invert"), py::arg("title"),
             py::arg("marks"), py::arg("label_text"), py::arg("paper"), py::arg("box_width"),
             py::arg("box_height"), py::arg("box_pa"))
        .def("cone", &Catalog::cone, py::arg("ra"), py::arg("dec"), py::arg("radius"), py::arg("mag"),
             py::arg("brightest"), py::arg("sort"), py::arg("has_bright"), py::arg("bright"), py::arg("cls"),
             py::arg("box_width"), py::arg("box_height"))
        .def("find", &Catalog::find, py::arg("ids"))
        .def("fields", &Catalog::fields, py::arg("lines"), py::arg("name"), py::arg("fov"), py::arg("mag"),
             py::arg("brightest"), py::arg("sort"), py::arg("has_bright"), py::arg("bright"), py::arg("cls"),
             py::arg("box_width"), py::arg("box_height"))
        .def("set_region_cache", &Catalog::setRegionCache, py::arg("bytes"))
        .def("match", &Catalog::match, py::arg("ra"), py::arg("dec"), py::arg("radius"), py::arg("nth"),
             py::arg("mag"), py::arg("has_bright"), py::arg("bright"), py::arg("cls"), py::arg("jobs"),
             py::arg("keep"))
        .def("cones", &Catalog::cones, py::arg("ra"), py::arg("dec"), py::arg("radius"), py::arg("radii"),
             py::arg("mag"), py::arg("has_bright"), py::arg("bright"), py::arg("cls"), py::arg("jobs"));
}
