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
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;
using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The reader logs every record; the fuzzer's own report goes to stderr.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes bytes{data, size, 0};
  FILE *package = fuzz::OpenBytes(&bytes);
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
