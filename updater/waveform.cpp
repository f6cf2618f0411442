#include "updater/waveform.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/device_paths.h"
#include "platform/os.h"
#include "updater/package_gate.h"
#include "updater/shell.h"

namespace {

constexpr size_t kConfigRoom = 2048;
constexpr size_t kCommandRoom = 256;
// The largest card file the step reads into memory (waveform files are a
// few hundred KiB).
constexpr size_t kCardFileMaxBytes = 8u << 20;

// The environment keeps pointers into this text for the rest of the process.
char g_waveformConfig[kConfigRoom + 1];

// Letters, digits and underscore, with no digit first: wf_1 passes, 1wf does not.
bool IsIdentifier(const char *name, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Names that the dynamic loader, the C library or a shell act on: a card
// that sets them would choose what every later command runs. The C library's
// own list of names it drops for privileged programs is among them.
bool IsRefusedName(const char *name, size_t length) {
  static const char *const kExact[] = {
      "GCONV_PATH",  "GETCONF_DIR", "GLIBC_TUNABLES",
      "HOSTALIASES", "LOCALDOMAIN", "LOCPATH",
      "NIS_PATH",    "NLSPATH",     "RESOLV_HOST_CONF",
      "RES_OPTIONS", "TMPDIR",      "TZDIR",
      "PATH",        "IFS",         "ENV",
      "BASH_ENV",    "CDPATH",      "PS4",
      "SHELLOPTS",   "BASHOPTS",
  };
  // LD_ for the dynamic loader, MALLOC_ for the allocator's settings
  // (MALLOC_CHECK_, MALLOC_TCACHE_*, MALLOC_TRACE and the rest).
  static const char *const kPrefixes[] = {"LD_", "MALLOC_", "BASH_FUNC_"};
  for (const char *refused : kExact) {
    if (strlen(refused) == length && strncmp(name, refused, length) == 0) return true;
  }
  for (const char *prefix : kPrefixes) {
    const size_t n = strlen(prefix);
    if (length >= n && strncmp(name, prefix, n) == 0) return true;
  }
  return false;
}

void AddSetting(char *line) {
  size_t nameLength = 0;
  switch (ClassifyWaveformSetting(line, &nameLength)) {
    case WaveformSetting::kNoEquals:
      // putenv would take a line without "=" as a request to remove a variable.
      printf("wfconf.ini: line without '=' skipped\n");
      return;
    case WaveformSetting::kBadName:
      printf("wfconf.ini: setting with a bad name skipped\n");
      return;
    case WaveformSetting::kRefusedName:
      printf("wfconf.ini: %.*s may not be set from the card, skipped\n",
             static_cast<int>(nameLength), line);
      return;
    case WaveformSetting::kAccepted:
      // putenv stores the pointer itself, so the line must stay unchanged in the static buffer.
      // When a name occurs twice, the later line wins.
      putenv(line);
      return;
  }
}

bool Present(const char *value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

// nameLength is left untouched for kNoEquals. The first '=' ends the name, so A=B=C sets A to B=C,
// and a blank before the '=' makes the name bad.
WaveformSetting ClassifyWaveformSetting(const char *line, size_t *nameLength) {
  const char *equals = strchr(line, '=');
  if (equals == nullptr) return WaveformSetting::kNoEquals;
  *nameLength = static_cast<size_t>(equals - line);
  if (!IsIdentifier(line, *nameLength)) return WaveformSetting::kBadName;
  if (IsRefusedName(line, *nameLength)) return WaveformSetting::kRefusedName;
  return WaveformSetting::kAccepted;
}

bool IsCardFileName(const char *name) {
  if (name[0] == '\0' || name[0] == '/') return false;
  const char *component = name;
  while (true) {
    const char *end = strchr(component, '/');
    const size_t length = end ? static_cast<size_t>(end - component) : strlen(component);
    // Catches a doubled slash and also a trailing one, which leaves an empty last component.
    if (length == 0) return false;
    if ((length == 1 && component[0] == '.') ||
        (length == 2 && component[0] == '.' && component[1] == '.')) {
      return false;
    }
    for (size_t i = 0; i < length; ++i) {
      const char c = component[i];
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-';
      if (!plain) return false;
    }
    if (end == nullptr) return true;
    component = end + 1;
  }
}

namespace {

// The card's files read into memory once, then kept only in a folder of the
// run's own on a memory file system: checked bytes cannot change under the
// tool, nor can the card reach the copies.
class PrivateCopies {
 public:
  ~PrivateCopies() { Remove(); }

  // Makes the folder in the first memory file system of kMemoryFolders.
  bool Make() {
    for (const char *folder : kMemoryFolders) {
      if (!IsMemoryFileSystem(folder)) continue;
      snprintf(folder_, sizeof folder_, "%s/update-wf.XXXXXX", folder);
      if (os::mkdtemp(folder_) != nullptr) return true;
      printf(
          "wfconf.ini: cannot make a folder for the waveform files in %s: %s, waveform not "
          "updated\n",
          folder, strerror(errno));
      folder_[0] = '\0';
      return false;
    }
    printf(
        "wfconf.ini: no memory file system (/dev/shm, /tmp) for the waveform files, waveform "
        "not updated\n");
    return false;
  }

  const char *Folder() const { return folder_; }

  // Writes `size` bytes as the copy named `name` (no "/").
  bool Add(const char *name, const unsigned char *bytes, size_t size) {
    char path[kCommandRoom];
    snprintf(path, sizeof path, "%s/%s", folder_, name);
    const int fd = os::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return CopyFailed(name);
    names_[count_++] = name;
    for (size_t done = 0; done < size;) {
      const long n = os::write(fd, bytes + done, size - done);
      if (n <= 0) {
        os::close(fd);
        return CopyFailed(name);
      }
      done += static_cast<size_t>(n);
    }
    return os::close(fd) == 0 || CopyFailed(name);
  }

  // Removes the copies and the folder; said when it cannot.
  void Remove() {
    if (folder_[0] == '\0') return;
    for (int i = 0; i < count_; ++i) {
      char path[kCommandRoom];
      snprintf(path, sizeof path, "%s/%s", folder_, names_[i]);
      if (os::unlink(path) != 0)
        printf("wfconf.ini: cannot remove %s: %s\n", path, strerror(errno));
    }
    count_ = 0;
    if (os::rmdir(folder_) != 0)
      printf("wfconf.ini: cannot remove %s: %s\n", folder_, strerror(errno));
    folder_[0] = '\0';
  }

 private:
  static bool IsMemoryFileSystem(const char *path) {
    struct statfs st;
    if (os::statfs(path, &st) != 0) return false;
    const uint32_t type = static_cast<uint32_t>(st.f_type);
    return type == kTmpfsMagic || type == kRamfsMagic;
  }

  bool CopyFailed(const char *name) const {
    printf("wfconf.ini: cannot copy %s into %s: %s, waveform not updated\n", name, folder_,
           strerror(errno));
    return false;
  }

  // /dev/shm is a tmpfs wherever it exists; /tmp is one on a device that runs
  // from memory, as the recovery system does. Never the card or the disk.
  static constexpr const char *kMemoryFolders[] = {"/dev/shm", "/tmp"};
  static constexpr uint32_t kTmpfsMagic = 0x01021994u;
  static constexpr uint32_t kRamfsMagic = 0x858458F6u;

  char folder_[64] = {};
  const char *names_[3] = {};
  int count_ = 0;
};

// A card file read whole, once: at most kCardFileMaxBytes, which bounds what
// the step holds in memory (one file at a time) and in the private folder.
struct CardBytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
};

bool ReadCardFile(const char *path, const char *name, CardBytes *out) {
  FILE *file = os::fopen(path, "r");
  if (file == nullptr) {
    printf("card file %s: cannot be read, not used\n", name);
    return false;
  }
  const int64_t size = fseeko(file, 0, SEEK_END) == 0 ? ftello(file) : -1;
  bool read = size >= 0 && fseeko(file, 0, SEEK_SET) == 0;
  if (read && size > static_cast<int64_t>(kCardFileMaxBytes)) {
    printf("card file %s: %" PRId64
           " bytes, more than the %zu a waveform file may have, not used\n",
           name, size, kCardFileMaxBytes);
    fclose(file);
    return false;
  }
  if (read) {
    out->size = static_cast<size_t>(size);
    out->data.reset(new (std::nothrow) unsigned char[out->size + 1]);
    if (!out->data) {
      printf("card file %s: no memory for its %zu bytes, not used\n", name, out->size);
      fclose(file);
      return false;
    }
    // One more byte than the file had: a file that grows is not the one
    // whose size was taken.
    read = fread(out->data.get(), 1, out->size + 1, file) == out->size && !ferror(file);
  }
  fclose(file);
  if (!read) printf("card file %s: cannot be read, not used\n", name);
  return read;
}

// Unkeyed: up to 2048 bytes of the card's file, as ever.
bool LoadConfig() {
  FILE *file = os::fopen(kWaveformConfigFile, "r");
  if (file == nullptr) return false;
  const size_t got = fread(g_waveformConfig, 1, kConfigRoom, file);
  fclose(file);
  g_waveformConfig[got] = '\0';
  return true;
}

// Keyed: the whole file checked, its first 2048 bytes the same bytes.
bool LoadVouchedConfig() {
  CardBytes config;
  if (!ReadCardFile(kWaveformConfigFile, "wfconf.ini", &config) ||
      !CardBytesVouched(kWaveformConfigFile, config.data.get(), config.size)) {
    return false;
  }
  const size_t used = config.size < kConfigRoom ? config.size : kConfigRoom;
  memcpy(g_waveformConfig, config.data.get(), used);
  g_waveformConfig[used] = '\0';
  return true;
}

// Each named file read once, checked and copied; false (with its line) at
// the first that is not.
bool CopyVouchedFiles(const char *const names[], int count, PrivateCopies *copies) {
  if (!copies->Make()) return false;
  for (int i = 0; i < count; ++i) {
    bool again = false;
    for (int j = 0; j < i; ++j) again = again || strcmp(names[j], names[i]) == 0;
    if (again) continue;
    char path[kCommandRoom];
    snprintf(path, sizeof path, "%s/%s", kCardFolder, names[i]);
    CardBytes file;
    if (!ReadCardFile(path, names[i], &file) ||
        !CardBytesVouched(path, file.data.get(), file.size) ||
        !copies->Add(names[i], file.data.get(), file.size)) {
      return false;
    }
  }
  return true;
}

// The command with the files in `folder`; false when it would not fit.
bool BuildCommand(const char *folder, const char *const names[], int count, char *command) {
  const int length = count == 3 ? snprintf(command, kCommandRoom, "update-wf %s/%s %s/%s %s/%s ",
                                           folder, names[0], folder, names[1], folder, names[2])
                                : snprintf(command, kCommandRoom, "update-wf %s/%s %s/%s ", folder,
                                           names[0], folder, names[1]);
  if (length >= 0 && static_cast<size_t>(length) < kCommandRoom) return true;
  printf("wfconf.ini: waveform command longer than %zu characters, not run\n", kCommandRoom - 1);
  return false;
}

}  // namespace

void RunWaveformStep() {
  if (os::access(kWaveformConfigFile, F_OK) != 0) return;
  const bool keyed = CardFilesKeyed();
  if (!(keyed ? LoadVouchedConfig() : LoadConfig())) return;

  for (char *line = strtok(g_waveformConfig, "\r\n"); line != nullptr;
       line = strtok(nullptr, "\r\n")) {
    AddSetting(line);
  }

  const char *info = getenv("wf_info");
  const char *wbf = getenv("wf_wbf");
  const char *cmd = getenv("wf_cmd");
  if (!Present(info) || !Present(wbf)) return;

  const char *names[] = {wbf, info, cmd};
  const int count = Present(cmd) ? 3 : 2;
  for (int i = 0; i < count; ++i) {
    if (!IsCardFileName(names[i])) {
      printf("wfconf.ini: '%s' is not a plain file name on the card, waveform not updated\n",
             names[i]);
      return;
    }
  }

  // Keyed, the tool gets copies of the checked bytes, never the card's files.
  PrivateCopies copies;
  if (keyed && !CopyVouchedFiles(names, count, &copies)) return;
  char command[kCommandRoom] = {0};
  if (!BuildCommand(keyed ? copies.Folder() : kCardFolder, names, count, command)) return;
  const int rc = RunCmd(command);
  copies.Remove();
  if (rc >= 0) {
    printf("%s success !\n", command);
    os::sleep(1);
  }
}
