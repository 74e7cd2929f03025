// regioncache.h - private to the catalog module: a catalog's memory of the
// cache files it read lately, so that repeated small fields open no file.
// Each region's file bytes are kept with the file's identity (device, inode,
// size, modification and change times), and with an index the reader made
// of them; a file replaced or rewritten since no longer matches and is read
// anew. Bounded in bytes, the least recently used dropped first; shared by
// the catalog's threads under one lock, each region's bytes read in place
// while a reader holds them. Calls nothing of the module.
#ifndef GSC_REGIONCACHE_H
#define GSC_REGIONCACHE_H

#include <sys/stat.h>

#include <cstddef>

namespace gsc {

struct RegionCache;
struct RegionHeld;  // one region's kept bytes, held by a reader

// A region cache holding at most bytes bytes of files and indexes (above
// 0), or null when no memory could be had.
RegionCache* regionCacheNew(size_t bytes);
// Frees the cache and what it holds (what a reader holds when it lets go);
// harmless on null.
void regionCacheFree(RegionCache* rc);
// When the cache holds region id's file with the identity of st: the kept
// bytes, held (unchanged and in memory, also when dropped from the cache)
// until regionCacheRelease; else null.
const RegionHeld* regionCacheHold(RegionCache* rc, int id, const struct stat& st);
// Lets go of what regionCacheHold gave; harmless on null.
void regionCacheRelease(const RegionHeld* held);
// The file's bytes of held, len of them in *len.
const unsigned char* regionHeldBytes(const RegionHeld* held, size_t* len);
// The index kept with them (indexLen bytes, suitably aligned for any
// type), or null when none was given.
const void* regionHeldIndex(const RegionHeld* held);
// Keeps len bytes of region id's file of identity st, and a copy of the
// indexLen bytes of index (null, 0: none), replacing what it held for id and
// dropping the least recently used to stay within the bound; what is larger
// than the bound is not kept. Cannot fail (no memory: not kept).
void regionCachePut(RegionCache* rc, int id, const struct stat& st, const unsigned char* bytes, size_t len,
                    const void* index, size_t indexLen);
// The bytes of files and indexes it holds now.
size_t regionCacheHeld(RegionCache* rc);

}  // namespace gsc

#endif
