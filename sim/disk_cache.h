// The disk's volatile cache, modelled on the kernel's page cache of block
// devices: each device node (node 0 the whole disk, node N partition N) has
// pages of its own, so that, as on Linux, a flush of one node leaves the
// others' pages unwritten. Writes stay in the node's pages until a flush
// writes them to the medium (the image file); reads are served from the
// node's pages where it has them, else from the medium.
//
// Only pages that differ from the medium are held: dirty ones, and clean ones
// whose write-back the medium stored wrong. A page that was only read, or
// written back as it is, holds what the medium holds, so reading the medium
// in its place answers the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

constexpr uint32_t kCachePageBytes = 4096;

// Binds the cache to the image for this power-on and empties it; `corrupts`
// are the image offsets at which the medium stores a wrong byte the next
// time a page holding it is written back.
void PowerOnCache(int imageFd, std::vector<uint64_t> corrupts);

// Reads and writes n bytes at image offset `at` through `node`'s pages, whose
// first page starts at image offset `nodeBase`; the caller bounds the range.
// Return the bytes moved, or -1 with errno of the medium's read.
long CacheRead(int node, uint64_t nodeBase, void *buf, size_t n, uint64_t at);
long CacheWrite(int node, uint64_t nodeBase, const void *buf, size_t n, uint64_t at);

// The medium stores a wrong byte at image offset `at` when it next receives it.
void CorruptOnWriteBack(uint64_t at);

// The image was written, here or by another program (a command of the
// device's shell, a test): what the cache read ahead of the medium is gone.
void MediumChanged();

// Writes the node's dirty pages to the medium (in address order) and keeps
// them, clean. False when the medium refused one.
bool CacheFlush(int node);

// Drops the node's clean pages that lie wholly inside [from, from + length)
// of image offsets (length 0: to the end), as POSIX_FADV_DONTNEED does; dirty
// pages and those only partly covered stay.
void CacheDropClean(int node, uint64_t nodeBase, uint64_t from, uint64_t length);

// Flushes the node and forgets all its pages: its last close.
bool CacheFlushAndForget(int node);

// The power fails: each dirty page, in node and address order, reaches the
// medium when `survives` says so; then every page is gone.
void CachePowerCut(const std::function<bool()> &survives);

// Bytes in dirty pages of all nodes, for tests.
uint64_t CacheDirtyBytes();

// Bytes that CacheRead took from the medium since the power-on.
uint64_t CacheMediumBytesRead();

}  // namespace sim
