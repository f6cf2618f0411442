// The one JSON vocabulary of the desk tools: every command's --json over one
// package and one device. Each document begins with "schema" and ends with
// its exit status; a name that two documents share carries the same value
// and type in both (the command's own status, message and length aside,
// whose type alone is shared), and every name of the vocabulary has one type
// wherever it stands.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/tools/updpkg_fixture.h"

namespace {

using json = nlohmann::ordered_json;

class DeskJson : public UpdpkgFixture {
 protected:
  DeskJson() : UpdpkgFixture(UPDPKG, "desk_json") {}
};

struct Document {
  std::string command;
  json j;
};

// The names whose value is the document's own: the same type, not the same value.
const std::set<std::string> kOwn = {"status", "message", "bytes", "modules"};

// The vocabulary's names and the types each may have (a JSON type name).
const std::map<std::string, std::set<std::string>> kTypes = {
    {"schema", {"number"}},
    {"package", {"string"}},
    {"device", {"string"}},
    {"manifest", {"object"}},
    {"signature", {"object", "null"}},
    {"versionBlock", {"object"}},
    {"partitionTable", {"object"}},
    {"message", {"string"}},
    {"bytes", {"number"}},
    {"tag", {"string"}},
    {"module", {"string"}},
    {"packageProject", {"string"}},
    {"blockDigests", {"object", "null"}},
};

void CheckTypes(const json &j, const std::string &where) {
  if (j.is_array()) {
    for (const json &item : j) CheckTypes(item, where);
    return;
  }
  if (!j.is_object()) return;
  for (const auto &member : j.items()) {
    const auto known = kTypes.find(member.key());
    if (known != kTypes.end()) {
      EXPECT_EQ(known->second.count(member.value().type_name()), 1u)
          << where << ": " << member.key() << " is " << member.value().type_name();
    }
    CheckTypes(member.value(), where + "." + member.key());
  }
}

TEST_F(DeskJson, SharedNamesCarryTheSameValuesAndTypes) {
  Write("kn.bin", std::string(5000, 'k'));
  Write("fs.bin", std::string(3 << 20, 'f'));
  ASSERT_EQ(Run("keygen a.sec a.pub").status, 0);
  ASSERT_EQ(
      Run("create --project P --oem-version 1 --sign a.sec pkg kn=kn.bin:2 fs=fs.bin:1").status, 0);
  ASSERT_EQ(std::system(
                ("'" + std::string(DEVSIM) + "' create '" + Path("dev") + "' >/dev/null").c_str()),
            0);
  const std::vector<std::string> commands = {
      "'" UPDPKG "' list --json --key a.pub pkg",
      "'" UPDPKG "' check --json --key a.pub pkg",
      "'" UPDPKG "' plan --json --key a.pub pkg dev",
      "'" UPDPKG "' verify --json pkg dev",
      "'" UPDPKG "' info --json dev",
      "'" DEVSIM "' show --json dev",
  };
  std::vector<Document> docs;
  for (const std::string &command : commands) {
    const std::string line = "cd '" + dir_ + "' && " + command + " >.json";
    const int raw = std::system(line.c_str());
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const json j = json::parse(Read(".json"), nullptr, false);
    ASSERT_TRUE(j.is_object()) << command << "\n" << Read(".json");
    SCOPED_TRACE(command);
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.begin().key(), "schema");
    EXPECT_EQ(j["schema"], 2);
    EXPECT_EQ((--j.end()).key(), "status");
    EXPECT_EQ(j["status"], status);
    CheckTypes(j, command);
    docs.push_back({command, j});
  }
  // The package and the device are the same in every document that names them.
  std::map<std::string, int> shared;
  for (size_t a = 0; a < docs.size(); ++a) {
    for (const auto &member : docs[a].j.items()) {
      for (size_t b = a + 1; b < docs.size(); ++b) {
        if (!docs[b].j.contains(member.key())) continue;
        const json &other = docs[b].j[member.key()];
        ++shared[member.key()];
        SCOPED_TRACE(docs[a].command + " | " + docs[b].command + ": " + member.key());
        EXPECT_EQ(member.value().type_name(), std::string(other.type_name()));
        if (kOwn.count(member.key()) == 0) {
          EXPECT_EQ(member.value(), other);
        }
      }
    }
  }
  // What the comparison must have seen, so that a renamed member is caught.
  for (const char *name : {"package", "device", "manifest", "versionBlock", "partitionTable",
                           "sectors", "project", "packageProject", "message"}) {
    EXPECT_GT(shared[name], 0) << name << " is in one document only";
  }
  // A payload's length by its tag: the list's records, plan's and verify's modules.
  std::map<std::string, json> bytesByTag;
  for (const auto &[list, key] :
       {std::pair<int, const char *>{0, "records"}, {2, "modules"}, {3, "modules"}}) {
    for (const json &m : docs[static_cast<size_t>(list)].j[key]) {
      if (!m.contains("bytes") || m["bytes"] == 0) continue;
      const std::string tag = m["tag"];
      if (bytesByTag.count(tag) != 0) {
        EXPECT_EQ(m["bytes"], bytesByTag[tag]) << key << " " << tag;
      }
      bytesByTag[tag] = m["bytes"];
    }
  }
  EXPECT_EQ(bytesByTag["kn"], 5000);
  EXPECT_EQ(bytesByTag["fs"], 3 << 20);
  // The signer named by its key's fingerprint, the same in list, check and plan.
  const json &signature = docs[1].j["manifest"]["signature"];
  EXPECT_EQ(signature["verified"], true);
  EXPECT_EQ(signature["key"].get<std::string>().size(), 16u);
}

}  // namespace
