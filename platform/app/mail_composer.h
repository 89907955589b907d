#pragma once
// The platform's mail composer, as a recording stand-in: a screen the
// application fills (subject, recipients, copies, attachments, body) and
// presents, where the user would write and send the mail. Nothing is sent:
// tests read what the composer holds and finish it with a result, which
// tells its delegate.
//
// Whether the system has the composer at all and whether a mail account is
// set up are facts of the machine, MailSupport: by default the composer
// exists and no account is set up (this machine sends no mail). Tests
// install their own.
//
// Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/ui/view_controller.h"

namespace platform {

class MailComposer;

struct MailSupport {
  bool composerAvailable = true;
  bool accountConfigured = false;

  static MailSupport current();
  static void install(const std::optional<MailSupport>& support);
};

// The platform's values.
enum class MailComposeResult { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };

// Every operation is optional.
class MailComposeDelegate {
 public:
  virtual ~MailComposeDelegate() = default;
  virtual void mailComposeControllerDidFinish(MailComposer& controller, MailComposeResult result,
                                              const std::optional<Error>& error) {
    (void)controller, (void)result, (void)error;
  }
};

class MailComposer : public ViewController {
 public:
  struct Attachment {
    std::string data;
    std::string mimeType;
    std::string fileName;
    friend bool operator==(const Attachment&, const Attachment&) = default;
  };

  // Whether the system has the composer (MailSupport.composerAvailable).
  static bool isAvailable();
  // Whether the device can send mail now: a mail account is set up.
  static bool canSendMail();

  std::shared_ptr<MailComposeDelegate> mailComposeDelegate() const { return delegate_.lock(); }
  void setMailComposeDelegate(std::weak_ptr<MailComposeDelegate> delegate) { delegate_ = std::move(delegate); }

  const std::string& subject() const { return subject_; }
  void setSubject(const std::string& subject) { subject_ = subject; }
  const std::vector<std::string>& toRecipients() const { return to_; }
  void setToRecipients(const std::vector<std::string>& recipients) { to_ = recipients; }
  const std::vector<std::string>& ccRecipients() const { return cc_; }
  void setCcRecipients(const std::vector<std::string>& recipients) { cc_ = recipients; }
  const std::vector<std::string>& bccRecipients() const { return bcc_; }
  void setBccRecipients(const std::vector<std::string>& recipients) { bcc_ = recipients; }
  // Attachments in the order added.
  void addAttachmentData(const std::string& data, const std::string& mimeType, const std::string& fileName);
  const std::vector<Attachment>& attachments() const { return attachments_; }
  void setMessageBody(const std::string& body, bool isHTML);
  const std::string& messageBody() const { return body_; }
  bool isBodyHTML() const { return bodyIsHTML_; }

  // Test entry: the user leaves the composer (cancels, saves, sends, or the
  // sending fails); the delegate is told. The error goes with Failed.
  void finishWithResult(MailComposeResult result, const std::optional<Error>& error = std::nullopt);

 private:
  std::weak_ptr<MailComposeDelegate> delegate_;
  std::string subject_;
  std::vector<std::string> to_;
  std::vector<std::string> cc_;
  std::vector<std::string> bcc_;
  std::vector<Attachment> attachments_;
  std::string body_;
  bool bodyIsHTML_ = false;
};

}  // namespace platform
