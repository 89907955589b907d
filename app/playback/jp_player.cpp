/*
 * Plays one live match or on-demand video inside a view, from a video id to the picture. A load
 * asks JPNetWork for the streams, picks one, has the local engine turn its URL into a loopback
 * URL, and builds a media item and player on that; observers on both then drive the delegate, the
 * analytics events and the play log. The flags readyPlay_, isStopPlay_ and isLeavePlay_ decide
 * whether a late callback may still start or report anything, and currentTime_ carries the
 * position from one item to the next. Observers hold a plain pointer to the player, so they are
 * removed before the item, the media player or this object goes away.
 */
#include "app/playback/jp_player.h"

#include <cmath>
#include <limits>

#include "app/analytics/or_analytics.h"
#include "app/playback/jp_cat_time.h"
#include "app/playback/media_session_volume.h"
#include "app/playback/ozm_service.h"
#include "app/playback/play_log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/audio_session.h"
#include "platform/net/http_session.h"

namespace {

// Used by getDefaultRes when no preferred stream key has been saved for the kind.
constexpr const char* kLiveDefaultStream = "flv_1000";
constexpr const char* kVodDefaultStream = "mp4_800";
constexpr double kControlBarHeight = 60.0;
constexpr int64_t kSeekStepSeconds = 3;

// The play-log lines ("［", "］" and "－" are full-width).
constexpr const char* kVodEmptyOzmUrlLine = "［error］ 点播ozm url 为空 请求播放url为%@";
constexpr const char* kLiveEmptyOzmUrlLine = "［error］ 直播ozm url 为空 请求播放url为%@";
constexpr const char* kItemErrorLine = "［error］ %@ \n %@";
constexpr const char* kItemFailedUrlsLine = "［error］ assetFailedToPrepareForPlayback 请求返回播放url%@ \n 当前播放ozm_url%@";
constexpr const char* kPlayerErrorLine = "［error］ PlayError%@ %@ ";
// The four time lines share one set of places, filled by writeTiming in this order: milliseconds,
// title, play id. A new line used with it needs the same three.
constexpr const char* kRequestTimeLine = "［time］ 请求点播地址时间:%d  %@&&%@";
constexpr const char* kOzmPlayTimeLine = "［time］ ozm获取linkurl时间:%d  %@&&%@";
constexpr const char* kFirstFrameTimeLine = "［time］ ozm至播放第一帧时间:%d  %@&&%@";
constexpr const char* kPreparePlayTimeLine = "［time］ 准备播放函数执行时间:%d  %@&&%@";
// Its seven places are filled by position in cdnInfoReport, so the order here and the order of the
// arguments there must change together.
constexpr const char* kCDNNodeLine =
    "－－－－－name:%@ --playlevel:%@ --detail:%@ --leavetime:%@ --aid:%@ --slicetime:%@ --gone:%@";

void submitPlayerEvent(const char* identifier, const platform::Value& parameters = platform::Value()) {
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier(identifier, parameters));
}

// A text as "%@" prints it: "(null)" when there is none.
platform::Value playerTextOrNull(const std::string& text) {
  // The URL members hold an empty text where there was no URL, so emptiness is what turns into
  // "(null)" here.
  return text.empty() ? platform::Value() : platform::Value(text);
}

// The whole seconds of a position, cut toward zero.
int64_t wholeSecondsOf(double seconds) {
  // The checks come before the cast because casting a value outside the range of int64_t is
  // undefined. NaN and both infinities give 0. The upper check uses ">=" since the largest int64_t
  // becomes 2^63 as a double, which no longer fits. Otherwise 7.9 gives 7 and -0.5 gives 0.
  if (!std::isfinite(seconds)) return 0;
  if (seconds >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (seconds <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds);
}

// The search goes on behind the inserted address, so the loop ends even if the address itself
// contains the loopback text. A URL that carries the loopback address in its host and again in its
// query gets both replaced.
std::string replaceEveryLoopbackAddress(std::string text, const std::string& address) {
  static const std::string kLoopback = "127.0.0.1";
  for (size_t at = text.find(kLoopback); at != std::string::npos; at = text.find(kLoopback, at + address.size())) {
    text.replace(at, kLoopback.size(), address);
  }
  return text;
}

// The session of the content-delivery reports.
const std::shared_ptr<platform::HttpSession>& cdnInfoSession() {
  // Built on the first call and never deleted, so no destructor runs at program exit while a task
  // might still use the session. The body limit has to be set in the configuration before the
  // session is created from it.
  static const auto* session = new std::shared_ptr<platform::HttpSession>([] {
    auto configuration = platform::SessionConfiguration::defaultSessionConfiguration();
    configuration.maximumBodyBytes = JPPlayer::kCDNInfoMaximumBytes;
    return platform::HttpSession::create(configuration);
  }());
  return *session;
}

// May be null when there is no engine; the callers test it before use.
std::shared_ptr<OzmService> playerBridge() { return JPOzmService::sharedPlayerOzmService().ozmservice(); }

}  // namespace

// ------------------------------------------------------------- construction

JPPlayer::JPPlayer(const platform::Rect& frame) : View(frame) {
  setBackgroundColor(platform::Color::blackColor());
  setClipsToBounds(true);
  // Clears a mute that may have been left on in the shared volume object.
  MediaSessionVolume::shareInstance()->setShouldMute(false);
  playbackView_ = std::make_shared<JPBackView>(bounds());
  playbackView_->setAutoresizingMask(platform::AutoresizingFlexibleWidth | platform::AutoresizingFlexibleHeight |
                                     platform::AutoresizingFlexibleLeftMargin |
                                     platform::AutoresizingFlexibleRightMargin |
                                     platform::AutoresizingFlexibleTopMargin |
                                     platform::AutoresizingFlexibleBottomMargin);
  addSubview(playbackView_);
  // Fill mode starts as aspect fill; it reaches the view when the first current item is observed
  // and setFillMode runs.
  isFullScreen_ = true;
}

// Cancels the requests first; their handlers hold weak pointers, which can no longer be locked at
// this point, so a late answer finds no player. The played time is reported while the item still
// exists, because the position is read from it. Observers go before the item and the media player
// are released.
JPPlayer::~JPPlayer() {
  JPNetWork::sharedJPNetWork().cancelTask();
  if (avplayer_) {
    reportPlayedTime();
    avplayer_->setRate(0.0);
    removePlayerTimeObserver();
    removePlayItemObserver();
    avplayer_->replaceCurrentItemWithPlayerItem(nullptr);
    playbackView_->setPlayer(nullptr);
    playbackView_->removeFromSuperview();
    readyPlay_ = false;
    playerItem_.reset();
    avplayer_.reset();
  }
  // An item rebuilt after a stop has no player but is still observed.
  removePlayerTimeObserver();
  // These calls do nothing when the block above has already removed the observers: each returns at
  // once if nothing is observed.
  removePlayerItemObservers();
  removePlayerObservers();
  // Drops whatever notifications are still registered for this object, the route and volume ones
  // included, since their handlers capture a plain pointer to it.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  stopPlayUrl();
  submitPlayerEvent("orvantapalyer.release");
}

void JPPlayer::layoutSubviews() {
  playbackView_->setFrame(bounds());
  if (playControlView_) {
    const platform::Rect b = bounds();
    // The bar sits at the bottom edge over the full width: in a view 300 high it starts at 240.
    playControlView_->setFrame(platform::Rect(0, b.size.height - kControlBarHeight, b.size.width, kControlBarHeight));
    bringSubviewToFront(playControlView_);
  }
}

// ------------------------------------------------------------------ reports

platform::Value JPPlayer::eventParameters(bool withUser, bool withKind, bool withTitle) const {
  // The video id is part of each set; the three flags add the user, the kind and the title, so
  // that each event carries just the fields its caller asks for.
  platform::Value parameters = platform::Value::object();
  parameters.set("vid", currentPlayId_);
  if (withUser) parameters.set("userid", uid_);
  if (withKind) parameters.set("videotype", isLivePlay_ ? "live" : "vod");
  if (withTitle) parameters.set("title", currentPlayTitle_);
  return parameters;
}

// Ends a measurement begun earlier with set_cal_time under the same mark. The result is stored in
// the user defaults whether or not the play log is on; the log line is written only when it is.
void JPPlayer::writeTiming(const char* mark, const char* userDefault, const char* line) {
  const int32_t milliseconds = JPCatTime::sharedInstance().end_cal_time(mark);
  platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(milliseconds), userDefault);
  if (play_log_enabled()) play_log_file(line, milliseconds, currentPlayTitle_, currentPlayId_);
}

// Reports the position in the video, not the time spent watching: after a seek to 600 the report
// starts from 600. Must run before the item is released, because without an item the position is
// 0.0 and the event says "0.00".
void JPPlayer::reportPlayedTime() {
  const double position = currentPlaybackTime();
  add_play_time(position);
  platform::Value parameters = platform::Value::object();
  parameters.set("playtime", platform::formatText("%.2f", position));
  ORAnalytics::submitEvent(ORAnalyticsTimingEvent::eventWithIdentifier("orvantapalyer.playtime", parameters, position));
}

void JPPlayer::showPlaybackTime() {
  play_log_console("%f", currentPlaybackTime());
  if (auto delegate = playerDelegate()) delegate->playbackTimeChanged(*this);
}

// ------------------------------------------------------------------ loading

void JPPlayer::loadMovieWithVid(const std::string& vid, bool isLivePlay, const std::string& movieName) {
  if (auto delegate = playerDelegate()) delegate->startActivity();
  // A running video is stopped before the fields below change: stop() reports under the old id and
  // title, and it sets isStopPlay_, which has to be false again for the new video to start on its
  // own.
  if (isPlaying()) stop();
  isStopPlay_ = false;
  playFirstFrame_ = true;
  // Forgets the position of the previous video; readyToPlay would otherwise seek the new one
  // there. A pending needToSeekTime_ is left alone.
  currentTime_ = 0;
  readyPlay_ = false;
  currentPlayId_ = vid;
  isLivePlay_ = isLivePlay;
  currentPlayTitle_ = movieName;

  // Runs from here until the first frame; stop() reads it if the user leaves before that.
  JPCatTime::sharedInstance().set_cal_time(std::string(kPlaybackTimeMark));
  submitPlayerEvent("orvantaplayer.loading", eventParameters(true, true, true));
  if (isLivePlay) {
    submitPlayerEvent("orvantapalyer.livePlay", eventParameters(false, false, false));
    loadMovieWithLiveId(vid);
    return;
  }
  submitPlayerEvent("orvantapalyer.vodPlay", eventParameters(false, false, true));
  submitPlayerEvent("orvantapalyer.load", eventParameters(false, true, true));
  submitPlayerEvent("orvantapalyer.get_play_url", eventParameters(true, true, true));
  JPCatTime::sharedInstance().set_cal_time(std::string(kRequestMark));
  // The answer may arrive after the player is gone, so the handlers take a weak pointer and do
  // nothing when it cannot be locked.
  std::weak_ptr<View> weak = weak_from_this();
  JPNetWork::sharedJPNetWork().requestPlayUrlWithVid(
      vid, uid_, "",
      [weak](const JPPlayItems& items) {
        // The null event tells requestSucceeded that this is an on-demand answer.
        if (auto self = std::static_pointer_cast<JPPlayer>(weak.lock())) self->requestSucceeded(items, nullptr);
      },
      [weak](const std::optional<std::string>& message) {
        if (auto self = std::static_pointer_cast<JPPlayer>(weak.lock())) self->requestFailed(message);
      });
}

void JPPlayer::loadMovieWithLiveId(const std::string& liveId) {
  submitPlayerEvent("orvantapalyer.load", eventParameters(false, true, true));
  // Closed by this request's own answer; a failed request leaves it open.
  std::shared_ptr<const ORAnalyticsEvent> timed =
      ORAnalyticsEvent::eventWithIdentifier("orvantapalyer.get_play_url", eventParameters(true, true, true));
  ORAnalytics::eventDidBegin(timed);
  JPCatTime::sharedInstance().set_cal_time(std::string(kRequestMark));
  std::weak_ptr<View> weak = weak_from_this();
  JPNetWork::sharedJPNetWork().requestLivePlayUrlWithLiveid(
      liveId, uid_, "",
      [weak, timed](const JPPlayItems& items) {
        if (auto self = std::static_pointer_cast<JPPlayer>(weak.lock())) self->requestSucceeded(items, timed);
      },
      [weak](const std::optional<std::string>& message) {
        if (auto self = std::static_pointer_cast<JPPlayer>(weak.lock())) self->requestFailed(message);
      });
}

// Common end of both kinds of request. Whether the answer counts as live is read from the timed
// event, which the live request passes and the on-demand request does not. From here the path is:
// keep the items, choose one, get its loopback URL, then prepare the player.
void JPPlayer::requestSucceeded(const JPPlayItems& items, const std::shared_ptr<const ORAnalyticsEvent>& timedEvent) {
  platform::Value list = platform::Value::array();
  for (const auto& item : items) {
    platform::Value entry = platform::Value::object();
    entry.set("bitStreamType", item->bitStreamType());
    const auto& url = item->playType() == JPNetWork::kLivePlayType ? item->liveUrl() : item->mainUrl();
    entry.set("url", play_log_text(url));
    list.append(entry);
  }
  const bool live = timedEvent != nullptr;
  if (live) play_log_console_redacted("%@", list);
  // Once the player has been left, the answer is dropped: no timing is written and nothing is
  // loaded.
  if (isLeavePlay_) return;

  writeTiming(kRequestMark, "record_request_time", kRequestTimeLine);
  if (live) {
    ORAnalytics::eventWillEnd(timedEvent);
  } else {
    play_log_console_redacted("%@", list);
  }
  // Makes the first key the current stream; the choice below then replaces it with the stream that
  // will really play.
  setStreamArr(items);
  // Opens the measurement of the engine's part, which loadMovie closes, so returnTessaroUrl has to
  // stay between the two.
  JPCatTime::sharedInstance().set_cal_time(std::string(kOzmPlayMark));

  const std::shared_ptr<JPPlayItem> chosen = getDefaultRes();
  // Null comes back just for an empty list, since getDefaultRes otherwise falls back to the first
  // item.
  if (!chosen) return;
  currentStream_ = chosen->bitStreamType();
  if (auto delegate = playerDelegate()) delegate->playbackStreamArray(*this);

  const std::optional<std::string> streamUrl = streamUrlOfItem(*chosen);
  const std::optional<std::string> loopback = returnTessaroUrl(streamUrl);
  // Both URLs are stored before the check, so that the failure log and ozmActivePlay see this
  // attempt and not the previous one. A missing URL is stored as an empty text.
  currentPlayUrl_ = streamUrl.value_or("");
  currentPlayOzmUrl_ = loopback.value_or("");
  if (!loopback) {
    writeEmptyOzmUrlLine(streamUrl);
    loadMovieFailed();
    return;
  }
  std::string url = *loopback;
  // An AirPlay receiver reaches the engine at the device's Wi-Fi address.
  if (isAirPlay_) {
    // Without a Wi-Fi address the loopback URL is used as it is. The replacement goes into url_
    // alone; currentPlayOzmUrl_ keeps the loopback form, which ozmActivePlay plays again later.
    if (const auto address = en0_ipv4_address()) url = replaceEveryLoopbackAddress(url, *address);
  }
  url_ = url;
  loadMovie();
}

void JPPlayer::requestFailed(const std::optional<std::string>& message) {
  loadMovieFailed();
  play_log_console_redacted("%@", play_log_text(message));
}

// An empty list leaves currentStream_ as it was. The items are kept after a stop, because
// setCurrentRes looks in them for another quality without a new request.
void JPPlayer::setStreamArr(const JPPlayItems& items) {
  playItemArray_ = items;
  streamArray_ = stream_keys_of_items(&items).value_or(std::vector<std::string>());
  if (!streamArray_.empty()) currentStream_ = streamArray_.front();
}

// Looks for the key saved by setCurrentRes for this kind (1 live, 0 on demand), or for the
// built-in default if none is saved. With "mp4_800" wanted and "mp4_1080p3m" and "mp4_350" offered
// nothing matches, so the first item, the best one, is taken.
std::shared_ptr<JPPlayItem> JPPlayer::getDefaultRes() const {
  const platform::Value preferred = preferred_stream_key(isLivePlay_ ? 1 : 0);
  const std::string wanted =
      preferred.isString() ? *preferred.stringValue() : (isLivePlay_ ? kLiveDefaultStream : kVodDefaultStream);
  std::shared_ptr<JPPlayItem> chosen;
  for (const auto& item : playItemArray_) {
    if (item->bitStreamType() == wanted) chosen = item;
  }
  // The best quality offered, not the kind's default key.
  if (!chosen && !playItemArray_.empty()) chosen = playItemArray_.front();
  return chosen;
}

std::optional<std::string> JPPlayer::streamUrlOfItem(const JPPlayItem& item) const {
  return isLivePlay_ ? item.liveUrl() : item.mainUrl();
}

// Besides giving the loopback URL it stores the engine's own form in tessaroUrl_, which
// stopPlayUrl and getCDNInfo need later. Without a stream URL or an engine it returns early and
// tessaroUrl_ keeps its earlier value.
std::optional<std::string> JPPlayer::returnTessaroUrl(const std::optional<std::string>& streamUrl) {
  if (!streamUrl) return std::nullopt;
  const auto bridge = playerBridge();
  if (!bridge) return std::nullopt;
  tessaroUrl_ = bridge->tessaroUrl(*streamUrl);
  return bridge->playUrl(tessaroUrl_);
}

void JPPlayer::writeEmptyOzmUrlLine(const std::optional<std::string>& streamUrl) {
  play_log_file_redacted(isLivePlay_ ? kLiveEmptyOzmUrlLine : kVodEmptyOzmUrlLine, play_log_text(streamUrl));
}

// Shared end of the failure paths: a failed request, a missing engine URL and an item that could
// not be prepared all come here, so the delegate hears of them in one way.
void JPPlayer::loadMovieFailed() {
  submitPlayerEvent("orvantapalyer.playFailed");
  if (auto delegate = playerDelegate()) delegate->loadMovieFailed(*this);
}

void JPPlayer::loadMovie(const std::string& url) {
  url_ = url;
  loadMovie();
}

// Closes the engine's measurement and opens two more: one runs to the first frame and is closed in
// readyToPlay, the other covers preparePlay and is closed at its end. An empty URL does nothing
// and leaves the marks as they are.
void JPPlayer::loadMovie() {
  if (url_.empty()) return;
  writeTiming(kOzmPlayMark, "record_ozm_play_time", kOzmPlayTimeLine);
  JPCatTime::sharedInstance().set_cal_time(std::string(kOzmEndPlayMark));
  JPCatTime::sharedInstance().set_cal_time(std::string(kPreparePlayMark));
  preparePlay();
}

// ---------------------------------------------------------------- preparing

void JPPlayer::preparePlay() {
  // With readyPlay_ false, play() and pause() hold back from the media player and readyToPlay will
  // run its start block for the new item.
  readyPlay_ = false;
  isLoading_ = false;
  // Has to come before playerItem_ and avplayer_ are replaced, because the removal works on the
  // old pair.
  removePlayItemObserver();

  playerItem_ = platform::MediaPlayerItem::createWithURL(url_);
  addPlayerItemObservers();
  auto& center = platform::NotificationCenter::defaultCenter();
  center.addObserver(this, kMediaAudioSessionRouteChange, nullptr,
                     [this](const platform::Notification& n) { routeDidChanged(n); });
  center.addObserver(this, kMediaAudioSessionVolumeChange, nullptr,
                     [this](const platform::Notification&) { volumeDidChanged(); });
  // The audio session is made active before the media player exists, so that it is in place when
  // playback starts.
  platform::AudioSession::sharedInstance().setActive(true);

  avplayer_ = platform::MediaPlayer::createWithPlayerItem(playerItem_);
  addPlayerObservers();
  // The two flags tell removePlayItemObserver that there is something to remove. They are separate
  // because ozmActivePlay exchanges the item and its observers but keeps the media player's.
  isAddPlayerKVO_ = true;
  isAddPlayerItemKVO_ = true;
  submitPlayerEvent("orvantapalyer.on_prepared");
  writeTiming(kPreparePlayMark, "record_preparePlay", kPreparePlayTimeLine);
}

void JPPlayer::addPlayerItemObservers() {
  using platform::KeyValueObservingOptionInitial;
  using platform::KeyValueObservingOptionNew;
  // Keeps the registered item alive in its own member, so that the removal reaches the same object
  // even after playerItem_ points elsewhere.
  observedItem_ = playerItem_;
  auto& item = *observedItem_;
  // The Initial option asks for the present value as well as later changes, so a state reached
  // before the registration is not missed. The handlers do nothing once isLeavePlay_ is set.
  item.addObserver(this, "status", KeyValueObservingOptionNew | KeyValueObservingOptionInitial,
                   [this](const std::string&, const platform::ObservedChange& change) {
                     if (!isLeavePlay_) itemStatusChanged(change.newValue.intValue());
                   });
  item.addObserver(this, "playbackBufferEmpty", KeyValueObservingOptionNew | KeyValueObservingOptionInitial,
                   [this](const std::string&, const platform::ObservedChange&) {
                     if (!isLeavePlay_) play_log_console("buffer empty\n");
                   });
  item.addObserver(this, "playbackLikelyToKeepUp", KeyValueObservingOptionNew | KeyValueObservingOptionInitial,
                   [this](const std::string&, const platform::ObservedChange& change) {
                     if (!isLeavePlay_) itemKeepUpChanged(change.newValue.boolValue());
                   });
  item.addObserver(this, "loadedTimeRanges", KeyValueObservingOptionNew,
                   [](const std::string&, const platform::ObservedChange&) {});

  auto& center = platform::NotificationCenter::defaultCenter();
  // These three are registered for this one item, so that the end of another item does not count
  // as the end of this video. The last two just write to the console.
  center.addObserver(this, platform::kMediaPlayerItemDidPlayToEndTimeNotification, &item,
                     [this](const platform::Notification&) { playerItemDidReachEnd(); });
  center.addObserver(this, platform::kMediaPlayerItemFailedToPlayToEndTimeNotification, &item,
                     [](const platform::Notification& n) { play_log_console_redacted("%@", n.userInfo); });
  center.addObserver(this, platform::kMediaPlayerItemNewErrorLogEntryNotification, &item,
                     [](const platform::Notification& n) { play_log_console_redacted("%@", n.userInfo); });
}

// Removes the three item notifications by name instead of clearing the whole observer: the route
// and volume notifications are registered under the same object and must survive when
// ozmActivePlay changes the item.
void JPPlayer::removePlayerItemObservers() {
  if (!observedItem_) return;
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const char* name : {platform::kMediaPlayerItemDidPlayToEndTimeNotification,
                           platform::kMediaPlayerItemFailedToPlayToEndTimeNotification,
                           platform::kMediaPlayerItemNewErrorLogEntryNotification}) {
    center.removeObserver(this, name, observedItem_.get());
  }
  observedItem_->removeObserver(this);
  observedItem_.reset();
}

void JPPlayer::addPlayerObservers() {
  using platform::KeyValueObservingOptionInitial;
  using platform::KeyValueObservingOptionNew;
  using platform::KeyValueObservingOptionOld;
  // Held in its own member for the same reason as observedItem_: removal must reach the media
  // player that was registered.
  observedPlayer_ = avplayer_;
  auto& player = *observedPlayer_;
  player.addObserver(this, "currentItem", KeyValueObservingOptionNew | KeyValueObservingOptionInitial,
                     [this](const std::string&, const platform::ObservedChange& change) {
                       if (isLeavePlay_) return;
                       play_log_console(" AVPlayerPlaybackCurrentItemObservationContext\n");
                       // No current item means nothing to scrub. When there is one, the view is
                       // connected to the media player here and gets its fill mode.
                       if (change.newValue.isAbsentOrNull()) {
                         if (auto delegate = playerDelegate()) delegate->disableScrubber(*this);
                         return;
                       }
                       playbackView_->setPlayer(avplayer_);
                       playbackView_->setNeedsLayout();
                       setFillMode();
                     });
  player.addObserver(this, "currentItem.tracks", KeyValueObservingOptionNew | KeyValueObservingOptionInitial,
                     [this](const std::string&, const platform::ObservedChange&) {
                       if (!isLeavePlay_) play_log_console(" AVPlayerPlaybackTracksObservationContext\n");
                     });
  player.addObserver(this, "rate", KeyValueObservingOptionNew | KeyValueObservingOptionInitial,
                     [this](const std::string&, const platform::ObservedChange& change) {
                       if (isLeavePlay_) return;
                       play_log_console(" AVPlayerPlaybackRateObservationContext\n");
                       if (auto delegate = playerDelegate())
                         delegate->syncPlayPause(static_cast<float>(change.newValue.doubleValue()));
                     });
  // Registered without Initial, so the delegate hears of AirPlay when it changes and not once at
  // the start of each video.
  player.addObserver(this, "externalPlaybackActive", KeyValueObservingOptionNew,
                     [this](const std::string&, const platform::ObservedChange& change) {
                       if (isLeavePlay_) return;
                       platform::Value described = platform::Value::object();
                       described.set("kind", 1);
                       described.set("new", change.newValue);
                       play_log_console(" AVPlayerAirplayVideoActiveContext\n");
                       play_log_console("AVPlayerAirplayVideoActiveContext %@", described);
                       play_log_console_redacted("AVPlayerAirplayVideoActiveContext %@",
                                                 observedPlayer_ ? observedPlayer_->valueForKey("currentItem")
                                                                 : platform::Value());
                       if (auto delegate = playerDelegate())
                         delegate->syncAirplayVideoActive(change.newValue.boolValue() ? 1 : 0);
                     });
  player.addObserver(this, "error", KeyValueObservingOptionNew | KeyValueObservingOptionOld,
                     [this](const std::string& key, const platform::ObservedChange&) {
                       if (isLeavePlay_) return;
                       const platform::Value object =
                           observedPlayer_ ? observedPlayer_->valueForKey("currentItem") : platform::Value();
                       play_log_console_redacted("%@ %@ %@", " AVPlayerPlaybackLoadedErrorObservationContext\n", key,
                                                 object);
                       // The two places take the observed key and the media player's current item;
                       // the redacting call is used because the item's text may hold a signed
                       // stream URL.
                       play_log_file_redacted(kPlayerErrorLine, key, object);
                       submitPlayerEvent("orvantapalyer.on_error");
                     });
}

void JPPlayer::removePlayerObservers() {
  if (!observedPlayer_) return;
  observedPlayer_->removeObserver(this);
  observedPlayer_.reset();
}

// Each half checks its own flag and clears it, so repeated calls do nothing. The route and volume
// notifications are removed with the item's half.
void JPPlayer::removePlayItemObserver() {
  if (playerItem_ && isAddPlayerItemKVO_) {
    removePlayerItemObservers();
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(this, kMediaAudioSessionRouteChange);
    center.removeObserver(this, kMediaAudioSessionVolumeChange);
    isAddPlayerItemKVO_ = false;
  }
  if (avplayer_ && isAddPlayerKVO_) {
    removePlayerObservers();
    isAddPlayerKVO_ = false;
  }
}

// ------------------------------------------------------------- observations

void JPPlayer::itemStatusChanged(int status) {
  switch (static_cast<platform::MediaPlayerItemStatus>(status)) {
    // A failed item gives two events: the error here and the failed playback in loadMovieFailed,
    // which itemFailed calls.
    case platform::MediaPlayerItemStatus::Failed:
      submitPlayerEvent("orvantapalyer.on_error");
      play_log_console(" AVPlayerStatusFailed\n");
      if (auto delegate = playerDelegate()) delegate->stopActivity();
      isLoading_ = false;
      itemFailed();
      break;
    case platform::MediaPlayerItemStatus::ReadyToPlay:
      readyToPlay();
      break;
    // Until the item is ready its length is not known, so the scrubber stays disabled.
    case platform::MediaPlayerItemStatus::Unknown:
      play_log_console(" AVPlayerStatusUnknown\n");
      if (auto delegate = playerDelegate()) delegate->disableScrubber(*this);
      showPlaybackTime();
      break;
  }
}

// Stops the progress callbacks first, then tells the delegate, then writes the log. When the item
// carries no error, one with the media domain and code 0 is used in its place. The stream URL and
// the loopback URL are logged together, so that an entry shows which side of the engine each
// belongs to.
void JPPlayer::itemFailed() {
  removePlayerTimeObserver();
  showPlaybackTime();
  if (auto delegate = playerDelegate()) delegate->disableScrubber(*this);
  loadMovieFailed();
  const platform::Error error =
      playerItem_ && playerItem_->error() ? *playerItem_->error() : platform::Error(platform::kMediaErrorDomain, 0);
  const platform::Value description(error.localizedDescription());
  const platform::Value reason = play_log_text(error.localizedFailureReason());
  play_log_console_redacted("%@ \n %@", description, reason);
  play_log_file_redacted(kItemErrorLine, description, reason);
  play_log_file_redacted(kItemFailedUrlsLine, playerTextOrNull(currentPlayUrl_), playerTextOrNull(currentPlayOzmUrl_));
}

void JPPlayer::itemKeepUpChanged(bool likelyToKeepUp) {
  if (likelyToKeepUp) {
    if (auto delegate = playerDelegate()) delegate->stopActivity();
    isLoading_ = false;
    playState_ = JPPlayStatePlaying;
    // Does a seek that was waiting for data, then sets the member to -1 so that the next refill
    // does not repeat it. Values below 1 count as no request.
    if (needToSeekTime_ >= 1) {
      seekPlayerExactly(static_cast<double>(needToSeekTime_));
      needToSeekTime_ = -1;
    }
    play_log_console("new data arrived\n");
  } else {
    // isLoading_ remembers that the activity display is already on, so repeated reports of missing
    // data start it once.
    if (!isLoading_) {
      if (auto delegate = playerDelegate()) delegate->startActivity();
    }
    isLoading_ = true;
    playState_ = JPPlayStateBuffering;
    play_log_console("data consumed\n");
    count_play_stall();
  }
  // Runs in both cases and sets playState_ again from the position, so the value assigned above
  // lasts just until this call.
  playLoadState();
}

void JPPlayer::readyToPlay() {
  play_log_console(" readyToPlay\n");
  auto delegate = playerDelegate();
  // A live match has no scrubber.
  if (!isLivePlay_ && delegate) delegate->enableScrubber(*this);
  if (delegate) delegate->stopActivity();
  isLoading_ = false;
  if (playControlView_) playControlView_->setPlayBtnState();
  playbackView_->setHidden(false);
  playbackView_->setPlayer(avplayer_);
  playbackView_->setNeedsLayout();

  // Runs once for each prepared item: preparePlay clears readyPlay_, and an item that reports
  // ready again later skips the block and so neither seeks nor restarts.
  if (!readyPlay_) {
    if (needToSeekTime_ >= 1) seekPlayerExactly(static_cast<double>(needToSeekTime_));
    // Issued after the seek above, so when both positions are set the one in currentTime_ is
    // requested last. Positions under one second are not worth a seek and play from the start.
    if (currentTime_ >= 1) seekPlayerExactly(static_cast<double>(currentTime_));
    readyPlay_ = true;
    // A stop or a stream switch sets isStopPlay_, and then the item becomes ready without
    // starting; play() clears the flag.
    if (!isStopPlay_) {
      submitPlayerEvent("orvantapalyer.start");
      if (avplayer_) avplayer_->play();
      playbackView_->setNeedsLayout();
      // True once for each loaded video: a switch of quality prepares a new item but does not set
      // the flag again, so the first-frame time and event are not repeated.
      if (playFirstFrame_) {
        writeTiming(kOzmEndPlayMark, "record_ozm_end_play_time", kFirstFrameTimeLine);
        submitPlayerEvent("orvantapalyer.play_first_frame", eventParameters(false, true, true));
        playFirstFrame_ = false;
        // Set before the request goes out, so the delivery report is asked for once and later
        // videos in this player do not ask again.
        if (!writeCDNInfo_) {
          writeCDNInfo_ = true;
          getCDNInfo();
        }
      }
    }
  }
  count_play();
  if (auto current = playerDelegate()) current->preparedToPlay(*this);
  // Closes the seek opened in seekToTime, and so pairs the seek_start event with a seek_end.
  if (isSeek_) {
    submitPlayerEvent("orvantapalyer.seek_end");
    isSeek_ = false;
  }
}

void JPPlayer::playLoadState() {
  const double d = duration();
  const double p = currentPlaybackTime();
  // At least six whole seconds must remain and more than two must have been played. With a length
  // of 100, position 94 leaves 6 and passes, while 94.5 leaves 5.5, cut to 5, and does not. An
  // unknown length counts as 0.0, so the difference is not positive and the other branch is taken.
  if (!isSeek_ && readyPlay_ && wholeSecondsOf(d - p) > 5 && p > 2.0) {
    playState_ = JPPlayStateBuffering;
    submitPlayerEvent("orvantapalyer.buffering_start");
    count_play_stall();
  } else {
    submitPlayerEvent("orvantapalyer.buffering_end");
    playState_ = JPPlayStatePlaying;
  }
  if (auto delegate = playerDelegate()) delegate->playLoadStateChanged(*this);
}

// Reached from the item's end notification and also from seekToTime, which treats a target behind
// the end as the end of the video.
void JPPlayer::playerItemDidReachEnd() {
  if (auto delegate = playerDelegate()) delegate->stopActivity();
  submitPlayerEvent("orvantapalyer.playfinshed");
  if (auto delegate = playerDelegate()) delegate->playbackFinshed(*this);
}

void JPPlayer::routeDidChanged(const platform::Notification& notification) {
  const std::optional<std::string> state = notification.userInfo["state"].stringValue();
  if (!state) return;
  bool headphones;
  if (*state == "Speaker") {
    headphones = false;
  } else if (*state == "Headphone") {
    headphones = true;
  } else {
    return;  // "AirTunes" and the rest
  }
  play_log_console("%@", *state);
  if (auto delegate = playerDelegate()) delegate->syncHeadset(headphones);
}

void JPPlayer::volumeDidChanged() {
  // The level is read from the shared volume object; the notification just says that it changed.
  const float volume = MediaSessionVolume::shareInstance()->volume();
  play_log_console("%f", static_cast<double>(volume));
  if (auto delegate = playerDelegate()) delegate->volumeChanged(volume);
}

// ------------------------------------------------------ play, pause, seek

bool JPPlayer::isPlaying() const { return avplayer_ && avplayer_->rate() == 1.0; }

// Gives 0.0 when there is no item or its time is not a number, so callers cannot tell that from a
// true start. Callers that save a position therefore keep the old one when this gives 0.
double JPPlayer::currentPlaybackTime() const {
  if (!playerItem_) return 0.0;
  const platform::MediaTime time = playerItem_->currentTime();
  return time.isNumeric() ? time.seconds() : 0.0;
}

// A result of 0.0 means that the length is unknown: no item, an item that is not ready, or a time
// that is not a number, such as an endless stream's. seekToTime relies on this and lets any target
// through in that case.
double JPPlayer::duration() const {
  const auto item = avplayer_ ? avplayer_->currentItem() : nullptr;
  if (!item || item->status() != platform::MediaPlayerItemStatus::ReadyToPlay) return 0.0;
  const platform::MediaTime time = item->duration();
  return time.isNumeric() ? time.seconds() : 0.0;
}

// Gives the end of the first loaded range and ignores further ones: a range that starts at 10 and
// lasts 25 gives 35.
double JPPlayer::playableDuration() const {
  const auto item = avplayer_ ? avplayer_->currentItem() : nullptr;
  if (!item) return 0.0;
  const auto ranges = item->loadedTimeRanges();
  if (ranges.empty()) return 0.0;
  return static_cast<double>(static_cast<float>(ranges.front().start) + static_cast<float>(ranges.front().duration));
}

void JPPlayer::play() {
  // Cleared even when the item is not ready yet: the call then returns without playing, but
  // readyToPlay sees the flag and starts the video itself.
  isStopPlay_ = false;
  if (!readyPlay_) return;
  submitPlayerEvent("orvantapalyer.start");
  if (avplayer_) avplayer_->play();
  playbackView_->setNeedsLayout();
}

void JPPlayer::pause() {
  if (!readyPlay_) return;
  submitPlayerEvent("orvantapalyer.pause", eventParameters(false, true, true));
  // The position is noted before the pause, in whole seconds, so 12.8 is kept as 12.
  currentTime_ = wholeSecondsOf(currentPlaybackTime());
  if (avplayer_) avplayer_->pause();
}

void JPPlayer::seekPlayerExactly(double seconds) {
  // Zero tolerance on both sides asks for the exact position instead of a nearby one that is
  // quicker to reach.
  if (avplayer_) avplayer_->seekToTime(seconds, 0.0, 0.0);
}

void JPPlayer::seekToTime(int64_t seconds) {
  play_log_console("%s", "-[JPPlayer seekToTime:]");
  const double d = duration();
  const auto t = static_cast<double>(seconds);
  // With a length of 100, a target of 40 seeks, while 100 or -1 is taken as the end of the video.
  // Zero seeks in any case, and so does any target while the length is unknown, which is what
  // happens for an item that is not ready.
  if ((seconds != -1 && t < d) || seconds == 0 || d == 0.0) {
    isSeek_ = true;
    submitPlayerEvent("orvantapalyer.seek_start");
    // Kept so that readyToPlay can seek again if the item was not ready for this seek.
    currentTime_ = seconds;
    seekPlayerExactly(t);
    // A seek also resumes a paused video. For an unready item play() just clears isStopPlay_, so
    // that it starts when ready.
    if (!isPlaying()) play();
  } else {
    playerItemDidReachEnd();
  }
}

// --------------------------------------------------------------------- stop

void JPPlayer::stop() {
  // Still true when no frame has been shown, so this reports how long the user waited before
  // leaving.
  if (playFirstFrame_) {
    const int32_t milliseconds = JPCatTime::sharedInstance().end_cal_time(kPlaybackTimeMark);
    platform::Value parameters = eventParameters(false, true, true);
    parameters.set("playbacktime", platform::formatText("%d", milliseconds));
    submitPlayerEvent("orvantapalyer.back_time", parameters);
  }
  stopPlayUrl();
  JPNetWork::sharedJPNetWork().cancelTask();
  // Keeps an item that becomes ready from starting by itself until play() is called or a new video
  // is loaded.
  isStopPlay_ = true;
  // Has to stay ahead of tearDownPlayer, which releases the item that the position is read from.
  reportPlayedTime();
  if (avplayer_) avplayer_->setRate(0.0);
  submitPlayerEvent("orvantapalyer.stop");
  tearDownPlayer();
}

// The observers go first, so that taking the item out of the media player does not reach the
// currentItem handler and the delegate. The URLs, the list of items and currentTime_ are left
// untouched, since setCurrentRes and ozmActivePlay continue from them.
void JPPlayer::tearDownPlayer() {
  removePlayerTimeObserver();
  removePlayItemObserver();
  if (avplayer_) avplayer_->replaceCurrentItemWithPlayerItem(nullptr);
  playbackView_->setPlayer(nullptr);
  readyPlay_ = false;
  playerItem_.reset();
  avplayer_.reset();
}

void JPPlayer::stopPlayUrl() {
  if (tessaroUrl_.empty()) return;
  const auto bridge = playerBridge();
  if (!bridge) return;
  // stopUrl_ is kept when the engine does not answer with 200 and cleared when it does.
  // tessaroUrl_ stays set either way.
  stopUrl_ = bridge->stopUrl(tessaroUrl_);
  play_log_console("Local stop url is: %@", stopUrl_);
  submitPlayerEvent("orvantapalyer.ozm_stop");
  submitPlayerEvent("orvantapalyer.ozm_service_disconnected");
  // Bounded: a hung engine holds the caller up for two seconds at most, and
  // the player's own stop goes on.
  platform::HttpRequest request;
  request.url = stopUrl_;
  const platform::SynchronousReply reply =
      platform::sendSynchronousRequest(request, OzmService::kSynchronousRequestTimeout);
  // No response at all, a time-out for example, counts as status 0 and is logged like any other
  // failure.
  const long status = reply.response ? reply.response->statusCode : 0;
  if (status == 200) {
    stopUrl_.clear();
    return;
  }
  play_log_console("OZM-DEMO: Error getting %@, HTTP status code %li", stopUrl_, status);
}

// ------------------------------------------------------------ stream switch

void JPPlayer::setCurrentRes(const std::optional<std::string>& streamKey) {
  submitPlayerEvent("orvantapalyer.set_stream_quality_type");
  if (!streamKey) return;
  currentStream_ = *streamKey;
  // Saved before it is known whether this video offers the key, so the choice also holds for later
  // videos of the same kind.
  save_preferred_stream_key(platform::Value(*streamKey), isLivePlay_ ? 1 : 0);
  // Read before stop(), after which there is no item and the position would be 0. If it is 0
  // already, an earlier saved position is kept.
  const int64_t position = wholeSecondsOf(currentPlaybackTime());
  if (position > 0) currentTime_ = position;
  stop();

  std::shared_ptr<JPPlayItem> chosen;
  for (const auto& item : playItemArray_) {
    if (item->bitStreamType() == currentStream_) {
      chosen = item;
      break;
    }
  }
  // The key is not offered for this video: the player stays stopped.
  if (!chosen) return;
  const std::optional<std::string> streamUrl = streamUrlOfItem(*chosen);
  const std::optional<std::string> loopback = returnTessaroUrl(streamUrl);
  currentPlayOzmUrl_ = loopback.value_or("");
  currentPlayUrl_ = streamUrl.value_or("");
  if (!loopback) {
    writeEmptyOzmUrlLine(streamUrl);
    loadMovieFailed();
    return;
  }
  url_ = *loopback;  // no AirPlay address here
  loadMovie();
  // The new item is normally not ready here, so its length is 0.0 and the seek goes through. The
  // call also reaches play(), which clears the isStopPlay_ set by stop() above; readyToPlay then
  // seeks to currentTime_ and starts.
  if (currentTime_ > 0) seekToTime(currentTime_);
}

// ------------------------------------------------------------- re-activation

void JPPlayer::ozmActivePlay() {
  // Both URLs come from an earlier load or switch; without them there is nothing to resume.
  if (currentPlayUrl_.empty() || currentPlayOzmUrl_.empty()) {
    loadMovieFailed();
    return;
  }
  const int64_t position = wholeSecondsOf(currentPlaybackTime());
  if (position > 0) currentTime_ = position;
  url_ = currentPlayOzmUrl_;
  // The item's observers alone are exchanged. The media player is reused, so its own observers and
  // the route and volume notifications stay registered.
  if (isAddPlayerItemKVO_) {
    removePlayerItemObservers();
    isAddPlayerItemKVO_ = false;
  }
  playerItem_ = platform::MediaPlayerItem::createWithURL(url_);
  addPlayerItemObservers();
  if (avplayer_) avplayer_->replaceCurrentItemWithPlayerItem(playerItem_);
  isAddPlayerItemKVO_ = true;
  // readyPlay_ is not reset on this path, so for a video that was already ready readyToPlay skips
  // its start block; the position and the restart come from this call.
  seekToTime(currentTime_);
}

// ----------------------------------------------------------------- progress

void JPPlayer::addPlayerTimeObserver() {
  if (isLeavePlay_ || !avplayer_) return;
  const auto item = avplayer_->currentItem();
  // Without a valid length there is no progress to show, so no observer is added.
  if (!item || !item->duration().isValid()) return;
  // A second call replaces the first observer rather than leaving it running.
  removePlayerTimeObserver();
  timeObserver_ = avplayer_->addPeriodicTimeObserverForInterval(
      kProgressInterval, [this](platform::MediaTime) { showPlaybackTime(); });
  // Remembers which media player issued the observer, because avplayer_ may be another one by the
  // time it is removed. Being weak, it does not keep that media player alive.
  timeObserverPlayer_ = avplayer_;
}

void JPPlayer::removePlayerTimeObserver() {
  // Zero stands for no observer, which makes a second call harmless.
  if (timeObserver_ == 0) return;
  if (auto player = timeObserverPlayer_.lock()) player->removeTimeObserver(timeObserver_);
  timeObserver_ = 0;
  timeObserverPlayer_.reset();
}

// ---------------------------------------------------------------- the rest

bool JPPlayer::setAirPlay(bool allow) {
  if (avplayer_) avplayer_->setAllowsExternalPlayback(allow);
  // Gives back the argument, not the media player's state, so the result is the same when there is
  // no media player yet.
  return allow;
}

bool JPPlayer::airPlayVideoActive() const { return avplayer_ && avplayer_->isExternalPlaybackActive(); }

void JPPlayer::adjustTheSound(float volume) {
  if (avplayer_) avplayer_->setVolume(volume);
}

void JPPlayer::setFillMode() {
  // Aspect fill covers the whole view and cuts off what sticks out; plain aspect shows the whole
  // picture and may leave bars.
  playbackView_->setVideoFillMode(isFullScreen_ ? platform::VideoGravity::ResizeAspectFill
                                                : platform::VideoGravity::ResizeAspect);
}

void JPPlayer::setFullScreen(bool fullScreen) {
  submitPlayerEvent("orvantapalyer.video_size_changed");
  isFullScreen_ = fullScreen;
  setFillMode();
}

void JPPlayer::addPlayControlView() {
  // A second call keeps the existing bar.
  if (playControlView_) return;
  const platform::Rect b = bounds();
  playControlView_ =
      JPControlView::create(platform::Rect(0, b.size.height - kControlBarHeight, b.size.width, kControlBarHeight));
  // The delegate needs a shared pointer to this player, which exists only when a shared_ptr owns
  // it; inside the constructor the lock would give null and the bar would have no delegate.
  if (auto self = std::static_pointer_cast<JPPlayer>(weak_from_this().lock())) {
    playControlView_->setPlayDelegate(std::shared_ptr<JPControlViewControlDelegate>(self));
  }
  addSubview(playControlView_);
  bringSubviewToFront(playControlView_);
}

void JPPlayer::seekForward() {
  const int64_t target = wholeSecondsOf(currentPlaybackTime()) + kSeekStepSeconds;
  // From 95.8 the target is 95 + 3 = 98: with a length of 98.5 it seeks, with exactly 98 it does
  // nothing. An unknown length is 0.0 and blocks the step.
  if (static_cast<double>(target) < duration()) seekToTime(target);
}

void JPPlayer::seekBackward() {
  const int64_t target = wholeSecondsOf(currentPlaybackTime()) - kSeekStepSeconds;
  // The target must be above zero, so from 3.9 (3 - 3 = 0) nothing happens, while from 4.0 it
  // seeks to 1.
  if (target > 0) seekToTime(target);
}

void JPPlayer::playPause(bool pauseIt) {
  if (pauseIt) {
    pause();
  } else {
    play();
  }
}

void JPPlayer::sliderToTime(int64_t time) { (void)time; }

void JPPlayer::setCurrentPlayTime() { currentTime_ = wholeSecondsOf(currentPlaybackTime()); }

// ------------------------------------------------------- content delivery

std::optional<std::string> JPPlayer::cdnInfoReport(int statusCode, const std::string& body,
                                                   const std::string& playUrl, const std::string& playId,
                                                   const std::string& playTitle) {
  // The status, the JSON and each level down to "data.gslbData.nodelist" are checked in turn; the
  // first that does not fit ends the report with no text, so a caller never stores half a report.
  if (statusCode != 200) return std::nullopt;
  const std::optional<platform::Value> reply = platform::Value::parseJson(body);
  if (!reply || !reply->isObject()) return std::nullopt;
  const platform::Value data = (*reply)["data"];
  if (!data.isObject()) return std::nullopt;
  const platform::Value gslb = data["gslbData"];
  if (!gslb.isObject()) return std::nullopt;
  const platform::Value nodes = gslb["nodelist"];
  if (!nodes.isArray()) return std::nullopt;

  std::string text;
  // Empty texts are left out together with their labels. The later parts bring their own "&&", so
  // a report without a URL starts with that mark.
  if (!playUrl.empty()) text += "播放url:" + playUrl;
  if (!playId.empty()) text += "&&播放ID:" + playId;
  if (!playTitle.empty()) text += "&&播放标题：" + playTitle;
  text += "&&CDN信息";
  for (const platform::Value& node : nodes.elements()) {
    text += platform::formatText(kCDNNodeLine, node["name"], node["playlevel"], node["detail"], node["leavetime"],
                                 node["aid"], node["slicetime"], node["gone"]);
  }
  // The report is kept and may be mailed: stream URLs keep no signatures.
  return platform::redactedURLsInText(text);
}

void JPPlayer::getCDNInfo() {
  const auto bridge = playerBridge();
  // tessaroUrl_ was set by returnTessaroUrl when the stream was chosen; the state URL is derived
  // from it.
  if (tessaroUrl_.empty() || !bridge) return;  // no URL: nothing is asked or stored
  platform::HttpRequest request;
  request.url = bridge->statePlayUrl(tessaroUrl_) + "&gslb=1";
  request.timeoutInterval = kCDNInfoTimeout;
  std::weak_ptr<View> weak = weak_from_this();
  // The URL, id and title are copied into the handler, so that a report can still be written when
  // the player is destroyed before the answer comes.
  cdnInfoSession()->dataTask(
      request, [weak, playUrl = currentPlayUrl_, playId = currentPlayId_, playTitle = currentPlayTitle_](
                   const std::shared_ptr<platform::HttpTask>&, const std::optional<platform::HttpResponse>& response,
                   const std::string& body, const std::optional<platform::Error>& error) {
        if (error) return;
        std::optional<std::string> report;
        // The player's texts as they are now; the ones of the request when
        // the player has gone.
        if (auto self = std::static_pointer_cast<JPPlayer>(weak.lock())) {
          // A missing response counts as status 0, which cdnInfoReport turns down.
          report = cdnInfoReport(response ? response->statusCode : 0, body, self->currentPlayUrl_,
                                 self->currentPlayId_, self->currentPlayTitle_);
        } else {
          report = cdnInfoReport(response ? response->statusCode : 0, body, playUrl, playId, playTitle);
        }
        if (!report) return;
        play_log_console("CDNInfo:%@", *report);
        if (play_log_enabled()) play_log_file("%@", *report);
        // One key holds one report, so a new report replaces the previous one. It is stored even
        // when the play log is off.
        platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(*report), kCDNInfoKey);
      });
}
