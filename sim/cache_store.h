// Where the disk cache keeps the bytes of a node's pages: an anonymous host
// file (memory of the host's kernel, outside the process, never written to a
// disk), with the room in it that pages leave taken again, so that the
// store stays the size of the most the node held at once. Small writes are
// gathered in a buffer of a fixed size and reach the file together, so that
// a run of small chunks costs few system calls and no mapping, and the
// process's memory does not grow with what is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace sim {

class CacheStore {
 public:
  CacheStore() = default;
  CacheStore(const CacheStore &) = delete;
  CacheStore &operator=(const CacheStore &) = delete;
  ~CacheStore();

  // Opens the host file when none is open: false when it cannot be made.
  bool Open();
  // The host file, holding every byte written so far; -1 before Open, or
  // when the gathered bytes could not be put in it.
  int fd();

  // `length` bytes of room: freed room first, else above all in use.
  uint64_t Take(uint64_t length);
  // The room [at, at + length) is free again.
  void Give(uint64_t at, uint64_t length);

  // k bytes to or from the store at `at`: true when all moved.
  bool Write(const void *bytes, size_t k, uint64_t at);
  bool Read(void *bytes, size_t k, uint64_t at);

  // Nothing held, no room taken; the host file is kept, emptied.
  void Empty();

  // The room in use: nothing at or above it is taken.
  uint64_t Top() const { return top_; }

 private:
  bool Gathers(uint64_t at, size_t k) const;
  bool Overlaps(uint64_t at, size_t k) const;
  bool Drain();

  int fd_ = -1;
  std::map<uint64_t, uint64_t> free_;  // offset -> length
  uint64_t top_ = 0;
  // The bytes [gatheredAt_, gatheredAt_ + gathered_) of the store, newer
  // than the file's.
  std::unique_ptr<unsigned char[]> gather_;
  uint64_t gatheredAt_ = 0;
  size_t gathered_ = 0;
};

}  // namespace sim
