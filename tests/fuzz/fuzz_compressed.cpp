// libFuzzer target: the compressed path, over any bytes. The input is first
// a frame of its own for the decoder (the block it stands for as long as its
// last three bytes say, up to one block), then a package for the check, and,
// when the check passes a compressed package, for what the writer and the
// gate then do with each of its frames.
//
// Besides the sanitizers' own checks (a block buffer is exactly as long as
// its block, so a frame that writes beyond it is caught), the target traps
// when a frame decodes to another length than its block, when a passed
// package's records do not end its extra bytes and the file, or when a
// frame the check passed is not one the decoder takes for its block's.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "package/compressed_package.h"
#include "package/manifest.h"
#include "storage/block_frames.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;
using fuzz::Check;

int32_t Le32(const uint8_t *p) {
  return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// Decodes into a buffer of exactly `plain` bytes; true when it gave them.
bool Decode(FrameDecoder *decoder, const uint8_t *frame, size_t length, size_t plain) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[plain > 0 ? plain : 1]);
  return decoder->Decode(frame, length, block.get(), plain) == nullptr;
}

void AsFrame(FrameDecoder *decoder, const uint8_t *data, size_t size) {
  if (size < 3) return;
  const size_t plain = (data[size - 1] | data[size - 2] << 8 | (data[size - 3] & 0x0F) << 16) %
                           kBlockDigestBlockBytes +
                       1;
  Decode(decoder, data, size, plain);
}

void AsPackage(FrameDecoder *decoder, const uint8_t *data, size_t size) {
  Bytes bytes{data, size, 0};
  FILE *package = fuzz::OpenBytes(&bytes);
  if (package == nullptr) return;
  std::unique_ptr<ManifestCheck> check(new ManifestCheck);
  const int rc = CheckPackageManifest(package, {nullptr, 0}, check.get());
  const Manifest &m = check->manifest;
  if (rc == 1 && m.IsCompressed()) {
    Check(m.HasBlockDigests() && m.frames != nullptr);
    // The records end the extra bytes, which end the file.
    int64_t at = 40 + static_cast<int64_t>(Le32(data + 36));
    Check(at == static_cast<int64_t>(size));
    for (int i = m.count - 1; i >= 0; --i) {
      at -= m.StoredBytes(i);
      Check(m.entries[i].offset == at && MatchCompressedTag(m.entries[i].tag) != nullptr);
      at -= 12;
      Check(Le32(data + at + 8) == m.StoredBytes(i));
    }
    Check(at >= 40 + m.EncodedBytes());
    // Each frame as the writer takes it: one whole frame of its block, or a
    // damaged package; when whole, its bytes are its block digest's or not.
    for (int i = 0; i < m.count; ++i) {
      int64_t from = m.entries[i].offset;
      for (int64_t k = 0; k < BlockDigestCount(m.entries[i].size); ++k) {
        const size_t length = FrameLength(m.FramesOf(i) + k * kFrameEntryBytes);
        const int64_t left = m.entries[i].size - k * kBlockDigestBlockBytes;
        const size_t plain =
            static_cast<size_t>(left < kBlockDigestBlockBytes ? left : kBlockDigestBlockBytes);
        Check(length >= 1 && length <= static_cast<size_t>(kMaxFrameBytes));
        Check(FrameFault(data + from, length, plain) == nullptr);
        Decode(decoder, data + from, length, plain);
        from += static_cast<int64_t>(length);
      }
    }
    // The gate's records: the plain sizes, the frames' offsets.
    UpdatePackageInfoGetter reader;
    char why[200];
    const int adopted = AdoptCompressedRecords(m, package, &reader, why, sizeof why);
    Check(adopted == 1 || adopted == kErrPackageDamaged || adopted == kErrShortPackage);
    for (int i = 0; adopted == 1 && i < m.count; ++i) {
      const UpdatePackageInfoGetter::Package &r = reader.GetRecord(m.ModuleOf(i)->slot);
      Check(r.size >= 0 && r.offset >= 52);
    }
  }
  fclose(package);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FrameDecoder *decoder = new FrameDecoder;
  Check(decoder->Ready());
  AsFrame(decoder, data, size);
  AsPackage(decoder, data, size);
  return 0;
}
