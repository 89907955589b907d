/*
 * Builds headline items from reply dictionaries and carries a list of them from one run to the
 * next through a file. When saving, each item fills a keyed coder of its own, and the coders are
 * archived together and written in one step. When loading, the file is read and unarchived, and
 * each coder becomes an item again. Encoding and decoding meet only in the key strings, so a key
 * changed on one side must change on the other.
 */
#include "app/data/focus_item.h"

#include "platform/foundation/files.h"
#include "platform/foundation/log.h"

using F = ResponseFields;

namespace {

// Stored with each coder and compared again on loading, so a new value here makes archives written
// earlier unreadable.
constexpr const char* kClassName = "FocusItem";

void encodeText(platform::KeyedCoder& coder, const OptionalText& text, const char* key) {
  // An absent text leaves its key out of the archive instead of storing an empty string.
  if (text) coder.encodeObject(platform::Value(*text), key);
}

OptionalText decodeText(const platform::KeyedCoder& coder, const char* key) {
  return coder.decodeObjectForKey(key).stringValue();
}

}  // namespace

std::shared_ptr<FocusItem> FocusItem::createFocusItemWithJsonDic(const platform::Value& d) {
  auto item = std::make_shared<FocusItem>();
  if (!d.isObject()) return item;
  item->focusId_ = F::integer(d, "id");
  item->mobilePic_ = F::text(d, "mobilePic");
  item->padPic_ = F::text(d, "padPic");
  item->pushflag_ = F::text(d, "pushflag");
  item->subTitle_ = F::text(d, "subTitle");
  item->title_ = F::text(d, "title");
  item->url_ = F::text(d, "url");
  return item;
}

void FocusItem::encodeWithCoder(platform::KeyedCoder& coder) const {
  coder.encodeInt64(focusId_, "_focusId");
  encodeText(coder, mobilePic_, "_mobilePic");
  encodeText(coder, padPic_, "_padPic");
  encodeText(coder, pushflag_, "_pushflag");
  encodeText(coder, subTitle_, "_subTitle");
  encodeText(coder, title_, "_title");
}

std::shared_ptr<FocusItem> FocusItem::createWithCoder(const platform::KeyedCoder& coder) {
  auto item = std::make_shared<FocusItem>();
  item->focusId_ = coder.decodeInt64ForKey("_focusId");
  item->mobilePic_ = decodeText(coder, "_mobilePic");
  item->padPic_ = decodeText(coder, "_padPic");
  item->pushflag_ = decodeText(coder, "_pushflag");
  item->subTitle_ = decodeText(coder, "_subTitle");
  item->title_ = decodeText(coder, "_title");
  return item;
}

std::string FocusItem::archivePath() { return platform::homeDirectory() + "/Documents/archive_focus.dat"; }

void FocusItem::archiverDataWithArray(const std::vector<std::shared_ptr<FocusItem>>& items) {
  if (items.empty()) return;
  std::vector<platform::KeyedCoder> coders;
  for (const auto& item : items) {
    // Null entries are dropped, so a list of one item and one null archives a single item.
    if (!item) continue;
    platform::KeyedCoder coder(kClassName);
    item->encodeWithCoder(coder);
    coders.push_back(std::move(coder));
  }
  platform::documentsDirectory();  // makes the folder when it is missing
  if (!platform::writeFileAtomically(archivePath(), platform::KeyedArchiver::archivedDataWithRootObjects(coders))) {
    platform::logLine("FocusItem: cannot write the headline archive");
  }
}

std::optional<std::vector<std::shared_ptr<FocusItem>>> FocusItem::unarchiveObjectWithData() {
  auto data = platform::readFile(archivePath());
  if (!data) return std::nullopt;
  auto coders = platform::KeyedUnarchiver::unarchiveObjectsWithData(*data);
  if (!coders) return std::nullopt;
  std::vector<std::shared_ptr<FocusItem>> items;
  for (const auto& coder : *coders) {
    // One coder of another class rejects the whole archive, including items already decoded, so a
    // caller gets the full list or nothing.
    if (coder.className() != kClassName) return std::nullopt;
    items.push_back(createWithCoder(coder));
  }
  return items;
}
