// What a package's manifest vouches for one payload. Without a manifest
// every field is empty and the writer checks the medium against the package
// alone.
#pragma once

constexpr int kPayloadDigestBytes = 32;          // SHA-256
constexpr int kBlockDigestBlockBytes = 1 << 20;  // the manifest's one block size

struct PayloadDigests {
  // SHA-256 of the whole payload, or nullptr.
  const unsigned char *whole = nullptr;
  // ceil(length / kBlockDigestBlockBytes) SHA-256s, back to back, of the
  // payload's blocks in order (the last may be short), or nullptr.
  const unsigned char *blocks = nullptr;
  // With `blocks`: one byte a block, not 0 where the medium was found to hold
  // the block already (BuiltinInfoGetter::FindHeldBlocks), or nullptr. A held
  // block is neither read from the package nor written.
  const unsigned char *held = nullptr;
  // With `blocks`, when the payload is stored compressed: one frame table
  // entry a block (storage/block_frames.h), the frames back to back in the
  // package from where the payload starts; else nullptr.
  const unsigned char *frames = nullptr;
};
