#include "engine/logic/download/item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/core/common/file.h"
#include "engine/json/reader.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/transfer_rules.h"
#include "testing/temp_dir.h"

namespace logic::download {
namespace {

Item sampleItem() {
  Item item;
  item.state = Item::kPending;
  item.priority = 2;
  item.errorCode = 11;
  item.progress = 42;
  item.size = 5'000'000'000;
  item.finishedSize = 2'100'000'000;
  item.downloadRate = 1234;
  item.downloadRateLastest = 1234;
  item.createTime = 1'700'000'123'456'789;
  item.finishedTime = 1'700'000'200;
  item.id = "task-1";
  item.url = "http://media.example/a.mp4";
  item.appTag = "app";
  item.name = "A film";
  item.protocol = "http";
  item.filePath = "/d/a.mp4";
  item.tempPath = "/d/a.mp4.tmp";
  item.fileName = "a.mp4";
  item.fileExt = "mp4";
  item.errorDetails = "curl responseCode 404";
  item.validator = "\"5f1a-2c\"";
  item.placed = "123:5000000000:1700000123456789012";
  item.networkFailed = true;
  return item;
}

TEST(DownloadItem, StateFileFormRoundTripsAndCarriesSeconds) {
  const Item item = sampleItem();
  json::Value saved;
  item.toJson(saved, false);
  // Through text, as the state file holds it.
  json::Value read;
  ASSERT_TRUE(json::Reader().parse(saved.toFastString(), read));
  EXPECT_EQ(read.get("createTime").asInt64(), 1'700'000'123);
  EXPECT_FALSE(read.isMember("taskid"));
  EXPECT_EQ(saved.get("state").type(), json::intValue);
  EXPECT_EQ(saved.get("progress").type(), json::realValue);
  EXPECT_EQ(saved.get("size").type(), json::int64Value);
  EXPECT_EQ(read.get("progress").asDouble(), 42.0);

  Item loaded;
  ASSERT_TRUE(loaded.fromJson(read));
  // createTime comes back in µs, whole seconds.
  EXPECT_EQ(loaded.createTime, 1'700'000'123'000'000);
  EXPECT_EQ(loaded.progress, 42.0);
  EXPECT_EQ(loaded.size, 5'000'000'000);
  EXPECT_EQ(loaded.finishedSize, 2'100'000'000);
  EXPECT_EQ(loaded.finishedTime, 1'700'000'200);
  EXPECT_EQ(loaded.errorDetails, "curl responseCode 404");
  EXPECT_EQ(loaded.filePath, "/d/a.mp4");
  EXPECT_EQ(loaded.validator, "\"5f1a-2c\"");
  EXPECT_EQ(loaded.placed, "123:5000000000:1700000123456789012");
  EXPECT_TRUE(loaded.networkFailed);
  json::Value again;
  loaded.toJson(again, false);
  EXPECT_EQ(again.toFastString(), saved.toFastString());
}

// A save hands the writer a record's earlier saved form while the two forms
// are the same: a record that differs in any member of the state-file form
// but its priority is another form.
TEST(DownloadItem, ARecordOfAnotherSavedFormIsTakenAgain) {
  Item item = sampleItem();
  item.aliases = {validatorName("\"a1\""), validatorName("\"a2\"")};
  item.held = "123:2100000000:1700000123456789012";
  item.validatorsIgnored = true;
  item.placedDigest = std::string(Item::kDigestBytes, 'e');
  item.updateTime = 1'700'000'300;
  item.transferCompletedTime = 1'700'000'199;
  json::Value saved;
  item.toJson(saved, false);
  Item base;
  ASSERT_TRUE(base.fromJson(saved));
  const auto formOf = [](const Item& record) {
    json::Value form;
    record.toJson(form, false);
    return form.toFastString();
  };
  ASSERT_EQ(formOf(base), saved.toFastString());
  EXPECT_TRUE(sameSavedForm(base, base));
  for (const std::string& name : saved.getMemberNames()) {
    json::Value changed = saved;
    json::Value& member = changed[name];
    switch (member.type()) {
      case json::realValue:
        member = member.asDouble() + 1;
        break;
      case json::booleanValue:
        member = !member.asBool();
        break;
      case json::stringValue:
        member = member.asString() + "x";
        break;
      default:
        member = member.asInt64() + 1;
        break;
    }
    Item other;
    ASSERT_TRUE(other.fromJson(changed)) << name;
    ASSERT_NE(formOf(other), formOf(base)) << name;
    EXPECT_EQ(sameSavedForm(base, other), name == "priority") << name;
  }
}

TEST(DownloadItem, NewRecordAndListingAliases) {
  Item fresh;
  json::Value saved;
  fresh.toJson(saved, false);
  EXPECT_EQ(saved.get("removeState").asInt(), 5);
  EXPECT_EQ(saved.get("updateTime").asInt64(), 0);
  EXPECT_EQ(saved.get("transferCompletedTime").asInt64(), 0);
  EXPECT_EQ(saved.get("state").asInt(), 0);

  json::Value listed;
  sampleItem().toJson(listed, true);
  EXPECT_EQ(listed.get("taskid").asString(), "task-1");
  EXPECT_EQ(listed.get("stateName").asString(), "pending");
  EXPECT_EQ(listed.get("state_name").asString(), "pending");
  EXPECT_EQ(listed.get("filepath_tmp").asString(), "/d/a.mp4.tmp");
  EXPECT_EQ(listed.get("download_rate").asInt64(), listed.get("downloadRateLastest").asInt64());
  EXPECT_EQ(listed.get("finished_time").asInt64(), listed.get("finishedTime").asInt64());
  EXPECT_EQ(listed.get("create_time").asInt64(), listed.get("createTime").asInt64());
  EXPECT_EQ(listed.get("removed_state").asInt(), 5);
  EXPECT_EQ(listed.get("error_code").asInt(), 11);
}

TEST(DownloadItem, FromJsonTakesWhatIsThereLeniently) {
  json::Value entry;
  ASSERT_TRUE(json::Reader().parse(R"({"state":"3","size":"12","id":7,"progress":null})", entry));
  Item item;
  ASSERT_TRUE(item.fromJson(entry));
  EXPECT_EQ(item.state, 3);
  EXPECT_EQ(item.size, 12);
  EXPECT_EQ(item.id, "7");
  EXPECT_EQ(item.finishedSize, 0);
  EXPECT_EQ(item.removeState, 0);
  EXPECT_EQ(item.filePath, "");
  Item fromNumber;
  EXPECT_TRUE(fromNumber.fromJson(json::Value(5)));
  EXPECT_EQ(fromNumber.state, 0);
}

TEST(DownloadItem, AValidatorOrPlacedMarkThatDoesNotFitIsNotKept) {
  for (const std::string& validator : {std::string(Item::kMaxValidatorBytes + 1, 'a'), std::string("\"a\x01\"")}) {
    json::Value entry(json::objectValue);
    entry["id"] = "t";
    entry["validator"] = validator;
    Item item;
    ASSERT_TRUE(item.fromJson(entry));
    EXPECT_EQ(item.validator, "");
  }
  for (const std::string& placed : {std::string("1:2"), std::string("1:2:3:4"), std::string("a:2:3"),
                                    std::string("1::3"), std::string(":2:3"), std::string("1:2:"),
                                    std::string(Item::kMaxPlacedBytes - 3, '1') + ":2:3"}) {
    json::Value entry(json::objectValue);
    entry["id"] = "t";
    entry["placed"] = placed;
    entry["networkFailed"] = "true";
    Item item;
    ASSERT_TRUE(item.fromJson(entry));
    EXPECT_EQ(item.placed, "") << placed;
    EXPECT_FALSE(item.networkFailed);
  }
  struct stat status {};
  status.st_ino = 42;
  status.st_size = 7;
  status.st_mtim = {1'700'000'000, 5};
  EXPECT_EQ(Item::placedMark(status), "42:7:1700000000000000005");
  EXPECT_TRUE(Item::placedMarkFits(Item::placedMark(status)));
}

// What vouches for a partial file's bytes goes through the state file as it
// was written; in a state file of an older version (none of it) or with
// anything else in its place it reads as none, and the bytes are compared.
TEST(DownloadItem, WhatVouchesForAPartialFileRoundTripsAndDamageReadsNone) {
  Item item = sampleItem();
  item.aliases = {std::string(kValidatorNameBytes, 'a'), std::string(kValidatorNameBytes, '0')};
  item.held = Item::heldProof("7:100:1700000000000000005", std::string(Item::kDigestBytes, 'c'));
  item.validatorsIgnored = true;
  json::Value saved;
  item.toJson(saved, false);
  json::Value read;
  ASSERT_TRUE(json::Reader().parse(saved.toFastString(), read));
  Item loaded;
  ASSERT_TRUE(loaded.fromJson(read));
  EXPECT_EQ(loaded.aliases, item.aliases);
  EXPECT_EQ(loaded.held, item.held);
  EXPECT_TRUE(loaded.validatorsIgnored);
  for (const char* damaged :
       {R"({"id":"t"})", R"({"id":"t","validatorAliases":5,"validatorHeld":7,"validatorsIgnored":"true"})",
        R"({"id":"t","validatorAliases":"zz x","validatorHeld":"1:2","validatorsIgnored":1})",
        R"({"id":"t","validatorHeld":"1:2:3 not-a-digest"})"}) {
    json::Value entry;
    ASSERT_TRUE(json::Reader().parse(damaged, entry));
    Item record;
    ASSERT_TRUE(record.fromJson(entry));
    EXPECT_TRUE(record.aliases.empty()) << damaged;
    EXPECT_EQ(record.held, "") << damaged;
    EXPECT_FALSE(record.validatorsIgnored) << damaged;
  }
}

// A partial file's name is one only the engine makes, of the list that made
// it; a record of the state file takes one beside its file, and an older
// record (or anything else) "<file>.tmp".
TEST(DownloadItem, PartialFilesHaveNamesOfTheirOwn) {
  const std::string part = partPathFor("/d/sub/a.mp4", "0123abcd");
  const std::string name = core::common::fileName(part);
  EXPECT_EQ(core::common::parentDirectory(part), "/d/sub");
  EXPECT_EQ(name.substr(0, name.size() - kPartTokenBytes), ".~ozm-part-0123abcd.a.mp4.");
  EXPECT_TRUE(isPartName(name));
  EXPECT_TRUE(isPartName(name, "0123abcd"));
  EXPECT_FALSE(isPartName(name, "0123abce"));
  EXPECT_NE(partPathFor("/d/sub/a.mp4", "0123abcd"), part);
  for (const char* other : {"a.mp4.tmp", ".~own-copy.a.mp4.abcdef", ".~ozm-part-0123", "x.~ozm-part-0123abcd.a"})
    EXPECT_FALSE(isPartName(other)) << other;
  // The longest name is cut where a character begins, within the system's
  // 255 bytes.
  const std::string longest = std::string(kPartNameBytes - 1, 'a') + "\xc3\xa9" + std::string(38, 'b');
  const std::string cut = core::common::fileName(partPathFor("/d/" + longest, "0123abcd"));
  EXPECT_LE(cut.size(), 255u);
  EXPECT_NE(cut.find("." + std::string(kPartNameBytes - 1, 'a') + "."), std::string::npos);

  EXPECT_EQ(tempPathBeside("/d/a.mp4", "elsewhere/" + name), "/d/" + name);
  // A whole download kept beside its file has a numbered name of it.
  EXPECT_EQ(tempPathBeside("/d/a(2).mp4", "/d/a(7).mp4"), "/d/a(7).mp4");
  for (const std::string& saved : {std::string("a.mp4.tmp"), std::string("/etc/passwd"), std::string(""),
                                   std::string(".~ozm-part-0123abcd.\x01"), std::string("b(3).mp4"),
                                   std::string("a(0).mp4"), std::string("a(1).mp4.x"), std::string("a(100002).mp4"),
                                   std::string("a().mp4"), std::string("a(1x).mp4")})
    EXPECT_EQ(tempPathBeside("/d/a.mp4", saved), "/d/a.mp4.tmp") << saved;
}

TEST(DownloadItem, StateNames) {
  const char* names[] = {"init", "started", "finished", "pending", "failed", "paused", "removed", "converting"};
  for (int32_t state = 0; state < 8; ++state) EXPECT_STREQ(Item::stateName(state), names[state]);
  EXPECT_STREQ(Item::stateName(8), "unknown");
  EXPECT_STREQ(Item::stateName(-1), "unknown");
}

TEST(DownloadItem, UniqueFilePathCountsFromTheStem) {
  testing_support::TempDir dir;
  const std::string d = dir.path();
  struct Case {
    std::vector<std::string> taken;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "/a.mp4", "/a.mp4"},
      {{"a.mp4", "a(1).mp4"}, "/a.mp4", "/a(2).mp4"},
      {{"a(1).mp4"}, "/a(1).mp4", "/a(2).mp4"},
      {{"a"}, "/a", "/a(1)"},
      {{"clip().ts"}, "/clip().ts", "/clip(1).ts"},
      {{"clip(a).ts"}, "/clip(a).ts", "/clip(a)(1).ts"},
  };
  for (const Case& row : cases) {
    testing_support::TempDir each;
    for (const std::string& name : row.taken) testing_support::writeFile(each.file(name), "x");
    EXPECT_EQ(uniqueFilePath(each.path() + row.path), each.path() + row.expected) << row.path;
  }
  // Backslashes count as "/", and the caller's test decides what is taken.
  testing_support::writeFile(dir.file("b.mp4"), "x");
  EXPECT_EQ(uniqueFilePath(d + "\\b.mp4"), d + "/b(1).mp4");
  EXPECT_EQ(uniqueFilePath(d + "/c.mp4", [&](const std::string& p) { return p == d + "/c.mp4"; }), d + "/c(1).mp4");
  // All numbered names taken: none is free.
  EXPECT_EQ(uniqueFilePath(d + "/z.mp4", [](const std::string&) { return true; }), "");
}

TEST(DownloadItem, PathsStayInsideTheDownloadDirectory) {
  testing_support::TempDir dir;
  const std::string root = dir.file("downloads");
  ::mkdir(root.c_str(), 0700);
  ::mkdir((root + "/real").c_str(), 0700);
  ASSERT_EQ(::symlink("/tmp", (root + "/link").c_str()), 0);
  testing_support::writeFile(root + "/plain", "x");
  struct Case {
    std::string path;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {"a.mp4", root + "/a.mp4"},
      {"sub/dir/a.mp4", root + "/sub/dir/a.mp4"},
      {"sub\\a.mp4", root + "/sub/a.mp4"},
      {"./x//a.mp4", root + "/x/a.mp4"},
      {root + "/real/a.mp4", root + "/real/a.mp4"},
      {root + "//real/./b.mp4", root + "/real/b.mp4"},
      {"/etc/passwd", ""},
      {dir.file("downloads-other/a.mp4"), ""},
      {root, ""},
      {root + "/", ""},
      {"../a.mp4", ""},
      {"sub/../../a.mp4", ""},
      {root + "/../a.mp4", ""},
      {"..\\a.mp4", ""},
      {"a\nb.mp4", ""},
      {std::string("a\x7f.mp4"), ""},
      {"link/a.mp4", ""},
      {"plain/a.mp4", ""},
      {"", ""},
  };
  for (const Case& row : cases) {
    std::string out;
    std::string reason;
    const bool ok = confineDownloadPath(root, row.path, out, reason);
    EXPECT_EQ(ok, !row.expected.empty()) << row.path << ": " << reason;
    EXPECT_EQ(out, row.expected) << row.path;
    EXPECT_TRUE(ok || !reason.empty()) << row.path;
  }
  std::string out;
  std::string reason;
  EXPECT_FALSE(confineDownloadPath("", "a.mp4", out, reason));
  EXPECT_EQ(reason, "no download directory");
}

TEST(DownloadItem, TheSavedBytesBoundHoldsWhateverTheTransferWrites) {
  const std::string root = "/data/downloads";
  // A record as added (texts that need escapes, numbers still 0, no
  // validator), and the same record after its transfer wrote the widest
  // numbers, the longest error text, validator, placed mark and digest it
  // keeps, and kept the download beside its file under the longest numbered
  // name.
  Item added = sampleItem();
  added.id = "id \"quoted\" \\ " + std::string(200, '"');
  added.name = std::string(512, '"');
  added.url = "http://h/" + std::string(2000, '\\');
  added.filePath = root + "/" + std::string(200, '"') + "/a.mp4";
  added.tempPath = added.filePath + ".tmp";
  added.errorDetails.clear();
  added.validator.clear();
  added.progress = added.size = added.finishedSize = added.downloadRate = added.downloadRateLastest = 0;
  added.createTime = added.finishedTime = 0;
  Item written = added;
  written.state = Item::kConverting;
  written.priority = written.errorCode = written.removeState = std::numeric_limits<int32_t>::min();
  written.size = written.finishedSize = written.downloadRate = written.downloadRateLastest =
      std::numeric_limits<int64_t>::min();
  written.createTime = written.updateTime = written.finishedTime = written.transferCompletedTime =
      std::numeric_limits<int64_t>::min();
  written.progress = -1.2345678901234567e-300;
  written.errorDetails = std::string(CurlTask::kMaxErrorTextBytes, '"');
  written.validator = std::string(Item::kMaxValidatorBytes, '"');
  written.placed = std::string(Item::kMaxPlacedBytes, '9');
  written.placedDigest = std::string(Item::kDigestBytes, 'f');
  written.aliases.assign(rules::kMostAliases, std::string(kValidatorNameBytes, 'f'));
  written.held = Item::heldProof(std::string(Item::kMaxPlacedBytes, '9'), std::string(Item::kDigestBytes, 'f'));
  written.validatorsIgnored = true;
  written.tempPath = root + "/" + std::string(200, '"') + "/a(100001).mp4";
  written.networkFailed = true;
  // A record read back with a longer error text of its own counts it.
  Item loaded = written;
  loaded.errorDetails = std::string(3 * CurlTask::kMaxErrorTextBytes, '\x01');
  const auto savedSize = [&](const Item& record) {
    std::string text;
    appendRecordsJson({record}, false, text, root);
    return text.size() + 1;  // and its comma
  };
  const size_t bound = savedBytesBound(added, root);
  EXPECT_EQ(savedBytesBound(written, root), bound);
  EXPECT_LE(savedSize(added), bound);
  EXPECT_LE(savedSize(written), bound);
  // No more than the widths it allows for.
  EXPECT_LE(bound, savedSize(written) + 64);
  EXPECT_LE(savedSize(loaded), savedBytesBound(loaded, root));
  EXPECT_GT(savedBytesBound(loaded, root), bound);
}

}  // namespace
}  // namespace logic::download
