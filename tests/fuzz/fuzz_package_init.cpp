// libFuzzer target: UpdatePackageInfoGetter::Init over any bytes.
//
// The input is served as a stream that behaves like a file on disk (seeking
// past the end is allowed and reads nothing there), so the reader takes the
// same paths as on a package file. Besides the sanitizers' own checks, the
// target traps when what the reader notes breaks its promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "package/update_package.h"
#include "storage/modules.h"

namespace {

struct Bytes {
  const uint8_t *data;
  size_t size;
  int64_t position;
};

ssize_t ReadBytes(void *cookie, char *buffer, size_t count) {
  Bytes *b = static_cast<Bytes *>(cookie);
  if (b->position >= static_cast<int64_t>(b->size)) return 0;
  const size_t left = b->size - static_cast<size_t>(b->position);
  const size_t n = count < left ? count : left;
  memcpy(buffer, b->data + b->position, n);
  b->position += static_cast<int64_t>(n);
  return static_cast<ssize_t>(n);
}

int SeekBytes(void *cookie, off64_t *offset, int whence) {
  Bytes *b = static_cast<Bytes *>(cookie);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = b->position;
  if (whence == SEEK_END) base = static_cast<int64_t>(b->size);
  if (*offset > 0 && base > INT64_MAX - *offset) return -1;
  const int64_t target = base + *offset;
  if (target < 0) return -1;
  b->position = target;
  *offset = target;
  return 0;
}

void Check(bool promise) {
  if (!promise) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The reader logs every record; the fuzzer's own report goes to stderr.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes bytes{data, size, 0};
  cookie_io_functions_t io = {ReadBytes, nullptr, SeekBytes, nullptr};
  FILE *package = fopencookie(&bytes, "rb", io);
  if (package == nullptr) return 0;

  UpdatePackageInfoGetter *reader = new UpdatePackageInfoGetter;
  Check(reader->Init(package) == 1);
  fclose(package);

  const int offsets[] = {reader->GetBootOffset(),          reader->GetHardInfoOffset(),
                         reader->GetOEMInfoOffset(),       reader->GetRecKernelOffset(),
                         reader->GetRecFileSystemOffset(), reader->GetKernelOffset(),
                         reader->GetLogoOffset(),          reader->GetFileSystemOffset()};
  // A payload lies after the header and the first record's tag, version and size.
  for (int offset : offsets) Check(offset == 0 || offset >= 52);
  if (reader->GetOEMInfoData() != nullptr) {
    const int oemSize = reader->GetOEMInfoSize();
    Check(oemSize >= 0 && static_cast<uint32_t>(oemSize) <= kModules[kSlotOEMInfo].regionLength);
    // Touch every byte, so that ASan sees a buffer shorter than its size.
    volatile char sum = 0;
    for (int i = 0; i < oemSize; ++i) sum = sum + reader->GetOEMInfoData()[i];
  }
  delete reader;
  return 0;
}
