/*
 * Lays out one match row twice over, as a versus card and as a picture card, in a single set of
 * subviews built by the constructor. updateMatchModel then binds a match: it swaps the observed
 * object, fills the shared labels and the button, and lets showVersus or showPicture show one
 * layout and hide the other. Frames come from the screen width, so the row height can be worked
 * out without a row. The observer on the match has to come off before model_ changes or the row
 * dies, which is why both paths go through stopObserving.
 */
#include "app/views/vx_match_table_view_cell.h"

#include "app/data/current_data_repository.h"
#include "app/data/match.h"
#include "app/views/vx_match_info.h"
#include "app/views/vx_match_sides.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/ui/image_loader.h"

using platform::Color;
using platform::Rect;

namespace {

// The observer is added and removed under this one key; the two calls have to agree or the removal
// misses.
constexpr const char* kSubscribeKey = "isSubscribe";
constexpr double kCardTop = 18;
// The versus card ends at 18 + 138 = 156, one point short of the 157 high row.
constexpr double kVersusCardHeight = 138;
constexpr double kTeamTop = 64;
// Distance of each badge's centre from its side of the screen: on a 320 wide screen the centres
// lie at 80 and 240.
constexpr double kTeamCentreInset = 80;

double matchRowScreenWidth() { return platform::Screen::mainScreen().width; }

std::shared_ptr<platform::Label> rowLabel(const Rect& frame, double fontSize, const Color& color) {
  auto label = std::make_shared<platform::Label>(frame);
  label->setFont(platform::Font::systemFontOfSize(fontSize));
  label->setTextColor(color);
  return label;
}

}  // namespace

// The picture height has to agree with showPicture, whose card starts at 18 and is w / 2 + 29
// high: on a 320 wide screen both give 207.
double VXMatchTableViewCell::coculationCellHight(const Match& match) {
  return match.isVsValue() != 0 ? 157 : matchRowScreenWidth() / 2 + 47;
}

// Views added later lie in front, so the order of the addSubview calls matters: the card
// background goes in first and the status button last.
VXMatchTableViewCell::VXMatchTableViewCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : VXTableViewCell(style, std::move(reuseIdentifier)) {
  const double w = matchRowScreenWidth();
  const Color text = VXUtitiesMethod::colorWithHexColorString("#3c3c3c");
  auto content = contentView();
  content->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#dfdfdf"));

  bgView_ = std::make_shared<platform::View>(Rect(0, kCardTop, w, kVersusCardHeight));
  bgView_->setBackgroundColor(Color::whiteColor());
  content->addSubview(bgView_);

  competitionLable_ = rowLabel(Rect(20, 20, w / 2 - 50, 24), 14, text);
  content->addSubview(competitionLable_);
  timeL_ = rowLabel(Rect(w - 140, 20, 120, 24), 14, text);
  timeL_->setTextAlignment(platform::TextAlignment::Right);
  content->addSubview(timeL_);

  const Color line = VXUtitiesMethod::colorWithHexColorString("#d9dbda");
  // The two lines stop 20 points either side of the middle, which leaves a 40 point gap for the
  // status button.
  leftLine_ = std::make_shared<platform::View>(Rect(10, 45, w / 2 - 30, 1));
  leftLine_->setBackgroundColor(line);
  content->addSubview(leftLine_);
  rightLine_ = std::make_shared<platform::View>(Rect(w / 2 + 20, 45, w / 2 - 30, 1));
  rightLine_->setBackgroundColor(line);
  content->addSubview(rightLine_);

  // The width of 50 is only a starting value; showVersus centres both badges again by their real
  // widths.
  leftTeamView_ = VXTeamView::create(Rect(kTeamCentreInset - 25, kTeamTop, 50, VXTeamView::kHeight));
  content->addSubview(leftTeamView_);
  rightTeamView_ = VXTeamView::create(Rect(w - kTeamCentreInset - 25, kTeamTop, 50, VXTeamView::kHeight));
  content->addSubview(rightTeamView_);
  scoreLable_ = rowLabel(Rect(w / 2 - 55, kTeamTop, 110, 50), 24, text);
  scoreLable_->setTextAlignment(platform::TextAlignment::Center);
  content->addSubview(scoreLable_);

  noAgainstImageV_ = std::make_shared<platform::ImageView>(Rect(0, 46, w, w / 2));
  noAgainstImageV_->setContentMode(platform::ContentMode::ScaleAspectFill);
  // An aspect fill picture can be larger than its frame, so the overflow is cut off here.
  noAgainstImageV_->setClipsToBounds(true);
  noAgainstImageV_->setHidden(true);
  content->addSubview(noAgainstImageV_);
  // The band covers the bottom 32 points of the picture. As its subview it is hidden and shown
  // with it.
  auto band = std::make_shared<platform::View>(Rect(0, w / 2 - 32, w, 32));
  band->setBackgroundColor(Color::blackColor().colorWithAlphaComponent(0.5f));
  noAgainstImageV_->addSubview(band);
  noVsDecriptionL_ = rowLabel(Rect(20, 0, w - 40, 32), 14, Color::whiteColor());
  band->addSubview(noVsDecriptionL_);

  // The strip starts at the right edge of the screen, outside the visible row, and has no height
  // until refreshDeleteView gives it the row's.
  deleteStrip_ = std::make_shared<platform::View>(Rect(w, 0, w, 0));
  deleteStrip_->setTag(kDeleteStripTag);
  deleteStrip_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#dfdfdf"));
  auto panel = std::make_shared<platform::View>(Rect(0, kCardTop, w, 0));
  panel->setTag(kDeletePanelTag);
  panel->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#8f929d"));
  deleteStrip_->addSubview(panel);
  auto icon = std::make_shared<platform::ImageView>(platform::Image::imageNamed("me_match_delete"));
  icon->setFrame(Rect(26.5, 0, 21, 21));
  icon->setTag(kDeleteIconTag);
  panel->addSubview(icon);
  content->addSubview(deleteStrip_);

  // In front of everything.
  orderBtn_ = VXOrderBtn::create(Rect(w / 2 - 24, 5, VXOrderBtn::kSide, VXOrderBtn::kSide));
  content->addSubview(orderBtn_);
}

VXMatchTableViewCell::~VXMatchTableViewCell() { stopObserving(); }

void VXMatchTableViewCell::stopObserving() {
  // Has to run while model_ is still the object the observer was added to. The flag makes a second
  // call do nothing.
  if (isObserveModel_ && model_) model_->removeObserver(this, kSubscribeKey);
  isObserveModel_ = false;
}

// A row can be given one match after another, so everything set for the last one is replaced here.
// With a null match the row observes nothing, and a tap on the button ends in orderAction's null
// check.
void VXMatchTableViewCell::updateMatchModel(const std::shared_ptr<Match>& match, bool isMe,
                                            const std::string& pageName) {
  stopObserving();
  model_ = match;
  auto repository = currentDataRepository();
  auto main = repository ? repository->mainObjectContext() : nullptr;
  if (match && main) {
    // The main context's own object is preferred, because its flag is the one to follow; when
    // there is none, the match passed in is kept.
    if (auto stored = std::dynamic_pointer_cast<Match>(main->objectWithID(match->objectID()))) model_ = stored;
  }
  isMe_ = isMe;
  pageName_ = pageName;
  if (!model_) return;

  // The button is wired here rather than at creation: the row is shared by
  // then, so the callback can hold it weakly.
  std::weak_ptr<platform::View> weak = weak_from_this();
  orderBtn_->setOrderActionBlock([weak](const std::shared_ptr<VXOrderBtn>& button) {
    if (auto self = std::static_pointer_cast<VXMatchTableViewCell>(weak.lock())) self->orderAction(button);
  });
  model_->addObserver(this, kSubscribeKey, [weak](const std::string&, const platform::Value& value) {
    if (auto self = std::static_pointer_cast<VXMatchTableViewCell>(weak.lock())) {
      self->orderBtn_->setSelected(value.boolValue());
    }
  });
  isObserveModel_ = true;

  const Match& m = *model_;
  orderBtn_->setTitleByMatch(m);
  // Sets the flag as it stands now; later changes arrive through the observer.
  orderBtn_->setSelected(m.isSubscribeValue());
  competitionLable_->setText(VXUtitiesMethod::getMatchName(VXMatchInfo::fromMatch(m)));
  const std::string time = m.matchTime().value_or("");
  timeL_->setText(isMe ? VXUtitiesMethod::formatterMMDDDate(time) + " " + VXUtitiesMethod::formatterHHhhDate(time)
                       : VXUtitiesMethod::formatterHHhhDate(time));
  if (m.isVsValue() != 0) {
    showVersus(m);
  } else {
    showPicture(m);
  }
}

// Undoes what showPicture hid and resized, since the row may have shown a picture match before.
void VXMatchTableViewCell::showVersus(const Match& match) {
  const double w = matchRowScreenWidth();
  noAgainstImageV_->setHidden(true);
  for (const auto& view : {std::static_pointer_cast<platform::View>(leftTeamView_),
                           std::static_pointer_cast<platform::View>(rightTeamView_),
                           std::static_pointer_cast<platform::View>(scoreLable_), leftLine_, rightLine_}) {
    view->setHidden(false);
  }
  bgView_->setFrame(Rect(0, kCardTop, w, kVersusCardHeight));
  leftTeamView_->setRoundImage(match.gameFType() == "wq");

  const VXMatchSides sides = VXMatchSides::ofMatch(match);
  leftTeamView_->setTeam(sides.left);
  // The width is read after setTeam and the frame is centred on it: a badge 60 wide on a 320 wide
  // screen starts at 50 on the left and at 210 on the right.
  leftTeamView_->setFrame(Rect(kTeamCentreInset - leftTeamView_->width() / 2, kTeamTop, leftTeamView_->width(),
                               VXTeamView::kHeight));
  rightTeamView_->setTeam(sides.right);
  rightTeamView_->setFrame(Rect(w - kTeamCentreInset - rightTeamView_->width() / 2, kTeamTop,
                                rightTeamView_->width(), VXTeamView::kHeight));
  // State 0 means not started here, so there is no score to show yet.
  scoreLable_->setText(match.matchStateValue() != 0 ? sides.scoreText() : "vs");
}

void VXMatchTableViewCell::showPicture(const Match& match) {
  const double w = matchRowScreenWidth();
  for (const auto& view : {std::static_pointer_cast<platform::View>(leftTeamView_),
                           std::static_pointer_cast<platform::View>(rightTeamView_),
                           std::static_pointer_cast<platform::View>(scoreLable_), leftLine_, rightLine_}) {
    view->setHidden(true);
  }
  noAgainstImageV_->setHidden(false);
  bgView_->setFrame(Rect(0, kCardTop, w, w / 2 + 29));
  noVsDecriptionL_->setText(match.name().value_or(""));
  // The placeholder is made in the picture's own size, cut to whole points: 187.5 becomes 187.
  const platform::Size picture = noAgainstImageV_->frame().size;
  platform::ImageLoader::shared().setImageWithURL(
      *noAgainstImageV_, match.matchPic().value_or(""),
      VXUtitiesMethod::imageFromColor(platform::Color::colorWithWhite(0.9f, 1), static_cast<int64_t>(picture.width),
                                      static_cast<int64_t>(picture.height)));
}

void VXMatchTableViewCell::orderAction(const std::shared_ptr<VXOrderBtn>& button) {
  (void)button;
  // The completion holds this match and not the row, so the right match is announced even if the
  // row shows another one, or is gone, when the answer comes.
  auto match = model_;
  if (!match) return;
  if (match->matchStateValue() != 0) {
    auto table = tableView();
    // The index path is looked up at the tap, as rows may have moved since the match was bound. A
    // row outside a table has none, and the tap then does nothing.
    const auto indexPath = table ? table->indexPathForCell(*this) : std::nullopt;
    if (indexPath && loadMatchDetailBlock_) {
      // The copy keeps the block alive if the call replaces it on the row.
      auto block = loadMatchDetailBlock_;
      block(*indexPath);
    }
    return;
  }
  // The reminders are kept with the subscription; then the notification.
  VXMatchSubscription::toggle(match, pageName_, [match](bool succeeded, bool) {
    if (succeeded) VXMatchSubscription::postChange(match);
  });
}

void VXMatchTableViewCell::refreshDeleteView() {
  const double w = matchRowScreenWidth();
  const double h = contentView()->frame().size.height;
  deleteStrip_->setFrame(Rect(w, 0, w, h));
  auto panel = deleteStrip_->viewWithTag(kDeletePanelTag);
  panel->setFrame(Rect(0, kCardTop, w, h - kCardTop));
  if (auto icon = panel->viewWithTag(kDeleteIconTag)) {
    icon->setFrame(Rect(26.5, 0, 21, 21));
    icon->setCenter(platform::Point{icon->center().x, (h - kCardTop) / 2});
  }
}
