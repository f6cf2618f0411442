/*
 * Vets a zstd frame by its size and header, then decompresses it into a buffer of one block.
 * Decode calls FrameFault first, so zstd writes output only for a frame that passed; both return
 * nullptr for success or a literal text naming the fault.
 */
#include "storage/block_frames.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include "base/le.h"

// For blocks of 1 << 20 bytes: 1048576 + 4096 = 1052672. Zstd adds a further margin only to inputs
// under 128 KiB.
static_assert(kMaxFrameBytes == ZSTD_COMPRESSBOUND(kBlockDigestBlockBytes), "zstd's bound");

uint32_t FrameLength(const unsigned char *entry) { return GetLe32(entry); }

const char *FrameFault(const void *frame, size_t length, size_t plain) {
  if (length == 0) return "an empty frame";
  if (length > static_cast<size_t>(kMaxFrameBytes)) return "a frame longer than its bound";
  // Two frames, a frame cut short, a skippable frame or bytes after the frame.
  const size_t whole = ZSTD_findFrameCompressedSize(frame, length);
  if (ZSTD_isError(whole) || whole != length) return "not one whole frame";
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame, length) != 0 || header.frameType != ZSTD_frame) {
    return "not one whole frame";
  }
  if (header.windowSize > (1ull << kMaxFrameWindowLog)) return "a window larger than a block";
  // A header may omit the size; such a frame passes here, and Decode compares the bytes it really
  // gave.
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != plain) {
    return "a frame of another length than its block";
  }
  return nullptr;
}

FrameDecoder::FrameDecoder() : context_(ZSTD_createDCtx()) {
  if (context_ != nullptr &&
      ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kMaxFrameWindowLog))) {
    // Without its window limit the context is given up, so Ready() turns false.
    ZSTD_freeDCtx(context_);
    context_ = nullptr;
  }
}

// Freeing a null context does nothing, so a failed construction needs no test.
FrameDecoder::~FrameDecoder() { ZSTD_freeDCtx(context_); }

const char *FrameDecoder::Decode(const void *frame, size_t length, void *out, size_t plain) {
  const char *fault = FrameFault(frame, length, plain);
  if (fault != nullptr) return fault;
  // Into the block alone: a frame that would give more stops at its end.
  const size_t got = ZSTD_decompressDCtx(context_, out, plain, frame, length);
  if (ZSTD_isError(got)) {
    return ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall
               ? "a frame of more bytes than its block"
               : "a frame that does not decompress";
  }
  if (got != plain) return "a frame of fewer bytes than its block";
  return nullptr;
}
