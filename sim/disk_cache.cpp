// The disk's volatile cache: its policy (which pages a node holds, and
// whether dirty) and its write-back. The bytes of each node's pages live in
// a store of their own (sim/cache_store.h), outside the process's memory: a
// large module costs the updater no more memory here than on the device.
// Each node's table says which runs of pages it holds, whether they are
// dirty and where their bytes lie in the store; a run is one entry however
// long, so that the table does not grow with what was written and flushed.
#include "sim/disk_cache.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "sim/cache_store.h"

namespace sim {

namespace {

constexpr int kNodes = 5;
// Write-back moves at most this much at once.
constexpr size_t kCopyBytes = 1 << 20;
// A page that a write covers only in part takes the medium's bytes around
// it, read ahead this much at a time, as the kernel reads ahead: a module
// written in 512-byte chunks begins a page every eighth write, and a system
// call a page cost more than the chunks' own copies.
constexpr size_t kAheadBytes = 64 << 10;
// Pages [start, end) of one state, whose bytes lie in the node's store from
// `slot` on; end is a page boundary or the image's end.
struct Extent {
  uint64_t end;
  bool dirty;
  uint64_t slot;
};
using Extents = std::map<uint64_t, Extent>;  // start -> extent, disjoint

struct Node {
  CacheStore store;  // the bytes of the pages held
  Extents extents;   // the pages the node holds
};

struct Cache {
  int imageFd = -1;
  uint64_t imageBytes = 0;
  uint64_t mediumBytesRead = 0;
  Node nodes[kNodes];
  std::set<uint64_t> corrupts;  // image offsets still to be stored wrong
  // The medium's bytes [aheadAt, aheadAt + aheadLength), as it held them
  // when they were read; emptied whenever the medium may have changed.
  unsigned char *ahead = nullptr;
  uint64_t aheadAt = 0;
  size_t aheadLength = 0;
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
    Extent tail = it->second;
    tail.slot += at - it->first;
    it->second.end = at;
    e->emplace(at, tail);
  }
}

// Joins the extent at `it` with the one before it when both are of one
// state and their bytes lie side by side in the store.
void JoinBefore(Extents *e, Extents::iterator it) {
  if (it == e->end() || it == e->begin()) return;
  auto prev = std::prev(it);
  if (prev->second.end == it->first && prev->second.dirty == it->second.dirty &&
      prev->second.slot + (prev->second.end - prev->first) == it->second.slot) {
    prev->second.end = it->second.end;
    e->erase(it);
  }
}

// The node no longer holds [from, to); their room is free.
void Forget(Node *n, uint64_t from, uint64_t to) {
  if (from >= to) return;
  SplitAt(&n->extents, from);
  SplitAt(&n->extents, to);
  const auto first = n->extents.lower_bound(from);
  const auto last = n->extents.lower_bound(to);
  for (auto it = first; it != last; ++it)
    n->store.Give(it->second.slot, it->second.end - it->first);
  n->extents.erase(first, last);
}

// Every extent inside [from, to) takes the state `dirty`.
void Mark(Node *n, uint64_t from, uint64_t to, bool dirty) {
  if (from >= to) return;
  SplitAt(&n->extents, from);
  SplitAt(&n->extents, to);
  for (auto it = n->extents.lower_bound(from); it != n->extents.end() && it->first < to;) {
    it->second.dirty = dirty;
    auto next = std::next(it);
    JoinBefore(&n->extents, it);
    it = next;
  }
  JoinBefore(&n->extents, n->extents.lower_bound(to));
}

// The extent that holds `at`, or end().
Extents::iterator Holding(Extents *e, uint64_t at) {
  auto it = e->upper_bound(at);
  if (it == e->begin()) return e->end();
  --it;
  return at < it->second.end ? it : e->end();
}

// The medium's bytes [at, at + length), from what was read ahead of it
// where they lie there, else read ahead from `at` on.
bool ReadMedium(uint64_t at, size_t length, unsigned char *out) {
  Cache &c = C();
  if (c.aheadLength == 0 || at < c.aheadAt || at + length > c.aheadAt + c.aheadLength) {
    c.aheadLength = 0;
    if (c.ahead == nullptr) c.ahead = new (std::nothrow) unsigned char[kAheadBytes];
    if (c.ahead == nullptr) {
      return ::pread(c.imageFd, out, length, static_cast<off_t>(at)) ==
             static_cast<ssize_t>(length);
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kAheadBytes, c.imageBytes - at));
    const ssize_t r = ::pread(c.imageFd, c.ahead, want, static_cast<off_t>(at));
    if (r < static_cast<ssize_t>(length)) return false;
    c.aheadAt = at;
    c.aheadLength = static_cast<size_t>(r);
  }
  std::memcpy(out, c.ahead + (at - c.aheadAt), length);
  return true;
}

// n bytes from `from` at `fromAt` to `to` at `toAt`, the image offset at which
// the plan's wrong bytes are counted when `corrupt`.
bool CopyWhole(int from, uint64_t fromAt, int to, uint64_t toAt, size_t n, bool corrupt) {
  // Inside the host's kernel when no byte is to be changed on the way.
  if (!corrupt && ::lseek(to, static_cast<off_t>(toAt), SEEK_SET) == static_cast<off_t>(toAt)) {
    off_t in = static_cast<off_t>(fromAt);
    size_t done = 0;
    while (done < n) {
      const ssize_t k = ::sendfile(to, from, &in, std::min(n - done, kCopyBytes));
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
    if (done == n) return true;
    fromAt += done;
    toAt += done;
    n -= done;
  }
  static unsigned char *buf = new unsigned char[kCopyBytes];
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, kCopyBytes);
    if (::pread(from, buf, k, static_cast<off_t>(fromAt + done)) != static_cast<ssize_t>(k)) {
      return false;
    }
    if (corrupt) {
      // The medium stores the wrong bytes that the plan asks for.
      std::set<uint64_t> &c = C().corrupts;
      for (auto it = c.lower_bound(toAt + done); it != c.end() && *it < toAt + done + k;) {
        buf[*it - toAt - done] = static_cast<unsigned char>(~buf[*it - toAt - done]);
        it = c.erase(it);
      }
    }
    if (::pwrite(to, buf, k, static_cast<off_t>(toAt + done)) != static_cast<ssize_t>(k)) {
      return false;
    }
    done += k;
  }
  return true;
}

// Writes the dirty pages [from, to), one extent, back to the medium. A page
// whose medium now differs from it stays cached, clean; the others leave the
// cache, as they hold what the medium holds.
bool WriteBack(Node *n, uint64_t from, uint64_t to) {
  if (from >= to) return true;
  MediumChanged();
  SplitAt(&n->extents, from);
  const auto held = Holding(&n->extents, from);
  if (held == n->extents.end()) return true;
  const uint64_t slot = held->second.slot;
  std::set<uint64_t> &c = C().corrupts;
  const auto bad = c.lower_bound(from);
  const bool corrupt = bad != c.end() && *bad < to;
  std::set<uint64_t> wrong;  // page starts; `from` is one, so pages count from it
  for (auto it = bad; corrupt && it != c.end() && *it < to; ++it) {
    wrong.insert(PageStart(from, *it));
  }
  const bool ok =
      CopyWhole(n->store.fd(), slot, C().imageFd, from, static_cast<size_t>(to - from), corrupt);
  uint64_t gone = from;
  for (const uint64_t page : wrong) {
    Forget(n, gone, page);
    gone = std::min(page + kCachePageBytes, to);
    Mark(n, page, gone, false);
  }
  Forget(n, gone, to);
  return ok;
}

// The node holds the pages [from, to), none of which it held, dirty; the
// pages that the write [at, end) covers only in part take the medium's bytes
// first.
bool HoldNew(Node *n, uint64_t from, uint64_t to, uint64_t at, uint64_t end) {
  const uint64_t slot = n->store.Take(to - from);
  const uint64_t lastPage = PageStart(from, to - 1);
  // The first and the last page, each once.
  const uint64_t ends[2] = {from, lastPage};
  for (int i = 0; i < (lastPage == from ? 1 : 2); ++i) {
    const uint64_t page = ends[i];
    const uint64_t pageEnd = PageEnd(page);
    if (at <= page && end >= pageEnd) continue;
    unsigned char bytes[kCachePageBytes];
    const size_t length = static_cast<size_t>(pageEnd - page);
    if (!ReadMedium(page, length, bytes) || !n->store.Write(bytes, length, slot + page - from)) {
      n->store.Give(slot, to - from);
      return false;
    }
  }
  const auto it = n->extents.emplace(from, Extent{to, true, slot}).first;
  JoinBefore(&n->extents, std::next(it));
  JoinBefore(&n->extents, it);
  return true;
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
  n->store.Empty();
}

}  // namespace

void PowerOnCache(int imageFd, std::vector<uint64_t> corrupts) {
  Cache &c = C();
  c.imageFd = imageFd;
  struct stat st;
  c.imageBytes = imageFd >= 0 && ::fstat(imageFd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  c.mediumBytesRead = 0;
  c.aheadLength = 0;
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
    if (cached) {
      if (!nd.store.Read(out + done, take, held->second.slot + (pos - held->first))) {
        return done > 0 ? static_cast<long>(done) : -1;
      }
      done += take;
      continue;
    }
    const ssize_t r = ::pread(C().imageFd, out + done, take, static_cast<off_t>(pos));
    if (r < 0) return done > 0 ? static_cast<long>(done) : -1;
    if (r == 0) break;
    C().mediumBytesRead += static_cast<uint64_t>(r);
    done += static_cast<size_t>(r);
  }
  return static_cast<long>(done);
}

long CacheWrite(int node, uint64_t nodeBase, const void *buf, size_t n, uint64_t at) {
  Node &nd = NodeOf(node);
  const uint64_t end = std::min<uint64_t>(at + n, C().imageBytes);
  if (end <= at) return 0;
  if (!nd.store.Open()) return -1;
  const uint64_t first = PageStart(nodeBase, at);
  const uint64_t last = PageEnd(PageStart(nodeBase, end - 1));
  // The pages held already become dirty; the others are taken in, the
  // partly written ones with the medium's bytes around the write. Most small
  // writes land in one dirty extent, which they leave as it is.
  const auto whole = Holding(&nd.extents, first);
  const bool inside = whole != nd.extents.end() && whole->second.dirty && whole->second.end >= last;
  if (!inside) Mark(&nd, first, last, true);
  for (uint64_t pos = first; !inside && pos < last;) {
    const auto held = Holding(&nd.extents, pos);
    if (held != nd.extents.end()) {
      pos = held->second.end;
      continue;
    }
    const auto next = nd.extents.upper_bound(pos);
    const uint64_t gapEnd = next != nd.extents.end() ? std::min(next->first, last) : last;
    if (!HoldNew(&nd, pos, gapEnd, at, end)) return -1;
    pos = gapEnd;
  }
  const unsigned char *in = static_cast<const unsigned char *>(buf);
  for (uint64_t pos = at; pos < end;) {
    const auto held = Holding(&nd.extents, pos);
    const size_t k = static_cast<size_t>(std::min(end, held->second.end) - pos);
    const uint64_t slot = held->second.slot + (pos - held->first);
    if (!nd.store.Write(in + (pos - at), k, slot)) return -1;
    pos += k;
  }
  return static_cast<long>(end - at);
}

void CorruptOnWriteBack(uint64_t at) { C().corrupts.insert(at); }

void MediumChanged() { C().aheadLength = 0; }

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
  for (const auto &r : clean) Forget(&nd, r.first, r.second);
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
