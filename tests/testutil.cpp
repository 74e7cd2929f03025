// testutil.cpp - helpers shared by the test files.
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "gsc_internal.h"

namespace {

// Reads fd to its end into out.
void drain(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
}

}  // namespace

void execChild(const std::string& program, const std::vector<std::string>& argv, long fileSizeLimit) {
    if (fileSizeLimit >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(fileSizeLimit);
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(127);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                     const RunOptions& options) {
    // Output goes through temporary files so that large outputs cannot block.
    char outName[] = "/tmp/starhaul-test-outXXXXXX";
    char errName[] = "/tmp/starhaul-test-errXXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    unlink(outName);
    unlink(errName);
    int inPipe[2];
    if (pipe(inPipe) != 0) throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        if (options.stdoutPath.empty()) {
            dup2(outFd, 1);
        } else {
            int fd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            close(fd);
        }
        dup2(errFd, 2);
        close(inPipe[0]);
        close(inPipe[1]);
        for (const auto& [name, value] : options.env) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execChild(program, argv, options.fileSizeLimit);
    }
    close(inPipe[0]);
    if (!options.input.empty()) {
        ssize_t ignored = write(inPipe[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    close(inPipe[1]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    drain(outFd, result.out);
    drain(errFd, result.err);
    close(outFd);
    close(errFd);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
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
            if (end > at) words.push_back(w.substr(at, end - at));
            at = end + 1;
        }
    }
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
    std::vector<std::string> command = starhaulCommand();
    std::vector<std::string> argv = command;
    if (command.size() == 1) argv[0] = "starhaul";  // no wrapper: the name the usage text shows
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(command[0], argv, options);
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/starhaul-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

namespace {

void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        for (const auto& name : listDir(path)) removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

TempDir::~TempDir() { removeTree(path_); }

CatalogState::CatalogState()
    : cdpath_(cdpath), chpath_(chpath), nocdrom_(nocdrom), nocache_(nocache), lmsg_(lmsg) {}

CatalogState::~CatalogState() {
    cdpath = cdpath_;
    chpath = chpath_;
    nocdrom = nocdrom_;
    nocache = nocache_;
    lmsg = lmsg_;
}

std::string cacheFileOf(const GSCRegion& region) {
    char buf[GSC_PATHLEN];
    cacheBuildFilename(buf, &region);
    return buf;
}

void makeDirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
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
    if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) throw std::runtime_error("cannot write " + path);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
}

bool fileExists(const std::string& path) {
    struct stat st;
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
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<int> fieldRegions(double raDeg, double decDeg, double fovDeg) {
    GSCRequest r;
    gscBuildRequest(raDeg * GSC_PI / 180, decDeg * GSC_PI / 180, fovDeg * GSC_PI / 180, 20, &r);
    std::vector<int> ids;
    auto record = [](GSCRegion* region, void* ctx) {
        static_cast<std::vector<int>*>(ctx)->push_back(region->id);
        return 0;
    };
    gscScanRegions(&r, record, &ids);
    return ids;
}

void writeDiscRegion(const std::string& disc, int regionId, const std::vector<FitsRow>& rows) {
    GSCRegion region{};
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

std::vector<FitsRow> boxStars(int regionId, int n, unsigned seed) {
    GSCRegion region{};
    double width = 0, height = 0;
    if (gscRegionById(regionId, &region, &width, &height) != 0) throw std::runtime_error("no such region");
    const double toDeg = 180 / GSC_PI;
    // Whole 1e-5 degree steps strictly inside the box.
    long ra0 = static_cast<long>(std::ceil(region.ra0 * toDeg * 1e5)) + 1;
    long ra1 = static_cast<long>(std::floor((region.ra0 + width) * toDeg * 1e5)) - 1;
    long dec0 = static_cast<long>(std::ceil(region.dec0 * toDeg * 1e5)) + 1;
    long dec1 = static_cast<long>(std::floor((region.dec0 + height) * toDeg * 1e5)) - 1;
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(regionId));
    std::vector<FitsRow> rows(n);
    for (int i = 0; i < n; ++i) {
        FitsRow& r = rows[i];
        r.id = i + 1;
        r.raE5 = std::uniform_int_distribution<long>(ra0, ra1)(rng);
        long dec = std::uniform_int_distribution<long>(dec0, dec1)(rng);
        r.decE5 = region.south ? -dec : dec;
        r.magE2 = std::uniform_int_distribution<int>(500, 1599)(rng);
        r.cls = i % 5 == 4 ? 3 : 0;
    }
    return rows;
}

#if defined(__SANITIZE_ADDRESS__)
// The out-of-memory tests need a failed allocation to return null, as it does
// without the sanitizer, however the tests are started.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
