// Tests of the installed tree: this build installed into a scratch prefix,
// then small C++ and C programs built against the installed catalog library,
// each through its CMake package and with pkg-config flags, count a fixture
// field exactly as the installed starhaul does. Also the man pages and the
// installed programs' versions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <starhaul/gsc.h>
#include "testutil.h"

namespace {

// A program that embeds the catalog: DISC CACHE RA DEC FOV MAG (degrees),
// prints the number of stars fetched, or the message and status 1. It has
// globals of its own under the names of the module's state and routines,
// which must neither clash with the library's nor be taken for them.
const char kConsumer[] = R"(#include <starhaul/gsc.h>
#include <cstdio>
#include <cstdlib>
#include <string_view>
const char* cdpath = "the consumer's";
char* lmsg = nullptr;
int nocache = 7;
void range(double* v, double) { *v = -1; }
int main(int argc, char** argv) {
    double probe = 5;
    range(&probe, 360);
    if (probe != -1 || nocache != 7 || lmsg != nullptr) return 3;
    if (argc != 7) return 2;
    const double rad = 3.141592653589793 / 180;
    char msg[GSC_MSGLEN];
    SkyObject* stars = nullptr;
    int n = GSCSetup(argv[1], argv[2], msg);
    if (n == 0) n = GSCFetch(atof(argv[3]) * rad, atof(argv[4]) * rad, atof(argv[5]) * rad,
                             atof(argv[6]), &stars, 0, msg);
    if (n < 0) std::fprintf(stderr, "%s\n", msg); else std::printf("%d\n", n);
    std::free(stars);
    if (std::string_view(cdpath) != "the consumer's" || lmsg != nullptr) return 3;
    return n < 0 ? 1 : 0;
}
)";

const char kConsumerProject[] = R"(cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
find_package(starhaul 1.0 CONFIG REQUIRED)
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE starhaul::gsc)
)";

// The same in C99: the disc as a list of one, the stars streamed and checked
// against a count-only fetch of the same field. Its globals carry the
// module's internal names, which must not clash in C either.
const char kCConsumer[] = R"(#include <starhaul/gsc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
const char* cdpath = "the consumer's";
int nocache = 7;
struct Tally { int stars; int bad; };
static int take(const SkyObject* star, void* ctx) {
    struct Tally* t = (struct Tally*)ctx;
    t->stars++;
    if (strncmp(star->name, "GSC ", 4) != 0 || star->kind != 1) t->bad++;
    return 0;
}
int main(int argc, char** argv) {
    if (argc != 7) return 2;
    const double rad = 3.141592653589793 / 180;
    char msg[GSC_MSGLEN];
    const char* discs[1];
    discs[0] = argv[1];
    struct Tally tally = {0, 0};
    double ra = atof(argv[3]) * rad, dec = atof(argv[4]) * rad, fov = atof(argv[5]) * rad;
    int n = GSCSetupDiscs(discs, 1, argv[2], msg);
    if (n == 0) n = GSCFetchEach(ra, dec, fov, atof(argv[6]), take, &tally, msg);
    if (n < 0) { fprintf(stderr, "%s\n", msg); return 1; }
    if (n != tally.stars || tally.bad != 0) return 3;
    if (GSCFetch(ra, dec, fov, atof(argv[6]), NULL, 0, msg) != n) return 3;
    if (strcmp(cdpath, "the consumer's") != 0 || nocache != 7) return 3;
    printf("%d\n", n);
    return 0;
}
)";

const char kCConsumerProject[] = R"(cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
set(CMAKE_C_STANDARD 99)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS OFF)
find_package(starhaul 1.0 CONFIG REQUIRED)
add_executable(consumer consumer.c)
target_compile_options(consumer PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(consumer PRIVATE starhaul::gsc)
)";

// The fixture field: 6h, -5 degrees, 6 degrees wide, down to magnitude 20.
const std::vector<std::string> kFieldHours{"6", "-5", "6", "20"};
const std::vector<std::string> kFieldDegrees{"90", "-5", "6", "20"};

// Words of a flag list such as pkg-config prints.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Runs a build step and fails the test with its output when it fails.
void mustRun(const std::string& program, const std::vector<std::string>& argv,
             const RunOptions& options = {}) {
    RunResult r = runProgram(program, argv, options);
    ASSERT_EQ(r.status, 0) << program << " failed:\n" << r.out << r.err;
}

std::vector<std::string> withFlags(std::vector<std::string> argv) {
    for (const std::string& f : words(STARHAUL_CONSUMER_FLAGS)) argv.push_back(f);
    return argv;
}

class InstallTest : public ::testing::Test {
protected:
    // This build tree installed into a scratch prefix, once for all cases.
    static void SetUpTestSuite() {
        tree = new TempDir;
        prefix = *tree / "prefix";
        RunResult r =
            runProgram(STARHAUL_CMAKE, {"cmake", "--install", STARHAUL_BUILD_DIR, "--prefix", prefix});
        installLog = r.out + r.err;
        installed = r.status == 0;
    }
    static void TearDownTestSuite() { delete tree; }

    void SetUp() override { ASSERT_TRUE(installed) << "cmake --install failed:\n" << installLog; }

    // A fixture disc of the field's regions below dir.
    static std::string writeDisc(const TempDir& dir) {
        std::string disc = dir / "disc";
        std::vector<std::string> argv{"gscgen", "--quiet", "--field"};
        argv.insert(argv.end(), kFieldHours.begin(), kFieldHours.begin() + 3);
        argv.push_back(disc);
        RunResult r = runProgram(gscgenPath(), argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return disc;
    }

    // Output of program DISC CACHE FIELD... with a fresh cache directory.
    static RunResult countWith(const std::string& program, const std::vector<std::string>& argv,
                               const std::vector<std::string>& field, const std::string& cache) {
        makeDirs(cache);
        std::vector<std::string> all = argv;
        all.insert(all.end(), field.begin(), field.end());
        return runProgram(program, all);
    }

    static TempDir* tree;
    static std::string prefix;
    static std::string installLog;
    static bool installed;
};

TempDir* InstallTest::tree = nullptr;
std::string InstallTest::prefix;
std::string InstallTest::installLog;
bool InstallTest::installed = false;

TEST_F(InstallTest, PutsTheToolManPageLibraryAndPackageFilesInPlace) {
    for (const char* rel :
         {"bin/starhaul", "bin/gscgen", "share/man/man1/starhaul.1", "share/man/man1/gscgen.1",
          "include/starhaul/gsc.h", "include/starhaul/gsc_version.h", "lib/libstarhaul-gsc.a",
          "lib/cmake/starhaul/starhaulConfig.cmake", "lib/cmake/starhaul/starhaulConfigVersion.cmake",
          "lib/pkgconfig/starhaul-gsc.pc", "share/doc/starhaul/copyright"}) {
        EXPECT_TRUE(fileExists(prefix + "/" + rel)) << rel;
    }
    // One archive holds the library (beside it the CMake package, the
    // pkg-config file, the Python module and the service's unit).
    std::vector<std::string> libraries;
    for (const std::string& name : listDir(prefix + "/lib")) {
        if (name.rfind("lib", 0) == 0) libraries.push_back(name);
    }
    EXPECT_EQ(libraries, (std::vector<std::string>{"libstarhaul-gsc.a"}));
    // The public header stands alone with its version: the internal headers stay behind.
    EXPECT_EQ(listDir(prefix + "/include/starhaul"), (std::vector<std::string>{"gsc.h", "gsc_version.h"}));
    EXPECT_EQ(access((prefix + "/bin/starhaul").c_str(), X_OK), 0);
    // The installed programs run and tell the version they were built as.
    for (const char* tool : {"starhaul", "gscgen"}) {
        const RunResult r = runProgram(prefix + "/bin/" + tool, {tool, "--version"});
        EXPECT_EQ(r.out, std::string(tool) + " " GSC_VERSION "\n");
        EXPECT_EQ(r.status, 0);
    }
    // The pkg-config file names the prefix the install used.
    EXPECT_NE(readFile(prefix + "/lib/pkgconfig/starhaul-gsc.pc").find("prefix=" + prefix + "\n"),
              std::string::npos);
}

// Both ways of building against the installed library give a program that
// counts the field as the installed starhaul does, from the disc and then
// from the cache it wrote.
TEST_F(InstallTest, ConsumersBuiltAgainstTheInstallCountLikeStarhaul) {
    TempDir work;
    const std::string disc = writeDisc(work);
    writeFile(work / "src/consumer.cpp", kConsumer);
    writeFile(work / "src/CMakeLists.txt", kConsumerProject);
    writeFile(work / "csrc/consumer.c", kCConsumer);
    writeFile(work / "csrc/CMakeLists.txt", kCConsumerProject);

    // CMake: find_package(starhaul CONFIG) from the prefix, same compiler and flags.
    const std::string flags = STARHAUL_CONSUMER_FLAGS;
    // Configures the consumer project in src into build with the compiler of
    // lang ("CXX" or "C") and the flags, finding the package in the prefix.
    auto configure = [&](const std::string& src, const std::string& build, const std::string& lang,
                         const std::string& compiler) {
        mustRun(STARHAUL_CMAKE, {"cmake", "-S", src, "-B", build, "-G", STARHAUL_GENERATOR,
                                 "-DCMAKE_MAKE_PROGRAM=" STARHAUL_MAKE_PROGRAM,
                                 "-DCMAKE_" + lang + "_COMPILER=" + compiler, "-DCMAKE_PREFIX_PATH=" + prefix,
                                 "-DCMAKE_" + lang + "_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags});
    };
    ASSERT_NO_FATAL_FAILURE(configure(work / "src", work / "cmake-build", "CXX", STARHAUL_CXX));
    EXPECT_NE(readFile(work / "cmake-build/CMakeCache.txt")
                  .find("starhaul_DIR:PATH=" + prefix + "/lib/cmake/starhaul\n"),
              std::string::npos)
        << "the package was not taken from the scratch prefix";
    ASSERT_NO_FATAL_FAILURE(mustRun(STARHAUL_CMAKE, {"cmake", "--build", work / "cmake-build"}));
    // The C program through the same package, linked by the C compiler.
    ASSERT_NO_FATAL_FAILURE(configure(work / "csrc", work / "c-cmake-build", "C", STARHAUL_CC));
    ASSERT_NO_FATAL_FAILURE(mustRun(STARHAUL_CMAKE, {"cmake", "--build", work / "c-cmake-build"}));

    // pkg-config: the flags it prints, on one compiler command line.
    RunOptions pcEnv;
    pcEnv.env["PKG_CONFIG_PATH"] = prefix + "/lib/pkgconfig";
    RunResult pc =
        runProgram(STARHAUL_PKG_CONFIG, {"pkg-config", "--cflags", "--libs", "starhaul-gsc"}, pcEnv);
    ASSERT_EQ(pc.status, 0) << pc.err;
    std::vector<std::string> cc =
        withFlags({"c++", "-std=c++20", work / "src/consumer.cpp", "-o", work / "pc-consumer"});
    for (const std::string& w : words(pc.out)) cc.push_back(w);
    ASSERT_NO_FATAL_FAILURE(mustRun(STARHAUL_CXX, cc));
    // The C program with the C compiler and nothing but pkg-config's flags.
    std::vector<std::string> c99 = withFlags({"cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic",
                                              work / "csrc/consumer.c", "-o", work / "pc-c-consumer"});
    for (const std::string& w : words(pc.out)) c99.push_back(w);
    ASSERT_NO_FATAL_FAILURE(mustRun(STARHAUL_CC, c99));

    const RunResult tool =
        countWith(prefix + "/bin/starhaul", {"starhaul", "-r", disc, "-c", work / "cache-tool"}, kFieldHours,
                  work / "cache-tool");
    ASSERT_EQ(tool.status, 0) << tool.err;
    ASSERT_EQ(tool.err, "");
    ASSERT_GT(std::stoi(tool.out), 0);

    const struct {
        const char* what;
        std::string program;
        std::string cache;
    } consumers[] = {{"CMake package", work / "cmake-build/consumer", work / "cache-cmake"},
                     {"pkg-config", work / "pc-consumer", work / "cache-pc"},
                     {"C, CMake package", work / "c-cmake-build/consumer", work / "cache-c-cmake"},
                     {"C, pkg-config", work / "pc-c-consumer", work / "cache-c-pc"}};
    for (const auto& c : consumers) {
        SCOPED_TRACE(c.what);
        const std::string& cache = c.cache;
        RunResult fromDisc = countWith(c.program, {"consumer", disc, cache}, kFieldDegrees, cache);
        EXPECT_EQ(fromDisc.status, 0) << fromDisc.err;
        EXPECT_EQ(fromDisc.out, tool.out);
        // The same field again from the cache the library wrote: no disc.
        std::vector<std::string> argv{"starhaul", "-m", "-c", cache};
        argv.insert(argv.end(), kFieldHours.begin(), kFieldHours.end());
        RunResult fromCache = runProgram(prefix + "/bin/starhaul", argv);
        EXPECT_EQ(fromCache.status, 0) << fromCache.err;
        EXPECT_EQ(fromCache.out, tool.out);
    }
}

// The installed man pages render without a warning, show the version and
// name every option; starhaul's also the default paths and the two
// hemisphere-loading commands.
TEST_F(InstallTest, ManPagesRenderAndCoverTheCommandLines) {
    if (std::string(STARHAUL_GROFF).empty()) GTEST_SKIP() << "groff is not installed";
    const struct {
        const char* page;
        std::vector<const char*> wants;
    } pages[] = {
        {"starhaul.1",
         {"-a ",
          "-c dir",
          "-l ",
          "-m ",
          "-r dir",
          "--help",
          "--version",
          "RA ",
          "Dec ",
          "FOV ",
          "Mag ",
          "/cdrom",
          "../gsccache",
          "HOME",
          "EXIT STATUS",
          "starhaul 0 90 194 20",
          "starhaul 0 -90 164 20",
          "/gsc/band/NNNN.gsc",
          "cache/band/NNNN.ech",
          "read as",
          "--disc dir",
          "STARHAUL_DISC",
          "STARHAUL_CACHE",
          "--all",
          "FK5",
          "SEE ALSO",
          "gscgen(1)"}},
        {"gscgen.1",
         {"--field RA DEC FOV", "--regions", "--north", "--south", "--all", "--density", "--seed", "--iso",
          "--quiet", "--help", "--version", "EXIT STATUS"}},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        const std::string page = prefix + "/share/man/man1/" + p.page;
        RunResult r = runProgram(STARHAUL_GROFF, {"groff", "-man", "-ww", "-z", page});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << "groff warnings";
        RunResult text = runProgram(STARHAUL_GROFF, {"groff", "-man", "-Tascii", "-P-cbou", page});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("starhaul " GSC_VERSION), std::string::npos) << text.out;
        for (const char* want : p.wants) {
            EXPECT_NE(text.out.find(want), std::string::npos) << want;
        }
    }
}

}  // namespace
