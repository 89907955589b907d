/*
 * Builds match reminders, reads and writes date texts, and handles colours, images, loading views
 * and the menu log for the screens, all through static functions that take what they need as
 * arguments. A reminder starts from the match's start time text: the rule picks how long before
 * the start to remind, one builder turns that into a notification, and the add functions hand the
 * result to the shared application object. Cancelling works from the match id that the builder
 * stored in the notification's user info. Functions that show views find the key window themselves
 * and do nothing without one. What passes from one call to the next lives outside: in scheduled
 * notifications, tagged views and the log file.
 */
#include "app/views/vx_utities_method.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "app/views/vx_date.h"
#include "platform/app/application.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"
#include "platform/ui/image_view.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"

namespace {

using platform::Value;

// The layout a match's start time must have to be read here. A text without seconds, such as
// "2015-06-01 21:00", does not parse and so leads to no reminder.
constexpr const char* kServiceFormat = "yyyy-MM-dd HH:mm:ss";

// The version as a number, so that it can be compared with 8.0.
double systemVersion() { return platform::doubleValueOfText(platform::Device::currentDevice().systemVersion); }

// A missing text becomes the literal "(null)", which getMatchName() relies on: it joins its parts
// first and strips that literal afterwards.
std::string text(const std::optional<std::string>& value) { return value ? *value : std::string("(null)"); }

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one is found at every
// position and the loop would not end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Keeps empty pieces, so n separators give n + 1 pieces: "2015-06-01" gives three, and an empty
// text gives one empty piece. dateFromString() depends on these counts to tell whether a part is
// there.
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at = s.find(separator); at != std::string::npos; at = s.find(separator, start)) {
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  // The piece behind the last separator, or the whole text when there was no separator.
  pieces.push_back(s.substr(start));
  return pieces;
}

// The leading hexadecimal digits of a text; 0 when it starts with none.
unsigned leadingHex(const std::string& s) {
  // Knows lower-case digits only, so the caller lowers the text first. "ca" gives 12 * 16 + 10 =
  // 202, "3g" stops at the g and gives 3, and "zz" gives 0.
  unsigned value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

}  // namespace

// ------------------------------------------------------------------ reminders

std::vector<platform::LocalNotification> VXUtitiesMethod::matchLocalNotifications(
    const VXMatchInfo& match, std::optional<platform::Date> start) {
  // An empty list covers a missing time, a time that does not parse and a match already started,
  // so callers need not tell these apart.
  std::vector<platform::LocalNotification> reminders;
  if (!match.matchTime) return reminders;
  if (!start) start = dateFromString(*match.matchTime, kServiceFormat);
  // Measured against the clock at the moment of the call. An unknown start counts as 0 seconds
  // ahead, which fails both tests below and leaves the list of leads empty.
  const auto secondsToStart = [&] { return start ? start->timeIntervalSinceNow() : 0.0; };
  std::vector<double> leads;
  // The limit is strict: 601 seconds ahead gives leads of 600 and 0, the first firing a second
  // from now, while exactly 600 gives the start reminder alone. The longer lead stands first, so
  // the reminders come out in the order they fire.
  if (secondsToStart() > 600) {
    leads = {600, 0};
  } else if (secondsToStart() > 0) {
    leads = {0};
  }
  for (const double lead : leads) {
    // The start already read is passed on, so both reminders count back from the same instant and
    // the text is not parsed a second time.
    if (auto n = matchLocalNotification(match.matchId, *match.matchTime, match.name, lead, start)) {
      reminders.push_back(std::move(*n));
    }
  }
  return reminders;
}

// Adds without looking at what is scheduled: calling it twice for one match doubles its reminders.
// A caller that wants one set cancels the match first.
void VXUtitiesMethod::addMatchLocalNotification(const VXMatchInfo& match) {
  for (const auto& n : matchLocalNotifications(match)) {
    platform::Application::sharedApplication().scheduleLocalNotification(n);
  }
}

std::optional<platform::LocalNotification> VXUtitiesMethod::matchLocalNotification(
    const std::optional<std::string>& matchID, const std::string& matchTime,
    const std::optional<std::string>& matchName, double lead, std::optional<platform::Date> start) {
  // A lead that is not a number would make the fire date one too; as 0 it gives the reminder at
  // the start.
  if (std::isnan(lead)) lead = 0;
  if (!start) start = VXDate::getNotificationMatchDate(matchTime, 0);
  if (!start) return std::nullopt;
  const platform::Date fireDate = start->addingTimeInterval(-lead);
  platform::LocalNotification n;
  Value userInfo = Value::object();
  // A missing id or name leaves its key out instead of storing an empty value. Without the id,
  // cancelMatchLocalNotification() cannot find the reminder later.
  if (matchID) userInfo.set(kLocalNotifyMatchID, *matchID);
  userInfo.set(kLocalNotifyMatchTime, matchTime);
  userInfo.set(kNotifyType, kLocalNotifyType);
  if (matchName) userInfo.set(kLocalNotifyMatchName, *matchName);
  // Kept beside the time text, because that text names a different instant once the default time
  // zone changes.
  userInfo.set(kLocalNotifyMatchStart, start->timeIntervalSince1970);
  n.userInfo = userInfo;
  n.fireDate = fireDate;
  n.timeZone = platform::TimeZone::defaultTimeZone();
  // The category goes on early reminders only, and from system version 8.0 on; the reminder at the
  // start has none.
  if (lead > 0 && systemVersion() >= 8.0) n.category = kSubscribeMatchCategory;
  const std::string name = text(matchName);
  if (lead == 0) {
    n.alertBody = "您预约的" + name + "的比赛已经开始，精彩不容错过！";
  } else {
    const double whole = std::trunc(lead);
    // Whole minutes, rounded towards zero: 600 gives 10, 300 gives 5 and 59 gives 0. The bound
    // comes before the cast because converting a double outside the range of int64_t is undefined;
    // such a lead, infinity included, reads as 0 minutes.
    const int64_t minutes = std::fabs(whole) < 9.2e18 ? static_cast<int64_t>(whole) / 60 : 0;
    n.alertBody = "您预约的" + name + "的比赛将于" + std::to_string(static_cast<int32_t>(minutes)) +
                  "分钟之后开始，千万不要错过！";
  }
  return n;
}

void VXUtitiesMethod::addMatchLocalNotification(const std::optional<std::string>& matchID,
                                                const std::string& matchTime,
                                                const std::optional<std::string>& matchName, double lead) {
  if (auto n = matchLocalNotification(matchID, matchTime, matchName, lead)) {
    platform::Application::sharedApplication().scheduleLocalNotification(*n);
  }
}

// Matches by id alone, so it also takes reminders added singly with another lead. Notifications
// without an id in their user info stay, and a match without an id cancels nothing.
void VXUtitiesMethod::cancelMatchLocalNotification(const VXMatchInfo& match) {
  if (!match.matchId) return;
  auto& app = platform::Application::sharedApplication();
  for (const auto& n : app.scheduledLocalNotifications()) {
    const auto id = n.userInfo[kLocalNotifyMatchID].stringValue();
    if (id && *id == *match.matchId) app.cancelLocalNotification(n);
  }
}

// ---------------------------------------------------------------------- dates

std::optional<platform::Date> VXUtitiesMethod::dateFromString(const std::string& text, const std::string& format) {
  return platform::DateFormatter(format).dateFromString(text);
}

std::string VXUtitiesMethod::dateStringFromDate(const platform::Date& date, const std::string& format) {
  return platform::DateFormatter(format).stringFromDate(date);
}

// Cuts the five UTF-16 units from position 11: "2015-12-05 20:30:00" gives "20:30". The digits are
// not checked; a text under 17 units, such as a bare date, gives "00:00".
std::string VXUtitiesMethod::formatterHHhhDate(const std::string& matchTime) {
  if (platform::utf16Length(matchTime) < 17) return "00:00";
  return platform::utf16Substring(matchTime, 11, 5);
}

// Copies the digits as they stand, so "2015-03-05 20:30:00" keeps its zeros as "03月05日". A text
// under 11 units, a bare date among them, gives the fixed "1月1日".
std::string VXUtitiesMethod::formatterMMDDDate(const std::string& matchTime) {
  if (platform::utf16Length(matchTime) < 11) return "1月1日";
  return platform::utf16Substring(matchTime, 5, 2) + "月" + platform::utf16Substring(matchTime, 8, 2) + "日";
}

// Counts as the calendar's components do, from 1 for Sunday to 7 for Saturday. Any other number
// gives the bare "星期" instead of reading outside the table.
std::string VXUtitiesMethod::weekdayName(int64_t weekday) {
  static const char* const names[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
  if (weekday < 1 || weekday > 7) return "星期";
  return names[weekday - 1];
}

std::string VXUtitiesMethod::formatterMMDDDateWithWeek(const std::string& dateText) {
  const auto date = dateFromString(dateText, "yyyy-MM-dd");
  if (!date) return dateText;
  const auto parts = platform::Calendar::currentCalendar().components(*date);
  const std::string weekday = weekdayName(parts.weekday);
  const std::string today = dateStringFromDate(platform::Date::now(), "MM-dd");
  // Compares the "MM-dd" part of the given text with today's, while the weekday comes from the
  // full date: with today at 2015-06-01, "2013-06-01" gives "今天 星期六".
  if (platform::utf16Substring(dateText, 5, 5) == today) return "今天 " + weekday;
  return std::to_string(parts.month) + "月" + std::to_string(parts.day) + "日 " + weekday;
}

std::optional<platform::Date> VXUtitiesMethod::dateFromString(const std::string& text) {
  const auto halves = split(text, ' ');
  if (halves.size() < 2) return std::nullopt;
  const auto day = split(halves[0], '-');
  const auto time = split(halves[1], ':');
  // Extra pieces are ignored, missing ones are not: "2015-06 20:30:00" has two day pieces and
  // gives nothing.
  if (day.size() < 3 || time.size() < 3) return std::nullopt;
  const auto number = [](const std::string& s) {
    const int64_t v = platform::integerValueOfText(s);
    // The bounds keep the value inside an int and leave room for the subtractions of 1900 and 1
    // below.
    return static_cast<int>(std::clamp<int64_t>(v, -100000, 100000));
  };
  std::tm local{};
  local.tm_year = number(day[0]) - 1900;
  local.tm_mon = number(day[1]) - 1;
  local.tm_mday = number(day[2]);
  local.tm_hour = number(time[0]);
  local.tm_min = number(time[1]);
  local.tm_sec = number(time[2]);
  local.tm_isdst = 0;
  // mktime works in the C library's local zone and carries fields that are out of range into the
  // next larger one, so month 13 becomes January of the following year rather than a failure.
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return platform::Date{static_cast<double>(t)};
}

std::string VXUtitiesMethod::dateStringDescriptionByTimeOffset(int64_t days) {
  // A day counts as 86400 seconds here, and the date and the weekday are both taken from this one
  // instant, so they agree with each other.
  const platform::Date date = platform::Date::now().addingTimeInterval(static_cast<double>(days) * 86400.0);
  const auto parts = platform::Calendar::currentCalendar().components(date);
  return dateStringFromDate(date, "yyyy-MM-dd") + " " + weekdayName(parts.weekday);
}

std::string VXUtitiesMethod::totalTimeText(double seconds) {
  int64_t total = 0;
  // The comparison is false for negative values and for NaN, which both stay at 0. Huge values are
  // capped before the cast, which would otherwise be undefined. 3725.9 becomes 3725, then 1 hour,
  // 2 minutes and 5 seconds: "01:02:05". Hours are not wrapped at 24.
  if (seconds > 0) total = seconds >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::floor(seconds));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total % 3600 / 60), static_cast<long long>(total % 60));
  return buffer;
}

// ------------------------------------------------------- colours, texts, rest

platform::Color VXUtitiesMethod::colorWithHexColorString(const std::string& input) {
  const platform::Color black{0, 0, 0, 1};
  if (platform::utf16Length(input) < 6) return black;
  std::string s = input;
  // Lowering comes first because both the "0x" test and leadingHex() know lower case only; this is
  // how "0X3370CA" is accepted.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.rfind("0x", 0) == 0) {
    s = s.substr(2);
  } else if (s.rfind("#", 0) == 0) {
    s = s.substr(1);
  }
  // Exactly six units must remain once a prefix is gone: "#3370c" leaves five and "0x3370caff"
  // leaves eight, so both give black.
  if (platform::utf16Length(s) != 6) return black;
  const auto component = [&](size_t at) {
    // Two digits per component: "33" is 51, and 51 / 255 is 0.2. A pair with no leading digit
    // counts as 0 and does not spoil the other two.
    return static_cast<float>(leadingHex(platform::utf16Substring(s, at, 2))) / 255.0f;
  };
  return platform::Color{component(0), component(2), component(4), 1.0f};
}

// Counts plain spaces alone as blank, so a tab makes the answer false; an empty text gives true.
bool VXUtitiesMethod::checkAllIsBlankSpace(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos;
}

// With no group, "英超 (null)第5轮" becomes "英超 第5轮". The space behind the first part stays even when
// nothing follows it.
std::string VXUtitiesMethod::getMatchName(const VXMatchInfo& match) {
  std::string name = text(match.gameSType) + " " + text(match.groups) + text(match.stageName);
  replaceAll(name, "(null)", "");
  return name;
}

void VXUtitiesMethod::version() {
  const auto& bundle = platform::Bundle::mainBundle();
  (void)bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
  (void)bundle.objectForInfoDictionaryKey("CFBundleVersion");
}

void VXUtitiesMethod::writeMenuLog(const std::vector<std::string>& menuNames) {
  // Seeded once per process; its digit from 0 to 9 goes behind the time in the key, as in
  // "1433160001.5-7".
  static std::mt19937 generator{std::random_device{}()};
  const std::string key =
      Value(platform::Date::now().timeIntervalSince1970).textForm() + "-" +
      std::to_string(std::uniform_int_distribution<int>(0, 9)(generator));
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>" + platform::escapedForMarkup(key) +
      "</key>\n\t<array>\n";
  // Names are escaped so that a "<" or "&" in one does not break the XML. The dictionary holds
  // this call's key alone, and writing it replaces the file of the call before.
  for (const auto& name : menuNames) plist += "\t\t<string>" + platform::escapedForMarkup(name) + "</string>\n";
  plist += "\t</array>\n</dict>\n</plist>\n";
  // Nothing reads the log; a failed write is not worth telling anyone.
  (void)platform::writeFileAtomically(platform::documentsDirectory() + "/menuLog.plist", plist);
}

// --------------------------------------------------------------------- images

std::shared_ptr<platform::Image> VXUtitiesMethod::imageFromColor(const platform::Color& color, int64_t width,
                                                                 int64_t height) {
  return platform::Image::imageWithColor(color, platform::Size{double(width), double(height)}, 1.0);
}

int64_t VXUtitiesMethod::blurKernelSide(double level) {
  // A level from 0 to 1 gives a hundredfold side, and other levels, NaN included, use 50. The last
  // step makes the side odd, so that the box has a centre pixel: 90 gives 89, 5 gives 3, and 1 or
  // 0 gives -1, which means no blur.
  int64_t n = 50;
  if (level >= 0 && level <= 1) n = static_cast<int64_t>(level * 100);
  return n - (n % 2) - 1;
}

std::shared_ptr<platform::Image> VXUtitiesMethod::blurryImage(const std::shared_ptr<platform::Image>& image,
                                                              double level) {
  if (!image) return nullptr;
  const int64_t k = blurKernelSide(level);
  if (k < 1) return image;  // no kernel to blur with
  const std::vector<uint8_t> source = image->pixelData();
  // Same length and row stride as the source, since the convolution writes row for row into it. On
  // failure the caller gets the very image it passed in, so the result is not necessarily a new
  // object.
  std::vector<uint8_t> blurred(source.size());
  if (!platform::boxConvolveARGB8888(source.data(), blurred.data(), image->pixelWidth(), image->pixelHeight(),
                                     image->bytesPerRow(), k, k)) {
    return image;
  }
  auto result = platform::Image::imageWithPixels(image->pixelWidth(), image->pixelHeight(), image->bytesPerRow(),
                                                 std::move(blurred), image->scale());
  return result ? result : image;
}

std::string VXUtitiesMethod::dataWithImage(const std::shared_ptr<platform::Image>& image,
                                           const platform::Size& size) {
  if (!image) return "";
  // Drawn at scale 1.0, so the size given is the pixel size of the JPEG.
  return image->imageDrawnInSize(size, 1.0)->jpegRepresentation(0.8);
}

std::shared_ptr<platform::Image> VXUtitiesMethod::imageCompressForWidth(const std::shared_ptr<platform::Image>& image,
                                                                        double targetWidth) {
  // The test also catches a width that is NaN, and keeps the division below from dividing by zero.
  // A 200 x 100 image brought to width 50 gets height 50 * 100 / 200 = 25.
  if (!image || !(image->size().width > 0)) return image;
  const double height = targetWidth * image->size().height / image->size().width;
  return image->imageDrawnInSize(platform::Size{targetWidth, height}, 1.0);
}

// ----------------------------------------------------------------- animations

void VXUtitiesMethod::showLoading() {
  auto window = platform::Window::keyWindow();
  if (!window) return;
  auto imageView = std::make_shared<platform::ImageView>(platform::Rect(0, 0, 200, 100));
  std::vector<std::shared_ptr<platform::Image>> images;
  for (int i = 1; i <= 16; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Loading%03d", i);
    // A frame that cannot be loaded is skipped, and the ones after it move up.
    if (auto image = platform::Image::imageNamed(name)) images.push_back(image);
  }
  imageView->setAnimationImages(images);
  // The time for one round of all frames: with 16 of them each shows for 0.075 s. The repeat count
  // of 0 below means without end, so the animation runs until hiddenLoading() stops it.
  imageView->setAnimationDuration(1.2);
  imageView->setAnimationRepeatCount(0);
  // The tag is the one link to hiddenLoading(). Each call adds a view of its own and
  // hiddenLoading() takes away one, so the calls belong in pairs.
  imageView->setTag(kLoadingViewTag);
  window->addSubview(imageView);
  imageView->startAnimating();
}

void VXUtitiesMethod::hiddenLoading() {
  auto window = platform::Window::keyWindow();
  if (!window) return;
  auto view = window->viewWithTag(kLoadingViewTag);
  if (!view) return;
  // The lookup returns a plain view, so the cast decides whether there is an animation to stop;
  // the view is removed either way.
  if (auto imageView = std::dynamic_pointer_cast<platform::ImageView>(view)) imageView->stopAnimating();
  view->removeFromSuperview();
}

void VXUtitiesMethod::loadingAnimation(bool on) {
  auto window = platform::Window::keyWindow();
  if (!window) return;
  auto existing = window->viewWithTag(kLoadingAnimationTag);
  if (on) {
    // The view added carries no tag, so nothing ever finds it again.
    if (!existing) window->addSubview(std::make_shared<platform::ImageView>());
  } else if (existing) {
    existing->removeFromSuperview();
  }
}

void VXUtitiesMethod::heartbeatView(const std::shared_ptr<platform::View>& view, double repeatCount, double maxSize,
                                    double durationPerBeat) {
  // Written as a negation so that NaN is turned away too; exactly 0.1 is also too short.
  if (!view || !(durationPerBeat > 0.1)) return;
  platform::KeyframeAnimation animation;
  animation.keyPath = "transform";
  animation.values = {0.8, maxSize, maxSize - 0.3, 1.0};
  // Fractions of one beat, paired by position with the values above. With a largest size of 1.4
  // and a beat of 0.5 s, the view reaches 1.4 after 0.1 s, 1.1 after 0.3 s and 1.0 at the end.
  animation.keyTimes = {0.05, 0.2, 0.6, 1.0};
  animation.duration = durationPerBeat;
  animation.repeatCount = repeatCount;
  animation.fillModeForwards = true;
  view->addAnimation(animation, "heartbeatView");
}
