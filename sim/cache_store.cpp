#include "sim/cache_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

// Small reads and writes of the store go through a mapping of this much of
// it, not a system call each: a 512-byte chunk costs the kernel's copy no
// more than a memcpy. Larger ones stay system calls, which fault no pages
// into the process; the mapping is the same size in any run, so the run's
// peak memory does not grow with what it writes.
constexpr size_t kMapBytes = 256 << 10;
constexpr size_t kMappedAtMost = 16 << 10;

}  // namespace

CacheStore::~CacheStore() {
  Unmap();
  if (fd_ >= 0) ::close(fd_);
}

bool CacheStore::Open() {
  if (fd_ < 0) fd_ = ::memfd_create("devsim-cache", MFD_CLOEXEC);
  return fd_ >= 0;
}

uint64_t CacheStore::Take(uint64_t length) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < length) continue;
    const uint64_t at = it->first;
    const uint64_t left = it->second - length;
    free_.erase(it);
    if (left > 0) free_.emplace(at + length, left);
    return at;
  }
  const uint64_t at = top_;
  top_ += length;
  return at;
}

void CacheStore::Give(uint64_t at, uint64_t length) {
  if (length == 0) return;
  auto next = free_.lower_bound(at);
  if (next != free_.end() && next->first == at + length) {
    length += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == at) {
      at = prev->first;
      length += prev->second;
      free_.erase(prev);
    }
  }
  if (at + length == top_) {
    top_ = at;
  } else {
    free_.emplace(at, length);
  }
}

void CacheStore::Unmap() {
  if (map_ != nullptr) ::munmap(map_, kMapBytes);
  map_ = nullptr;
}

// The mapped bytes of the store from `at` on, and how many there are;
// nullptr when the store cannot be mapped there.
unsigned char *CacheStore::Mapped(uint64_t at, size_t *avail) {
  const uint64_t base = at / kMapBytes * kMapBytes;
  if (map_ == nullptr || mapAt_ != base) {
    Unmap();
    // A page of the mapping beyond the file's end would fault.
    if (bytes_ < base + kMapBytes) {
      if (::ftruncate(fd_, static_cast<off_t>(base + kMapBytes)) != 0) return nullptr;
      bytes_ = base + kMapBytes;
    }
    void *p = ::mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                     static_cast<off_t>(base));
    if (p == MAP_FAILED) return nullptr;
    map_ = static_cast<unsigned char *>(p);
    mapAt_ = base;
  }
  *avail = static_cast<size_t>(base + kMapBytes - at);
  return map_ + (at - base);
}

bool CacheStore::Move(unsigned char *bytes, size_t k, uint64_t at, bool toStore) {
  while (k > 0 && k <= kMappedAtMost) {
    size_t avail = 0;
    unsigned char *p = Mapped(at, &avail);
    if (p == nullptr) break;
    const size_t m = std::min(k, avail);
    if (toStore) {
      std::memcpy(p, bytes, m);
    } else {
      std::memcpy(bytes, p, m);
    }
    bytes += m;
    at += m;
    k -= m;
  }
  if (k == 0) return true;
  const ssize_t r = toStore ? ::pwrite(fd_, bytes, k, static_cast<off_t>(at))
                            : ::pread(fd_, bytes, k, static_cast<off_t>(at));
  if (r != static_cast<ssize_t>(k)) return false;
  if (toStore) bytes_ = std::max<uint64_t>(bytes_, at + k);
  return true;
}

bool CacheStore::Write(const void *bytes, size_t k, uint64_t at) {
  return Move(const_cast<unsigned char *>(static_cast<const unsigned char *>(bytes)), k, at, true);
}

bool CacheStore::Read(void *bytes, size_t k, uint64_t at) {
  return Move(static_cast<unsigned char *>(bytes), k, at, false);
}

void CacheStore::Empty() {
  free_.clear();
  top_ = 0;
  Unmap();
  bytes_ = 0;
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace sim
