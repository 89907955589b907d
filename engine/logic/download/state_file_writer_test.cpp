#include "engine/logic/download/state_file_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "testing/temp_dir.h"

namespace logic::download {
namespace {

std::vector<Item> records(const std::vector<std::string>& ids) {
  std::vector<Item> out;
  for (const std::string& id : ids) {
    Item item;
    item.id = id;
    item.state = Item::kPaused;
    item.url = "http://h/" + id + "?a=\"quoted\"&b=\\";
    item.name = "caf\xc3\xa9 \x01";
    item.filePath = "/d/" + id + ".mp4";
    item.size = 5'000'000'000;
    item.progress = 12.5;
    item.createTime = 1'700'000'123'000'000;
    out.push_back(item);
  }
  return out;
}

std::vector<std::string> idsOf(const std::string& text) {
  json::Value state;
  EXPECT_TRUE(json::Reader().parse(text, state)) << text;
  std::vector<std::string> ids;
  for (const json::Value& entry : state.get("items")) ids.push_back(entry.get("id").asString());
  return ids;
}

TEST(DownloadStateFileWriter, WritesTheBytesOfTheWholeDocument) {
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, {"a"}, {"a", "b", "c"}}) {
    const std::vector<Item> list = records(ids);
    json::Value whole(json::objectValue);
    json::Value& items = whole["items"];
    items = json::Value(json::arrayValue);
    for (const Item& item : list) {
      json::Value entry;
      item.toJson(entry, false);
      items.append(entry);
    }
    whole["lastSaveTime"] = int64_t{1'700'000'000'123'456};
    EXPECT_EQ(StateFileWriter::render(list, 1'700'000'000'123'456), whole.toFastString()) << ids.size();
  }
}

TEST(DownloadStateFileWriter, ANewerListOnTheDiskIsNeverReplacedByAnOlderOne) {
  testing_support::TempDir dir;
  const std::string path = dir.file("state.json");
  StateFileWriter writer(path);
  ASSERT_EQ(writer.writeNow(2, 20, records({"new"})), 0);
  std::atomic<int> heard{0};
  std::atomic<int> error{-1};
  writer.submit(1, 10, records({"old"}), [&](int failure) {
    error = failure;
    ++heard;
  });
  writer.drain();
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(error.load(), 0);
  EXPECT_EQ(idsOf(testing_support::readFile(path)), std::vector<std::string>{"new"});
  EXPECT_EQ(writer.writtenRevision(), 2u);
  EXPECT_EQ(writer.writtenTime(), 20);

  // A list waiting for the thread is replaced by a newer one; both hear.
  writer.submit(3, 30, records({"x"}), [&](int) { ++heard; });
  writer.submit(4, 40, records({"y"}), [&](int) { ++heard; });
  writer.drain();
  EXPECT_EQ(heard.load(), 3);
  EXPECT_EQ(idsOf(testing_support::readFile(path)), std::vector<std::string>{"y"});
  EXPECT_EQ(writer.writtenRevision(), 4u);
}

}  // namespace
}  // namespace logic::download
