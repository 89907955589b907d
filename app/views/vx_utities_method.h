#pragma once
// Helpers shared by the application's screens: match reminders (the only
// scheduler of them), date texts in Chinese, colours from hexadecimal texts,
// image operations with a box blur, loading animations, the match title, a
// blank-text check and the menu log. No state of its own; main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/views/vx_match_info.h"
#include "platform/app/local_notification.h"
#include "platform/foundation/date.h"
#include "platform/ui/color.h"
#include "platform/ui/image.h"
#include "platform/ui/view.h"

class VXUtitiesMethod {
 public:
  // Reminder user-info keys, marker and category.
  static inline const char* const kLocalNotifyMatchID = "kLocalNotifyMatchID";
  static inline const char* const kLocalNotifyMatchTime = "kLocalNotifyMatchTime";
  static inline const char* const kLocalNotifyMatchName = "kLocalNotifyMatchName";
  static inline const char* const kNotifyType = "notifyType";
  static inline const char* const kLocalNotifyType = "LocalNotifyType";
  // Set (true) on a reminder the notification's "later" action added: it
  // stays beside the rule's reminders of its match.
  static inline const char* const kLocalNotifyLater = "kLocalNotifyLater";
  // The instant (seconds since 1970) the start time text was read as when
  // the reminder was made: its match's start, whatever the time zone later.
  static inline const char* const kLocalNotifyMatchStart = "kLocalNotifyMatchStart";
  static inline const char* const kSubscribeMatchCategory = "kUINotificationForSubscribeMatch";
  static constexpr int64_t kLoadingViewTag = 1357896;
  static constexpr int64_t kLoadingAnimationTag = 6949;

  // Reminders. A match more than 600 s ahead gets one 10 minutes before and
  // one at the start; one ahead by 600 s or less gets the one at the start;
  // a started match, or one whose start time does not parse, none.
  static void addMatchLocalNotification(const VXMatchInfo& match);
  // One reminder, lead seconds before the start (the start time text
  // "yyyy-MM-dd HH:mm:ss"); nothing when the start time does not parse.
  static void addMatchLocalNotification(const std::optional<std::string>& matchID, const std::string& matchTime,
                                        const std::optional<std::string>& matchName, double lead);
  // Cancels every scheduled notification whose match id is the match's.
  static void cancelMatchLocalNotification(const VXMatchInfo& match);
  // What the two operations above schedule, built and not scheduled: the
  // match's reminders by the rule (none, one or two), and one reminder. The
  // start is the instant the start time text stands for (given when it was
  // read before; read in the default time zone now when not).
  static std::vector<platform::LocalNotification> matchLocalNotifications(
      const VXMatchInfo& match, std::optional<platform::Date> start = std::nullopt);
  static std::optional<platform::LocalNotification> matchLocalNotification(
      const std::optional<std::string>& matchID, const std::string& matchTime,
      const std::optional<std::string>& matchName, double lead, std::optional<platform::Date> start = std::nullopt);

  // Dates and times.
  static std::optional<platform::Date> dateFromString(const std::string& text, const std::string& format);
  static std::string dateStringFromDate(const platform::Date& date, const std::string& format);
  static std::string formatterHHhhDate(const std::string& matchTime);
  static std::string formatterMMDDDate(const std::string& matchTime);
  // "今天 星期X" for today's month and day (any year), else "M月D日 星期X";
  // a text that is not a "yyyy-MM-dd" date comes back unchanged.
  static std::string formatterMMDDDateWithWeek(const std::string& dateText);
  // The local calendar time of "yyyy-MM-dd HH:mm:ss" read piece by piece,
  // as standard time. Nothing in the application calls it.
  static std::optional<platform::Date> dateFromString(const std::string& text);
  // "yyyy-MM-dd 星期X" of now plus days. Nothing in the application calls it.
  static std::string dateStringDescriptionByTimeOffset(int64_t days);
  // "HH:MM:SS" of the whole seconds (negative or not a number: 0).
  static std::string totalTimeText(double seconds);
  static std::string weekdayName(int64_t weekday);

  // Colours, texts and the rest.
  static platform::Color colorWithHexColorString(const std::string& text);
  static bool checkAllIsBlankSpace(const std::string& text);
  static std::string getMatchName(const VXMatchInfo& match);
  static void version();
  static void writeMenuLog(const std::vector<std::string>& menuNames);

  // Images.
  static std::shared_ptr<platform::Image> imageFromColor(const platform::Color& color, int64_t width,
                                                         int64_t height);
  // A box blur; a level that gives no kernel returns the image unchanged.
  static std::shared_ptr<platform::Image> blurryImage(const std::shared_ptr<platform::Image>& image, double level);
  // JPEG bytes (quality 0.8) of the image stretched to the size.
  static std::string dataWithImage(const std::shared_ptr<platform::Image>& image, const platform::Size& size);
  // Nothing in the application calls it.
  static std::shared_ptr<platform::Image> imageCompressForWidth(const std::shared_ptr<platform::Image>& image,
                                                                double targetWidth);

  // Animations in the key window. Nothing in the application calls them.
  static void showLoading();
  static void hiddenLoading();
  static void loadingAnimation(bool on);
  static void heartbeatView(const std::shared_ptr<platform::View>& view, double repeatCount, double maxSize,
                            double durationPerBeat);

  // The kernel side of the blur for a level (below 1 means no kernel).
  static int64_t blurKernelSide(double level);
};
