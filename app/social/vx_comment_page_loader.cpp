/*
 * Fetches comment pages in steps: initData makes sure a topic lookup has been tried,
 * requestTopicId asks for the page, and the taker receives the parsed answer. pageNo_ links the
 * steps, so it is changed before a request starts.
 */
#include "app/social/vx_comment_page_loader.h"

#include <string>

#include "app/views/vx_reply_data_manager.h"
#include "platform/app/comments_service.h"

std::shared_ptr<VXCommentPageLoader> VXCommentPageLoader::create(Taker taker) {
  return std::make_shared<VXCommentPageLoader>(Token{}, std::move(taker));
}

void VXCommentPageLoader::refreshData() {
  pageNo_ = 1;
  initData();
}

void VXCommentPageLoader::initData() {
  auto& manager = VXReplyDataManager::instance();
  if (manager.currentTopicID() && !manager.currentTopicID()->empty()) {
    requestTopicId();
    return;
  }
  std::weak_ptr<VXCommentPageLoader> weak = weak_from_this();
  manager.requestTopicId([weak](bool) {
    if (auto self = weak.lock()) self->requestTopicId();
  });
}

void VXCommentPageLoader::requestTopicId() {
  // Copied so that the answer can be compared with pageNo_ as it stands on arrival.
  const int64_t page = pageNo_;
  std::weak_ptr<VXCommentPageLoader> weak = weak_from_this();
  platform::CommentsService::shared().topicComments(
      VXReplyDataManager::instance().currentTopicID().value_or(""), std::to_string(kPageSize), std::to_string(page),
      [weak, page](const std::optional<std::string>& answer) {
        auto self = weak.lock();
        // An answer for a page no longer wanted (a pull-down came since) is
        // dropped.
        if (!self || page != self->pageNo_) return;
        const Taker taker = self->taker_;
        if (taker) taker(page, VXCommentPage::fromAnswer(answer));
      });
}

bool VXCommentPageLoader::loadNextPage(size_t loaded) {
  // With page 1 wanted, an empty list returns false and keeps the page; a single loaded comment is
  // enough to move on to page 2.
  if (static_cast<int64_t>(loaded) < pageNo_) return false;
  ++pageNo_;
  initData();
  return true;
}
