#pragma once
// A news row as five texts (picture address, title, summary, date, comment
// count). The news lists show NewsDescriptor records directly; nothing fills
// this record.
#include <string>

class VXNewsCellModel {
 public:
  const std::string& iconUrl() const { return iconUrl_; }
  void setIconUrl(std::string v) { iconUrl_ = std::move(v); }
  const std::string& title() const { return title_; }
  void setTitle(std::string v) { title_ = std::move(v); }
  const std::string& summary() const { return summary_; }
  void setSummary(std::string v) { summary_ = std::move(v); }
  const std::string& date() const { return date_; }
  void setDate(std::string v) { date_ = std::move(v); }
  const std::string& noteNumber() const { return noteNumber_; }
  void setNoteNumber(std::string v) { noteNumber_ = std::move(v); }

 private:
  std::string iconUrl_;
  std::string title_;
  std::string summary_;
  std::string date_;
  std::string noteNumber_;
};
