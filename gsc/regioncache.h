// regioncache.h - private to the catalog module: a catalog's memory of the
// cache files it read lately, so that repeated small fields open no file.
// Each region's file bytes are kept with the file's identity (device, inode,
// size, modification and change times), and with an index a reader may make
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
// The index a reader gave held (regionCacheIndex), or null.
const void* regionHeldIndex(const RegionHeld* held);
// Counts a reader's wish for an index of held: true from the second wish
// on (a region read again and again), false at the first.
bool regionHeldWantsIndex(const RegionHeld* held);
// Gives held the indexLen bytes at index (malloc'd, taken over: freed with
// held) unless it has an index or has left the cache (index then freed
// now), counting them in the bound, the least recently used others dropped
// to stay within it. Cannot fail.
void regionCacheIndex(RegionCache* rc, const RegionHeld* held, void* index, size_t indexLen);
// Keeps len bytes of region id's file of identity st, replacing what it held
// for id and dropping the least recently used to stay within the bound; a
// file larger than the bound is not kept. Cannot fail (no memory: not kept).
void regionCachePut(RegionCache* rc, int id, const struct stat& st, const unsigned char* bytes, size_t len);
// The bytes of files and indexes it holds now.
size_t regionCacheHeld(RegionCache* rc);

}  // namespace gsc

#endif
