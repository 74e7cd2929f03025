// serve_test.cpp - the cone-search service (starhaul serve) against real
// clients: pyvo, STILTS cone and votlint, astropy; its error documents, its
// refusals of hostile requests, a mount point that goes away and comes back,
// a port in use, a cold cache filled by concurrent queries, and a stop
// signal during queries. Every server is started by the test on a free
// loopback port and stopped by it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <starhaul/gsc.h>

#include "gsc/index.h"
#include "testutil.h"

#ifdef STARHAUL_HAVE_CHEALPIX
#include <chealpix.h>
#endif

#ifndef STARHAUL_PYTHON
#define STARHAUL_PYTHON ""
#endif
#ifndef STARHAUL_STILTS
#define STARHAUL_STILTS ""
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Seconds a server may take to start, to stop, and one request to finish.
constexpr int kStartSeconds = 30;
constexpr int kStopSeconds = 20;
constexpr int kRequestSeconds = 30;

// A running `starhaul serve` with its standard error in a file.
class Server {
public:
    // addressSpace > 0: the server runs under that RLIMIT_AS, in bytes (not
    // under a sanitizer, whose shadow memory needs more).
    Server(const std::vector<std::string>& args, const std::string& logPath, long long addressSpace = 0)
        : log_(logPath) {
        RunOptions how;
        how.stdoutPath = "/dev/null";
        how.stderrPath = logPath;
        how.env = {{"STARHAUL_DISC", std::nullopt},
                   {"STARHAUL_CACHE", std::nullopt},
                   {"STARHAUL_JOBS", std::nullopt}};
        std::vector<std::string> argv{"starhaul", "serve", "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (addressSpace > 0 && !kSanitized) {
            argv[0] = starhaulPath();
            argv.insert(argv.begin(), {"prlimit", "--as=" + std::to_string(addressSpace)});
            child_ = startProgram("/usr/bin/prlimit", argv, how);
        } else {
            child_ = startProgram(starhaulPath(), argv, how);
        }
        // The port is the one the listening line names.
        const long long deadline = monotonicMs() + 1000LL * kStartSeconds;
        while (monotonicMs() < deadline) {
            const std::string text = log();
            const std::string mark = "listening on http://127.0.0.1:";
            const size_t at = text.find(mark);
            if (at != std::string::npos && text.find('/', at + mark.size()) != std::string::npos) {
                port_ = std::atoi(text.c_str() + at + mark.size());
                return;
            }
            if (childEnded(child_)) {
                ADD_FAILURE() << "the server ended at start:\n" << text;
                return;
            }
            usleep(20000);
        }
        ADD_FAILURE() << "the server did not start listening:\n" << log();
    }
    ~Server() {
        if (child_.pid > 0) stop();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Sends SIGTERM and waits: the exit status, or -1 when killed at the time limit.
    int stop() {
        if (child_.pid <= 0) return -1;
        kill(child_.pid, SIGTERM);
        child_.deadlineMs = monotonicMs() + 1000LL * kStopSeconds;
        child_.what = "starhaul serve";
        const bool ended = waitFor(child_);
        return ended && WIFEXITED(child_.status) ? WEXITSTATUS(child_.status) : -1;
    }
    int port() const { return port_; }
    pid_t pid() const { return child_.pid; }
    bool running() const { return port_ > 0 && child_.pid > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scs?"; }
    std::string log() const { return fileExists(log_) ? readFile(log_) : std::string(); }

private:
    std::string log_;
    Child child_;
    int port_ = 0;
};

// Sends request to the loopback port and reads until the server closes the
// connection or seconds pass. "" when no connection could be made.
std::string talk(int port, const std::string& request, int seconds = kRequestSeconds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "";
    }
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    const long long deadline = monotonicMs() + 1000LL * seconds;
    for (;;) {
        const long long left = deadline - monotonicMs();
        if (left <= 0) {
            ADD_FAILURE() << "no end of the answer within " << seconds << " s";
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

struct Answer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

Answer parseAnswer(const std::string& raw) {
    Answer a;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return a;
    a.status = std::atoi(raw.c_str() + 9);
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    return a;
}

Answer httpGet(int port, const std::string& target, const std::string& method = "GET") {
    return parseAnswer(
        talk(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
}

// The value of the error document's INFO name="Error", or "" when none.
std::string errorValue(const std::string& body) {
    const std::string mark = "<INFO name=\"Error\" value=\"";
    const size_t at = body.find(mark);
    if (at == std::string::npos) return "";
    return body.substr(at + mark.size(), body.find('"', at + mark.size()) - at - mark.size());
}

// One star of a listing or an answer: its name and position in degrees.
struct Star {
    std::string name;
    double ra, dec;
    bool operator<(const Star& o) const { return name < o.name; }
};

// Fails the test unless got holds want's stars (by name, each position
// within 0.5 arc second: the cache keeps 0.22").
void expectSameStars(const std::vector<Star>& want, std::vector<Star> got, const std::string& what) {
    std::vector<Star> w = want;
    std::sort(w.begin(), w.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), w.size()) << what;
    for (size_t k = 0; k < w.size(); ++k) {
        ASSERT_EQ(got[k].name, w[k].name) << what;
        const double dra = std::fabs(got[k].ra - w[k].ra);
        EXPECT_LT(std::min(dra, 360 - dra) * std::cos(w[k].dec * M_PI / 180), 0.5 / 3600)
            << what << " " << w[k].name;
        EXPECT_LT(std::fabs(got[k].dec - w[k].dec), 0.5 / 3600) << what << " " << w[k].name;
    }
}

// Rows "name,...,ra,dec,..." of a CSV with the tool's columns (name first,
// ra and dec fifth and sixth); the header line is skipped.
std::vector<Star> csvStars(const std::string& csv, int raColumn = 4) {
    std::vector<Star> stars;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream cells(line);
        for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
        if (static_cast<int>(f.size()) <= raColumn + 1) continue;
        stars.push_back({f[0], std::atof(f[raColumn].c_str()), std::atof(f[raColumn + 1].c_str())});
    }
    return stars;
}

bool clientsPresent() {
    if (std::string(STARHAUL_PYTHON).empty() || std::string(STARHAUL_STILTS).empty()) {
        ADD_FAILURE()
            << "Debian's python3 with pyvo and STILTS are needed (found: \"" << STARHAUL_PYTHON << "\", \""
            << STARHAUL_STILTS
            << "\"); install them with tools/install-deps.sh (apt-get install python3-pyvo stilts), "
               "then configure again";
        return false;
    }
    return true;
}

RunResult stilts(const std::vector<std::string>& args) {
    std::vector<std::string> argv{STARHAUL_STILTS};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions how;
    how.timeoutSeconds = 180;
    return runProgram(STARHAUL_STILTS, argv, how);
}

// A cone: centre and radius in degrees, faintest magnitude.
struct Cone {
    const char* what;
    double ra, dec, sr, mag;
};

// The fields of the client table: on the synthetic disc of three fields and
// the two-disc fixture, all served by one server.
const Cone kCones[] = {
    {"Orion", 83.82, -5.39, 0.7, 14},        {"across 0h", 0.2, 20, 0.6, 15},
    {"across the pole", 123, 89.5, 0.9, 14}, {"on two discs", 90, 0, 2, 11},
    {"empty", 83.82, -5.39, 0.7, -5},        {"metadata", 83.82, -5.39, 0, 20},
};

std::string coneText(const Cone& c) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.10g,%.10g,%.10g,%.10g", c.ra, c.dec, c.sr, c.mag);
    return buf;
}

std::string coneQuery(const Cone& c) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "/scs?RA=%.10g&DEC=%.10g&SR=%.10g&MAG=%.10g", c.ra, c.dec, c.sr, c.mag);
    return buf;
}

// The answer's columns at VERB=3, as the documents describe them: name,
// UCD, unit and description (XML-escaped text aside).
struct ConeColumnText {
    const char* name;
    const char* ucd;
    const char* unit;
    const char* description;
};
const ConeColumnText kConeColumnTexts[] = {
    {"name", "ID_MAIN", "", "The object's GSC name, GSC rrrr-ssss (region and star number)"},
    {"region", "meta.id.part", "", "GSC region number, 1 to 9537"},
    {"star", "meta.id.part", "", "Star number within its region"},
    {"class", "src.class", "", "Object class: S a star, T any other object"},
    {"ra", "POS_EQ_RA_MAIN", "deg", "Right ascension, FK5 equinox J2000, at the epoch of the object's plate"},
    {"dec", "POS_EQ_DEC_MAIN", "deg", "Declination, FK5 equinox J2000, at the epoch of the object's plate"},
    {"mag", "phot.mag", "mag", "Magnitude in the plate's band, to 0.01"},
    {"dist", "pos.angDistance", "arcmin", "Distance from the cone's centre"},
};

class ServeClients : public ::testing::Test {
protected:
    void SetUp() override {
        static SuiteOnce once;
        ASSERT_TRUE(once.ready(buildSuite)) << "the suite's fixture could not be built";
    }
    // The fixture the suite's tests share.
    static void buildSuite() {
        tmp_ = new TempDir;
        discs_ = new TwoDiscs;
        ASSERT_EQ(writeTableFieldsDisc(fields()), "");
        ASSERT_EQ(discs_->error, "");
        makeDirs(cache());
    }
    static void TearDownTestSuite() {
        delete discs_;
        delete tmp_;
    }
    static std::string fields() { return *tmp_ / "fields"; }
    static std::string cache() { return *tmp_ / "cache"; }
    static std::vector<std::string> sources() {
        return {"-r", discs_->north, "--disc", discs_->south, "--disc", fields(), "-c", cache()};
    }
    // The tool's words for a table of cone in format, every star in scan
    // order (FOV the cone's diameter).
    static std::vector<std::string> listingArgs(const Cone& c, const char* format) {
        std::vector<std::string> args = sources();
        char ra[32], dec[32], fov[32], mag[32];
        std::snprintf(ra, sizeof ra, "%.10g", c.ra);
        std::snprintf(dec, sizeof dec, "%.10g", c.dec);
        std::snprintf(fov, sizeof fov, "%.10g", 2 * c.sr);
        std::snprintf(mag, sizeof mag, "%.10g", c.mag);
        args.insert(args.end(), {"--deg", std::string("--format=") + format, "--brightest=10000000",
                                 "--sort=scan", "--", ra, dec, fov, mag});
        return args;
    }
    // The tool's listing of cone.
    static std::vector<Star> listing(const Cone& c) {
        const RunResult r = runStarhaul(listingArgs(c, "csv"));
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        return csvStars(r.out);
    }
    static TempDir* tmp_;
    static TwoDiscs* discs_;
};
TempDir* ServeClients::tmp_ = nullptr;
TwoDiscs* ServeClients::discs_ = nullptr;

// pyvo and STILTS cone get exactly the stars the tool lists, for every cone
// of the table; astropy reads the answers and their frame.
TEST_F(ServeClients, PyvoAndStiltsGetTheToolsStars) {
    if (!clientsPresent()) return;
    Server server(sources(), *tmp_ / "clients.log");
    ASSERT_TRUE(server.running());

    std::vector<std::string> argv{STARHAUL_PYTHON, std::string(TEST_SOURCE_DIR) + "/serve_clients.py",
                                  server.url()};
    for (const Cone& c : kCones) argv.push_back(coneText(c));
    RunOptions how;
    how.timeoutSeconds = 180;
    const RunResult py = runProgram(STARHAUL_PYTHON, argv, how);
    ASSERT_EQ(py.status, 0) << py.err;
    std::map<std::string, std::vector<Star>> byField, records;
    std::map<std::string, std::string> columns;
    std::vector<std::string> frames, other;
    std::istringstream in(py.out);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream cells(line);
        for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
        if (f[0] == "field" && f.size() == 4) {
            current = f[1];
            byField[current];
            columns[current] = f[3];
        } else if (f[0] == "row" && f.size() == 4) {
            byField[current].push_back({f[1], std::atof(f[2].c_str()), std::atof(f[3].c_str())});
        } else if (f[0] == "record" && f.size() == 4) {
            records[current].push_back({f[1], std::atof(f[2].c_str()), std::atof(f[3].c_str())});
        } else if (f[0] == "frame") {
            frames.push_back(line);
        } else {
            other.push_back(line);
        }
    }
    EXPECT_EQ(other, std::vector<std::string>{}) << "pyvo: errors or warnings";
    // FK5 at equinox J2000, and no epoch: the positions are at their plates' epochs.
    EXPECT_EQ(frames, std::vector<std::string>(std::size(kCones), "frame\teq_FK5\tJ2000\tNone"));

    for (const Cone& c : kCones) {
        SCOPED_TRACE(c.what);
        const std::vector<Star> want = c.sr > 0 ? listing(c) : std::vector<Star>{};
        if (std::strcmp(c.what, "empty") != 0 && c.sr > 0) {
            EXPECT_FALSE(want.empty()) << "a field of no stars";
        }
        ASSERT_EQ(byField.count(coneText(c)), 1u);
        expectSameStars(want, byField[coneText(c)], std::string("pyvo ") + c.what);
        EXPECT_EQ(columns[coneText(c)], "name,class,ra,dec,mag,dist");
        // pyvo's record finds the id and the position by their UCD1 words.
        const std::vector<Star>& first = byField[coneText(c)];
        const std::vector<Star> firstRecord(first.begin(), first.begin() + (first.empty() ? 0 : 1));
        expectSameStars(firstRecord, records[coneText(c)], std::string("pyvo record ") + c.what);

        char lon[32], lat[32], radius[32], mag[32];
        std::snprintf(lon, sizeof lon, "lon=%.10g", c.ra);
        std::snprintf(lat, sizeof lat, "lat=%.10g", c.dec);
        std::snprintf(radius, sizeof radius, "radius=%.10g", c.sr);
        std::snprintf(mag, sizeof mag, "%.10g", c.mag);
        const RunResult st = stilts({"cone", "serviceurl=" + server.url() + "MAG=" + mag + "&", lon, lat,
                                     radius, "ofmt=csv", "out=-"});
        ASSERT_EQ(st.status, 0) << st.err;
        expectSameStars(want, csvStars(st.out, 2), std::string("stilts ") + c.what);
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// STILTS' multi-cone match (TOPCAT's) over 200 cones finds the service's
// id and position columns by their UCD1 words: no warning, and the rows of
// the cones matched.
TEST_F(ServeClients, StiltsConeskymatchFindsTheColumns) {
    if (!clientsPresent()) return;
    Server server(sources(), *tmp_ / "coneskymatch.log");
    ASSERT_TRUE(server.running());
    std::string cones = "id,ra,dec\n";
    for (int k = 0; k < 200; ++k) {
        // Half about Orion, half about RA 90 on the equator: fields the discs hold.
        const double t = k * 0.7;
        char line[96];
        std::snprintf(line, sizeof line, "%d,%.5f,%.5f\n", k, (k < 100 ? 83.82 : 90) + 0.4 * std::cos(t),
                      (k < 100 ? -5.39 : 0) + 0.4 * std::sin(t));
        cones += line;
    }
    const std::string in = *tmp_ / "cones.csv";
    writeFile(in, cones);
    const RunResult st = stilts({"coneskymatch", "in=" + in, "ifmt=csv", "ra=ra", "dec=dec", "sr=0.05",
                                 "serviceurl=" + server.url() + "MAG=14&", "find=all", "parallel=4",
                                 "usefoot=false", "ofmt=csv", "out=-"});
    ASSERT_EQ(st.status, 0) << st.err;
    // STILTS' own notes on multi-cone matching aside, nothing is said.
    std::string said;
    std::istringstream lines(st.err);
    for (std::string line; std::getline(lines, line);) {
        if (line != "WARNING: Multi-Cone is somewhat deprecated in favour of TAP or CDS X-Match" &&
            line != "WARNING: There is probably a much faster way to do this")
            said += line + "\n";
    }
    EXPECT_EQ(said, "");
    EXPECT_GT(std::count(st.out.begin(), st.out.end(), '\n'), 10) << st.out;
    EXPECT_NE(st.out.find("GSC "), std::string::npos) << st.out;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// votlint finds nothing to say about any answer: tables, the metadata, the
// brief columns, a cut table and the error document.
TEST_F(ServeClients, VotlintFindsNoErrorOrWarning) {
    if (!clientsPresent()) return;
    Server server(sources(), *tmp_ / "votlint.log");
    ASSERT_TRUE(server.running());
    std::vector<std::string> targets;
    for (const Cone& c : kCones) targets.push_back(coneQuery(c));
    for (const char* more : {
             "/scs?RA=83.82&DEC=-5.39&SR=0.5&VERB=1",
             "/scs?RA=83.82&DEC=-5.39&SR=0.5&VERB=2",
             "/scs?RA=83.82&DEC=-5.39&SR=0.5&VERB=3&MAXREC=2",
             "/scs?MAXREC=0",
             "/scs?RA=83.82&DEC=-5.39&SR=0.5&MAXREC=0",
             "/scs?RA=83.82&DEC=-5.39&SR=0.5&MAG=12&RESPONSEFORMAT=application/"
             "x-votable%2Bxml;serialization%3DBINARY2",
             "/scs?RA=83.82&DEC=-5.39&SR=0.5&VERB=1&MAG=12&RESPONSEFORMAT=votable/b2",
             "/scs?RA=83.82&DEC=-5.39&SR=x",
             "/scs?RA=200&DEC=30&SR=0.1",
         }) {
        targets.push_back(more);
    }
    for (size_t k = 0; k < targets.size(); ++k) {
        SCOPED_TRACE(targets[k]);
        const Answer a = httpGet(server.port(), targets[k]);
        ASSERT_EQ(a.status, 200);
        EXPECT_NE(a.head.find("Content-Type: text/xml;content=x-votable\r\n"), std::string::npos) << a.head;
        const std::string path = *tmp_ / ("answer" + std::to_string(k) + ".xml");
        writeFile(path, a.body);
        const RunResult lint = stilts({"votlint", path});
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.out + lint.err, "") << a.body;
    }
    // The tool's own VOTable of the same fields, from the same writer.
    for (const Cone& c : kCones) {
        SCOPED_TRACE(c.what);
        const std::string path = *tmp_ / "listing.xml";
        RunOptions how;
        how.stdoutPath = path;
        const RunResult r = runStarhaul(listingArgs(c, "votable"), how);
        ASSERT_EQ(r.status, 0) << r.err;
        const RunResult lint = stilts({"votlint", path});
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.out + lint.err, "");
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// Every serialization holds the same table: BINARY2 and CSV read by STILTS
// give the CSV of the TABLEDATA answer; STILTS' metadata of the answer (what
// TOPCAT shows) has a description for every column.
TEST_F(ServeClients, EveryResponseFormatHoldsTheSameTable) {
    if (!clientsPresent()) return;
    Server server(sources(), *tmp_ / "formats.log");
    ASSERT_TRUE(server.running());
    const std::string cone = "/scs?RA=83.82&DEC=-5.39&SR=0.5&MAG=14&VERB=3";
    httpGet(server.port(), cone);  // the cache filled, so that every answer reads the same values
    const struct {
        const char* format;  // RESPONSEFORMAT, escaped
        const char* stiltsFormat;
        const char* contentType;
    } cases[] = {
        {"votable", "votable", "text/xml;content=x-votable"},
        {"application/x-votable%2Bxml;serialization%3DBINARY2", "votable", "text/xml;content=x-votable"},
        {"votable/b2", "votable", "text/xml;content=x-votable"},
        {"csv", "csv", "text/csv; charset=utf-8"},
        {"fits", "fits", "application/fits"},
    };
    std::string first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const Answer a = httpGet(server.port(), cone + "&RESPONSEFORMAT=" + c.format);
        ASSERT_EQ(a.status, 200);
        EXPECT_NE(a.head.find(std::string("Content-Type: ") + c.contentType + "\r\n"), std::string::npos) << a.head;
        const std::string path = *tmp_ / "format.answer";
        writeFile(path, a.body);
        const RunResult st = stilts({"tpipe", "in=" + path, std::string("ifmt=") + c.stiltsFormat, "ofmt=csv",
                                     "out=-"});
        ASSERT_EQ(st.status, 0) << st.err;
        EXPECT_GT(std::count(st.out.begin(), st.out.end(), '\n'), 3) << st.out;
        if (first.empty()) first = st.out;
        // The same cells; FITS keeps the numbers unrounded (the text ones
        // print mag to 0.01, dist to 0.001).
        const auto cells = [](std::string text) {
            std::replace(text.begin(), text.end(), '\n', ',');
            std::vector<std::string> out;
            std::istringstream in(text);
            for (std::string c; std::getline(in, c, ',');) out.push_back(c);
            return out;
        };
        const std::vector<std::string> want = cells(first), got = cells(st.out);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            char* wEnd = nullptr;
            char* gEnd = nullptr;
            const double wv = std::strtod(want[k].c_str(), &wEnd), gv = std::strtod(got[k].c_str(), &gEnd);
            if (*wEnd == '\0' && *gEnd == '\0' && !want[k].empty() && !got[k].empty()) {
                EXPECT_NEAR(gv, wv, 0.006) << want[k] << " " << got[k];
            } else {
                EXPECT_EQ(got[k], want[k]);
            }
        }
    }
    const std::string path = *tmp_ / "meta.xml";
    writeFile(path, httpGet(server.port(), cone).body);
    const RunResult meta = stilts({"tpipe", "in=" + path, "omode=meta"});
    ASSERT_EQ(meta.status, 0) << meta.err;
    for (const ConeColumnText& c : kConeColumnTexts) {
        EXPECT_NE(meta.out.find(c.description), std::string::npos) << c.name << "\n" << meta.out;
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// The VOSI documents are valid against the VOSI 1.1 schemas and read by
// pyvo: the cone search's capability with the service's limits and the VOSI
// ones, the table with every column of VERB=3, the availability with the
// time the service started.
TEST_F(ServeClients, VosiDocumentsAreValidAndRight) {
    if (!clientsPresent()) return;
    std::vector<std::string> args = sources();
    args.insert(args.end(), {"--max-radius", "2", "--max-records", "500"});
    const time_t before = std::time(nullptr);
    Server server(args, *tmp_ / "vosi.log");
    ASSERT_TRUE(server.running());
    std::vector<std::string> argv{STARHAUL_PYTHON, std::string(TEST_SOURCE_DIR) + "/vosi_validate.py",
                                  std::string(TEST_SOURCE_DIR) + "/vosi"};
    std::map<std::string, std::string> bodies;
    for (const char* what : {"capabilities", "tables", "availability"}) {
        const Answer a = httpGet(server.port(), std::string("/") + what);
        ASSERT_EQ(a.status, 200) << what;
        EXPECT_NE(a.head.find("Content-Type: text/xml\r\n"), std::string::npos) << a.head;
        bodies[what] = a.body;
        argv.push_back(*tmp_ / (std::string(what) + ".xml"));
        writeFile(argv.back(), a.body);
    }
    const time_t after = std::time(nullptr);
    RunOptions how;
    how.timeoutSeconds = 120;
    const RunResult v = runProgram(STARHAUL_PYTHON, argv, how);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    std::vector<std::string> capabilities, columns;
    std::string available;
    std::istringstream in(v.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("capability\t", 0) == 0) capabilities.push_back(line.substr(11));
        if (line.rfind("column\tgsc\t", 0) == 0) columns.push_back(line.substr(11));
        if (line.rfind("available\t", 0) == 0) available = line.substr(10);
    }
    EXPECT_EQ(capabilities, (std::vector<std::string>{"ivo://ivoa.net/std/ConeSearch",
                                                      "ivo://ivoa.net/std/VOSI#capabilities",
                                                      "ivo://ivoa.net/std/VOSI#availability",
                                                      "ivo://ivoa.net/std/VOSI#tables"}));
    EXPECT_NE(bodies["capabilities"].find("<maxSR>2</maxSR>\n   <maxRecords>500</maxRecords>"), std::string::npos);
    EXPECT_NE(bodies["capabilities"].find("<accessURL use=\"base\">http://127.0.0.1/scs?</accessURL>"),
              std::string::npos);
    // The table's columns: those of a VERB=3 answer, each with its UCD, unit and description.
    std::vector<std::string> want;
    for (const ConeColumnText& c : kConeColumnTexts)
        want.push_back(std::string(c.name) + "\t" + c.ucd + "\t" + c.unit + "\t" + c.description);
    EXPECT_EQ(columns, want);
    const std::string answer = httpGet(server.port(), "/scs?RA=83.82&DEC=-5.39&SR=0.1&VERB=3").body;
    for (const ConeColumnText& c : kConeColumnTexts)
        EXPECT_NE(answer.find(std::string("<FIELD name=\"") + c.name + "\""), std::string::npos) << c.name;
    // Up, since a time within the server's start.
    ASSERT_EQ(available.rfind("True\t", 0), 0u) << available;
    struct tm tm {};
    ASSERT_NE(strptime(available.c_str() + 5, "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << available;
    const time_t since = timegm(&tm);
    EXPECT_GE(since, before);
    EXPECT_LE(since, after);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

#ifdef STARHAUL_HAVE_CHEALPIX
// The region holding (ra, dec), degrees, and its box's centre in degrees.
int regionCentre(double ra, double dec, double* raCentre, double* decCentre) {
    gsc::Region r{};
    gsc::gscPickRegion(ra * M_PI / 180, dec * M_PI / 180, &r);
    double width = 0, height = 0;
    gsc::gscRegionById(r.id, &r, &width, &height);
    *raCentre = (r.ra0 + width / 2) * 180 / M_PI;
    const double d = (r.dec0 + height / 2) * 180 / M_PI;
    *decCentre = r.south ? -d : d;
    return r.id;
}

// The MOC of a /coverage answer, written to path: its keywords ("KEY=value")
// and cells (order, nested pixel), read by astropy; fitsverify checked.
struct Coverage {
    std::vector<std::string> keys;
    std::set<std::pair<int, long>> cells;
    // Whether the cell holding (ra, dec), degrees, at order 7 or above is in the map.
    bool holds(double ra, double dec) const {
        long ipix = 0;
        ang2pix_nest(1L << 7, (90 - dec) * M_PI / 180, ra * M_PI / 180, &ipix);
        for (int order = 7; order >= 0; --order, ipix /= 4) {
            if (cells.count({order, ipix}) != 0) return true;
        }
        return false;
    }
};
Coverage readCoverage(const std::string& body, const std::string& path) {
    Coverage moc;
    writeFile(path, body);
    const RunResult verify = runProgram("/usr/bin/fitsverify", {"fitsverify", "-q", path});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    const char* script =
        "import sys\n"
        "from astropy.io import fits\n"
        "h = fits.open(sys.argv[1])[1]\n"
        "for k in ('MOCVERS', 'MOCDIM', 'ORDERING', 'COORDSYS', 'PIXTYPE', 'MOCORD_S', 'TTYPE1', 'TFORM1'):\n"
        "    print('key', k, h.header[k])\n"
        "for u in h.data['UNIQ']:\n"
        "    print('uniq', int(u))\n";
    const RunResult py = runProgram(STARHAUL_PYTHON, {STARHAUL_PYTHON, "-c", script, path});
    EXPECT_EQ(py.status, 0) << py.err;
    std::istringstream in(py.out);
    for (std::string word; in >> word;) {
        if (word == "key") {
            std::string k, v;
            in >> k >> v;
            moc.keys.push_back(k + "=" + v);
        } else if (word == "uniq") {
            long long u = 0;
            in >> u;
            int order = 0;
            while (4LL << (2 * (order + 1)) <= u) ++order;
            moc.cells.insert({order, static_cast<long>(u - (4LL << (2 * order)))});
        }
    }
    return moc;
}

// The /coverage answer once it is made (on a thread of its own, 503 until then).
Answer coverageOf(const Server& server) {
    Answer a;
    for (int k = 0; k < 1200 && a.status != 200; ++k) {
        a = httpGet(server.port(), "/coverage");
        if (a.status != 200) usleep(100000);
    }
    return a;
}

// /coverage is a MOC 2.0 (FITS, read by astropy, fitsverify clean) that
// holds the centre of every region the discs hold and not that of a region
// they lack.
TEST_F(ServeClients, TheCoverageMocHoldsThePresentRegions) {
    if (!clientsPresent()) return;
    Server server(sources(), *tmp_ / "coverage.log");
    ASSERT_TRUE(server.running());
    const Answer a = coverageOf(server);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.head.find("Content-Type: application/fits\r\n"), std::string::npos) << a.head;
    const Coverage moc = readCoverage(a.body, *tmp_ / "coverage.fits");
    EXPECT_EQ(moc.keys, (std::vector<std::string>{"MOCVERS=2.0", "MOCDIM=SPACE", "ORDERING=NUNIQ", "COORDSYS=C",
                                                  "PIXTYPE=HEALPIX", "MOCORD_S=7", "TTYPE1=UNIQ", "TFORM1=1K"}));
    const auto inside = [&](double ra, double dec) { return moc.holds(ra, dec); };
    for (const Cone& c : kCones) {
        if (c.mag < 0) continue;  // the empty field lies in a region already taken
        double ra = 0, dec = 0;
        const int id = regionCentre(c.ra, c.dec, &ra, &dec);
        EXPECT_TRUE(inside(ra, dec)) << c.what << ": region " << id << " at " << ra << " " << dec;
    }
    double ra = 0, dec = 0;
    const int missing = regionCentre(200, 30, &ra, &dec);
    EXPECT_FALSE(inside(ra, dec)) << "region " << missing << " is on no disc";
    EXPECT_EQ(server.stop(), 0) << server.log();
    // The same map from the command line, no service started.
    std::vector<std::string> args{"serve", "--coverage=" + (*tmp_ / "written.fits")};
    for (const std::string& a : sources()) args.push_back(a);
    RunOptions how;
    how.timeoutSeconds = 240;
    const RunResult written = runStarhaul(args, how);
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_TRUE(readFile(*tmp_ / "written.fits") == a.body);
}

// SIGHUP makes the map anew: a region put on the disc after the start is in
// the map that follows the signal, and was not in the one before.
TEST_F(ServeClients, SighupRemakesTheCoverageMap) {
    if (!clientsPresent()) return;
    const std::string disc = *tmp_ / "hup-disc";
    const std::string cache = *tmp_ / "hup-cache";
    makeDirs(cache);
    // Region 4615 is the one a disc's set-up looks for.
    const int a = 4615;
    gsc::Region ra{};
    double width = 0, height = 0;
    gsc::gscRegionById(a, &ra, &width, &height);
    const double raA = (ra.ra0 + width / 2) * 180 / M_PI, decA = (ra.dec0 + height / 2) * 180 / M_PI;
    double raB = 0, decB = 0;
    const int b = regionCentre(200, 30, &raB, &decB);
    writeDiscRegion(disc, a, boxStars(a, 20, 1));
    Server server({"-r", disc, "-c", cache}, *tmp_ / "hup.log");
    ASSERT_TRUE(server.running());
    const Answer before = coverageOf(server);
    ASSERT_EQ(before.status, 200) << before.body;
    const Coverage first = readCoverage(before.body, *tmp_ / "hup-before.fits");
    EXPECT_TRUE(first.holds(raA, decA));
    EXPECT_FALSE(first.holds(raB, decB));
    writeDiscRegion(disc, b, boxStars(b, 20, 2));
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    bool remade = false;
    for (int k = 0; k < 600 && !remade; ++k) {  // bounded: a minute at the most
        const Answer now = httpGet(server.port(), "/coverage");
        if (now.status == 200 && now.body != before.body) {
            const Coverage second = readCoverage(now.body, *tmp_ / "hup-after.fits");
            EXPECT_TRUE(second.holds(raA, decA));
            EXPECT_TRUE(second.holds(raB, decB)) << "region " << b << " put on the disc before the SIGHUP";
            remade = true;
        } else {
            usleep(100000);
        }
    }
    EXPECT_TRUE(remade) << "no new map after SIGHUP:\n" << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();
}
#endif

// Each bad parameter gives the protocol's error document (HTTP 200) with
// its message, and the server goes on answering.
TEST_F(ServeClients, EachBadParameterGivesTheErrorDocument) {
    std::vector<std::string> args = sources();
    args.insert(args.end(), {"--max-records", "50"});
    Server server(args, *tmp_ / "errors.log");
    ASSERT_TRUE(server.running());
    const struct {
        const char* query;
        const char* message;
    } cases[] = {
        {"DEC=1&SR=1", "RA is missing: RA, DEC and SR (degrees) are required"},
        {"RA=1&SR=1", "DEC is missing: RA, DEC and SR (degrees) are required"},
        {"RA=1&DEC=1", "SR is missing: RA, DEC and SR (degrees) are required"},
        {"RA=abc&DEC=1&SR=1", "RA &quot;abc&quot; is no decimal number"},
        {"RA=1&DEC=1e&SR=1", "DEC &quot;1e&quot; is no decimal number"},
        {"RA=nan&DEC=1&SR=1", "RA &quot;nan&quot; is no decimal number"},
        {"RA=1&DEC=1&SR=inf", "SR &quot;inf&quot; is no decimal number"},
        {"RA=0x10&DEC=1&SR=1", "RA &quot;0x10&quot; is no decimal number"},
        {"RA=%201&DEC=1&SR=1", "RA &quot; 1&quot; is no decimal number"},
        {"RA=1&DEC=1&SR=1&MAG=bright", "MAG &quot;bright&quot; is no decimal number"},
        {"RA=360.5&DEC=1&SR=1", "RA &quot;360.5&quot; is outside 0 to 360 degrees"},
        {"RA=-1&DEC=1&SR=1", "RA &quot;-1&quot; is outside 0 to 360 degrees"},
        {"RA=1&DEC=-90.01&SR=1", "DEC &quot;-90.01&quot; is outside -90 to 90 degrees"},
        {"RA=1&DEC=1&SR=-0.1", "SR &quot;-0.1&quot; is negative"},
        {"RA=1&DEC=1&SR=5.01", "SR &quot;5.01&quot; is past the service&apos;s largest radius, 5 degrees"},
        {"RA=1&DEC=1&SR=1&VERB=4", "VERB &quot;4&quot; is not 1, 2 or 3"},
        {"RA=1&DEC=1&SR=1&MAXREC=-1", "MAXREC &quot;-1&quot; is no count of rows (0 to 1000000000)"},
        {"RA=1&ra=2&DEC=1&SR=1", "RA is given more than once"},
        {"RA=1%2&DEC=1&SR=1", "Bad %-escape in the query"},
        {"RA=83.82&DEC=-5.39&SR=0.7&MAG=20",
         "The field holds more than 50 stars, the service&apos;s limit: ask for a smaller SR or a brighter "
         "MAG, or set MAXREC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer a = httpGet(server.port(), std::string("/scs?") + c.query);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(errorValue(a.body), c.message) << a.body;
    }
    // A region no disc holds: named by its number, no server path shown.
    const Answer missing = httpGet(server.port(), "/scs?RA=200&DEC=30&SR=0.1");
    EXPECT_THAT(errorValue(missing.body), ::testing::MatchesRegex("region [0-9]+ is not available on this service"))
        << missing.body << server.log();
    // Still up, names in any case, and a good query answered.
    const Answer good = httpGet(server.port(), "/scs?ra=83.82&Dec=-5.39&sR=0.2&MAG=12");
    EXPECT_EQ(errorValue(good.body), "") << good.body;
    EXPECT_NE(good.body.find("<TR><TD>GSC "), std::string::npos) << good.body;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A largest radius given with its unit is read in that unit, and a cone of
// that radius (SR stays degrees) holds the stars the tool lists for the same
// field with its FOV given in arc minutes.
TEST_F(ServeClients, TheLargestRadiusWithItsUnit) {
    std::vector<std::string> args = sources();
    args.insert(args.end(), {"--max-radius", "18'"});
    Server server(args, *tmp_ / "unit.log");
    ASSERT_TRUE(server.running());
    const Answer past = httpGet(server.port(), "/scs?RA=83.82&DEC=-5.39&SR=0.31");
    EXPECT_EQ(errorValue(past.body),
              "SR &quot;0.31&quot; is past the service&apos;s largest radius, 0.3 degrees");
    const Answer at = httpGet(server.port(), "/scs?RA=83.82&DEC=-5.39&SR=0.3&MAG=14");
    ASSERT_EQ(errorValue(at.body), "") << at.body;
    std::vector<Star> served;
    for (size_t row = at.body.find("<TR><TD>"); row != std::string::npos;
         row = at.body.find("<TR><TD>", row + 1))
        served.push_back({at.body.substr(row + 8, at.body.find('<', row + 8) - row - 8), 0, 0});
    std::vector<std::string> toolArgs = sources();
    toolArgs.insert(toolArgs.end(), {"--deg", "--format=csv", "--", "83.82", "-5.39", "36'", "14"});
    const RunResult listed = runStarhaul(toolArgs);
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<Star> want = csvStars(listed.out);
    for (Star& s : want) s.ra = s.dec = 0;
    EXPECT_GT(want.size(), 3u);
    expectSameStars(want, served, "--max-radius=18'");
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// Requests that are not a query of the service are refused at once, and the
// server is still up after them.
TEST_F(ServeClients, HostileRequestsAreRefused) {
    Server server(sources(), *tmp_ / "hostile.log");
    ASSERT_TRUE(server.running());
    const int port = server.port();
    const struct {
        const char* what;
        std::string request;
        const char* statusLine;  // the start of the answer's first line
    } cases[] = {
        {"POST", "POST /scs HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 "},
        {"PUT", "PUT /scs HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
        {"DELETE", "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 "},
        {"a GET with a body",
         "GET /scs?RA=1&DEC=1&SR=0 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405 "},
        {"a chunked GET",
         "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 405 "},
        {"a file", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 "},
        {"a directory", "GET /scs/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 "},
        {"a long request line", "GET /scs?RA=" + std::string(9000, '1') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414 "},
        {"a long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 "},
        {"headers past the connection's buffer in all",
         "GET / HTTP/1.1\r\nHost: x\r\n" +
             [] {
                 std::string many;
                 for (int k = 0; k < 700; ++k)
                     many += "X-" + std::to_string(k) + ": " + std::string(80, 'b') + "\r\n";
                 return many;
             }() +
             "\r\n",
         "HTTP/1.1 431 "},
        // Not HTTP at all (a TLS hello): the connection ends without an answer.
        {"no HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string raw = talk(port, c.request);
        EXPECT_EQ(raw.substr(0, raw.find("\r\n") == std::string::npos ? raw.size() : 13), c.statusLine)
            << raw;
        if (std::string(c.statusLine) == "HTTP/1.1 405 ") {
            EXPECT_NE(raw.find("Allow: GET, HEAD\r\n"), std::string::npos) << raw;
            // The body was not read as a next request: one answer, then the end.
            EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
        }
    }
    // HEAD: the headers alone.
    const std::string head = talk(port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
    EXPECT_EQ(head.find("<html"), std::string::npos) << head;

    const Answer page = httpGet(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("http://127.0.0.1/scs?"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("href=\"/scs?RA=83.82&amp;DEC=-5.39&amp;SR=0.1\""), std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(page.body.find("src="), std::string::npos);
    // A refusal quotes the bad value in plain text that no browser may read as a page.
    const std::string quoted =
        talk(port, "GET /chart.png?MAXREC=%3Cscript%3E HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(quoted.compare(0, 13, "HTTP/1.1 400 "), 0) << quoted;
    EXPECT_NE(quoted.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << quoted;
    EXPECT_NE(quoted.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << quoted;
    EXPECT_EQ(httpGet(port, "/availability").body.find("<vosi:available>true</vosi:available>") !=
                  std::string::npos,
              true);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// One step of a conversation: wait delayMs, then send bytes.
struct Step {
    int delayMs;
    std::string bytes;
};

// What came back on a connection: the bytes, and whether the server closed
// it (false: still open when the test gave up after its time limit).
struct Conversation {
    std::string reply;
    bool closed = false;
};

// Connects to the loopback port, takes the steps (stopping when the server
// has closed the connection), then reads until the server closes it or
// seconds pass.
Conversation converse(int port, const std::vector<Step>& steps, int seconds = kRequestSeconds) {
    Conversation c;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return c;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return c;
    }
    const long long deadline = monotonicMs() + 1000LL * seconds;
    // Reads what is there, waiting up to ms; false once the server closed.
    const auto take = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        c.reply.append(buf, static_cast<size_t>(n));
        return true;
    };
    bool open = true;
    for (const Step& step : steps) {
        for (const long long until = monotonicMs() + step.delayMs; open && monotonicMs() < until;)
            open = take(static_cast<int>(std::max(1LL, until - monotonicMs())));
        if (!open) break;
        for (size_t sent = 0; sent < step.bytes.size();) {
            const ssize_t n = send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    while (open && monotonicMs() < deadline) open = take(static_cast<int>(deadline - monotonicMs()));
    c.closed = !open;
    close(fd);
    return c;
}

// Hostile and slow connections, all at once against a server under an
// address-space limit: each gets the answer it should (or none) and ends;
// a client's query is answered meanwhile, and the server is right after.
TEST_F(ServeClients, HostileConnectionsLeaveTheServiceUpAndRight) {
    std::vector<std::string> args = sources();
    args.insert(args.end(), {"--jobs", "4"});
    constexpr long long kAddressSpace = 768LL << 20;
    Server server(args, *tmp_ / "connections.log", kAddressSpace);
    ASSERT_TRUE(server.running());
    const int port = server.port();
    const std::string big = "/scs?RA=90&DEC=0&SR=2&MAG=20&VERB=3";
    const std::string small = "/scs?RA=83.82&DEC=-5.39&SR=0.1&MAG=14";
    // Asked twice: the second answer comes from the cache the first filled.
    httpGet(port, big);
    httpGet(port, small);
    const std::string bigBody = httpGet(port, big).body;
    const std::string smallBody = httpGet(port, small).body;
    ASSERT_EQ(errorValue(bigBody), "");
    ASSERT_EQ(errorValue(smallBody), "");
    // Enough ranges of the whole answer that a reply of them all would not fit
    // the address space (within the 8 KiB header line).
    const size_t ranges = std::min<size_t>(2600, static_cast<size_t>(kAddressSpace) / bigBody.size() + 64);
    std::string many = "bytes=0-";
    for (size_t k = 1; k < ranges; ++k) many += ",0-";
    ASSERT_GT(ranges * bigBody.size(), static_cast<size_t>(kAddressSpace)) << bigBody.size();
    const auto get = [](const std::string& target, const std::string& more = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + more + "Connection: close\r\n\r\n";
    };
    const std::string hidden = "GET " + small + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<Step> trickle{{0, "GET " + small + " HTTP/1.1\r\n"}};
    for (int k = 0; k < 25; ++k) trickle.push_back({1000, "X-" + std::to_string(k) + ": y\r\n"});

    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* statusLine;  // the answer's first line begins so; "" none at all
        const std::string* body;  // the whole body expected, or null
        size_t answers = 1;       // answers on the connection
    };
    const Case cases[] = {
        {"many ranges", {{0, get(big, "Range: " + many + "\r\n")}}, "HTTP/1.1 200 ", &bigBody},
        {"one range", {{0, get(big, "Range: bytes=0-10\r\n")}}, "HTTP/1.1 200 ", &bigBody},
        {"bytes after a 414",
         {{0, "GET /scs?RA=" + std::string(9000, '1') + " HTTP/1.1\r\nHost: x\r\n\r\n" + hidden}},
         "HTTP/1.1 414 ",
         nullptr},
        {"bytes after a 400",
         {{0, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n" + hidden}},
         "HTTP/1.1 400 ",
         nullptr},
        {"a first request at 0.5 s", {{500, get(small)}}, "HTTP/1.1 200 ", &smallBody},
        {"a first request at 4 s", {{4000, get(small)}}, "HTTP/1.1 200 ", &smallBody},
        {"silence after the request line", {{0, "GET " + small + " HTTP/1.1\r\nHost: x\r\n"}}, "", nullptr, 0},
        {"a header line a second", trickle, "", nullptr, 0},
        // Kept alive: two requests on one connection, both answered.
        {"two requests", {{0, hidden + get(small)}}, "HTTP/1.1 200 ", nullptr, 2},
    };
    std::vector<Conversation> got(std::size(cases));
    std::vector<std::thread> clients;
    for (size_t k = 0; k < std::size(cases); ++k)
        clients.emplace_back([&, k] { got[k] = converse(port, cases[k].steps); });
    // Meanwhile another client is answered.
    usleep(1500000);
    EXPECT_TRUE(httpGet(port, small).body == smallBody) << "a query while the connections are open";
    for (std::thread& t : clients) t.join();

    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        const std::string& raw = got[k].reply;
        EXPECT_TRUE(got[k].closed) << "the connection was not ended";
        EXPECT_EQ(raw.substr(0, std::strlen(c.statusLine)), c.statusLine) << raw.substr(0, 200);
        // No more answers: nothing sent behind a refusal was read as a request.
        size_t answers = 0;
        for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1))
            ++answers;
        EXPECT_EQ(answers, c.answers) << raw.substr(0, 400);
        if (c.body != nullptr) {
            const Answer a = parseAnswer(raw);
            EXPECT_EQ(a.body.size(), c.body->size());
            EXPECT_TRUE(a.body == *c.body);
        }
    }
    EXPECT_TRUE(httpGet(port, big).body == bigBody) << "the service after the connections";
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A mount point that goes away while the server runs: error documents for
// its regions and /availability false with a note; both recover when it
// is back. The cache is off, so every query reads the disc.
TEST(ServeSources, MountPointRemovedAndBack) {
    TempDir tmp;
    const std::string disc = tmp / "disc", moved = tmp / "moved";
    RunOptions how;
    how.timeoutSeconds = 120;
    const RunResult g =
        runProgram(gscgenPath(), {"gscgen", "--quiet", "--field", "5:35:17", "-5:23:28", "1", disc}, how);
    ASSERT_EQ(g.status, 0) << g.err;
    Server server({"-a", "-r", disc}, tmp / "serve.log");
    ASSERT_TRUE(server.running());
    const std::string query = "/scs?RA=83.82&DEC=-5.39&SR=0.3&MAG=14";
    const std::string before = httpGet(server.port(), query).body;
    ASSERT_EQ(errorValue(before), "") << before;

    ASSERT_EQ(rename(disc.c_str(), moved.c_str()), 0);
    const Answer gone = httpGet(server.port(), query);
    EXPECT_EQ(gone.status, 200);
    EXPECT_NE(errorValue(gone.body), "") << gone.body;
    const std::string down = httpGet(server.port(), "/availability").body;
    EXPECT_NE(down.find("<vosi:available>false</vosi:available>"), std::string::npos) << down;
    EXPECT_NE(down.find("<vosi:note>"), std::string::npos) << down;

    ASSERT_EQ(rename(moved.c_str(), disc.c_str()), 0);
    EXPECT_EQ(httpGet(server.port(), query).body, before);
    const std::string up = httpGet(server.port(), "/availability").body;
    EXPECT_NE(up.find("<vosi:available>true</vosi:available>"), std::string::npos) << up;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A field the disc lacks: the error document names the region and, as the
// tool's hint does, the disc to add, and never the server's paths.
TEST(ServeSources, AFieldOfTheOtherDiscSaysWhichToAdd) {
    TempDir tmp;
    const std::string disc = tmp / "disc";
    const RunResult g =
        runProgram(gscgenPath(), {"gscgen", "--quiet", "--field", "5:35:17", "20", "1", disc});
    ASSERT_EQ(g.status, 0) << g.err;
    Server server({"-a", "-r", disc}, tmp / "serve.log");
    ASSERT_TRUE(server.running());
    const std::string error = errorValue(httpGet(server.port(), "/scs?RA=83.82&DEC=-30&SR=0.2").body);
    EXPECT_NE(error.find(" is not available on this service; region "), std::string::npos) << error;
    EXPECT_NE(error.find(".gsc) is on the southern disc; add its mount point with --disc"), std::string::npos)
        << error;
    EXPECT_EQ(error.find(disc), std::string::npos) << error;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// The request log: one line per request in the common log format with the
// milliseconds and the stars behind; in a file that a SIGHUP reopens (a
// rotation: the old file keeps its lines, the new one gets the next), or
// nowhere.
TEST(ServeLifecycle, TheRequestLogGoesWhereAskedAndIsReopenedOnSighup) {
    TempDir tmp;
    makeDirs(tmp / "cache");
    const RunResult g = runProgram(
        gscgenPath(), {"gscgen", "--quiet", "--field", "5:35:17", "-5:23:28", "0.5", tmp / "disc"});
    ASSERT_EQ(g.status, 0) << g.err;
    const std::string log = tmp / "access.log", rotated = tmp / "access.log.1";
    const std::string query = "/scs?RA=83.82&DEC=-5.39&SR=0.2&MAG=14";
    const ::testing::Matcher<std::string> line = ::testing::MatchesRegex(
        "127\\.0\\.0\\.1 - - \\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} [-+][0-9]{4}\\] "
        "\"GET /scs\\?RA=83\\.82&DEC=-5\\.39&SR=0\\.2&MAG=14 HTTP/1\\.1\" 200 [0-9]+ [0-9]+\\.[0-9]{3}ms [0-9]+\n");
    {
        Server server({"-r", tmp / "disc", "-c", tmp / "cache", "--access-log=" + log}, tmp / "serve.log");
        ASSERT_TRUE(server.running());
        ASSERT_EQ(httpGet(server.port(), query).status, 200);
        ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
        ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
        // The reopening is seen by the next requests; a few tries allow for the signal's delivery.
        for (int k = 0; k < 50 && !fileExists(log); ++k) usleep(20000);
        ASSERT_EQ(httpGet(server.port(), query).status, 200);
        EXPECT_EQ(server.stop(), 0) << server.log();
        EXPECT_THAT(readFile(rotated), line);
        EXPECT_THAT(fileExists(log) ? readFile(log) : "", line);
        EXPECT_EQ(server.log().find("GET /scs"), std::string::npos) << "a request logged on stderr too";
    }
    {
        Server server({"-r", tmp / "disc", "-c", tmp / "cache", "--access-log=off"}, tmp / "off.log");
        ASSERT_TRUE(server.running());
        ASSERT_EQ(httpGet(server.port(), query).status, 200);
        EXPECT_EQ(server.stop(), 0);
        EXPECT_EQ(server.log().find("GET /scs"), std::string::npos) << server.log();
    }
    {
        Server server({"-r", tmp / "disc", "-c", tmp / "cache"}, tmp / "default.log");
        ASSERT_TRUE(server.running());
        ASSERT_EQ(httpGet(server.port(), query).status, 200);
        EXPECT_EQ(server.stop(), 0);
        EXPECT_NE(server.log().find("\"GET /scs?RA=83.82"), std::string::npos) << server.log();
    }
    const RunResult refused = runStarhaul(
        {"serve", "-r", tmp / "disc", "-c", tmp / "cache", "--access-log=" + (tmp / "no/such/dir/log")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, ::testing::StartsWith("starhaul serve: --access-log: "));
}

// Where /proc is not mounted the tool still finds the service beside it (by
// the path it was started by) and does not send the operator to install a
// library that is there.
TEST(ServeLifecycle, TheServiceIsFoundWithoutProc) {
    TempDir tmp;
    const RunResult r = runProgram("/usr/bin/unshare", {"unshare", "-rm", "/bin/sh", "-c",
                                                       "mount -t tmpfs none /proc && exec \"$@\"", "sh",
                                                       starhaulPath(), "serve", "-r", tmp / "nodisc"});
    if (r.status == 127 || r.err.find("unshare:") != std::string::npos || r.err.find("mount:") != std::string::npos)
        GTEST_SKIP() << "cannot hide /proc here: " << r.err;
    // The service's own refusal (a sanitizer's runtime may add its warnings
    // about the missing /proc around it).
    EXPECT_NE(r.err.find("No GSC files in " + (tmp / "nodisc") + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot run"), std::string::npos) << r.err;
}

// A port in use fails at once with the system's text and status 1.
TEST(ServeLifecycle, PortInUseFails) {
    TempDir tmp;
    makeDirs(tmp / "cache");
    const RunResult g = runProgram(
        gscgenPath(), {"gscgen", "--quiet", "--field", "5:35:17", "-5:23:28", "0.5", tmp / "disc"});
    ASSERT_EQ(g.status, 0) << g.err;
    Server first({"-r", tmp / "disc", "-c", tmp / "cache"}, tmp / "first.log");
    ASSERT_TRUE(first.running());
    const std::string listen = "127.0.0.1:" + std::to_string(first.port());
    const RunResult second =
        runStarhaul({"serve", "-r", tmp / "disc", "-c", tmp / "cache", "--listen", listen});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "starhaul serve: " + listen + ": Address already in use\n");
    EXPECT_EQ(first.stop(), 0) << first.log();
}

// Concurrent queries on a cold cache, the same regions asked at once by
// many, leave the cache tree the tool's load of the field leaves; a stop
// signal while queries run ends the server with status 0, each answer it
// sent complete, and no temporary file.
TEST(ServeLifecycle, ConcurrentColdQueriesAndAStopSignal) {
    TempDir tmp;
    const std::string disc = tmp / "disc";
    RunOptions how;
    how.timeoutSeconds = 120;
    const RunResult g =
        runProgram(gscgenPath(), {"gscgen", "--quiet", "--field", "5:35:17", "-5:23:28", "3", disc}, how);
    ASSERT_EQ(g.status, 0) << g.err;
    makeDirs(tmp / "tool");
    makeDirs(tmp / "served");
    const RunResult load = runStarhaul({"-r", disc, "-c", tmp / "tool", "5:35:17", "-5:23:28", "3", "20"});
    ASSERT_EQ(load.status, 0) << load.err;

    Server server({"-r", disc, "-c", tmp / "served", "--jobs", "8"}, tmp / "serve.log");
    ASSERT_TRUE(server.running());
    const char* const queries[] = {"/scs?RA=83.8208&DEC=-5.3911&SR=1.5&MAG=20&VERB=1",
                                   "/scs?RA=83.5&DEC=-5&SR=0.5&VERB=1", "/scs?RA=84.2&DEC=-6&SR=0.5&VERB=1"};
    std::vector<std::thread> clients;
    std::vector<std::string> answers(12);
    for (size_t k = 0; k < answers.size(); ++k) {
        clients.emplace_back([&, k] { answers[k] = httpGet(server.port(), queries[k % 3]).body; });
    }
    for (std::thread& t : clients) t.join();
    for (const std::string& a : answers) EXPECT_EQ(errorValue(a), "") << a;
    // Read from the disc or from the cache: the same stars (the cache keeps 0.22").
    const auto rows = [](const std::string& a) { return std::count(a.begin(), a.end(), '\n'); };
    EXPECT_EQ(rows(answers[0]), rows(answers[3]));
    EXPECT_EQ(cacheTree(tmp / "served"), cacheTree(tmp / "tool"));

    // The stop: queries keep coming from several clients while it arrives.
    std::atomic<bool> going{true};
    std::vector<std::string> late;
    std::mutex lateMutex;
    clients.clear();
    for (int k = 0; k < 6; ++k) {
        clients.emplace_back([&, k] {
            for (int n = 0; n < 200 && going; ++n) {
                const std::string raw =
                    talk(server.port(), "GET " + std::string(queries[k % 3]) +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
                if (raw.empty()) break;
                std::lock_guard<std::mutex> lock(lateMutex);
                late.push_back(raw);
            }
        });
    }
    usleep(200000);
    EXPECT_EQ(server.stop(), 0) << server.log();
    going = false;
    for (std::thread& t : clients) t.join();
    for (const std::string& raw : late) {
        const Answer a = parseAnswer(raw);
        if (a.status == 0) continue;  // refused while stopping: no answer at all
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.body.find("</VOTABLE>\n"), std::string::npos) << "an answer cut short";
    }
    EXPECT_EQ(cacheTree(tmp / "served"), cacheTree(tmp / "tool")) << "a temporary file is left";
}

}  // namespace

namespace {

// The service's command line: texts on stdout with status 0, refusals on
// stderr (the message first) with status 1, before anything is opened.
TEST(ServeCommandLine, TextsAndRefusals) {
    TempDir tmp;
    makeDirs(tmp / "cache");
    makeDirs(tmp / "folder/n0000");
    const std::string cache = tmp / "cache";
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // the start of stdout
        std::string err;  // the start of stderr
    } cases[] = {
        {{"serve", "--help"}, 0, "starhaul serve: [options]\n", ""},
        {{"serve", "--version"}, 0, "starhaul " GSC_VERSION "\n", ""},
        {{"serve", "extra"}, 1, "", "Unexpected argument \"extra\"\nstarhaul serve: [options]\n"},
        {{"serve", "--port=1"}, 1, "", "Unknown option --port\nstarhaul serve: [options]\n"},
        {{"serve", "--max-radius=0"}, 1, "", "--max-radius: bad value \"0\"\n"},
        {{"serve", "--max-radius=181"}, 1, "", "--max-radius: bad value \"181\"\n"},
        {{"serve", "--max-radius=30x"},
         1,
         "",
         "--max-radius: bad value \"30x\"\nstarhaul: --max-radius: largest SR a query may ask, degrees or "
         "30' "
         "(default 5)\n"},
        {{"serve", "--max-records=1x"}, 1, "", "--max-records: bad value \"1x\"\n"},
        {{"serve", "--jobs=0"}, 1, "", "--jobs: bad value \"0\"\n"},
        {{"serve", "-m", "-c", cache, "--listen", "8765"},
         1,
         "",
         "starhaul serve: --listen: bad address \"8765\": give HOST:PORT, e.g. 127.0.0.1:8765\n"},
        {{"serve", "-m", "-c", cache, "--listen", "127.0.0.1:65536"},
         1,
         "",
         "starhaul serve: --listen: bad address \"127.0.0.1:65536\""},
        {{"serve", "-m", "-c", cache, "--listen", "no.such.host.invalid:8765"},
         1,
         "",
         "starhaul serve: no.such.host.invalid:8765: "},
        {{"serve", "-r", tmp / "nodisc", "-c", cache}, 1, "", "No GSC files in "},
        // The tool's hints after the library's line.
        {{"serve", "-m", "-c", tmp / "nocache"},
         1,
         "",
         tmp / "nocache" + ": No such file or directory\nstarhaul serve: the cache base directory must exist: "
                           "create it, or run with -a\n"},
        {{"serve", "-a", "-r", tmp / "folder"},
         1,
         "",
         "No GSC files in " + tmp / "folder" + "\nstarhaul serve: " + tmp / "folder" +
             " is a disc's gsc folder; the mount point is the directory above it: " + tmp.path() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunOptions how;
        how.timeoutSeconds = 30;
        const RunResult r = runStarhaul(c.args, how);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.substr(0, std::strlen(c.out)), c.out);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
