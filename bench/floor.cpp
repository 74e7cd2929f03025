// floor.cpp - the file-operation floors of a load, for bench/run.sh:
//   starhaul_floor read THREADS DIR LIST
//     reads every file of LIST (paths below DIR, one a line) to its end, as
//     the tool opens them, into one 128 KiB buffer that each thread reuses;
//   starhaul_floor write THREADS DIR LIST
//     writes, for every "PATH SIZE" line of LIST, SIZE bytes as a file
//     without a name in DIR/PATH's directory (made when missing) linked
//     into place as PATH, as the tool's workers do (a thread keeps its
//     directory open while its files stay in it).
// THREADS threads take the files in turn. Prints nothing; exit 0 when every
// file was read or written, else 1 with a message on stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBufferBytes = 128 * 1024;  // the read size the tool and cat use
constexpr int kMaxThreads = 64;

struct Item {
    std::string path;  // below the base directory
    size_t size;       // bytes to write
};

std::atomic<size_t> nextItem{0};
std::atomic<bool> failed{false};

void fail(const std::string& what) {
    fprintf(stderr, "starhaul_floor: %s: %s\n", what.c_str(), strerror(errno));
    failed = true;
}

void reader(int base, const std::vector<Item>* items) {
    std::vector<char> buffer(kBufferBytes);
    for (size_t i; (i = nextItem.fetch_add(1)) < items->size();) {
        const int fd = openat(base, (*items)[i].path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fail((*items)[i].path);
            continue;
        }
        ssize_t got;
        while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
        }
        if (got < 0) fail((*items)[i].path);
        close(fd);
    }
}

void writer(int base, const std::vector<Item>* items, const char* bytes) {
    std::string dir;  // the band directory open at band, kept for the next file in it
    int band = -1;
    for (size_t i; (i = nextItem.fetch_add(1)) < items->size();) {
        const Item& item = (*items)[i];
        const size_t slash = item.path.rfind('/');
        const std::string itemDir = slash == std::string::npos ? "." : item.path.substr(0, slash);
        const std::string name = item.path.substr(slash + 1);
        if (band < 0 || itemDir != dir) {
            if (band >= 0) close(band);
            dir = itemDir;
            if (mkdirat(base, dir.c_str(), 0777) != 0 && errno != EEXIST) fail(dir);
            band = openat(base, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        const int fd = band < 0 ? -1 : openat(band, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            fail(item.path);
            continue;
        }
        char proc[48];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        if (write(fd, bytes, item.size) != static_cast<ssize_t>(item.size) ||
            linkat(AT_FDCWD, proc, band, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            fail(item.path);
        }
        close(fd);
    }
    if (band >= 0) close(band);
}

}  // namespace

int main(int argc, char** argv) {
    const bool write = argc == 5 && strcmp(argv[1], "write") == 0;
    if (argc != 5 || (!write && strcmp(argv[1], "read") != 0)) {
        fprintf(stderr, "usage: starhaul_floor read|write THREADS DIR LIST\n");
        return 2;
    }
    const int threads = atoi(argv[2]);
    if (threads < 1 || threads > kMaxThreads) {
        fprintf(stderr, "starhaul_floor: THREADS must be 1 to %d\n", kMaxThreads);
        return 2;
    }
    FILE* list = fopen(argv[4], "r");
    if (list == nullptr) {
        fail(argv[4]);
        return 1;
    }
    std::vector<Item> items;
    size_t largest = 0;
    char line[4096];
    while (fgets(line, sizeof line, list) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        Item item{line, 0};
        if (write) {
            char* blank = strrchr(line, ' ');
            if (blank == nullptr) continue;
            *blank = '\0';
            item.path = line;
            item.size = strtoul(blank + 1, nullptr, 10);
            if (item.size > largest) largest = item.size;
        }
        if (!item.path.empty()) items.push_back(item);
    }
    fclose(list);
    const int base = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) {
        fail(argv[3]);
        return 1;
    }
    std::vector<char> bytes(largest, 'x');
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        if (write) {
            pool.emplace_back(writer, base, &items, bytes.data());
        } else {
            pool.emplace_back(reader, base, &items);
        }
    }
    for (std::thread& t : pool) t.join();
    close(base);
    return failed ? 1 : 0;
}
