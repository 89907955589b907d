#pragma once
// The deployment's values of the about, feedback and diagnostics pages: the
// system report mail's recipient and its five copy recipients, the feedback
// QQ group's number and the about page's legal notice line. They come from
// the main bundle's information dictionary ("DiagnosticsReportRecipient",
// "DiagnosticsReportCopyRecipients" (an array of texts), "FeedbackGroupNumber",
// "AboutLegalNotice") and fall back to addresses under ".invalid", a
// placeholder group number and a notice of our own. Tests install their own.
#include <optional>
#include <string>
#include <vector>

struct AboutPagesSettings {
  std::string reportRecipient = "report@diagnostics.invalid";
  std::vector<std::string> reportCopyRecipients = {"copy1@diagnostics.invalid", "copy2@diagnostics.invalid",
                                                   "copy3@diagnostics.invalid", "copy4@diagnostics.invalid",
                                                   "copy5@diagnostics.invalid"};
  std::string feedbackGroupNumber = "000000000";
  std::string legalNotice = "Copyright © 2015 ArenixDudo. All Rights Reserved.";

  // Installed values, else the bundle's, else the defaults.
  static AboutPagesSettings current();
  static void install(const std::optional<AboutPagesSettings>& settings);
};
