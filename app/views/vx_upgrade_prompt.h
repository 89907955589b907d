#pragma once
// The upgrade prompt that several actions show in place of their own
// feature (signing in from the account header, sharing a news page or a
// match, the comment bar's controls): an alert (VXAlertView::showMessage)
// whose one button leads to the application's store page.
//
// With the network down it shows the fixed texts at once. Otherwise it asks
// the sports service's staging host for "/sis-web/app/wotZin/get?version=1.0"
// (no parameters or headers of the application, a 2 s time-out, without
// blocking the main loop) and shows "data.title", "data.content" and
// "data.buttonName" of the JSON answer; a failed request, an answer that is
// not JSON, or a key that is missing or not a text gives the fixed text for
// that key. Nothing is cached: every call asks again. Main thread only.
class VXUpgradePrompt {
 public:
  static inline const char* const kPath = "/sis-web/app/wotZin/get?version=1.0";
  static constexpr double kFetchTimeout = 2.0;
  static inline const char* const kFixedTitle = "升级吧";
  static inline const char* const kFixedContent = "我们看球都不干了,赶紧升级吧!";
  static inline const char* const kFixedButtonName = "点我升级";

  static void show();
};
