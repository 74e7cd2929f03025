// regioncache.h - private to the catalog module: a catalog's memory of the
// cache files it read lately, so that repeated small fields open no file.
// Each region's file bytes are kept with the file's identity (device, inode,
// size, modification and change times); a file replaced or rewritten since
// no longer matches and is read anew. Bounded in bytes, the least recently
// used dropped first; shared by the catalog's threads under one lock. Calls
// nothing of the module.
#ifndef GSC_REGIONCACHE_H
#define GSC_REGIONCACHE_H

#include <sys/stat.h>

#include <cstddef>

namespace gsc {

struct RegionCache;

// A region cache holding at most bytes bytes of files (above 0), or null
// when no memory could be had.
RegionCache* regionCacheNew(size_t bytes);
// Frees the cache and what it holds; harmless on null.
void regionCacheFree(RegionCache* rc);
// When the cache holds region id's file with the identity of st: copies its
// bytes into *buf (grown with realloc, *cap its size) and sets *len; true.
// Else false, *buf untouched (also when it cannot grow).
bool regionCacheCopy(RegionCache* rc, int id, const struct stat& st, unsigned char** buf, size_t* cap,
                     size_t* len);
// Keeps len bytes of region id's file of identity st, replacing what it held
// for id and dropping the least recently used to stay within the bound; a
// file larger than the bound is not kept. Cannot fail (no memory: not kept).
void regionCachePut(RegionCache* rc, int id, const struct stat& st, const unsigned char* bytes, size_t len);
// The bytes of files it holds now.
size_t regionCacheHeld(RegionCache* rc);

}  // namespace gsc

#endif
