#pragma once
// A headline focus picture of the news tab. The headline archive keeps the
// items of the last headlines reply between runs in
// "<home>/Documents/archive_focus.dat": each item under the keys "_focusId"
// (64-bit integer), "_mobilePic", "_padPic", "_pushflag", "_subTitle" and
// "_title"; url is not archived.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/response_fields.h"
#include "platform/foundation/keyed_archive.h"

class FocusItem {
 public:
  static std::shared_ptr<FocusItem> createFocusItemWithJsonDic(const platform::Value& jsonDic);

  int64_t focusId() const { return focusId_; }
  void setFocusId(int64_t v) { focusId_ = v; }
  const OptionalText& mobilePic() const { return mobilePic_; }
  void setMobilePic(OptionalText v) { mobilePic_ = std::move(v); }
  const OptionalText& padPic() const { return padPic_; }
  void setPadPic(OptionalText v) { padPic_ = std::move(v); }
  const OptionalText& pushflag() const { return pushflag_; }
  void setPushflag(OptionalText v) { pushflag_ = std::move(v); }
  const OptionalText& subTitle() const { return subTitle_; }
  void setSubTitle(OptionalText v) { subTitle_ = std::move(v); }
  const OptionalText& title() const { return title_; }
  void setTitle(OptionalText v) { title_ = std::move(v); }
  const OptionalText& url() const { return url_; }
  void setUrl(OptionalText v) { url_ = std::move(v); }

  void encodeWithCoder(platform::KeyedCoder& coder) const;
  static std::shared_ptr<FocusItem> createWithCoder(const platform::KeyedCoder& coder);

  // Writes the items to the headline archive atomically; an empty list
  // writes nothing and leaves the file as it is. A failed write is not
  // reported.
  static void archiverDataWithArray(const std::vector<std::shared_ptr<FocusItem>>& items);
  // The archived items; nothing when the file is missing or damaged.
  static std::optional<std::vector<std::shared_ptr<FocusItem>>> unarchiveObjectWithData();
  static std::string archivePath();

 private:
  int64_t focusId_ = 0;
  OptionalText mobilePic_;
  OptionalText padPic_;
  OptionalText pushflag_;
  OptionalText subTitle_;
  OptionalText title_;
  OptionalText url_;
};
