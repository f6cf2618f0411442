// The disk's volatile cache. The bytes of each node's pages live in an
// anonymous host file of their own, at their image offsets, so that the
// simulated kernel's memory is not the process's own: a large module costs
// the updater no more memory here than on the device. Each node's table says
// which runs of pages it holds and whether they are dirty; a run is one
// entry however long, and the host file gives back the bytes of pages that
// leave the cache, so that neither grows with what was written and flushed.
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
#include <utility>
#include <vector>

namespace sim {

namespace {

constexpr int kNodes = 5;
// Write-back moves at most this much at once.
constexpr size_t kCopyBytes = 1 << 20;

// Pages [start, end) of one state; end is a page boundary or the image's end.
struct Extent {
  uint64_t end;
  bool dirty;
};
using Extents = std::map<uint64_t, Extent>;  // start -> extent, disjoint

struct Node {
  int store = -1;   // page bytes at their image offsets
  Extents extents;  // the pages the node holds
};

struct Cache {
  int imageFd = -1;
  uint64_t imageBytes = 0;
  uint64_t mediumBytesRead = 0;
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

uint64_t PageEnd(uint64_t start) { return std::min(start + kCachePageBytes, C().imageBytes); }

// An extent begins at `at`, if one held `at` inside it.
void SplitAt(Extents *e, uint64_t at) {
  auto it = e->upper_bound(at);
  if (it == e->begin()) return;
  --it;
  if (it->first < at && at < it->second.end) {
    const Extent tail = it->second;
    it->second.end = at;
    e->emplace(at, tail);
  }
}

// The node no longer holds [from, to).
void Forget(Extents *e, uint64_t from, uint64_t to) {
  if (from >= to) return;
  SplitAt(e, from);
  SplitAt(e, to);
  e->erase(e->lower_bound(from), e->lower_bound(to));
}

// The node holds [from, to) in one state; neighbours of the same state join.
void Hold(Extents *e, uint64_t from, uint64_t to, bool dirty) {
  if (from >= to) return;
  Forget(e, from, to);
  auto it = e->emplace(from, Extent{to, dirty}).first;
  auto next = std::next(it);
  if (next != e->end() && next->first == to && next->second.dirty == dirty) {
    it->second.end = next->second.end;
    e->erase(next);
  }
  if (it != e->begin()) {
    auto prev = std::prev(it);
    if (prev->second.end == from && prev->second.dirty == dirty) {
      prev->second.end = it->second.end;
      e->erase(it);
    }
  }
}

// The extent that holds `at`, or end().
Extents::iterator Holding(Extents *e, uint64_t at) {
  auto it = e->upper_bound(at);
  if (it == e->begin()) return e->end();
  --it;
  return at < it->second.end ? it : e->end();
}

// Memory of the host's kernel, outside the process: never written to a disk.
int Store(Node *n) {
  if (n->store < 0) n->store = ::memfd_create("devsim-cache", MFD_CLOEXEC);
  return n->store;
}

// The store gives back the bytes of pages the node no longer holds.
void Release(Node *n, uint64_t from, uint64_t to) {
  if (n->store < 0 || from >= to) return;
  ::fallocate(n->store, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
              static_cast<off_t>(to - from));
}

bool CopyWhole(int from, int to, uint64_t at, size_t n, bool corrupt) {
  static unsigned char *buf = new unsigned char[kCopyBytes];
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, kCopyBytes);
    if (::pread(from, buf, k, static_cast<off_t>(at + done)) != static_cast<ssize_t>(k)) {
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
    if (::pwrite(to, buf, k, static_cast<off_t>(at + done)) != static_cast<ssize_t>(k)) {
      return false;
    }
    done += k;
  }
  return true;
}

// Writes the dirty pages [from, to) back to the medium in large copies. A
// page whose medium now differs from it stays cached, clean; the others
// leave the cache, as they hold what the medium holds.
bool WriteBack(Node *n, uint64_t from, uint64_t to) {
  std::set<uint64_t> &c = C().corrupts;
  const auto bad = c.lower_bound(from);
  const bool corrupt = bad != c.end() && *bad < to;
  std::set<uint64_t> wrong;  // page starts; `from` is one, so pages count from it
  for (auto it = bad; corrupt && it != c.end() && *it < to; ++it) {
    wrong.insert(PageStart(from, *it));
  }
  const bool ok = CopyWhole(n->store, C().imageFd, from, static_cast<size_t>(to - from), corrupt);
  Forget(&n->extents, from, to);
  uint64_t gone = from;
  for (const uint64_t page : wrong) {
    Release(n, gone, page);
    Hold(&n->extents, page, std::min(page + kCachePageBytes, to), false);
    gone = std::min(page + kCachePageBytes, to);
  }
  Release(n, gone, to);
  return ok;
}

// Puts the medium's bytes of a page into the node's store.
bool Fill(Node *n, uint64_t start) {
  const uint64_t length = PageEnd(start) - start;
  unsigned char page[kCachePageBytes];
  const ssize_t r = ::pread(C().imageFd, page, length, static_cast<off_t>(start));
  return r == static_cast<ssize_t>(length) &&
         ::pwrite(Store(n), page, length, static_cast<off_t>(start)) == r;
}

std::vector<std::pair<uint64_t, uint64_t>> DirtyRuns(const Node &n) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const auto &e : n.extents) {
    if (e.second.dirty) runs.emplace_back(e.first, e.second.end);
  }
  return runs;
}

void Empty(Node *n) {
  n->extents.clear();
  if (n->store >= 0 && ::ftruncate(n->store, 0) != 0) {
    ::close(n->store);
    n->store = -1;
  }
}

}  // namespace

void PowerOnCache(int imageFd, std::vector<uint64_t> corrupts) {
  Cache &c = C();
  c.imageFd = imageFd;
  struct stat st;
  c.imageBytes = imageFd >= 0 && ::fstat(imageFd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  c.mediumBytesRead = 0;
  for (Node &n : c.nodes) Empty(&n);
  c.corrupts = std::set<uint64_t>(corrupts.begin(), corrupts.end());
}

long CacheRead(int node, uint64_t, void *buf, size_t n, uint64_t at) {
  Node &nd = NodeOf(node);
  unsigned char *out = static_cast<unsigned char *>(buf);
  size_t done = 0;
  while (done < n) {
    const uint64_t pos = at + done;
    // The run of bytes that come from the same place.
    const auto held = Holding(&nd.extents, pos);
    const bool cached = held != nd.extents.end();
    uint64_t runEnd = UINT64_MAX;
    if (cached) {
      runEnd = held->second.end;
    } else {
      const auto next = nd.extents.upper_bound(pos);
      if (next != nd.extents.end()) runEnd = next->first;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, runEnd - pos));
    const ssize_t r =
        ::pread(cached ? nd.store : C().imageFd, out + done, take, static_cast<off_t>(pos));
    if (r < 0) return done > 0 ? static_cast<long>(done) : -1;
    if (r == 0) break;
    if (!cached) C().mediumBytesRead += static_cast<uint64_t>(r);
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
    const bool partial = at > start || end < PageEnd(start);
    if (partial && Holding(&nd.extents, start) == nd.extents.end() && !Fill(&nd, start)) {
      return -1;
    }
  }
  const size_t length = static_cast<size_t>(end - at);
  if (::pwrite(nd.store, buf, length, static_cast<off_t>(at)) != static_cast<ssize_t>(length)) {
    return -1;
  }
  Hold(&nd.extents, PageStart(nodeBase, at), PageEnd(PageStart(nodeBase, end - 1)), true);
  return static_cast<long>(length);
}

void CorruptOnWriteBack(uint64_t at) { C().corrupts.insert(at); }

bool CacheFlush(int node) {
  Node &nd = NodeOf(node);
  bool ok = true;
  for (const auto &run : DirtyRuns(nd)) ok = WriteBack(&nd, run.first, run.second) && ok;
  return ok;
}

void CacheDropClean(int node, uint64_t nodeBase, uint64_t from, uint64_t length) {
  Node &nd = NodeOf(node);
  const uint64_t imageEnd = C().imageBytes;
  const uint64_t end = length == 0 || from + length >= imageEnd ? imageEnd : from + length;
  // Only pages wholly inside the range: from the first one at or after
  // `from` to the last one that ends at or before `end`.
  const uint64_t first = PageStart(nodeBase, from + kCachePageBytes - 1);
  const uint64_t last = end >= imageEnd ? imageEnd : PageStart(nodeBase, end);
  if (first >= last) return;
  std::vector<std::pair<uint64_t, uint64_t>> clean;
  for (auto it = nd.extents.lower_bound(first); it != nd.extents.end(); ++it) {
    if (it->first >= last) break;
    if (it->second.dirty) continue;
    const uint64_t a = std::max(it->first, first);
    const uint64_t b = std::min(it->second.end, last);
    if (a < b) clean.emplace_back(a, b);
  }
  // The extent that began before `first` and reaches into the range.
  const auto before = Holding(&nd.extents, first);
  if (before != nd.extents.end() && before->first < first && !before->second.dirty) {
    clean.emplace_back(first, std::min(before->second.end, last));
  }
  for (const auto &r : clean) {
    Forget(&nd.extents, r.first, r.second);
    Release(&nd, r.first, r.second);
  }
}

bool CacheFlushAndForget(int node) {
  const bool ok = CacheFlush(node);
  Empty(&NodeOf(node));
  return ok;
}

void CachePowerCut(const std::function<bool()> &survives) {
  for (Node &n : C().nodes) {
    for (const auto &run : DirtyRuns(n)) {
      // Page by page, in address order; the pages that survive side by side
      // go back in one copy.
      uint64_t kept = run.first;  // start of the surviving pages not yet written
      for (uint64_t page = run.first; page < run.second; page += kCachePageBytes) {
        if (survives()) continue;
        WriteBack(&n, kept, page);
        kept = std::min(page + kCachePageBytes, run.second);
      }
      if (kept < run.second) WriteBack(&n, kept, run.second);
    }
    Empty(&n);
  }
}

uint64_t CacheDirtyBytes() {
  uint64_t bytes = 0;
  for (Node &n : C().nodes) {
    for (const auto &e : n.extents) bytes += e.second.dirty ? e.second.end - e.first : 0;
  }
  return bytes;
}

uint64_t CacheMediumBytesRead() { return C().mediumBytesRead; }

}  // namespace sim
