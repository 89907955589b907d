#pragma once
// The campaign record of the match tab, built from one record dictionary by
// the field reading rule ("description" fills extensionDescription; isAct
// and status are true when their integer value is not 0).
#include <memory>
#include <string>

#include "app/data/response_fields.h"

class ExtensionData {
 public:
  static std::shared_ptr<ExtensionData> createExtensionDataWithJsonDic(const platform::Value& jsonDic);
  virtual ~ExtensionData() = default;

  const OptionalText& actPicPath() const { return actPicPath_; }
  void setActPicPath(OptionalText v) { actPicPath_ = std::move(v); }
  const OptionalText& actPicPathWeb() const { return actPicPathWeb_; }
  void setActPicPathWeb(OptionalText v) { actPicPathWeb_ = std::move(v); }
  const OptionalText& extensionDescription() const { return extensionDescription_; }
  void setExtensionDescription(OptionalText v) { extensionDescription_ = std::move(v); }
  const OptionalText& matchId() const { return matchId_; }
  void setMatchId(OptionalText v) { matchId_ = std::move(v); }
  const OptionalText& picPath() const { return picPath_; }
  void setPicPath(OptionalText v) { picPath_ = std::move(v); }
  const OptionalText& picPathWeb() const { return picPathWeb_; }
  void setPicPathWeb(OptionalText v) { picPathWeb_ = std::move(v); }
  bool isAct() const { return isAct_; }
  void setIsAct(bool v) { isAct_ = v; }
  bool status() const { return status_; }
  void setStatus(bool v) { status_ = v; }

  std::string description() const;

 private:
  OptionalText actPicPath_;
  OptionalText actPicPathWeb_;
  OptionalText extensionDescription_;
  OptionalText matchId_;
  OptionalText picPath_;
  OptionalText picPathWeb_;
  bool isAct_ = false;
  bool status_ = false;
};
