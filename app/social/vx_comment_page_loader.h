#pragma once
// How the comment lists (the list under a match's player and the comment
// page) load their pages: 20 comments a page from the comments service, for
// the data manager's topic, looked up first when the manager holds none.
// The loader keeps the page wanted now; each answer belongs to the page it
// was asked for, and an answer for another page than the one wanted when it
// arrives (a late page 2 after a pull-down) is dropped. Answers go to the
// owner's taker with their page number. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>

#include "app/social/vx_reviews.h"

class VXCommentPageLoader : public std::enable_shared_from_this<VXCommentPageLoader> {
 public:
  static constexpr int64_t kPageSize = 20;

  // The taker should hold its owner weakly.
  using Taker = std::function<void(int64_t page, const VXCommentPage& answer)>;
  static std::shared_ptr<VXCommentPageLoader> create(Taker taker);

  // The page wanted now; 1 at first.
  int64_t pageNo() const { return pageNo_; }
  // Page 1, then initData.
  void refreshData();
  // Loads the page wanted now, looking the topic up first when the manager
  // holds no topic id or an empty one (then the page is asked for whatever
  // the lookup's outcome).
  void initData();
  // Asks the comments service for the page wanted now.
  void requestTopicId();
  // The pull-up: when the list holds at least pageNo comments, the next
  // page becomes the one wanted and is loaded; true then.
  bool loadNextPage(size_t loaded);

  struct Token {
    explicit Token() = default;
  };
  VXCommentPageLoader(Token, Taker taker) : taker_(std::move(taker)) {}

 private:
  Taker taker_;
  int64_t pageNo_ = 1;
};
