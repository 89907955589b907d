#pragma once
// The records of a page of comments from the comments service: VXReviews is
// one comment as a comment row shows it (author name and avatar, the text,
// and a short relative time), VxReply one reply line under a comment.
// VXCommentPage reads one answer of the service's page operation.
//
// Values are read by kind: "comment_id" and "mbtype" as texts (a number
// becomes its decimal text), the author's name and avatar, "content" and
// "source" only when they are texts; anything else reads as empty. The
// author is read only from a "passport" that is an object.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

class VxReply {
 public:
  // "<replyName>回复<userName>:<text>", or "<userName>:<text>" without a
  // reply name.
  std::string line() const;

  const std::string& userName() const { return userName_; }
  void setUserName(std::string name) { userName_ = std::move(name); }
  const std::optional<std::string>& replyName() const { return replyName_; }
  void setReplyName(std::optional<std::string> name) { replyName_ = std::move(name); }
  const std::string& text() const { return text_; }
  void setText(std::string text) { text_ = std::move(text); }
  const std::string& comment_id() const { return commentId_; }
  void setComment_id(std::string id) { commentId_ = std::move(id); }

 private:
  std::string userName_;
  std::optional<std::string> replyName_;
  std::string text_;
  std::string commentId_;
};

class VXReviews {
 public:
  VXReviews() = default;
  // Reads one comment object (initWithDictionary).
  explicit VXReviews(const platform::Value& dictionary);
  static std::shared_ptr<VXReviews> statusWithDictionary(const platform::Value& dictionary);

  // The relative time of a creation time in milliseconds since 1970 (text;
  // not a number reads as 0): "刚刚" up to 1 whole minute old (and for
  // times ahead), "N分钟前" up to 59, "N小时前" up to 23 hours, else the
  // creation day "yyyy-MM-dd" in the device's time zone.
  static std::string returnCreateTime(const std::string& milliseconds);

  const std::string& comment_id() const { return commentId_; }
  void setComment_id(std::string id) { commentId_ = std::move(id); }
  const std::string& profileImageUrl() const { return profileImageUrl_; }
  void setProfileImageUrl(std::string url) { profileImageUrl_ = std::move(url); }
  const std::string& userName() const { return userName_; }
  void setUserName(std::string name) { userName_ = std::move(name); }
  const std::string& mbtype() const { return mbtype_; }
  void setMbtype(std::string type) { mbtype_ = std::move(type); }
  const std::string& createAt() const { return createAt_; }
  void setCreateAt(std::string text) { createAt_ = std::move(text); }
  const std::string& source() const { return source_; }
  void setSource(std::string source) { source_ = std::move(source); }
  const std::string& text() const { return text_; }
  void setText(std::string text) { text_ = std::move(text); }
  // Nothing fills it: comments come without replies.
  const std::optional<std::vector<std::shared_ptr<VxReply>>>& replyArray() const { return replyArray_; }
  void setReplyArray(std::optional<std::vector<std::shared_ptr<VxReply>>> replies) {
    replyArray_ = std::move(replies);
  }

 private:
  std::string commentId_;
  std::string profileImageUrl_;
  std::string userName_;
  std::string mbtype_;
  std::string createAt_;
  std::string source_;
  std::string text_;
  std::optional<std::vector<std::shared_ptr<VxReply>>> replyArray_;
};

// One answer of the page operation: the comment count it carries and its
// comments in the service's order. An answer that cannot be read is an
// empty page; elements of "comments" that are not objects are left out of
// the records but still count as delivered.
struct VXCommentPage {
  // Text of "cmt_sum" when present and not null.
  std::optional<std::string> commentSum;
  // Elements of the "comments" array (0 when it is not an array).
  size_t delivered = 0;
  std::vector<std::shared_ptr<VXReviews>> reviews;

  static VXCommentPage fromAnswer(const std::optional<std::string>& answerText);
};
