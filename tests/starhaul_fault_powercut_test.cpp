// A power cut right after a load: the cache sits on a loop-mounted ext4
// image, the load ends with status 0, and the filesystem is then shut down
// without flushing its journal (as a power cut leaves the disk). After fsck
// and a remount every cache file the load wrote must be there and whole,
// byte for byte the file a load on an ordinary directory writes. Needs root,
// mkfs.ext4, e2fsck and a loop device; says why and skips without them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The ext4 shutdown call and its flag that drops the journal unflushed.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kGoingNoLogFlush = 2;

// The program's path among the system directories, or "".
std::string systemTool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The command's output, made one line for a skip's reason.
std::string oneLine(const RunResult& r) {
    std::string s = r.err.empty() ? r.out : r.err;
    for (char& c : s) c = c == '\n' ? ' ' : c;
    return s;
}

// A loop device on the image, and its mount point: unmounted and detached
// when it dies. fsck and both mounts go through the one device, so that no
// stale block of the image is read back.
// Whether the block device can be opened exclusively (no filesystem holds
// it) within 20 seconds: an unmount returns before the kernel lets go of a
// shut-down filesystem, and a mount meanwhile would get the old one back.
bool released(const std::string& device) {
    for (int i = 0; i < 400; ++i) {
        const int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != EBUSY) return false;
        usleep(50 * 1000);
    }
    return false;
}

struct Loop {
    std::string losetup, umount, device, point;
    bool mounted = false;
    bool unmount() {
        if (mounted) mounted = runProgram(umount, {"umount", point}).status != 0;
        return !mounted;
    }
    ~Loop() {
        unmount();
        if (!device.empty()) runProgram(losetup, {"losetup", "-d", device});
    }
};

TEST(PowerCutTest, EveryCacheFileOfAFinishedLoadSurvivesAShutdownWithoutJournalFlush) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an ext4 image on a loop device";
    const std::string mkfs = systemTool("mkfs.ext4"), fsck = systemTool("e2fsck"), mount = systemTool("mount"),
                      umount = systemTool("umount"), losetup = systemTool("losetup");
    if (mkfs.empty() || fsck.empty() || mount.empty() || umount.empty() || losetup.empty())
        GTEST_SKIP() << "needs mkfs.ext4 and e2fsck (apt-get install e2fsprogs), mount, umount and losetup";

    TempDir dir;
    const std::string disc = dir / "disc", image = dir / "cache.img", mnt = dir / "mnt";
    // About 40 regions across a band edge and 0h.
    const std::vector<std::string> field = {"0:10", "37", "9", "20"};
    RunResult gen = runProgram(gscgenPath(), {"gscgen", "--quiet", "--field", field[0], field[1], field[2], disc});
    ASSERT_EQ(gen.status, 0) << gen.err;

    // The reference: the same load into an ordinary directory.
    makeDirs(dir / "reference");
    RunResult ref = runStarhaul({"-r", disc, "-c", dir / "reference", field[0], field[1], field[2], field[3]});
    ASSERT_EQ(ref.status, 0) << ref.err;
    const auto expected = cacheTree(dir / "reference");
    ASSERT_GT(expected.size(), 20u);

    RunResult made = runProgram(mkfs, {"mkfs.ext4", "-q", "-F", "-b", "4096", image, "32M"});
    if (made.status != 0) GTEST_SKIP() << "mkfs.ext4 could not make an image: " << oneLine(made);
    makeDirs(mnt);
    Loop loop{losetup, umount, "", mnt};
    RunResult attached = runProgram(losetup, {"losetup", "-f", "--show", image});
    if (attached.status != 0) GTEST_SKIP() << "no loop device here: " << oneLine(attached);
    loop.device = attached.out.substr(0, attached.out.find('\n'));
    // Journal commits every second, so that a load's directory entries reach
    // the journal before the cut while delayed data would not.
    RunResult up = runProgram(mount, {"mount", "-t", "ext4", "-o", "commit=1", loop.device, mnt});
    if (up.status != 0) GTEST_SKIP() << "no ext4 mount of a loop device here: " << oneLine(up);
    loop.mounted = true;

    makeDirs(mnt + "/cache");
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string cache = mnt + "/cache/j" + jobs;
        makeDirs(cache);
        RunResult load = runStarhaul({"--jobs", jobs, "-r", disc, "-c", cache, field[0], field[1], field[2], field[3]});
        ASSERT_EQ(load.status, 0) << load.err;
        EXPECT_EQ(load.out, ref.out);
    }
    // Two journal commits pass: what was not made durable is still in memory.
    sleep(2);
    const int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t how = kGoingNoLogFlush;
    const int cut = ioctl(fd, kExt4Shutdown, &how);
    const int why = errno;
    close(fd);
    if (cut != 0) GTEST_SKIP() << "the ext4 shutdown call failed: " << strerror(why);
    ASSERT_TRUE(loop.unmount()) << "could not unmount the shut-down image";
    ASSERT_TRUE(released(loop.device)) << loop.device << " stays in use after the unmount";

    RunResult checked = runProgram(fsck, {"e2fsck", "-f", "-y", loop.device});
    ASSERT_LE(checked.status, 1) << checked.out << checked.err;  // 1: errors corrected
    RunResult again = runProgram(mount, {"mount", "-t", "ext4", loop.device, mnt});
    ASSERT_EQ(again.status, 0) << again.err;
    loop.mounted = true;
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const auto after = cacheTree(mnt + "/cache/j" + jobs);
        EXPECT_EQ(after.size(), expected.size());
        for (const auto& [name, bytes] : expected) {
            const auto it = after.find(name);
            if (it == after.end()) {
                ADD_FAILURE() << name << " is missing after the cut";
            } else if (it->second != bytes) {
                ADD_FAILURE() << name << " holds " << it->second.size() << " bytes after the cut, not its "
                              << bytes.size();
            }
        }
    }
}

}  // namespace
