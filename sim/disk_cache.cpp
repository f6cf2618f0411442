// The disk's volatile cache. The bytes of each node's pages live in an
// anonymous host file of their own, at their image offsets, so that the
// simulated kernel's memory is not the process's own: a large module costs
// the updater no more memory here than on the device. The tables below only
// say which pages a node holds and which of them are dirty.
#include "sim/disk_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace sim {

namespace {

constexpr int kNodes = 5;
// Write-back moves at most this much at once.
constexpr size_t kCopyBytes = 1 << 20;

struct Node {
  int store = -1;                  // page bytes at their image offsets
  std::map<uint64_t, bool> pages;  // page start -> dirty
};

struct Cache {
  int imageFd = -1;
  uint64_t imageBytes = 0;
  Node nodes[kNodes];
  std::set<uint64_t> corrupts;  // image offsets still to be stored wrong
};

// Never destroyed: the last write-back runs at exit, after static objects may
// be gone.
Cache &C() {
  static Cache *cache = new Cache;
  return *cache;
}

Node &NodeOf(int node) { return C().nodes[node >= 0 && node < kNodes ? node : 0]; }

uint64_t PageStart(uint64_t nodeBase, uint64_t at) {
  return nodeBase + (at - nodeBase) / kCachePageBytes * kCachePageBytes;
}

uint64_t PageLength(uint64_t start) {
  const uint64_t end = C().imageBytes;
  return start >= end ? 0 : std::min<uint64_t>(kCachePageBytes, end - start);
}

// Memory of the host's kernel, outside the process: never written to a disk.
int Store(Node *n) {
  if (n->store < 0) n->store = ::memfd_create("devsim-cache", MFD_CLOEXEC);
  return n->store;
}

bool CopyWhole(int from, int to, uint64_t at, size_t n, bool corrupt) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[std::min(n, kCopyBytes)]);
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, kCopyBytes);
    if (::pread(from, buf.get(), k, static_cast<off_t>(at + done)) != static_cast<ssize_t>(k)) {
      return false;
    }
    if (corrupt) {
      // The medium stores the wrong bytes that the plan asks for.
      std::set<uint64_t> &c = C().corrupts;
      for (auto it = c.lower_bound(at + done); it != c.end() && *it < at + done + k;) {
        buf[*it - at - done] = static_cast<unsigned char>(~buf[*it - at - done]);
        it = c.erase(it);
      }
    }
    if (::pwrite(to, buf.get(), k, static_cast<off_t>(at + done)) != static_cast<ssize_t>(k)) {
      return false;
    }
    done += k;
  }
  return true;
}

// Writes the dirty pages [first, last] (consecutive) back to the medium. A
// page whose medium now differs from it stays cached, clean; the others
// leave the cache, as they hold what the medium holds.
bool WriteBack(Node *n, std::map<uint64_t, bool>::iterator first,
               std::map<uint64_t, bool>::iterator end) {
  const uint64_t from = first->first;
  uint64_t to = from;
  for (auto it = first; it != end; ++it) to = it->first + PageLength(it->first);
  std::set<uint64_t> &c = C().corrupts;
  const auto bad = c.lower_bound(from);
  const bool corrupt = bad != c.end() && *bad < to;
  std::set<uint64_t> wrong;
  for (auto it = bad; corrupt && it != c.end() && *it < to; ++it) {
    wrong.insert(PageStart(from, *it));
  }
  const bool ok = CopyWhole(n->store, C().imageFd, from, static_cast<size_t>(to - from), corrupt);
  for (auto it = first; it != end;) {
    if (wrong.count(it->first) != 0) {
      it->second = false;
      ++it;
    } else {
      it = n->pages.erase(it);
    }
  }
  return ok;
}

// Puts the medium's bytes of a page into the node's store.
bool Fill(Node *n, uint64_t start) {
  const uint64_t length = PageLength(start);
  unsigned char page[kCachePageBytes];
  const ssize_t r = ::pread(C().imageFd, page, length, static_cast<off_t>(start));
  return r == static_cast<ssize_t>(length) &&
         ::pwrite(Store(n), page, length, static_cast<off_t>(start)) == r;
}

}  // namespace

void PowerOnCache(int imageFd, std::vector<uint64_t> corrupts) {
  Cache &c = C();
  c.imageFd = imageFd;
  struct stat st;
  c.imageBytes = imageFd >= 0 && ::fstat(imageFd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  for (Node &n : c.nodes) {
    n.pages.clear();
    if (n.store >= 0 && ::ftruncate(n.store, 0) != 0) {
      ::close(n.store);
      n.store = -1;
    }
  }
  c.corrupts = std::set<uint64_t>(corrupts.begin(), corrupts.end());
}

long CacheRead(int node, uint64_t nodeBase, void *buf, size_t n, uint64_t at) {
  Node &nd = NodeOf(node);
  unsigned char *out = static_cast<unsigned char *>(buf);
  size_t done = 0;
  while (done < n) {
    const uint64_t pos = at + done;
    const uint64_t start = PageStart(nodeBase, pos);
    auto it = nd.pages.lower_bound(start);
    const bool cached = it != nd.pages.end() && it->first == start;
    // The run of pages that come from the same place.
    uint64_t runEnd = start;
    if (cached) {
      while (it != nd.pages.end() && it->first == runEnd) {
        runEnd += kCachePageBytes;
        ++it;
      }
    } else {
      runEnd = it != nd.pages.end() ? it->first : pos + (n - done);
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, runEnd - pos));
    const ssize_t r =
        ::pread(cached ? nd.store : C().imageFd, out + done, take, static_cast<off_t>(pos));
    if (r < 0) return done > 0 ? static_cast<long>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<long>(done);
}

long CacheWrite(int node, uint64_t nodeBase, const void *buf, size_t n, uint64_t at) {
  Node &nd = NodeOf(node);
  const uint64_t end = std::min<uint64_t>(at + n, C().imageBytes);
  if (end <= at) return 0;
  if (Store(&nd) < 0) return -1;
  // A write into part of a page reads the rest of it first.
  for (const uint64_t start : {PageStart(nodeBase, at), PageStart(nodeBase, end - 1)}) {
    const bool partial = at > start || end < start + PageLength(start);
    if (partial && nd.pages.count(start) == 0 && !Fill(&nd, start)) return -1;
  }
  const size_t length = static_cast<size_t>(end - at);
  if (::pwrite(nd.store, buf, length, static_cast<off_t>(at)) != static_cast<ssize_t>(length)) {
    return -1;
  }
  for (uint64_t p = PageStart(nodeBase, at); p < end; p += kCachePageBytes) nd.pages[p] = true;
  return static_cast<long>(length);
}

void CorruptOnWriteBack(uint64_t at) { C().corrupts.insert(at); }

bool CacheFlush(int node) {
  Node &nd = NodeOf(node);
  bool ok = true;
  for (auto it = nd.pages.begin(); it != nd.pages.end();) {
    if (!it->second) {
      ++it;
      continue;
    }
    auto end = it;
    uint64_t next = it->first;
    while (end != nd.pages.end() && end->second && end->first == next) {
      next += kCachePageBytes;
      ++end;
    }
    const uint64_t resume = next;
    ok = WriteBack(&nd, it, end) && ok;
    it = nd.pages.lower_bound(resume);
  }
  return ok;
}

void CacheDropClean(int node, uint64_t nodeBase, uint64_t from, uint64_t length) {
  std::map<uint64_t, bool> &pages = NodeOf(node).pages;
  const uint64_t end = length == 0 ? UINT64_MAX : from + length;
  // Only pages wholly inside the range: the first one at or after `from`.
  const uint64_t first = PageStart(nodeBase, from + kCachePageBytes - 1);
  for (auto it = pages.lower_bound(first); it != pages.end() && it->first < end;) {
    const bool whole =
        end - it->first >= kCachePageBytes || it->first + PageLength(it->first) <= end;
    if (whole && !it->second) {
      it = pages.erase(it);
    } else {
      ++it;
    }
  }
}

bool CacheFlushAndForget(int node) {
  const bool ok = CacheFlush(node);
  NodeOf(node).pages.clear();
  return ok;
}

void CachePowerCut(const std::function<bool()> &survives) {
  for (Node &n : C().nodes) {
    for (auto it = n.pages.begin(); it != n.pages.end();) {
      if (!it->second || !survives()) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      const uint64_t resume = it->first + 1;
      WriteBack(&n, it, next);
      it = n.pages.lower_bound(resume);
    }
    n.pages.clear();
  }
}

uint64_t CacheDirtyBytes() {
  uint64_t bytes = 0;
  for (Node &n : C().nodes) {
    for (const auto &page : n.pages) bytes += page.second ? PageLength(page.first) : 0;
  }
  return bytes;
}

}  // namespace sim
