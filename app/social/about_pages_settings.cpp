/*
 * Resolves the texts of the about, feedback and diagnostics pages anew on every call. An installed
 * set wins outright; otherwise a default set is overlaid, field by field, with the main bundle's
 * entries. Nothing read from the bundle is kept, so a changed dictionary shows in the next call.
 * The installed set is shared state, and both its reader and its writer take the mutex.
 */
#include "app/social/about_pages_settings.h"

#include <mutex>

#include "platform/foundation/environment.h"

namespace {

std::mutex aboutPagesSettingsMutex;
// Allocated once and not deleted, so it stays valid while other statics are destroyed at exit.
std::optional<AboutPagesSettings>& installedAboutPagesSettings() {
  static auto* settings = new std::optional<AboutPagesSettings>();
  return *settings;
}

platform::Value aboutPagesBundleValue(const char* key) {
  return platform::Bundle::mainBundle().objectForInfoDictionaryKey(key);
}

// Leaves the field at its default when the entry is missing, is not readable as text or is empty.
void readAboutPagesText(const char* key, std::string& field) {
  auto value = aboutPagesBundleValue(key).stringValue();
  if (value && !value->empty()) field = *value;
}

}  // namespace

AboutPagesSettings AboutPagesSettings::current() {
  {
    // The set is copied out under the lock, which is released before the bundle is read.
    std::lock_guard<std::mutex> lock(aboutPagesSettingsMutex);
    if (installedAboutPagesSettings()) return *installedAboutPagesSettings();
  }
  AboutPagesSettings settings;
  readAboutPagesText("DiagnosticsReportRecipient", settings.reportRecipient);
  const platform::Value copies = aboutPagesBundleValue("DiagnosticsReportCopyRecipients");
  if (copies.isArray()) {
    // An array replaces the default copies as a whole: {"a", "", "b"} gives two recipients, and an
    // empty array gives none.
    settings.reportCopyRecipients.clear();
    for (const platform::Value& copy : copies.elements()) {
      if (auto address = copy.stringValue(); address && !address->empty()) {
        settings.reportCopyRecipients.push_back(*address);
      }
    }
  }
  readAboutPagesText("FeedbackGroupNumber", settings.feedbackGroupNumber);
  readAboutPagesText("AboutLegalNotice", settings.legalNotice);
  return settings;
}

void AboutPagesSettings::install(const std::optional<AboutPagesSettings>& settings) {
  std::lock_guard<std::mutex> lock(aboutPagesSettingsMutex);
  installedAboutPagesSettings() = settings;
}
