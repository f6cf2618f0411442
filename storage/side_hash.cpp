/*
 * Runs one SHA-256 job at a time for each object, on a thread of its own where one can be had. The
 * job lives in the members, which that thread reads without a lock, so they may change only after
 * Finish has joined it. A null state_ selects a digest in one go, any other an update of a running
 * hash.
 */
#include "storage/side_hash.h"

#include <sodium.h>

#include "platform/os.h"

namespace {

// SHA-256 needs little stack; the default would reserve megabytes of the
// device's address space for each hash.
constexpr size_t kStackBytes = 64 * 1024;

}  // namespace

void *SideHash::Run(void *self) {
  SideHash *h = static_cast<SideHash *>(self);
  const auto length = static_cast<unsigned long long>(h->length_);
  if (h->state_ != nullptr) {
    crypto_hash_sha256_update(h->state_, h->bytes_, length);
  } else {
    crypto_hash_sha256(h->digest_, h->bytes_, length);
  }
  return nullptr;
}

void SideHash::Start(const unsigned char *bytes, size_t length, unsigned char *digest) {
  Begin(nullptr, bytes, length, digest);
}

void SideHash::StartUpdate(crypto_hash_sha256_state *state, const unsigned char *bytes,
                           size_t length) {
  Begin(state, bytes, length, nullptr);
}

void SideHash::Begin(crypto_hash_sha256_state *state, const unsigned char *bytes, size_t length,
                     unsigned char *digest) {
  // An earlier job may still be reading the members, so it is joined before they are overwritten.
  Finish();
  state_ = state;
  bytes_ = bytes;
  length_ = length;
  digest_ = digest;
  pthread_attr_t attr;
  bool attrMade = pthread_attr_init(&attr) == 0;
  // A refused stack size costs only the smaller stack: the thread is then made with default
  // attributes.
  if (attrMade && pthread_attr_setstacksize(&attr, kStackBytes) != 0) {
    pthread_attr_destroy(&attr);
    attrMade = false;
  }
  running_ = os::pthread_create(&thread_, attrMade ? &attr : nullptr, Run, this) == 0;
  if (attrMade) pthread_attr_destroy(&attr);
  // The job is done on return and running_ stays false, so Finish has nothing to join.
  if (!running_) Run(this);
}

void SideHash::Finish() {
  // A thread may be joined only once; this lets the destructor call Finish again after the caller
  // did.
  if (!running_) return;
  os::pthread_join(thread_, nullptr);
  running_ = false;
}
