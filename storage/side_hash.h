// SHA-256 of one stretch of memory on a second thread, beside the caller's
// own work: on a device with one processor the hash runs while the caller
// waits for the card or the medium, on one with more it runs at the same time
// as the caller's own hash.
#pragma once

#include <pthread.h>
#include <sodium.h>

#include <cstddef>

class SideHash {
 public:
  SideHash() = default;
  SideHash(const SideHash &) = delete;
  SideHash &operator=(const SideHash &) = delete;
  ~SideHash() { Finish(); }

  // Begins hashing `length` bytes at `bytes` into `digest` (32 bytes); both
  // must stay as they are until Finish. Without a thread to be had, the hash
  // is made here and now: the same digest, only not beside anything.
  void Start(const unsigned char *bytes, size_t length, unsigned char *digest);
  // The same for the next stretch of a running hash: `state` is updated with
  // the bytes, and must not be touched until Finish.
  void StartUpdate(crypto_hash_sha256_state *state, const unsigned char *bytes, size_t length);
  // Waits for the digest of the last Start; at once when none is running.
  void Finish();

 private:
  static void *Run(void *self);
  void Begin(crypto_hash_sha256_state *state, const unsigned char *bytes, size_t length,
             unsigned char *digest);

  crypto_hash_sha256_state *state_ = nullptr;
  const unsigned char *bytes_ = nullptr;
  size_t length_ = 0;
  unsigned char *digest_ = nullptr;
  pthread_t thread_{};
  bool running_ = false;
};
