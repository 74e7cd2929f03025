// Tests of the library's foundation (gsc/os): opening files by trimmed and
// ~-expanded paths, regular files only, and the small numeric helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gsc/os.h"
#include "testutil.h"

using namespace gsc::os;

namespace {

class Fopenh : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir / "data/x", "x");
        writeFile(dir / "tab\t", "tab");
    }
    // Opens path (as a writable copy) with "rb"; returns the file's content,
    // or "(null)" when fopenh failed. The copy as fopenh left it goes to *after.
    std::string open(const std::string& path, std::string* after = nullptr) {
        std::vector<char> buf(path.begin(), path.end());
        buf.push_back('\0');
        FILE* fp = fopenh(buf.data(), "rb");
        if (after != nullptr) *after = std::string(buf.data(), buf.size() - 1);
        if (fp == nullptr) return "(null)";
        std::string content;
        int c;
        while ((c = std::fgetc(fp)) != EOF) content += static_cast<char>(c);
        std::fclose(fp);
        return content;
    }
    TempDir dir;
};

TEST_F(Fopenh, TrimsOnlySpacesAndOnlyTheTailInPlace) {
    std::string after;
    EXPECT_EQ(open("  " + (dir / "data/x") + "  ", &after), "x");
    EXPECT_EQ(after, "  " + (dir / "data/x") + std::string(2, '\0'));

    EXPECT_EQ(open(dir / "tab\t", &after), "tab");  // a tab is no blank
    EXPECT_EQ(after, dir / "tab\t");
    EXPECT_EQ(open(dir / "data/x\t"), "(null)");

    EXPECT_EQ(open("   ", &after), "(null)");  // all leading: the empty path
    EXPECT_EQ(after, "   ");
    EXPECT_EQ(open(""), "(null)");
}

TEST_F(Fopenh, FailedOpenLeavesItsErrno) {
    errno = 0;
    EXPECT_EQ(open(dir / "missing"), "(null)");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(syserrstr(), std::strerror(ENOENT));
}

// HOME is remembered once found, so these run in a freshly started child,
// in order: unset first, then set, then changed.
TEST_F(Fopenh, ExpandsTildeWithHomeRememberedOnceFound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeFile(dir / "~/x", "literal");
    writeFile(dir / "home/x", "home");
    writeFile(dir / "homedata", "glued");
    writeFile(dir / "other/x", "other");
    auto checks = [this] {
        // The child's own directory goes before it ends.
        const auto end = [this](int status) {
            dir.remove();
            std::exit(status);
        };
        auto expect = [&end](const std::string& got, const std::string& want, const char* what) {
            if (got != want) {
                std::fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what, got.c_str(), want.c_str());
                end(2);
            }
        };
        if (chdir(dir.path().c_str()) != 0) end(3);
        unsetenv("HOME");
        expect(open("~/x"), "literal", "HOME unset: ~ is a plain directory name");
        setenv("HOME", (dir / "home").c_str(), 1);
        expect(open("~/x"), "home", "HOME read again once set");
        expect(open("  ~/x  "), "home", "blanks skipped before the ~ test");
        expect(open(dir / "home/~/x"), "(null)", "a ~ not in front is literal");
        setenv("HOME", (dir / "other").c_str(), 1);
        expect(open("~/x"), "home", "the first HOME found stays");
        expect(open("~data"), "glued", "plain concatenation");
        expect(open("~/missing"), "(null)", "failed expanded open");
        if (errno != ENOENT) {
            std::fprintf(stderr, "errno %d after failed expanded open\n", errno);
            end(2);
        }
        end(0);
    };
    EXPECT_EXIT(checks(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Fopenh, TildeAloneIsHomeItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto checks = [this] {
        setenv("HOME", dir.path().c_str(), 1);
        char path[] = "~";
        FILE* fp = fopenh(path, "r");  // a directory opens for reading
        dir.remove();
        std::exit(fp != nullptr ? 0 : 2);
    };
    EXPECT_EXIT(checks(), ::testing::ExitedWithCode(0), "");
}

// What openRegular opens and what it refuses, each at once: a FIFO without
// a writer or a device must not hold the open.
TEST(OpenRegular, OnlyRegularFilesOpenAndNothingBlocks) {
    TempDir dir;
    writeFile(dir / "file", "12345");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "fifo").c_str(), (dir / "fifolink").c_str()), 0);
    makeDirs(dir / "dir");
    const int at = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    struct Case {
        const char* name;  // relative to the directory, or absolute
        int flags;
        int result;  // 0: opened, else -1 or -2
        int err;     // errno after -1
    } cases[] = {
        {"file", 0, 0, 0},          {"file", O_NOFOLLOW, 0, 0},
        {"link", 0, 0, 0},          {"link", O_NOFOLLOW, -2, 0},
        {"fifo", 0, -2, 0},         {"fifolink", 0, -2, 0},
        {"dir", 0, -2, 0},          {"/dev/null", 0, -2, 0},
        {"missing", 0, -1, ENOENT}, {"file/below", 0, -1, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.flags != 0 ? " O_NOFOLLOW" : ""));
        struct stat st {};
        errno = 0;
        const int fd = openRegular(at, c.name, c.flags, &st);
        if (c.result == 0) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(st.st_size, 5);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            char buf[8];
            EXPECT_EQ(read(fd, buf, sizeof buf), 5);
            close(fd);
        } else {
            EXPECT_EQ(fd, c.result);
            if (c.result == -1) {
                EXPECT_EQ(errno, c.err);
            }
        }
    }
    close(at);

    // Through fopenh's trimming: a FIFO is told from a file that is not there.
    int notRegular = -1;
    std::string fifo = "  " + (dir / "fifo") + " ";
    EXPECT_EQ(openhRegular(fifo.data(), &notRegular), -1);
    EXPECT_EQ(notRegular, 1);
    std::string missing = dir / "missing";
    errno = 0;
    EXPECT_EQ(openhRegular(missing.data(), &notRegular), -1);
    EXPECT_EQ(notRegular, 0);
    EXPECT_EQ(errno, ENOENT);
    std::string file = " " + (dir / "file");
    const int fd = openhRegular(file.data(), &notRegular);
    ASSERT_GE(fd, 0);
    char first = 0;
    EXPECT_EQ(read(fd, &first, 1), 1);
    EXPECT_EQ(first, '1');
    close(fd);
}

TEST(Range, ReducesIntoOnePeriodWithoutCorrection) {
    const struct {
        double v, want;
    } cases[] = {
        {-10, 350}, {360, 0}, {720.5, 0.5}, {359.5, 359.5}, {0, 0}, {-720, 0}, {-1e-20, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        double v = c.v;
        range(&v, 360);
        EXPECT_EQ(v, c.want);
    }
}

TEST(ZeroMem, ClearsExactlyLengthBytes) {
    unsigned char area[8];
    std::memset(area, 0xAB, sizeof area);
    zero_mem(area + 2, 0);
    for (unsigned char b : area) EXPECT_EQ(b, 0xAB);
    zero_mem(area + 2, 3);
    const unsigned char want[8] = {0xAB, 0xAB, 0, 0, 0, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(std::memcmp(area, want, sizeof area), 0);
}

}  // namespace
