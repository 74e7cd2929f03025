// regioncache.cpp - the memory of recently read cache files: a list in use
// order (most recent first) and an index by region number, under one lock.
// Each entry counts its holders: the cache is one, each reader holding it
// another; the last to let go frees it.
#include "regioncache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

namespace gsc {

namespace {

// What tells one version of a file from another.
struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    long mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const struct stat& st) {
    return Identity{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

// One region's kept bytes, and the index a reader gave them.
struct RegionHeld {
    int id;
    Identity identity;
    std::atomic<int> holders;
    mutable std::atomic<int> wishes{0};                // readers that wanted an index
    std::atomic<const unsigned char*> index{nullptr};  // malloc'd, or null
    size_t len;                                        // the file's bytes
    size_t indexLen = 0;                               // the index's bytes (under the cache's lock)
    bool cached = true;                                // in the cache's list (under its lock)
    unsigned char* bytes;                              // malloc'd
    size_t size() const { return len + indexLen; }
};

struct RegionCache {
    size_t bound;
    size_t held = 0;
    std::mutex lock;
    std::list<RegionHeld*> order;  // most recently used first
    std::unordered_map<int, std::list<RegionHeld*>::iterator> index;
};

namespace {

void release(RegionHeld* h) {
    if (h->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    free(const_cast<unsigned char*>(h->index.load(std::memory_order_acquire)));
    free(h->bytes);
    delete h;
}

// Drops the entry at it from the list and the index (under the lock).
void drop(RegionCache* rc, std::list<RegionHeld*>::iterator it) {
    RegionHeld* h = *it;
    rc->held -= h->size();
    rc->index.erase(h->id);
    rc->order.erase(it);
    h->cached = false;
    release(h);
}

}  // namespace

RegionCache* regionCacheNew(size_t bytes) {
    auto* rc = new (std::nothrow) RegionCache;
    if (rc != nullptr) rc->bound = bytes;
    return rc;
}

void regionCacheFree(RegionCache* rc) {
    if (rc == nullptr) return;
    while (!rc->order.empty()) drop(rc, rc->order.begin());
    delete rc;
}

const RegionHeld* regionCacheHold(RegionCache* rc, int id, const struct stat& st) {
    std::lock_guard<std::mutex> hold(rc->lock);
    const auto at = rc->index.find(id);
    if (at == rc->index.end()) return nullptr;
    RegionHeld* h = *at->second;
    if (!(h->identity == identityOf(st))) return nullptr;
    h->holders.fetch_add(1, std::memory_order_relaxed);
    rc->order.splice(rc->order.begin(), rc->order, at->second);
    return h;
}

void regionCacheRelease(const RegionHeld* held) {
    if (held != nullptr) release(const_cast<RegionHeld*>(held));
}

const unsigned char* regionHeldBytes(const RegionHeld* held, size_t* len) {
    *len = held->len;
    return held->bytes;
}

const void* regionHeldIndex(const RegionHeld* held) { return held->index.load(std::memory_order_acquire); }

bool regionHeldWantsIndex(const RegionHeld* held) {
    return held->wishes.fetch_add(1, std::memory_order_relaxed) > 0;
}

namespace {

// Drops the least recently used entries but keep until the cache is within
// its bound (under the lock).
void shrink(RegionCache* rc, const RegionHeld* keep) {
    auto it = rc->order.end();
    while (rc->held > rc->bound && it != rc->order.begin()) {
        --it;
        if (*it == keep) continue;
        drop(rc, it++);
    }
}

}  // namespace

void regionCacheIndex(RegionCache* rc, const RegionHeld* held, void* index, size_t indexLen) {
    auto* h = const_cast<RegionHeld*>(held);
    std::lock_guard<std::mutex> hold(rc->lock);
    if (!h->cached || h->index.load(std::memory_order_relaxed) != nullptr || indexLen > rc->bound - h->len) {
        free(index);
        return;
    }
    h->indexLen = indexLen;
    h->index.store(static_cast<const unsigned char*>(index), std::memory_order_release);
    rc->held += indexLen;
    shrink(rc, h);
}

void regionCachePut(RegionCache* rc, int id, const struct stat& st, const unsigned char* bytes, size_t len) {
    if (len > rc->bound) return;
    // Made outside the lock: the copy of the file's bytes.
    auto* h = new (std::nothrow) RegionHeld;
    if (h == nullptr) return;
    h->bytes = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
    if (h->bytes == nullptr) {
        delete h;
        return;
    }
    h->id = id;
    h->identity = identityOf(st);
    h->holders.store(1, std::memory_order_relaxed);
    h->len = len;
    if (len > 0) memcpy(h->bytes, bytes, len);

    std::lock_guard<std::mutex> hold(rc->lock);
    const auto at = rc->index.find(id);
    if (at != rc->index.end()) drop(rc, at->second);
    while (!rc->order.empty() && rc->held + h->size() > rc->bound) drop(rc, std::prev(rc->order.end()));
    try {
        rc->order.push_front(h);
        try {
            rc->index[id] = rc->order.begin();
        } catch (const std::bad_alloc&) {
            rc->order.pop_front();
            throw;
        }
        rc->held += h->size();
    } catch (const std::bad_alloc&) {
        h->cached = false;
        release(h);
    }
}

size_t regionCacheHeld(RegionCache* rc) {
    std::lock_guard<std::mutex> hold(rc->lock);
    return rc->held;
}

}  // namespace gsc
