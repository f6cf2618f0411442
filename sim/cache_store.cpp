#include "sim/cache_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace sim {

namespace {

// Writes of at most kGatheredAtMost bytes are gathered, side by side, into
// kGatherBytes before they reach the file in one system call: a 512-byte
// chunk and its read-back cost a memcpy each. On this host 64 KiB a call
// wrote 6 MiB into the file 2.3 times faster than a 256 KiB mapping moved
// along it, and a call per 4 KiB took 1.3 times as long as 64 KiB.
constexpr size_t kGatherBytes = 64 << 10;
constexpr size_t kGatheredAtMost = 16 << 10;

}  // namespace

CacheStore::~CacheStore() {
  if (fd_ >= 0) ::close(fd_);
}

bool CacheStore::Open() {
  if (!gather_) gather_.reset(new (std::nothrow) unsigned char[kGatherBytes]);
  if (fd_ < 0) fd_ = ::memfd_create("devsim-cache", MFD_CLOEXEC);
  return fd_ >= 0 && gather_ != nullptr;
}

int CacheStore::fd() { return Drain() ? fd_ : -1; }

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

// [at, at + k) joins the gathered bytes: it begins inside them or right
// after them, and they still fit the buffer.
bool CacheStore::Gathers(uint64_t at, size_t k) const {
  return gathered_ > 0 && at >= gatheredAt_ && at <= gatheredAt_ + gathered_ &&
         at + k <= gatheredAt_ + kGatherBytes;
}

bool CacheStore::Overlaps(uint64_t at, size_t k) const {
  return gathered_ > 0 && at < gatheredAt_ + gathered_ && gatheredAt_ < at + k;
}

// The gathered bytes into the file. Every move that the buffer does not
// serve comes after it, so the file takes the writes in their order.
bool CacheStore::Drain() {
  if (gathered_ == 0) return true;
  const ssize_t r = ::pwrite(fd_, gather_.get(), gathered_, static_cast<off_t>(gatheredAt_));
  if (r != static_cast<ssize_t>(gathered_)) return false;
  gathered_ = 0;
  return true;
}

bool CacheStore::Write(const void *bytes, size_t k, uint64_t at) {
  if (k == 0) return true;
  if (k <= kGatheredAtMost && gather_ != nullptr) {
    if (!Gathers(at, k)) {
      if (!Drain()) return false;
      gatheredAt_ = at;
    }
    std::memcpy(gather_.get() + (at - gatheredAt_), bytes, k);
    gathered_ = std::max(gathered_, static_cast<size_t>(at + k - gatheredAt_));
    return true;
  }
  if (Overlaps(at, k) && !Drain()) return false;
  return ::pwrite(fd_, bytes, k, static_cast<off_t>(at)) == static_cast<ssize_t>(k);
}

bool CacheStore::Read(void *bytes, size_t k, uint64_t at) {
  if (k == 0) return true;
  if (gathered_ > 0 && at >= gatheredAt_ && at + k <= gatheredAt_ + gathered_) {
    std::memcpy(bytes, gather_.get() + (at - gatheredAt_), k);
    return true;
  }
  if (Overlaps(at, k) && !Drain()) return false;
  // Room never written reads as zeros, as the file's hole beyond its end.
  unsigned char *out = static_cast<unsigned char *>(bytes);
  const ssize_t r = ::pread(fd_, out, k, static_cast<off_t>(at));
  if (r < 0) return false;
  std::memset(out + r, 0, k - static_cast<size_t>(r));
  return true;
}

void CacheStore::Empty() {
  free_.clear();
  top_ = 0;
  gathered_ = 0;
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace sim
