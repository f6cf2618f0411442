// updpkg check [--json] [--quiet] [--key PUBLIC]... [--card DIR] PKG: the
// updater's own check of a package's manifest (its structure, every payload's
// digest and block digests) and, with keys, of the signature by one of them;
// with --card, each listed card file in DIR against its digest.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/manifest.h"
#include "tools/cli.h"
#include "tools/updpkg_commands.h"
#include "tools/updpkg_manifest.h"
#include "tools/updpkg_status.h"

namespace {

// Runs one package through the manifest check and turns the outcome into a text or JSON report and
// an exit status. Check parses the options and loads the keys before it opens the package, then
// reads it through a counting stream that feeds the progress display. The table of lines and the
// card file comparison come only from a manifest that passed. The status starts at success and is
// raised by each finding, with an unreadable card file outranking the rest. Both report forms are
// built from the same message, states and status.
int Check(int argc, char **argv);

}  // namespace

// The order of the options is part of the code: Check's callback tells them apart by index, 0
// json, 1 quiet, 2 key, 3 card. A new option in the middle shifts those numbers.
const cli::Command updpkg::kCheck = {
    "updpkg",
    "check",
    "PKG",
    "Checks the manifest of PKG (\"-\": standard input) as the updater does: its structure,\n"
    "every payload's digest and block digests and, with --key, a signature by one of the keys\n"
    "(a keyed updater also needs the block digests); with --card, each card file the manifest\n"
    "lists against the file of that name in DIR. Status 0 only when all hold; 3 when\n"
    "something fails, there is no manifest, a card file differs or is missing, or it is\n"
    "signed and no --key was given; 1 when a file cannot be read.",
    {{"json", 0, nullptr, "one JSON object (README: updpkg check --json)"},
     {"quiet", 'q', nullptr, "no progress on a terminal"},
     {"key", 0, "PUBLIC", "a public key file (updpkg keygen); may be given more than once", true},
     {"card", 0, "DIR", "the card's folder: check the listed card files in it"}},
    Check};

namespace {

// "matches", "differs" or "missing": a listed card file in `folder`.
std::string CardFileState(const std::string &folder, const CardFileEntry &entry) {
  CardFileEntry found;
  std::string error;
  const std::string path = folder + "/" + entry.name;
  struct stat st;
  // Any failure of stat counts as missing, a folder on the path that may not be searched included.
  if (stat(path.c_str(), &st) != 0) return "missing";
  // The type is tested first, so a folder or a pipe under the listed name is never hashed; it
  // counts as unreadable, as does a file whose hashing fails.
  if (!S_ISREG(st.st_mode) || !HashCardFile(path, &found, &error)) return "unreadable";
  return memcmp(found.digest, entry.digest, kDigestBytes) == 0 ? "matches" : "differs";
}

int Check(int argc, char **argv) {
  std::vector<const char *> keyFiles;
  bool asJson = false, quiet = false;
  const char *card = nullptr;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      updpkg::kCheck, argc, argv,
      [&](int index, const char *value) -> std::string {
        // Only key and card use the value; the last branch serves both flags, index 0 setting
        // asJson and any other quiet.
        if (index == 2) {
          keyFiles.push_back(value);
        } else if (index == 3) {
          card = value;
        } else {
          (index == 0 ? asJson : quiet) = true;
        }
        return "";
      },
      &operands);
  // A result of 0 or more is already the exit status; a negative one means go on.
  if (parsed >= 0) return parsed;
  if (operands.size() != 1) return cli::UsageError(updpkg::kCheck, "one PKG is needed");
  std::vector<PublicKey> keys;
  if (!ReadPublicKeyFiles(keyFiles, &keys)) return cli::kExitError;
  const char *path = operands[0];
  FILE *f = cli::OpenInput(path);
  if (f == nullptr) {
    return cli::Fail("updpkg", cli::kExitError, "cannot open %s: %s", path, strerror(errno));
  }
  struct stat st;
  // On Linux fopen can open a folder for reading and only the reads fail, so it is caught here
  // with a clear message.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    return cli::Fail("updpkg", cli::kExitError, "%s is a folder, not a package", path);
  }
  // A pipe on standard input reports a size of 0, so the progress then has no real total.
  const uint64_t bytes = fstat(fileno(f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  cli::Progress progress("updpkg check", bytes, quiet);
  // From here on f is the counting stream, which is the one to read and close; progress has to
  // outlive it.
  f = cli::CountReads(f, &progress);
  if (f == nullptr) return cli::Fail("updpkg", cli::kExitError, "cannot read %s", path);
  ManifestCheck check;
  // The set only points into keys, so the vector must stay unchanged while the check runs.
  const KeySet set = {keys.data(), static_cast<int>(keys.size())};
  const int rc = CheckPackageManifest(f, set, &check);
  fclose(f);
  progress.Done();
  std::string text;
  int status = cli::kExitOk;
  text = ManifestMessage(check, rc);
  // Only an rc of 1 with a manifest present passes. A signature that no key was given for is a
  // finding even then, while an unsigned package without keys can still end in success.
  if (!check.hasManifest || rc != 1) {
    status = updpkg_status::kFinding;
  } else if (check.signaturePresent && keys.empty()) {
    status = updpkg_status::kFinding;
  }
  const Manifest &m = check.manifest;
  const bool valid = check.hasManifest && rc == 1;
  // Left empty when the check failed, so no table is shown from a manifest that did not hold.
  std::vector<std::string> lines = valid ? ManifestTableLines(m) : std::vector<std::string>();
  std::vector<std::string> states;
  for (int i = 0; valid && i < m.cardFileCount; ++i) {
    // Without --card each state is an empty string and is not printed.
    states.push_back(card != nullptr ? CardFileState(card, m.cardFiles[i]) : "");
    if (card != nullptr) {
      // Relies on the table ending with one line per card file, in manifest order: with 5 lines
      // and 2 card files, they are lines[3] and lines[4].
      lines[lines.size() - m.cardFileCount + i] += " (" + states.back() + ")";
      // A card file that cannot be read is trouble; one that is not the listed one, a finding.
      if (states.back() == "unreadable") {
        // Trouble wins whatever the order of the files: it replaces an earlier finding, and the
        // branch below does not lower it again.
        status = cli::kExitError;
      } else if (states.back() != "matches" && status != cli::kExitError) {
        status = updpkg_status::kFinding;
      }
    }
  }
  if (asJson) {
    nlohmann::ordered_json out;
    out["schema"] = cli::kJsonSchema;
    out["package"] = path;
    out["manifest"] = ManifestJson(check, rc, keys);
    // States share their index with the manifest's card files. After a failed check the list is
    // empty, so nothing is added.
    for (size_t i = 0; card != nullptr && i < states.size(); ++i) {
      out["manifest"]["cardFiles"][i]["onCard"] = states[i];
    }
    out["message"] = text;
    out["status"] = status;
    printf("%s\n", out.dump(2).c_str());
  } else {
    printf("%s: %s\n", path, text.c_str());
    for (const std::string &line : lines) printf("  %s\n", line.c_str());
  }
  // The same value that the JSON carries as "status".
  return status;
}

}  // namespace
