/*
 * Holds the mail facts of the machine behind a mutex and tells the composer's delegate how the
 * user left it. The facts are asked for anew on each query, so an install shows in the next
 * answer.
 */
#include "platform/app/mail_composer.h"

#include <mutex>

namespace platform {
namespace {

std::mutex mailSupportMutex;
std::optional<MailSupport>& installedMailSupport() {
  static auto* support = new std::optional<MailSupport>();
  return *support;
}

}  // namespace

MailSupport MailSupport::current() {
  std::lock_guard<std::mutex> lock(mailSupportMutex);
  // With nothing installed, or after install(std::nullopt), the struct's own defaults answer.
  return installedMailSupport().value_or(MailSupport{});
}

void MailSupport::install(const std::optional<MailSupport>& support) {
  std::lock_guard<std::mutex> lock(mailSupportMutex);
  installedMailSupport() = support;
}

bool MailComposer::isAvailable() { return MailSupport::current().composerAvailable; }

bool MailComposer::canSendMail() {
  // One copy serves both tests, so the two flags come from the same install.
  const MailSupport support = MailSupport::current();
  return support.composerAvailable && support.accountConfigured;
}

void MailComposer::addAttachmentData(const std::string& data, const std::string& mimeType,
                                     const std::string& fileName) {
  attachments_.push_back(Attachment{data, mimeType, fileName});
}

void MailComposer::setMessageBody(const std::string& body, bool isHTML) {
  body_ = body;
  bodyIsHTML_ = isHTML;
}

void MailComposer::finishWithResult(MailComposeResult result, const std::optional<Error>& error) {
  // Keeps the composer alive if the delegate drops the last other reference during the call. The
  // composer must already be owned by a shared_ptr, or shared_from_this throws.
  auto keep = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->mailComposeControllerDidFinish(*this, result, error);
}

}  // namespace platform
