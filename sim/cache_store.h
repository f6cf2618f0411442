// Where the disk cache keeps the bytes of a node's pages: an anonymous host
// file (memory of the host's kernel, outside the process, never written to a
// disk), with the room in it that pages leave taken again, so that the
// store stays the size of the most the node held at once. Small moves go
// through one mapping of a fixed size, larger ones through system calls, so
// that the process's memory does not grow with what is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace sim {

class CacheStore {
 public:
  CacheStore() = default;
  ~CacheStore();
  CacheStore(const CacheStore &) = delete;
  CacheStore &operator=(const CacheStore &) = delete;

  // Opens the host file when none is open: false when it cannot be made.
  bool Open();
  // The host file, or -1 before Open.
  int fd() const { return fd_; }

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
  unsigned char *Mapped(uint64_t at, size_t *avail);
  void Unmap();
  bool Move(unsigned char *bytes, size_t k, uint64_t at, bool toStore);

  int fd_ = -1;
  std::map<uint64_t, uint64_t> free_;  // offset -> length
  uint64_t top_ = 0;
  uint64_t bytes_ = 0;            // the file's size, as far as it is known
  unsigned char *map_ = nullptr;  // [mapAt_, mapAt_ + kMapBytes) of the file
  uint64_t mapAt_ = 0;
};

}  // namespace sim
