// testutil.cpp - helpers shared by the test files.
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "gsc/cache.h"
#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/scan.h"
#include "gsc/disc.h"
#include "gsc/legacy.h"
#include "synth.h"

using namespace gsc;

// Runs child processes for the tests under a deadline and prepares the scratch directories, disc
// and cache files and star records they work on. Every spawn goes through startChild: startProgram
// hands it a body that calls execv, and runProgram and runInChild follow it with finish, which
// drains the output pipes and lets waitFor reap or kill the child. The cache and mount point
// helpers work on the shared testConfig() and testFetch(), so a test sets those up first, and a
// CatalogState object puts them back afterwards. The disc writers combine these parts, running the
// generator as a child and copying its files.
long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Waits for the child pid into *wstatus until the monotonic time deadlineMs;
// when it is reached, kills the child with SIGKILL, reaps it and fails the
// current test naming what. Returns true when the child ended by itself.
bool waitChild(pid_t pid, int* wstatus, long long deadlineMs, const std::string& what) {
    // Polled with a pause that grows to 5 ms: quick programs are reaped at once.
    for (useconds_t pause = 50;; pause = pause < 5000 ? pause * 2 : 5000) {
        // With WNOHANG a result of 0 means the child still runs. An error other than EINTR ends
        // the wait too, since polling again could not change it.
        const pid_t got = waitpid(pid, wstatus, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) return true;
        // Checked after waitpid, so a child that has already ended counts as ended even when the
        // deadline has passed meanwhile.
        if (monotonicMs() >= deadlineMs) break;
        usleep(pause);
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no zombie; it
    // repeats only when a signal interrupts it.
    while (waitpid(pid, wstatus, 0) < 0 && errno == EINTR) {
    }
    // Recorded as a non-fatal failure, so the caller carries on and can still return the output
    // captured so far.
    ADD_FAILURE() << what << ": still running at its time limit, killed";
    return false;
}

// An unlinked scratch file open for reading and writing, or -1.
int scratchFile(const char* role) {
    // mkstemp overwrites the six X in place, hence a modifiable string; role "in" gives the
    // pattern /tmp/starhaul-test-inXXXXXX.
    std::string name = std::string("/tmp/starhaul-test-") + role + "XXXXXX";
    const int fd = mkstemp(name.data());
    // The name goes at once; the data lives until the last descriptor on it is closed, so no later
    // clean-up is needed.
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

// In the child: fd (opened from path when fd < 0 and path is not empty) as
// descriptor target. False when the file cannot be opened.
bool redirect(int target, const std::string& path, int fd, int flags) {
    // A path wins over fd. With neither, target stays the descriptor inherited from the test.
    if (!path.empty()) {
        const int opened = open(path.c_str(), flags, 0644);
        if (opened < 0) return false;
        dup2(opened, target);
        close(opened);
    } else if (fd >= 0) {
        dup2(fd, target);
    }
    return true;
}

}  // namespace

// Prepares input and pipes before the fork, so a failure there can still throw in the test; after
// the fork the child reports set-up failures only through its exit status. The parent keeps just
// the read ends, which finish or the caller must use up.
Child startChild(const std::function<int()>& body, const RunOptions& options, const std::string& what) {
    // Captured output goes through pipes (a file-size limit would stop a
    // file), read to their end by finish.
    Child c;
    c.what = what;
    // Made even for empty input, so the child reads end of file at once instead of the test's own
    // standard input. Being a file, it takes input of any length before a reader exists, where a
    // pipe could fill up and block.
    const int in = scratchFile("in");
    if (in < 0) throw std::runtime_error("mkstemp failed");
    // The rewind matters because the child's descriptor shares this file offset; without it the
    // child would start reading at the end.
    if (!options.input.empty() && (write(in, options.input.data(), options.input.size()) !=
                                       static_cast<ssize_t>(options.input.size()) ||
                                   lseek(in, 0, SEEK_SET) != 0)) {
        close(in);
        throw std::runtime_error("cannot write the standard input");
    }
    const bool captureOut = !options.closedStdio && options.stdoutPath.empty();
    const bool captureErr = !options.closedStdio && options.stderrPath.empty() && options.stderrFd < 0;
    // The value -1 marks a stream that is not captured; redirect, the closing loops and finish all
    // skip it.
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if ((captureOut && pipe(outPipe) != 0) || (captureErr && pipe(errPipe) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    // The clock starts before the fork, so time the child spends waiting at a gate counts against
    // its limit.
    c.deadlineMs = monotonicMs() + 1000LL * options.timeoutSeconds;
    c.pid = fork();
    if (c.pid < 0) throw std::runtime_error("fork failed");
    if (c.pid == 0) {
        // This must come before the gate is read: a child still holding the gate's write end would
        // never see end of file on it.
        for (int fd : options.closeInChild) close(fd);
        if (options.gate >= 0) {
            char byte;
            // Bytes that arrive are thrown away; only end of file or a read error lets the child
            // go on.
            while (read(options.gate, &byte, 1) > 0) {
            }
        }
        if (options.closedStdio) {
            for (int fd = 0; fd < 3; ++fd) close(fd);
        } else {
            const int wr = O_WRONLY | O_CREAT | O_TRUNC;
            // Done before the chdir and umask below, so relative output paths are resolved in the
            // test's directory and the files are created under the test's umask.
            dup2(in, 0);
            if (!redirect(1, options.stdoutPath, outPipe[1], wr) ||
                !redirect(2, options.stderrPath, captureErr ? errPipe[1] : options.stderrFd, wr)) {
                // _exit skips the exit handlers and the stdio buffers copied from the test, which
                // would otherwise run or be written a second time.
                _exit(126);
            }
        }
        // The originals are spare once duplicated, and closing them keeps them out of an executed
        // program. The test against 2 passes over both -1 and the standard descriptors.
        for (int fd : {in, outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            if (fd > 2) close(fd);
        }
        for (const auto& [name, value] : options.env) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
        // An ignored signal stays ignored across exec, so the test process's own settings would
        // leak into the program. The defaults come first, then the signals the test wants ignored.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
        for (int sig : options.ignored) signal(sig, SIG_IGN);
        if (options.fileSizeLimit >= 0) {
            // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG and the program can
            // handle it; with the default action the signal ends the process.
            signal(SIGXFSZ, options.xfszDefault ? SIG_DFL : SIG_IGN);
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        // Only the low 8 bits of body's result reach the parent, and stdio output that body has
        // not flushed is lost here.
        _exit(body());
    }
    close(in);
    // If the parent kept a write end, its own copy would hold the pipe open and finish would see
    // no end of file before the deadline.
    for (int fd : {outPipe[1], errPipe[1]}) {
        if (fd >= 0) close(fd);
    }
    c.out = outPipe[0];
    c.err = errPipe[0];
    return c;
}

Child startProgram(const std::string& program, const std::vector<std::string>& argv,
                   const RunOptions& options) {
    // Capturing by reference is enough, because the body runs in the child inside this very call,
    // while argv and program still exist.
    return startChild(
        [&] {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the argument list by this null pointer.
            args.push_back(nullptr);
            execv(program.c_str(), args.data());
            // Reached only when execv fails, since on success it does not return.
            return 127;
        },
        options, program);
}

// Setting pid to -1 records that the child was reaped, so a later waitFor or finish uses the
// stored status and does not wait on a number the system may have given to another process.
bool childEnded(Child& c) {
    if (c.pid <= 0) return true;
    if (waitpid(c.pid, &c.status, WNOHANG) != c.pid) return false;
    c.pid = -1;
    return true;
}

bool waitFor(Child& c) {
    if (c.pid <= 0) return true;
    const bool ended = waitChild(c.pid, &c.status, c.deadlineMs, c.what);
    c.pid = -1;
    return ended;
}

RunResult finish(Child& c) {
    // Both pipes read as the output comes, to their end, then the wait.
    RunResult result;
    // poll ignores entries with a negative descriptor, so an uncaptured or finished stream can
    // stay in the array.
    struct pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = (c.out >= 0) + (c.err >= 0);
    while (open > 0) {
        const long long left = c.deadlineMs - monotonicMs();
        // Each poll lasts at most 60 seconds, which keeps the timeout within int; the time left is
        // worked out anew on every turn. Past the deadline poll is not called and ready is 0.
        const int ready = left > 0 ? poll(fds, 2, static_cast<int>(std::min(left, 60000LL))) : 0;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0 && left <= 0) {
            // Past the deadline: waitFor kills it, and the pipes close.
            if (c.pid <= 0) break;
            waitFor(c);
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may be reported alone, and the
            // read then returns 0 and closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            // One read for each ready stream per turn keeps both pipes moving; reading one to its
            // end first could leave the child blocked on the other when it is full.
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closes what an early break left open.
    for (const struct pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    c.out = c.err = -1;
    // Returns at once when the child was already reaped, by childEnded or at the deadline above;
    // c.status then holds the saved wait status.
    waitFor(c);
    if (WIFEXITED(c.status)) {
        result.status = WEXITSTATUS(c.status);
    } else if (WIFSIGNALED(c.status)) {
        // The shell's convention: a child killed with SIGKILL, signal 9, gives 137.
        result.status = 128 + WTERMSIG(c.status);
    }
    return result;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                     const RunOptions& options) {
    Child c = startProgram(program, argv, options);
    return finish(c);
}

RunResult runInChild(const std::function<int()>& body, const RunOptions& options, const std::string& what) {
    Child c = startChild(body, options, what);
    return finish(c);
}

std::string starhaulPath() { return STARHAUL_BIN; }
std::string gscgenPath() { return GSCGEN_BIN; }

std::vector<std::string> starhaulCommand() {
    std::vector<std::string> words;
    if (const char* wrapper = getenv("STARHAUL_TEST_WRAPPER")) {
        std::string w(wrapper);
        for (size_t at = 0; at < w.size();) {
            size_t end = w.find(' ', at);
            if (end == std::string::npos) end = w.size();
            // Repeated blanks give end equal to at and add no empty word.
            if (end > at) words.push_back(w.substr(at, end - at));
            at = end + 1;
        }
    }
    // execv does not search PATH, so a bare first word is looked up here; one containing a slash
    // is taken as it stands.
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const char* path = getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        for (size_t at = 0; at <= dirs.size();) {
            size_t end = dirs.find(':', at);
            if (end == std::string::npos) end = dirs.size();
            std::string candidate = dirs.substr(at, end - at) + "/" + words[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                words[0] = candidate;
                break;
            }
            at = end + 1;
        }
    }
    words.push_back(starhaulPath());
    return words;
}

RunResult runStarhaul(const std::vector<std::string>& args, const RunOptions& options) {
    // The program's environment variables only as the test sets them.
    RunOptions own = options;
    // try_emplace leaves an entry the test has set untouched; otherwise the nullopt makes
    // startChild unset the variable, so the developer's environment cannot affect a test.
    own.env.try_emplace("STARHAUL_DISC", std::nullopt);
    own.env.try_emplace("STARHAUL_CACHE", std::nullopt);
    std::vector<std::string> command = starhaulCommand();
    std::vector<std::string> argv = command;
    // Only the name shown to the program changes; command[0] remains the path that is executed.
    if (command.size() == 1) argv[0] = "starhaul";  // no wrapper: the name the usage text shows
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(command[0], argv, own);
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/starhaul-test-XXXXXX";
    // mkdtemp fills in the name in place and needs a writable buffer ending in a null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

namespace {

// Removes what it can and ignores errors. A path that does not exist is skipped, so the destructor
// may run after remove() has done the work.
void removeTree(const std::string& path) {
    // lstat does not follow links, so a symbolic link is itself unlinked and the tree it points to
    // is left alone.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken the directory's permissions away; without them its entries could
        // not be listed or deleted.
        chmod(path.c_str(), 0700);
        for (const auto& name : listDir(path)) removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

TempDir::~TempDir() { removeTree(path_); }

void TempDir::remove() const { removeTree(path_); }

namespace {

// The test reporter: each line on stderr, as the process-wide calls print it.
void testReport(const char* line, void*) { fprintf(stderr, "%s\n", line); }

}  // namespace

// The test configuration's reporter, set before any test runs.
const bool reporterSet = [] {
    testConfig().report = testReport;
    return true;
}();

CatalogState::CatalogState()
    : config_(testConfig()), defaultConfig_(gscDefaultConfig()), lmsg_(testFetch()->lmsg) {}

// The readers are released while the test's configuration is still in force, then the saved values
// return. readAhead is not saved but simply cleared.
CatalogState::~CatalogState() {
    gsc::Fetch* f = testFetch();
    cacheReleaseDirs(f);  // the readers the test's calls left open
    gscReleaseReader(f);
    testConfig() = config_;
    gscDefaultConfig() = defaultConfig_;
    f->lmsg = lmsg_;
    f->readAhead = nullptr;
}

// The fetch keeps the msg pointer itself, so the buffer must live until the next set or the end of
// this object.
void CatalogState::set(const char* disc, const char* cache, char* msg) {
    setMountPoint(disc);
    testConfig().chpath = cache;
    testFetch()->lmsg = msg;
    if (msg != nullptr) msg[0] = '\0';
}

void setMountPoint(const char* disc) {
    // Static because cdpaths points at this variable, used as an array of one path, after the
    // function has returned; each call overwrites the same slot.
    static const char* only;
    only = disc;
    gsc::Config& c = testConfig();
    c.cdpaths = disc != nullptr ? &only : nullptr;
    c.ncdpaths = disc != nullptr ? 1 : 0;
}

std::string cacheFileOf(const Region& region) {
    char buf[GSC_PATHLEN];
    cacheBuildFilename(&testConfig(), buf, &region);
    return buf;
}

int readCacheFile(const Region& region, std::vector<Entry>& out) {
    Region h{};
    const int opened = cacheOpenRegion(testFetch(), &region, &h);
    if (opened != 0) return opened;
    // A lambda without captures converts to a plain function pointer, so the vector travels
    // through ctx.
    auto take = [](const Entry* e, void* ctx) {
        static_cast<std::vector<Entry>*>(ctx)->push_back(*e);
        return 0;
    };
    const int rc = cacheEachWithin(testFetch(), &h, INFINITY, take, &out);
    // Closed before rc is judged, so the region is released when reading failed as well.
    cacheCloseRegion(testFetch(), &h);
    return rc < 0 ? -3 : 0;
}

int writeCacheFile(const Region& region, const std::vector<Entry>& entries, char* err) {
    Region r = region;
    // A provisional count. Entries that do not fit are dropped below, so the number kept replaces
    // it before cacheFinishRegion: of three entries with one outside, 3 is given at creation and 2
    // at the end.
    r.nstars = static_cast<int>(entries.size());
    CacheWriter w;
    if (cacheCreateRegion(testFetch(), &r, &w) != 0) return -2;
    int kept = 0;
    for (const Entry& e : entries) kept += cacheAddEntry(&w, &e);
    w.region.nstars = kept;
    char local[GSC_MSGLEN];
    return cacheFinishRegion(&w, err != nullptr ? err : local, GSC_MSGLEN);
}

namespace {
constexpr double kCacheSpan = 0.06981317007977318;  // a cache record's position span: 4 degrees
}  // namespace

std::string referenceCacheRecord(const Region& corner, const Entry& e) {
    const double cdec0 = std::cos(corner.dec0);
    // Southern positions are mirrored, so the offset from dec0 grows away from the equator: with
    // dec0 0.48, a star at -0.5 gives an offset of 0.02.
    const double dec = corner.south ? -e.dec : e.dec;
    // Four 16-bit words: RA offset, declination offset, star number, then magnitude and class. An
    // offset of 1 degree in declination is 16383.75 steps and rounds to 16384. The RA offset is
    // first shrunk by the cosine of the corner's declination. In the last word magnitude 10 gives
    // 9000 and class 3 gives 3 << 14, together 58152; the magnitude code must stay below 16384, or
    // it would run into the class bits.
    const long words[4] = {
        static_cast<long>(std::floor((e.ra - corner.ra0) * 65535 / kCacheSpan * cdec0 + 0.5)),
        static_cast<long>(std::floor((dec - corner.dec0) * 65535 / kCacheSpan + 0.5)),
        e.id,
        static_cast<long>(std::floor(900 * e.mag + 0.5)) | static_cast<long>(e.cls) << 14,
    };
    std::string out;
    // High byte first, whatever the host's byte order: 58152 becomes E3 28 in hexadecimal.
    for (long w : words) {
        out.push_back(static_cast<char>((w >> 8) & 255));
        out.push_back(static_cast<char>(w & 255));
    }
    return out;
}

void makeDirs(const std::string& path) {
    // Starting at 1 skips a leading slash: "/a/b" makes "/a" and then "/a/b". An empty path makes
    // nothing.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            // An existing directory is fine, so calls may repeat or share parents.
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                throw std::runtime_error("mkdir failed: " + part);
            }
        }
    }
}

std::string readFile(const std::string& path) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) throw std::runtime_error("cannot read " + path);
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) bytes.append(buf, n);
    fclose(fp);
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
    size_t slash = path.rfind('/');
    // A name without a slash, or one directly below the root, has no parent to create.
    if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) throw std::runtime_error("cannot write " + path);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
}

bool fileExists(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself, so directories and dangling links count as existing too.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes results that depend on the listing repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<int> fieldRegions(double raDeg, double decDeg, double fovDeg) {
    return synthFieldRegions(raDeg * GSC_PI / 180, decDeg * GSC_PI / 180, fovDeg * GSC_PI / 180);
}

Request requestFor(const FieldDeg& f, double mag) {
    Request r;
    gscBuildRequest(f.raDeg * kDeg, f.decDeg * kDeg, f.fovDeg * kDeg, mag, &r);
    return r;
}

Region regionOf(int id) {
    Region g{};
    if (gscRegionById(id, &g, nullptr, nullptr) != 0) ADD_FAILURE() << "no region " << id;
    return g;
}

std::string cacheName(int id) {
    char buf[32];
    // The number is padded to four digits, so id 78 ends in 0078.ech.
    snprintf(buf, sizeof buf, "%s/%04d.ech", regionOf(id).dir, id);
    return buf;
}

std::string discName(int id) {
    const Region g = regionOf(id);
    return std::string("gsc/") + g.dir + "/" + g.file;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final newline adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", ""
    // and "b".
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<int> scanRegions(const Field& f) { return fieldRegions(f.raDeg, f.decDeg, f.fovDeg); }

void writeDiscRegion(const std::string& disc, int regionId, const std::vector<FitsRow>& rows) {
    Region region{};
    if (gscRegionById(regionId, &region, nullptr, nullptr) != 0) {
        throw std::runtime_error("no such region");
    }
    std::string dir = disc + "/gsc/" + region.dir;
    makeDirs(dir);
    std::string path = dir + "/" + region.file;
    if (fitsWriteRegionFile(path.c_str(), regionId, rows.data(), static_cast<long>(rows.size())) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

SkyObject starDeg(const char* name, char cls, double raDeg, double decDeg, short mag100) {
    SkyObject o;
    // Clears the fields not set below, as well as the name's bytes after its terminator.
    std::memset(&o, 0, sizeof o);
    o.kind = 1;
    // A name too long for the field is cut, and still ends in a null byte.
    std::snprintf(o.name, sizeof o.name, "%s", name);
    o.clsLetter = cls;
    o.mag100 = mag100;
    o.epoch = 36525.0f;
    o.ra = static_cast<float>(raDeg * GSC_PI / 180);
    o.dec = static_cast<float>(decDeg * GSC_PI / 180);
    return o;
}

std::vector<FitsRow> boxStars(int regionId, int n, unsigned seed) {
    SynthBox box;
    if (synthBoxSteps(regionId, &box) != 0) throw std::runtime_error("no such region");
    // Mixing in the region number gives regions different stars under one seed, while the same
    // pair repeats its rows: seed 1 and region 2 start the generator at 7921.
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(regionId));
    std::vector<FitsRow> rows(n);
    for (int i = 0; i < n; ++i) {
        FitsRow& r = rows[i];
        r.id = i + 1;
        // The draws for RA, declination and magnitude share one generator, so changing their order
        // or number changes every later value.
        r.raE5 = std::uniform_int_distribution<long>(box.raLo, box.raHi)(rng);
        long dec = std::uniform_int_distribution<long>(box.decLo, box.decHi)(rng);
        // The box holds southern declinations as positive numbers, so the sign is put back here.
        r.decE5 = box.south ? -dec : dec;
        r.magE2 = std::uniform_int_distribution<int>(500, 1599)(rng);
        // Indexes 4, 9, 14 and so on, which are star numbers 5, 10 and 15, become class 3.
        r.cls = i % 5 == 4 ? 3 : 0;
    }
    return rows;
}

#if defined(__SANITIZE_ADDRESS__)
// The out-of-memory tests need a failed allocation to return null, as it does
// without the sanitizer, however the tests are started.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

// The same field writeTwoDiscs passes to the generator, where RA is given in hours: 6 hours are 90
// degrees. The two must be changed together.
const double kTwoDiscField[3] = {90, 0, 17};

std::string writeTwoDiscs(const std::string& full, const std::string& north, const std::string& south) {
    RunResult r = runProgram(
        gscgenPath(), {"gscgen", "--quiet", "--field", "6", "0", "17", "--regions", "4615,9490", full});
    if (r.status != 0) return "gscgen failed: " + r.err;
    for (const std::string& band : listDir(full + "/gsc")) {
        // The two bands next to the equator satisfy both tests and are copied to both discs; any
        // other band goes to one of them.
        const bool onNorth = band[0] == 'n' || band == "s0000";
        const bool onSouth = band[0] == 's' || band == "n0000";
        for (const std::string& file : listDir(full + "/gsc/" + band)) {
            const std::string bytes = readFile(full + "/gsc/" + band + "/" + file);
            if (onNorth) writeFile(north + "/gsc/" + band + "/" + file, bytes);
            if (onSouth) writeFile(south + "/gsc/" + band + "/" + file, bytes);
        }
    }
    return "";
}

std::string writeTableFieldsDisc(const std::string& disc) {
    RunOptions how;
    how.timeoutSeconds = 120;
    const RunResult r = runProgram(gscgenPath(),
                                   {"gscgen", "--quiet", "--field", "5:35:17", "-5:23:28", "1.5", "--field",
                                    "23:58", "20", "3", "--field", "0", "90", "3", disc},
                                   how);
    return r.status == 0 ? "" : "gscgen failed: " + r.err;
}

// dir is declared before the strings, so the directory exists when their paths are formed. A
// generator failure does not throw but is left in error for the test to check.
TwoDiscs::TwoDiscs() : full(dir / "full"), north(dir / "north"), south(dir / "south") {
    error = writeTwoDiscs(full, north, south);
}

std::map<std::string, std::string> cacheTree(const std::string& dir) {
    std::map<std::string, std::string> files;
    // Exactly two levels are read: listDir gives nothing for a plain file, so files lying directly
    // in dir are left out.
    for (const std::string& band : listDir(dir)) {
        for (const std::string& f : listDir(dir + "/" + band)) {
            files[band + "/" + f] = readFile(dir + "/" + band + "/" + f);
        }
    }
    return files;
}
