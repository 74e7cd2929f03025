// regioncache.cpp - the memory of recently read cache files: a list in use
// order (most recent first) and an index by region number, under one lock.
#include "regioncache.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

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

struct Held {
    int id;
    Identity identity;
    std::vector<unsigned char> bytes;
};

}  // namespace

struct RegionCache {
    size_t bound;
    size_t held = 0;
    std::mutex lock;
    std::list<Held> order;  // most recently used first
    std::unordered_map<int, std::list<Held>::iterator> index;
};

RegionCache* regionCacheNew(size_t bytes) {
    auto* rc = new (std::nothrow) RegionCache;
    if (rc != nullptr) rc->bound = bytes;
    return rc;
}

void regionCacheFree(RegionCache* rc) { delete rc; }

bool regionCacheCopy(RegionCache* rc, int id, const struct stat& st, unsigned char** buf, size_t* cap,
                     size_t* len) {
    std::lock_guard<std::mutex> hold(rc->lock);
    const auto at = rc->index.find(id);
    if (at == rc->index.end()) return false;
    const Held& h = *at->second;
    if (!(h.identity == identityOf(st))) return false;
    const size_t n = h.bytes.size();
    if (n > *cap) {
        void* grown = realloc(*buf, n);
        if (grown == nullptr) return false;
        *buf = static_cast<unsigned char*>(grown);
        *cap = n;
    }
    memcpy(*buf, h.bytes.data(), n);
    *len = n;
    rc->order.splice(rc->order.begin(), rc->order, at->second);
    return true;
}

void regionCachePut(RegionCache* rc, int id, const struct stat& st, const unsigned char* bytes, size_t len) {
    if (len > rc->bound) return;
    std::lock_guard<std::mutex> hold(rc->lock);
    const auto at = rc->index.find(id);
    if (at != rc->index.end()) {
        rc->held -= at->second->bytes.size();
        rc->order.erase(at->second);
        rc->index.erase(at);
    }
    while (!rc->order.empty() && rc->held + len > rc->bound) {
        rc->held -= rc->order.back().bytes.size();
        rc->index.erase(rc->order.back().id);
        rc->order.pop_back();
    }
    try {
        rc->order.push_front(Held{id, identityOf(st), std::vector<unsigned char>(bytes, bytes + len)});
        rc->index[id] = rc->order.begin();
        rc->held += len;
    } catch (const std::bad_alloc&) {
        if (!rc->order.empty() && rc->order.front().id == id && rc->index.count(id) == 0)
            rc->order.pop_front();
    }
}

size_t regionCacheHeld(RegionCache* rc) {
    std::lock_guard<std::mutex> hold(rc->lock);
    return rc->held;
}

}  // namespace gsc
