// Tests of the test machine's installer, tools/install-deps.sh, against stand-in
// dpkg-query, apt-get, sudo and id commands that log what they are asked:
// nothing happens when every package is there; otherwise exactly the missing
// ones are installed, non-interactively, through sudo when not root, and a
// failed install fails the script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kScript = std::string(TEST_SOURCE_DIR) + "/../tools/install-deps.sh";

// Writes an executable shell script at path.
void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST(InstallDeps, InstallsExactlyWhatIsMissing) {
    const struct {
        const char* what;
        std::string missing;  // packages the stand-in dpkg-query does not know
        std::string uid;
        bool installFails;
        int status;
        std::string log;  // the stand-ins' calls, one per line
    } cases[] = {
        {"all there: nothing run", "", "0", false, 0, ""},
        {"as root", "libcfitsio-dev hyperfine", "0", false, 0,
         "apt-get update -qq (noninteractive)\n"
         "apt-get install -y -qq --no-install-recommends libcfitsio-dev hyperfine "
         "(noninteractive)\n"},
        {"not root: through sudo", "python3-astropy", "1000", false, 0,
         "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq\n"
         "apt-get update -qq (noninteractive)\n"
         "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "
         "python3-astropy\n"
         "apt-get install -y -qq --no-install-recommends python3-astropy (noninteractive)\n"},
        {"a failed install fails", "hyperfine", "0", true, 100,
         "apt-get update -qq (noninteractive)\n"
         "apt-get install -y -qq --no-install-recommends hyperfine (noninteractive)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string bin = dir / "bin", log = dir / "log";
        writeScript(bin + "/dpkg-query",
                    "for p in $MISSING; do [ \"$p\" = \"$3\" ] && exit 1; done\n"
                    "printf 'install ok installed'\n");
        writeScript(bin + "/apt-get",
                    "echo \"apt-get $* ($DEBIAN_FRONTEND)\" >>\"$LOG\"\n"
                    "[ \"$1\" = install ] && [ -n \"$FAIL_INSTALL\" ] && exit 100\n"
                    "exit 0\n");
        writeScript(bin + "/sudo", "echo \"sudo $*\" >>\"$LOG\"\nexec \"$@\"\n");
        writeScript(bin + "/id", "echo \"$FAKE_UID\"\n");
        RunOptions opts;
        opts.env["PATH"] = bin + ":/usr/bin:/bin";
        opts.env["MISSING"] = c.missing;
        opts.env["FAKE_UID"] = c.uid;
        opts.env["LOG"] = log;
        opts.env["DEBIAN_FRONTEND"] = std::nullopt;
        opts.env["FAIL_INSTALL"] = c.installFails ? std::optional<std::string>("1") : std::nullopt;
        const RunResult r = runProgram("/bin/bash", {"bash", kScript}, opts);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(fileExists(log) ? readFile(log) : "", c.log);
        EXPECT_EQ(r.out, c.missing.empty() ? "" : "install-deps: installing " + c.missing + "\n");
    }
}

}  // namespace
