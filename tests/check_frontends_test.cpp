// Tests of tools/check-frontends.sh, the layout rule of the front ends: the
// project's sources pass it, and each kind of breach put into a copy of them
// fails it with the breach named.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

// Runs the layout script on a tree and judges it by exit status and printed text: first on the
// project's own tree, then on temporary ones that break the rule. Each breach case copies the
// layer and the tools directories, proves that the copy passes, appends one line and expects
// status 1 with the breach named on stderr. The last test builds a bare tree of directories
// instead. Changes are made only below a TempDir, so the project's sources stay as they are.
const std::string kRoot = std::string(TEST_SOURCE_DIR) + "/..";
const std::string kScript = kRoot + "/tools/check-frontends.sh";

RunResult check(const std::string& root) {
    RunOptions how;
    how.timeoutSeconds = 60;
    return runProgram("/bin/bash", {"bash", kScript, root}, how);
}

TEST(CheckFrontends, TheSourcesKeepTheRuleAndItsDependenciesArePrinted) {
    const RunResult r = check(kRoot);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first three pieces stop before the names of the dependencies, so those lists can change
    // without breaking this test.
    for (const char* line : {"check-frontends: tools/starhaul: links ", "check-frontends: tools/serve: includes ",
                             "check-frontends: tools/python: includes ", "stand on the layer (app/)"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

// Each breach put back into a copy of the layer and the front ends.
TEST(CheckFrontends, EachBreachPutBackFailsIt) {
    const struct {
        const char* file;    // below the copy's root
        const char* added;   // a line appended to it
        // Searched for as a substring, so an entry may stop short of the full message, as the one
        // for app/sources.cpp does before the header's name.
        const char* named;   // what the check says
    } cases[] = {
        {"tools/serve/query.cpp", "#include \"gsc/os.h\"",
         "tools/serve/query.cpp includes the library's internal header gsc/os.h"},
        {"tools/python/starhaul_py.cpp", "#include <gsc/index.h>",
         "tools/python/starhaul_py.cpp includes the library's internal header gsc/index.h"},
        {"tools/serve/serve.cpp", "#include \"launch.h\"",
         "tools/serve/serve.cpp includes launch.h of the front end tools/starhaul"},
        {"tools/starhaul/starhaul.cpp", "#include \"service.h\"",
         "tools/starhaul/starhaul.cpp includes service.h of the front end tools/serve"},
        {"app/listing.cpp", "#include \"launch.h\"", "app/listing.cpp includes launch.h of the front end tools/starhaul"},
        {"app/sources.cpp", "#include \"gsc/state.h\"", "app/sources.cpp includes the library's internal header"},
        {"tools/python/CMakeLists.txt", "target_link_libraries(starhaul_python PRIVATE gsc_private)",
         "tools/python/CMakeLists.txt links the library's private target gsc_private"},
        {"tools/starhaul/CMakeLists.txt", "target_sources(starhaul PRIVATE ${CMAKE_SOURCE_DIR}/tools/serve/query.cpp)",
         "tools/starhaul/CMakeLists.txt names files of the front end tools/serve"},
        {"tools/serve/CMakeLists.txt", "target_include_directories(serve_core PRIVATE ../starhaul)",
         "tools/serve/CMakeLists.txt names files of the front end tools/starhaul"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A new directory for each case keeps one breach from failing the next case's copy.
        TempDir tmp;
        RunOptions how;
        how.timeoutSeconds = 60;
        // The second "sh" becomes $0, which makes kRoot $1 and the temporary path $2. The && chain
        // turns a failed step into a nonzero status.
        const RunResult copied = runProgram(
            "/bin/sh",
            {"sh", "-c", "mkdir -p \"$2/tools\" && cp -R \"$1/app\" \"$2/\" && cp -R \"$1/tools/starhaul\" "
                         "\"$1/tools/serve\" \"$1/tools/python\" \"$1/tools/samp\" \"$2/tools/\"",
             "sh", kRoot, tmp.path()},
            how);
        ASSERT_EQ(copied.status, 0) << copied.err;
        // A copy that failed by itself would also give the status 1 expected below.
        ASSERT_EQ(check(tmp.path()).status, 0) << "the copy passes before the breach";
        const std::string path = tmp / c.file;
        // The newline in front puts the breach on a line of its own even if the file ends without
        // one.
        writeFile(path, readFile(path) + "\n" + c.added + "\n");
        const RunResult r = check(tmp.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    }
}

// A front end without a CMakeLists.txt of its own.
TEST(CheckFrontends, AFrontEndNeedsItsOwnCMakeLists) {
    TempDir tmp;
    for (const char* dir : {"app", "tools/starhaul", "tools/serve", "tools/python", "tools/samp"}) makeDirs(tmp / dir);
    // This list leaves out tools/serve, which therefore exists without the file.
    for (const char* dir : {"app", "tools/starhaul", "tools/python", "tools/samp"})
        writeFile(tmp / dir + "/CMakeLists.txt", "");
    const RunResult r = check(tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tools/serve has no CMakeLists.txt of its own"), std::string::npos) << r.err;
}

}  // namespace
