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

// One region's kept bytes: the index first (at the block's aligned start),
// then the file's bytes, in one block.
struct RegionHeld {
    int id;
    Identity identity;
    std::atomic<int> holders;
    size_t len, indexLen;  // the file's bytes and the index's
    unsigned char* block;  // malloc'd: the index, then the file's bytes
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

// Aligns the file's bytes after an index for whatever the index holds.
constexpr size_t kIndexAlign = alignof(std::max_align_t);

size_t indexRoom(size_t indexLen) { return (indexLen + kIndexAlign - 1) / kIndexAlign * kIndexAlign; }

void release(RegionHeld* h) {
    if (h->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    free(h->block);
    delete h;
}

// Drops the entry at it from the list and the index (under the lock).
void drop(RegionCache* rc, std::list<RegionHeld*>::iterator it) {
    RegionHeld* h = *it;
    rc->held -= h->size();
    rc->index.erase(h->id);
    rc->order.erase(it);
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
    return held->block + indexRoom(held->indexLen);
}

const void* regionHeldIndex(const RegionHeld* held) { return held->indexLen > 0 ? held->block : nullptr; }

void regionCachePut(RegionCache* rc, int id, const struct stat& st, const unsigned char* bytes, size_t len,
                    const void* index, size_t indexLen) {
    if (len > rc->bound || indexLen > rc->bound - len) return;
    // Made outside the lock: the copy of the file's bytes and the index.
    auto* h = new (std::nothrow) RegionHeld;
    if (h == nullptr) return;
    h->block = static_cast<unsigned char*>(malloc(indexRoom(indexLen) + len + 1));
    if (h->block == nullptr) {
        delete h;
        return;
    }
    h->id = id;
    h->identity = identityOf(st);
    h->holders.store(1, std::memory_order_relaxed);
    h->len = len;
    h->indexLen = indexLen;
    if (indexLen > 0) memcpy(h->block, index, indexLen);
    if (len > 0) memcpy(h->block + indexRoom(indexLen), bytes, len);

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
        release(h);
    }
}

size_t regionCacheHeld(RegionCache* rc) {
    std::lock_guard<std::mutex> hold(rc->lock);
    return rc->held;
}

}  // namespace gsc
