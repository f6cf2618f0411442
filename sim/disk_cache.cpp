// The disk's volatile cache.
#include "sim/disk_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace sim {

namespace {

constexpr int kNodes = 5;

struct Page {
  uint32_t length = 0;  // shorter than a page at the image's end
  bool dirty = false;
  std::unique_ptr<unsigned char[]> data;
};

struct Cache {
  int imageFd = -1;
  std::map<uint64_t, Page> pages[kNodes];  // by image offset of the page's start
  std::set<uint64_t> corrupts;
};

// Never destroyed: the last write-back runs at exit, after static objects may
// be gone.
Cache &C() {
  static Cache *cache = new Cache;
  return *cache;
}

std::map<uint64_t, Page> &PagesOf(int node) {
  return C().pages[node >= 0 && node < kNodes ? node : 0];
}

uint64_t PageStart(uint64_t nodeBase, uint64_t at) {
  return nodeBase + (at - nodeBase) / kCachePageBytes * kCachePageBytes;
}

// Writes a page to the medium, storing the wrong bytes the plan asks for.
bool WriteBack(uint64_t start, Page *page) {
  Cache &c = C();
  std::unique_ptr<unsigned char[]> bad;
  const unsigned char *out = page->data.get();
  for (auto it = c.corrupts.lower_bound(start);
       it != c.corrupts.end() && *it < start + page->length;) {
    if (!bad) {
      bad.reset(new unsigned char[page->length]);
      std::memcpy(bad.get(), page->data.get(), page->length);
      out = bad.get();
    }
    bad[*it - start] = static_cast<unsigned char>(~bad[*it - start]);
    it = c.corrupts.erase(it);
  }
  const bool ok = ::pwrite(c.imageFd, out, page->length, static_cast<off_t>(start)) ==
                  static_cast<ssize_t>(page->length);
  page->dirty = false;
  return ok;
}

}  // namespace

void PowerOnCache(int imageFd, std::vector<uint64_t> corrupts) {
  Cache &c = C();
  c.imageFd = imageFd;
  for (auto &node : c.pages) node.clear();
  c.corrupts = std::set<uint64_t>(corrupts.begin(), corrupts.end());
}

long CacheRead(int node, uint64_t nodeBase, void *buf, size_t n, uint64_t at) {
  std::map<uint64_t, Page> &pages = PagesOf(node);
  unsigned char *out = static_cast<unsigned char *>(buf);
  size_t done = 0;
  while (done < n) {
    const uint64_t pos = at + done;
    const uint64_t start = PageStart(nodeBase, pos);
    const size_t inPage = static_cast<size_t>(pos - start);
    size_t take = std::min<size_t>(n - done, kCachePageBytes - inPage);
    auto it = pages.find(start);
    if (it != pages.end()) {
      take = std::min<size_t>(take, it->second.length > inPage ? it->second.length - inPage : 0);
      if (take == 0) break;
      std::memcpy(out + done, it->second.data.get() + inPage, take);
    } else {
      // From the medium up to the next cached page.
      auto next = pages.lower_bound(start);
      if (next != pages.end()) take = std::min<size_t>(n - done, next->first - pos);
      const ssize_t r = ::pread(C().imageFd, out + done, take, static_cast<off_t>(pos));
      if (r < 0) return done > 0 ? static_cast<long>(done) : -1;
      if (r == 0) break;
      take = static_cast<size_t>(r);
    }
    done += take;
  }
  return static_cast<long>(done);
}

long CacheWrite(int node, uint64_t nodeBase, const void *buf, size_t n, uint64_t at) {
  std::map<uint64_t, Page> &pages = PagesOf(node);
  const unsigned char *in = static_cast<const unsigned char *>(buf);
  size_t done = 0;
  while (done < n) {
    const uint64_t pos = at + done;
    const uint64_t start = PageStart(nodeBase, pos);
    const size_t inPage = static_cast<size_t>(pos - start);
    auto it = pages.find(start);
    if (it == pages.end()) {
      // A write into part of a page reads the rest of it first.
      Page page;
      page.data.reset(new unsigned char[kCachePageBytes]);
      std::memset(page.data.get(), 0, kCachePageBytes);
      const ssize_t r =
          ::pread(C().imageFd, page.data.get(), kCachePageBytes, static_cast<off_t>(start));
      if (r < 0) return done > 0 ? static_cast<long>(done) : -1;
      page.length = static_cast<uint32_t>(r);
      it = pages.emplace(start, std::move(page)).first;
    }
    Page &page = it->second;
    if (page.length <= inPage) break;  // the image ends here
    const size_t take = std::min<size_t>(n - done, page.length - inPage);
    std::memcpy(page.data.get() + inPage, in + done, take);
    page.dirty = true;
    done += take;
  }
  return static_cast<long>(done);
}

void CorruptOnWriteBack(uint64_t at) { C().corrupts.insert(at); }

bool CacheFlush(int node) {
  bool ok = true;
  for (auto &entry : PagesOf(node)) {
    if (entry.second.dirty) ok = WriteBack(entry.first, &entry.second) && ok;
  }
  return ok;
}

void CacheDropClean(int node, uint64_t nodeBase, uint64_t from, uint64_t length) {
  std::map<uint64_t, Page> &pages = PagesOf(node);
  const uint64_t end = length == 0 ? UINT64_MAX : from + length;
  // Only pages wholly inside the range: the first one at or after `from`.
  const uint64_t first =
      from <= nodeBase ? nodeBase : PageStart(nodeBase, from + kCachePageBytes - 1);
  for (auto it = pages.lower_bound(first); it != pages.end() && it->first < end;) {
    const bool whole = end - it->first >= kCachePageBytes || it->first + it->second.length <= end;
    if (whole && !it->second.dirty) {
      it = pages.erase(it);
    } else {
      ++it;
    }
  }
}

bool CacheFlushAndForget(int node) {
  const bool ok = CacheFlush(node);
  PagesOf(node).clear();
  return ok;
}

void CachePowerCut(const std::function<bool()> &survives) {
  for (auto &node : C().pages) {
    for (auto &entry : node) {
      if (entry.second.dirty && survives()) WriteBack(entry.first, &entry.second);
    }
    node.clear();
  }
}

uint64_t CacheDirtyBytes() {
  uint64_t bytes = 0;
  for (auto &node : C().pages) {
    for (auto &entry : node) bytes += entry.second.dirty ? entry.second.length : 0;
  }
  return bytes;
}

}  // namespace sim
