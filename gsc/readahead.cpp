// readahead.cpp - worker threads reading regions ahead of the visit: a ring
// of slots over the scan's list, claimed in list order by the workers and
// handed back in the same order by the fetching thread; and a linking thread
// that links the files the fetching thread posts, in posting order. The
// threads belong to the read-ahead, which tells them to stop and joins them
// before anything they use is destroyed.
#include "readahead.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "disc.h"
#include "field.h"

namespace gsc {

struct ReadAhead;

namespace {

constexpr CachePrepared kNoFile = {-1, -1, -1, ""};  // a prepared file that is none
constexpr size_t kWorkerStack = 256 * 1024;          // bytes: a worker's calls need a few KiB

// One thread of the read-ahead, joined when its owner goes. On a small
// stack, which std::thread cannot be given: a process under an
// address-space limit has no room for the default's megabytes per thread,
// and would start fewer workers.
class Thread {
public:
    Thread() = default;
    ~Thread() {
        if (started_) pthread_join(id_, nullptr);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs fn(ra) on a thread of its own: false when none could start.
    bool start(void (*fn)(ReadAhead*), ReadAhead* ra) {
        fn_ = fn;
        ra_ = ra;
        const SmallStack stack;
        started_ = pthread_create(&id_, stack.attr(), run, this) == 0;
        return started_;
    }

private:
    // The attributes of a thread on kWorkerStack bytes (null: the default's).
    class SmallStack {
    public:
        SmallStack() : ok_(pthread_attr_init(&attr_) == 0) {
            if (ok_) pthread_attr_setstacksize(&attr_, kWorkerStack);
        }
        ~SmallStack() {
            if (ok_) pthread_attr_destroy(&attr_);
        }
        SmallStack(const SmallStack&) = delete;
        SmallStack& operator=(const SmallStack&) = delete;
        const pthread_attr_t* attr() const { return ok_ ? &attr_ : nullptr; }

    private:
        pthread_attr_t attr_;
        bool ok_;
    };

    static void* run(void* self) {
        auto* t = static_cast<Thread*>(self);
        t->fn_(t->ra_);
        return nullptr;
    }

    pthread_t id_{};
    bool started_ = false;
    void (*fn_)(ReadAhead*) = nullptr;
    ReadAhead* ra_ = nullptr;
};

}  // namespace

struct RegionRead {
    enum State { kNotRead, kRead };
    Region region{};  // as the scan gave it
    State state = kNotRead;
    int rows = 0;                      // kRead: the table's row count
    int shortBy = 0;                   // kRead: rows still expected where the table ended
    Entry* entries = nullptr;          // kRead: every row delivered, in file order
    int n = 0, cap = 0;                // entries held and allocated
    int at = 0;                        // next entry to hand to the visit
    unsigned char* recs = nullptr;     // the cache file's records while they are encoded
    size_t recCap = 0;                 // bytes allocated
    CachePrepared prepared = kNoFile;  // the cache file written whole, dirfd -1 when none
    int settled = 0;                   // 1: entries holds just the stars the field takes
    int records = -1;                  // records encoded at recs (every one fit), -1 none
    long done = -1;                    // list index of the read the slot holds, -1 none

    RegionRead() = default;
    RegionRead(const RegionRead&) = delete;
    RegionRead& operator=(const RegionRead&) = delete;
    // A prepared file not adopted is removed; the buffers are freed.
    ~RegionRead() {
        cacheDiscardPrepared(&prepared);
        free(entries);
        free(recs);
    }
};

namespace {

constexpr int kSlotsPerWorker = 4;  // regions in flight per worker
static_assert(2 + kSlotsPerWorker * GSC_MAXWORKERS <= GSC_CACHE_INFLIGHT,
              "the removal table holds every file in flight");
constexpr int kFirstEntries = 4096;  // entries allocated before a table shows its size
// Most rows a slot holds (512 KiB of entries, reused from region to region):
// a larger table is left to the fetching thread, which streams it.
constexpr int kMostEntries = 16384;
// Posted files the linking thread may lag behind by (each holds two
// descriptors): the fetching thread waits when that many are waiting.
constexpr int kPendingLinks = 16;
// Cores the process must have for a linking thread: with fewer the fetching
// thread links the files itself (on two cores the thread's switches and its
// contention for the band directory cost more CPU than it frees).
constexpr int kLinkerCores = 4;
// A failed link's line: the cache file's path and the error's text.
constexpr size_t kLineLen = 2 * GSC_PATHLEN;

// A posted file without a name waiting for its link: its region and the file.
struct PendingLink {
    Region region{};
    CachePrepared prepared = kNoFile;
};

// Every signal blocked on the calling thread while it lives, the mask
// restored after: threads started meanwhile inherit the full mask.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

}  // namespace

struct ReadAhead {
    const Config* cfg = nullptr;       // the fetch's configuration
    const Request* request = nullptr;  // the fetch's field
    FieldBounds bounds{};              // its bounds
    std::unique_ptr<Region[]> list;    // the regions to read, in scan order
    long n = 0;
    std::unique_ptr<RegionRead[]> slots;
    int nslots = 0;
    long taken = 0;  // regions handed to the fetching thread (its own count)

    // The workers' part, under lock.
    std::mutex lock;
    std::condition_variable claimable;  // workers wait for a free slot
    std::condition_variable finished;   // the fetching thread waits for a read
    long next = 0;                      // next list index to claim
    long consumed = 0;                  // list index the fetching thread holds; lower slots are free
    int idle = 0;                       // workers waiting for a free slot
    bool waiting = false;               // the fetching thread waits for a read
    bool stop = false;                  // set on stopping, or by a worker that found no memory

    // The linking thread's part, under linkLock.
    bool hasLinker = false;  // it runs: posted files go to it (set before any post)
    std::mutex linkLock;
    std::condition_variable posted;    // the linking thread waits for a post
    std::condition_variable linked;    // the fetching thread waits for a link
    PendingLink links[kPendingLinks];  // a ring of the posted files
    long linkTail = 0;                 // files posted
    long linkDone = 0;                 // files linked (or failed), in posting order
    bool linkerWaits = false;          // the linking thread waits for a post
    bool fetchWaits = false;           // the fetching thread waits for a link
    bool linkStop = false;             // no more posts: the linking thread ends
    int failures = 0;                  // failed links not reported yet
    char failure[kLineLen] = "";       // the first one's line

    // The band directories listed for the workers, under listLock.
    std::mutex listLock;
    BandListings listings{};

    // The threads come last: they are joined (by their owners' destructors)
    // before any member above is destroyed.
    Thread workers[GSC_MAXWORKERS];
    int nthreads = 0;
    Thread linker;

    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Tells the threads to stop; the linking thread first links every file
    // posted. Joined after this body, the slots' files removed after that.
    ~ReadAhead() {
        {
            std::lock_guard<std::mutex> hold(linkLock);
            linkStop = true;
        }
        posted.notify_one();
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        claimable.notify_all();
    }
};

namespace {

// Grows the read's entries to hold want; false when no memory.
bool reserveEntries(RegionRead* r, long want) {
    if (want <= r->cap) return true;
    long cap = r->cap > 0 ? r->cap : kFirstEntries;
    while (cap < want) cap *= 2;
    void* grown = realloc(r->entries, static_cast<size_t>(cap) * sizeof(Entry));
    if (grown == nullptr) return false;
    r->entries = static_cast<Entry*>(grown);
    r->cap = static_cast<int>(cap);
    return true;
}

// Encodes the entries the visit will cache (each star's first row) and
// writes the file whole (cachePrepareRegion); nothing when an entry does not fit
// the record, the rows do not fit the header or the file cannot be written:
// the fetching thread then writes it as it always does, messages and all.
// False when the records found no memory.
bool prepareFile(const Config* cfg, RegionRead* r) {
    if (r->rows < 0 || r->rows > GSC_CACHE_MAXCOUNT) return true;
    const size_t need = static_cast<size_t>(r->n) * GSC_CACHE_RECLEN;
    if (need > r->recCap) {
        void* grown = realloc(r->recs, need);
        if (grown == nullptr) return false;
        r->recs = static_cast<unsigned char*>(grown);
        r->recCap = need;
    }
    Region corner = r->region;
    corner.cdec0 = std::cos(corner.dec0);
    int count = 0;
    int previous = -1;
    for (int i = 0; i < r->n; ++i) {
        const Entry& e = r->entries[i];
        if (e.id == previous) continue;
        if (!cacheEncodeEntry(&corner, &e, r->recs + static_cast<size_t>(count) * GSC_CACHE_RECLEN))
            return true;
        ++count;
        previous = e.id;
    }
    corner.nstars = count;
    r->records = count;
    if (cachePrepareRegion(cfg, &corner, r->recs, static_cast<size_t>(count) * GSC_CACHE_RECLEN,
                           &r->prepared) != 0) {
        // A band directory not made yet is made at the region's turn; the
        // records wait for it. Any other trouble is met again there.
        if (errno != ENOENT) r->records = -1;
    }
    return true;
}

// Keeps of a whole table's entries only the stars the visit appends: each
// star's first row, inside the field and not fainter than its limit.
void settle(RegionRead* r, const Request* request, const FieldBounds* bounds) {
    int kept = 0;
    int previous = -1;
    for (int i = 0; i < r->n; ++i) {
        const Entry e = r->entries[i];
        if (e.id == previous) continue;
        previous = e.id;
        if (!gscOutsideField(request, bounds, &e) && brightEnough(request, &e)) r->entries[kept++] = e;
    }
    r->n = kept;
    r->settled = 1;
}

// Whether the region's cache file is missing by its band's listing for the
// workers (bandListedMissing).
bool listedMissing(ReadAhead* ra, const Region* region) {
    std::lock_guard<std::mutex> hold(ra->listLock);
    return bandListedMissing(ra->cfg, &ra->listings, region);
}

// Reads the region of slot r from the disc when its cache file is missing
// (or the cache is off); anything else is left to the fetching thread: a
// table that does not open (its message is the fetching thread's to give) or
// holds more than a slot's rows. False when memory ran out (the region is
// left to the fetching thread too).
bool readRegion(RegionRead* r, DiscReader* reader, ReadAhead* ra) {
    r->state = RegionRead::kNotRead;
    r->settled = 0;
    r->records = -1;
    r->n = r->at = 0;
    r->shortBy = 0;
    r->prepared.dirfd = -1;
    const Config* cfg = ra->cfg;
    if (!cfg->nocache() && !listedMissing(ra, &r->region)) {
        char path[GSC_PATHLEN];
        cacheBuildFilename(cfg, path, &r->region);
        struct stat st;
        if (stat(path, &st) == 0 || errno != ENOENT) return true;
    }
    Region g = r->region;
    char msg[GSC_MSGLEN];
    if (gscOpenTable(cfg, &g, reader, msg) != 0) return true;
    r->rows = g.nstars;
    // Room for the counted rows, up to a slot's most; a larger count (true
    // or not) gets room as its rows arrive.
    const int expect = g.nstars < kFirstEntries   ? kFirstEntries
                       : g.nstars <= kMostEntries ? g.nstars
                                                  : kMostEntries;
    bool ok = reserveEntries(r, expect);
    bool fits = true;
    const Entry* rows = nullptr;
    for (int k; ok && (k = gscNextRows(&g, reader, kMostEntries, &rows)) > 0;) {
        fits = r->n + k <= kMostEntries;
        if (!fits) break;
        ok = reserveEntries(r, static_cast<long>(r->n) + k);
        if (ok) {
            memcpy(r->entries + r->n, rows, static_cast<size_t>(k) * sizeof(Entry));
            r->n += k;
        }
    }
    r->shortBy = g.nstars > 0 ? g.nstars : 0;
    gscCloseTable(&g, reader);
    if (!ok || !fits) return ok;
    if (r->shortBy == 0 && !cfg->nocache() && !prepareFile(cfg, r)) return false;
    r->state = RegionRead::kRead;
    if (r->shortBy != 0) return true;
    if (cfg->nocache() || r->records >= 0) settle(r, ra->request, &ra->bounds);
    return true;
}

void work(ReadAhead* ra) {
    // The reader's block buffer is large: on the heap, not the thread's stack.
    std::unique_ptr<DiscReader> reader(new (std::nothrow) DiscReader);
    if (reader != nullptr) {
        reader->fd = -1;
        reader->rows = reader->next = 0;
    }
    std::unique_lock<std::mutex> hold(ra->lock);
    for (;;) {
        while (!ra->stop && ra->next < ra->n && ra->next >= ra->consumed + ra->nslots) {
            ra->idle++;
            ra->claimable.wait(hold);
            ra->idle--;
        }
        if (ra->stop || ra->next >= ra->n) break;
        const long i = ra->next++;
        hold.unlock();

        RegionRead* r = &ra->slots[i % ra->nslots];
        r->region = ra->list[i];
        bool ok = reader != nullptr;
        if (ok) {
            ok = readRegion(r, reader.get(), ra);
        } else {
            r->state = RegionRead::kNotRead;
            r->prepared.dirfd = -1;
        }

        hold.lock();
        r->done = i;
        if (!ok) {
            // No memory: the region is handed back and no worker claims
            // another, so the fetching thread goes on alone.
            ra->stop = true;
            ra->claimable.notify_all();
        }
        if (ra->waiting) ra->finished.notify_one();
    }
}

// Removes the slot's prepared file unless it was adopted.
void dropFile(RegionRead* r) { cacheDiscardPrepared(&r->prepared); }

// Links region's prepared file into place as cacheFinishRegion does: false
// with its line in err (kLineLen bytes) when that failed.
bool linkFile(const Config* cfg, const Region* region, CachePrepared* prepared, char* err) {
    CacheWriter w;
    cacheAdoptRegion(cfg, region, prepared, &w);
    return cacheFinishRegion(&w, err, kLineLen) == 0;
}

// Whether this thread may run on kLinkerCores cores or more.
bool coresForLinker() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) >= kLinkerCores;
}

// The linking thread: each posted file linked in posting order, its failure
// counted (the first one's line kept) for the fetching thread to report.
void linkPosted(ReadAhead* ra) {
    std::unique_lock<std::mutex> hold(ra->linkLock);
    for (;;) {
        while (ra->linkDone == ra->linkTail && !ra->linkStop) {
            ra->linkerWaits = true;
            ra->posted.wait(hold);
            ra->linkerWaits = false;
        }
        if (ra->linkDone == ra->linkTail) break;
        PendingLink* p = &ra->links[ra->linkDone % kPendingLinks];
        hold.unlock();
        char err[kLineLen];
        const bool ok = linkFile(ra->cfg, &p->region, &p->prepared, err);
        hold.lock();
        if (!ok && ra->failures++ == 0) snprintf(ra->failure, sizeof ra->failure, "%s", err);
        ra->linkDone++;
        if (ra->fetchWaits) ra->linked.notify_one();
    }
}

}  // namespace

int gscReadAheadStart(Fetch* f, const Region* regions, int n, const Request* request, int nworkers) {
    if (f->readAhead != nullptr || n <= 0 || nworkers <= 0) return 0;
    if (nworkers > GSC_MAXWORKERS) nworkers = GSC_MAXWORKERS;
    std::unique_ptr<ReadAhead> ra(new (std::nothrow) ReadAhead);
    if (ra == nullptr) return 0;
    ra->cfg = f->cfg;
    ra->n = n;
    ra->request = request;
    gscFieldBounds(request, &ra->bounds);
    ra->nslots = nworkers * kSlotsPerWorker;
    ra->list.reset(new (std::nothrow) Region[static_cast<size_t>(n)]);
    ra->slots.reset(new (std::nothrow) RegionRead[static_cast<size_t>(ra->nslots)]);
    if (ra->list == nullptr || ra->slots == nullptr) return 0;
    memcpy(ra->list.get(), regions, static_cast<size_t>(n) * sizeof(Region));
    {
        // The workers start with every signal blocked (they inherit the
        // mask): signals are the fetching thread's. A program's handler of an
        // ending signal runs there, with nothing of the fetch going on beside
        // it, and a write beyond the file-size limit fails in a worker with
        // EFBIG instead of raising SIGXFSZ (the fetching thread then writes
        // that file itself and meets the limit at the region's turn, as one
        // thread would).
        const SignalsBlocked blocked;
        while (ra->nthreads < nworkers && ra->workers[ra->nthreads].start(work, ra.get())) {
            ra->nthreads++;
        }
        // Without it the fetching thread links the files itself.
        ra->hasLinker = ra->nthreads > 0 && !ra->cfg->nocache() && coresForLinker() &&
                        ra->linker.start(linkPosted, ra.get());
    }
    const int started = ra->nthreads;
    if (started == 0) return 0;
    f->readAhead = ra.release();
    f->beforeReport = gscReadAheadSettle;
    return started;
}

RegionRead* gscReadAheadTake(Fetch* f, const Region* region) {
    ReadAhead* ra = f->readAhead;
    if (ra == nullptr) return nullptr;
    const long cur = ra->taken;
    // The previous visit's slot (waited for, so the workers keep off it).
    if (cur > 0) dropFile(&ra->slots[(cur - 1) % ra->nslots]);
    if (cur >= ra->n || ra->list[cur].id != region->id) {
        gscReadAheadStop(f);
        return nullptr;
    }
    ra->taken = cur + 1;
    RegionRead* r = &ra->slots[cur % ra->nslots];
    std::unique_lock<std::mutex> hold(ra->lock);
    // One more slot is free: one worker may claim it.
    ra->consumed = cur;
    if (ra->idle > 0) ra->claimable.notify_one();
    // Workers stopped for want of memory never claim an unclaimed region.
    while (r->done != cur && !(ra->stop && ra->next <= cur)) {
        ra->waiting = true;
        ra->finished.wait(hold);
        ra->waiting = false;
    }
    const bool stopped = ra->stop;
    hold.unlock();
    if (stopped) {
        // From here on the fetching thread reads every region itself.
        gscReadAheadStop(f);
        return nullptr;
    }
    if (r->state == RegionRead::kNotRead) return nullptr;
    if (r->prepared.dirfd >= 0) {
        // The band's stale temporary files go at the visit's start, as when
        // the fetching thread makes a file, whether or not this one is linked.
        char dir[GSC_PATHLEN];
        cacheBuildDir(f->cfg, dir, &r->region);
        sweepStaleTemps(r->prepared.dirfd, dir);
    }
    return r;
}

int gscReadAheadOpen(Fetch*, RegionRead* read, Region* region) {
    region->fd = -1;
    region->nstars = read->rows;
    read->at = 0;
    return 0;
}

int gscReadAheadNextRows(Fetch* f, RegionRead* read, Region* region, const Entry** rows) {
    if (region->nstars <= 0) return 0;
    if (read->at >= read->n) {
        gscReportShort(f, region);
        return 0;
    }
    const int n = read->n - read->at < region->nstars ? read->n - read->at : region->nstars;
    *rows = read->entries + read->at;
    read->at += n;
    region->nstars -= n;
    return n;
}

int gscReadAheadSettled(const RegionRead* read, const Entry** stars, int* records) {
    if (read->state != RegionRead::kRead || !read->settled) return -1;
    *stars = read->entries;
    *records = read->records;
    return read->n;
}

bool gscReadAheadMadeFile(const RegionRead* read) {
    return read->state == RegionRead::kRead && read->prepared.dirfd >= 0;
}

int gscReadAheadWriter(Fetch* f, RegionRead* read, const Region* region, CacheWriter* writer) {
    if (cacheCreateRegion(f, region, writer) != 0) return -1;
    if (read->records >= 0) {
        cacheAddRecords(writer, read->recs, static_cast<size_t>(read->records) * GSC_CACHE_RECLEN);
    }
    return 0;
}

void gscReadAheadPost(Fetch* f, RegionRead* read) {
    ReadAhead* ra = f->readAhead;
    if (!ra->hasLinker || read->prepared.fd < 0) {
        // A named file holds its removal slot until renamed: it is renamed
        // here, after the files posted before it.
        gscReadAheadSettle(f);
        char err[kLineLen];
        if (!linkFile(f->cfg, &read->region, &read->prepared, err)) gscReportUncached(f, err);
        return;
    }
    std::unique_lock<std::mutex> hold(ra->linkLock);
    while (ra->linkTail - ra->linkDone == kPendingLinks) {
        ra->fetchWaits = true;
        ra->linked.wait(hold);
        ra->fetchWaits = false;
    }
    PendingLink* p = &ra->links[ra->linkTail % kPendingLinks];
    p->region = read->region;
    p->prepared = read->prepared;
    read->prepared.dirfd = -1;
    read->prepared.fd = -1;
    ra->linkTail++;
    if (ra->linkerWaits) ra->posted.notify_one();
}

void gscReadAheadSettle(Fetch* f) {
    ReadAhead* ra = f->readAhead;
    if (ra == nullptr || !ra->hasLinker) return;
    std::unique_lock<std::mutex> hold(ra->linkLock);
    while (ra->linkDone < ra->linkTail) {
        ra->fetchWaits = true;
        ra->linked.wait(hold);
        ra->fetchWaits = false;
    }
    const int failures = ra->failures;
    char line[kLineLen];
    if (failures > 0) memcpy(line, ra->failure, sizeof line);
    ra->failures = 0;
    hold.unlock();
    if (failures > 0) {
        // As the failed links' visits would have counted them, the first one's line given.
        gscReportUncached(f, line);
        f->uncachedRegions += failures - 1;
    }
}

void gscReadAheadStop(Fetch* f) {
    ReadAhead* ra = f->readAhead;
    if (ra == nullptr) return;
    gscReadAheadSettle(f);
    f->beforeReport = nullptr;
    f->readAhead = nullptr;
    delete ra;  // the threads stopped and joined, then every file not posted removed
}

}  // namespace gsc
