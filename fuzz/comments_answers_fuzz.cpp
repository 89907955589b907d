// Comments-service answers through the data manager's topic lookup and the
// comment records: the input up to its first NUL byte answers the topic
// load, the rest the count, and the whole input is read as a page of
// comments whose rows are sized and laid out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/social/vx_reviews.h"
#include "app/social/vx_sport_reviews_table_view_cell.h"
#include "app/views/vx_reply_data_manager.h"
#include "platform/app/comments_service.h"
#include "platform/runloop/run_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string topicAnswer = input.substr(0, split);
  const std::string countAnswer = split == std::string::npos ? std::string() : input.substr(split + 1);

  auto& service = platform::CommentsService::shared();
  service.setResponder([&](const std::string& path, const platform::CommentsService::Parameters&) {
    return std::optional<std::string>(path == "/topic/load" ? topicAnswer : countAnswer);
  });
  auto& manager = VXReplyDataManager::instance();
  manager.resetForTesting();
  manager.setTopicSourceID(std::string("1001"));
  std::optional<bool> result;
  manager.requestTopicId([&](bool stored) { result = stored; });
  platform::RunLoop::main().runUntilIdle();
  // Every lookup ends, and a stored count comes with a topic id.
  if (!result || (*result && !manager.currentTopicID())) std::abort();
  service.setResponder(nullptr);

  const VXCommentPage page = VXCommentPage::fromAnswer(input);
  if (page.reviews.size() > page.delivered) std::abort();
  VXSportReviewsTableViewCell cell;
  for (const auto& review : page.reviews) {
    const double height = VXSportReviewsTableViewCell::refreshSelfHeight(review);
    cell.setReview(review);
    if (!(height >= 33) || cell.height() != height) std::abort();
  }
  return 0;
}
