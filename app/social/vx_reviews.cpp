/*
 * Turns an answer of the comments service into records ready for display. fromAnswer parses the
 * text, gets the comment array from the shared reply manager and builds a VXReviews from each
 * object in it. The relative time is worked out during that construction and kept as text, so it
 * does not age while a page stays on screen.
 */
#include "app/social/vx_reviews.h"

#include <cmath>

#include "app/views/vx_reply_data_manager.h"
#include "platform/foundation/date.h"

using platform::Value;

namespace {

std::string reviewText(const Value& value) { return value.stringValue().value_or(""); }

std::string reviewIdentifier(const Value& value) {
  return VXReplyDataManager::textOfAnswerValue(value).value_or("");
}

}  // namespace

std::string VxReply::line() const {
  if (replyName_) return *replyName_ + "回复" + userName_ + ":" + text_;
  return userName_ + ":" + text_;
}

VXReviews::VXReviews(const Value& dictionary) {
  commentId_ = reviewIdentifier(dictionary["comment_id"]);
  const Value passport = dictionary["passport"];
  if (passport.isObject()) {
    userName_ = reviewText(passport["nickname"]);
    profileImageUrl_ = reviewText(passport["img_url"]);
  }
  mbtype_ = reviewIdentifier(dictionary["mbtype"]);
  const Value created = dictionary["create_time"];
  // Without a "create_time" the time stays empty and nothing is computed.
  if (!created.isAbsent()) createAt_ = returnCreateTime(created.textForm());
  source_ = reviewText(dictionary["source"]);
  text_ = reviewText(dictionary["content"]);
}

std::shared_ptr<VXReviews> VXReviews::statusWithDictionary(const Value& dictionary) {
  return std::make_shared<VXReviews>(dictionary);
}

std::string VXReviews::returnCreateTime(const std::string& milliseconds) {
  const double created = platform::doubleValueOfText(milliseconds) / 1000.0;
  const double age = platform::Date::now().timeIntervalSince1970 - created;
  // Whole minutes, fraction dropped: an age of 119 s gives 1 and still reads as just now, 120 s
  // gives 2. A time ahead gives zero or less and lands there too.
  const double minutes = std::trunc(age / 60.0);
  // Not a number (an infinite creation time) reads as just now too.
  if (!(minutes > 1)) return "刚刚";
  if (minutes < 60) return std::to_string(static_cast<int>(minutes)) + "分钟前";
  // Hours are cut down as well: 7,199 s is 119 minutes and reads as 1 hour.
  if (minutes < 1440) return std::to_string(static_cast<int>(std::trunc(age / 3600.0))) + "小时前";
  platform::DateFormatter formatter("yyyy-MM-dd");
  formatter.setLocaleIdentifier("en_US");
  return formatter.stringFromDate(platform::Date::fromTimeIntervalSince1970(created));
}

VXCommentPage VXCommentPage::fromAnswer(const std::optional<std::string>& answerText) {
  VXCommentPage page;
  const Value answer = VXReplyDataManager::parseAnswer(answerText);
  page.commentSum = VXReplyDataManager::textOfAnswerValue(answer["cmt_sum"]);
  const auto comments = VXReplyDataManager::instance().returnReviewsArrayWithDic(answer["comments"]);
  // Without an array the count read above is still returned, with no records.
  if (!comments) return page;
  page.delivered = comments->size();
  for (const Value& comment : *comments) {
    if (comment.isObject()) page.reviews.push_back(VXReviews::statusWithDictionary(comment));
  }
  return page;
}
