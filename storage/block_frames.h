// The compressed form of a payload: each block of kBlockDigestBlockBytes
// (the last may be short) compressed on its own into one zstd frame, no
// dictionary, the frames back to back. A frame is checked whole before it is
// decompressed, and decompressed only into the block it stands for, so that
// no frame can make the updater use more memory than its bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/payload_digests.h"

struct ZSTD_DCtx_s;  // libzstd's decompression context

// Each block's entry in the manifest's frame table: its frame's length
// (32-bit little-endian) and the SHA-256 of the frame's bytes.
constexpr int kFrameEntryBytes = 4 + kPayloadDigestBytes;
// The longest frame of a block: zstd's bound for a block's worth of input.
constexpr int kMaxFrameBytes = kBlockDigestBlockBytes + (kBlockDigestBlockBytes >> 8);
// The largest window a frame may ask for: one block.
constexpr int kMaxFrameWindowLog = 20;
static_assert((1 << kMaxFrameWindowLog) == kBlockDigestBlockBytes, "the window is one block");

// The length of the frame of entry `entry` (kFrameEntryBytes bytes).
uint32_t FrameLength(const unsigned char *entry);

// What is wrong with `frame` (`length` bytes) as the frame of a block of
// `plain` bytes, from its header alone, or nullptr: it must be one whole
// zstd frame, ask for a window of at most one block, and, where its header
// says how many bytes it holds, hold exactly `plain`.
const char *FrameFault(const void *frame, size_t length, size_t plain);

// Decompresses frames into blocks, with one context whose window is bounded.
class FrameDecoder {
 public:
  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder &) = delete;
  FrameDecoder &operator=(const FrameDecoder &) = delete;

  // False when the context could not be made (no memory).
  bool Ready() const { return context_ != nullptr; }
  // Decompresses `frame` into exactly `plain` bytes at `out`; nullptr on
  // success, else what was wrong (FrameFault's, or the frame's content).
  const char *Decode(const void *frame, size_t length, void *out, size_t plain);

 private:
  ZSTD_DCtx_s *context_;
};
