// Tests of --output=FILE: the file holds exactly what standard output would,
// in every format, and appears only whole: a failed run, an ending signal or
// a kill leaves no file and no temporary one, and the file it would replace
// untouched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "faultutil.h"
#include "testutil.h"

namespace {

class OutputFile : public TableFieldsSuite<OutputFile> {};

const std::vector<std::string> kOrion = {"5:35:17", "-5:23:28", "1.5", "12"};

TEST_F(OutputFile, HoldsWhatStandardOutputWouldAndReplacesTheOldFile) {
    TempDir tmp;
    const std::string fields = tmp / "fields.txt";
    writeFile(fields, "5:35:17 -5:23:28 1.5 12\n0 90 3 13\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"a count", kOrion},
        {"the text listing", {"-l", "5:35:17", "-5:23:28", "1.5", "12"}},
        {"a CSV table", {"--format=csv", "5:35:17", "-5:23:28", "1.5", "12"}},
        {"a FITS table", {"--format=fits", "5:35:17", "-5:23:28", "1.5", "12"}},
        {"DS9 regions of the brightest", {"--format=ds9", "--brightest=5", "5:35:17", "-5:23:28", "1.5", "12"}},
        {"a VOTable of a field list", {"--format=votable", "--fields=" + fields}},
        {"a FITS table of a field list", {"--format=fits", "--fields=" + fields}},
        {"a lookup", {"--format=ecsv", "--id=4774-0001"}},
    };
    umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-a", "-r", disc()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult plain = runStarhaul(args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_NE(plain.out, "");
        const std::string path = tmp / "out";
        writeFile(path, "an older file, longer than some of the outputs\n");
        args.insert(args.begin(), "--output=" + path);
        const RunResult r = runStarhaul(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, plain.err);
        EXPECT_EQ(readFile(path), plain.out);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"fields.txt", "out"}));
    }
}

// A run that fails, or cannot make its file, leaves the old file as it was and
// nothing beside it, and says why.
TEST_F(OutputFile, AFailedRunLeavesNoFile) {
    TempDir tmp, emptyCache;
    const std::string path = tmp / "out.csv";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string err;  // "" any message
    } cases[] = {
        {"a fetch that fails", {"-m", "-c", emptyCache.path(), "--format=csv", "--output=" + path}, ""},
        {"a missing folder",
         {"-a", "-r", disc(), "--output=" + (tmp / "none/out.csv")},
         tmp / "none/out.csv: No such file or directory\n"},
        {"a folder's name", {"-a", "-r", disc(), "--output=" + tmp.path()}, tmp.path() + ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, "old\n");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), kOrion.begin(), kOrion.end());
        const RunResult r = runStarhaul(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.err.empty()) {
            EXPECT_NE(r.err, "");
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(readFile(path), "old\n");
        EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"out.csv"});
    }
}

// A run ended while its file is open, reading a field list from a FIFO that
// the test holds: an ending signal removes the file, a kill leaves no FILE
// (and, where the file has no name until it is whole, nothing at all).
TEST_F(OutputFile, AnEndingSignalOrAKillLeavesNoFile) {
    const struct {
        const char* what;
        int sig;
        bool named;  // /proc hidden: the file has a temporary name
    } cases[] = {
        {"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, false},  {"SIGKILL", SIGKILL, false},
        {"SIGTERM, named", SIGTERM, true}, {"SIGHUP, named", SIGHUP, true}, {"SIGKILL, named", SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.named && !fault::namedTempsWork()) continue;  // no mount namespace to hide /proc in
        TempDir tmp;
        const std::string out = tmp / "out/table.fits";
        makeDirs(tmp / "out");
        writeFile(out, "old\n");
        const std::string fifo = tmp / "fields";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fault::Spawn how;
        how.namedTemps = c.named;
        Child child = fault::spawn({"-a", "-r", disc(), "--format=fits", "--fields=" + fifo, "--output=" + out}, how);
        // The run opens the FIFO after its file: once it reads, the file is there.
        int fd = -1;
        while (fd < 0 && !childEnded(child)) fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "the run ended before it read its field list";
        const std::string line = "5:35:17 -5:23:28 1.5 12\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        if (c.named) {
            std::vector<std::string> names;
            while ((names = listDir(tmp / "out")).size() < 2 && !childEnded(child)) usleep(1000);
            EXPECT_EQ(names.size(), 2u);
        }
        kill(child.pid, c.sig);
        const RunResult r = finish(child);
        close(fd);
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        std::vector<std::string> left = listDir(tmp / "out");
        // A kill gives no chance to remove a named temporary file.
        EXPECT_EQ(readFile(out), "old\n");
        if (c.sig == SIGKILL && c.named) {
            ASSERT_EQ(left.size(), 2u);
            EXPECT_TRUE(fault::isTempName(left[0]) || fault::isTempName(left[1]));
        } else {
            EXPECT_EQ(left, std::vector<std::string>{"table.fits"});
        }
    }
}

}  // namespace
