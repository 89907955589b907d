#pragma once
// One match of a match list as a card: competition and start time, the two
// team badges with the score (versus matches) or the match picture with its
// name (other matches), and the round status button. Rows of the match tab
// and of the account page's subscribed matches (which adds a delete strip
// beside the row for its edit mode).
//
// The status button subscribes to a match that has not started (or
// unsubscribes), schedules or cancels its reminders and posts
// "notificationForSubscribeMatch" with the match once the store has the new
// flag; for a live or ended match it hands the row's index path to
// loadMatchDetailBlock. The button follows the match's subscription flag,
// wherever it is changed, for as long as the row shows the match.
#include <functional>
#include <memory>
#include <string>

#include "app/views/vx_match_subscription.h"
#include "app/views/vx_order_btn.h"
#include "app/views/vx_table_view_cell.h"
#include "app/views/vx_team_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/index_path.h"
#include "platform/ui/label.h"

class Match;

class VXMatchTableViewCell : public VXTableViewCell {
 public:
  using LoadMatchDetailBlock = std::function<void(const platform::IndexPath& indexPath)>;

  static inline const char* const kSubscribeMatchNotification = VXMatchSubscription::kSubscribeMatchNotification;
  static constexpr int64_t kDeleteStripTag = 100;
  static constexpr int64_t kDeletePanelTag = 101;
  static constexpr int64_t kDeleteIconTag = 102;

  // The row's height for the match: 157 for a versus match, else half the
  // screen width plus 47.
  static double coculationCellHight(const Match& match);

  explicit VXMatchTableViewCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                                std::string reuseIdentifier = "");
  ~VXMatchTableViewCell() override;

  // Shows the match (as the main context holds it) and follows its
  // subscription flag. The match lists pass false and the menu name, the
  // account page true and its page name; with the me flag the time reads
  // date and time.
  void updateMatchModel(const std::shared_ptr<Match>& match, bool isMe, const std::string& pageName);
  // The status button's action.
  void orderAction(const std::shared_ptr<VXOrderBtn>& button);
  // Sizes the delete strip to the row.
  void refreshDeleteView();

  const std::shared_ptr<Match>& model() const { return model_; }
  const std::string& pageName() const { return pageName_; }
  void setPageName(std::string name) { pageName_ = std::move(name); }
  bool isMe() const { return isMe_; }
  const LoadMatchDetailBlock& loadMatchDetailBlock() const { return loadMatchDetailBlock_; }
  void setLoadMatchDetailBlock(LoadMatchDetailBlock block) { loadMatchDetailBlock_ = std::move(block); }

  const std::shared_ptr<platform::View>& bgView() const { return bgView_; }
  const std::shared_ptr<VXOrderBtn>& orderBtn() const { return orderBtn_; }
  const std::shared_ptr<platform::Label>& competitionLable() const { return competitionLable_; }
  const std::shared_ptr<platform::Label>& timeL() const { return timeL_; }
  const std::shared_ptr<platform::View>& leftLine() const { return leftLine_; }
  const std::shared_ptr<platform::View>& rightLine() const { return rightLine_; }
  const std::shared_ptr<VXTeamView>& leftTeamView() const { return leftTeamView_; }
  const std::shared_ptr<VXTeamView>& rightTeamView() const { return rightTeamView_; }
  const std::shared_ptr<platform::Label>& scoreLable() const { return scoreLable_; }
  const std::shared_ptr<platform::ImageView>& noAgainstImageV() const { return noAgainstImageV_; }
  const std::shared_ptr<platform::Label>& noVsDecriptionL() const { return noVsDecriptionL_; }

 private:
  void stopObserving();
  void showVersus(const Match& match);
  void showPicture(const Match& match);

  std::shared_ptr<platform::View> bgView_;
  std::shared_ptr<VXOrderBtn> orderBtn_;
  std::shared_ptr<platform::Label> competitionLable_;
  std::shared_ptr<platform::View> leftLine_;
  std::shared_ptr<platform::View> rightLine_;
  std::shared_ptr<platform::Label> timeL_;
  std::shared_ptr<VXTeamView> leftTeamView_;
  std::shared_ptr<VXTeamView> rightTeamView_;
  std::shared_ptr<platform::Label> scoreLable_;
  std::shared_ptr<platform::ImageView> noAgainstImageV_;
  std::shared_ptr<platform::Label> noVsDecriptionL_;
  std::shared_ptr<platform::View> deleteStrip_;
  bool isMe_ = false;
  bool isObserveModel_ = false;
  std::shared_ptr<Match> model_;
  std::string pageName_;
  LoadMatchDetailBlock loadMatchDetailBlock_;
};
