#pragma once
// The image loader of image views and buttons, as a recording stand-in:
// nothing is fetched. A request shows its placeholder at once (an absent
// placeholder clears the image) and is recorded; a test then finishes it
// with an image or an error, which sets the image on the view (or the
// button's background for its state) and runs the completion. A newer
// request for the same view (and button state) replaces an older one that
// is still pending: the older one never completes. A request for an address
// that is not a well-formed http or https URL (web_view.h) fails at once
// with an error and keeps the placeholder.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/ui/button.h"
#include "platform/ui/image.h"
#include "platform/ui/image_view.h"

namespace platform {

enum ImageLoaderOptions : unsigned {
  ImageLoaderOptionNone = 0,
  ImageLoaderOptionRetryFailed = 1 << 0,
  ImageLoaderOptionLowPriority = 1 << 1,
};

class ImageLoader {
 public:
  static inline const char* const kErrorDomain = "platform.ImageLoader";
  static constexpr int64_t kErrorBadURL = -1;

  // The image (null on failure), the error (on failure) and the address.
  using Completion = std::function<void(std::shared_ptr<Image> image, const std::optional<Error>& error,
                                        const std::string& url)>;

  struct Request {
    std::string url;
    std::shared_ptr<Image> placeholder;
    unsigned options = 0;
    std::weak_ptr<View> target;
    // The button state whose background image the request sets; absent for
    // an image view.
    std::optional<unsigned> buttonState;
    enum class Outcome { Pending, Succeeded, Failed, Replaced } outcome = Outcome::Pending;
  };

  static ImageLoader& shared();

  void setImageWithURL(ImageView& view, const std::string& url, std::shared_ptr<Image> placeholder = nullptr,
                       unsigned options = 0, Completion completion = nullptr);
  void setBackgroundImageWithURL(Button& button, const std::string& url, unsigned state,
                                 std::shared_ptr<Image> placeholder = nullptr, unsigned options = 0,
                                 Completion completion = nullptr);

  // The requests made since the last reset, in order: every pending one and
  // the latest kFinishedKept that have finished.
  static constexpr size_t kFinishedKept = 1000;
  std::vector<Request> requests() const;
  // Test side: finishes every pending request for the address with the
  // image, or with the error; answers how many there were.
  size_t finishRequests(const std::string& url, const std::shared_ptr<Image>& image);
  size_t failRequests(const std::string& url, const Error& error);
  // Forgets every request (pending ones never complete).
  void reset();

 private:
  struct Entry {
    Request request;
    Completion completion;
  };
  void start(View& target, const std::string& url, std::shared_ptr<Image> placeholder, unsigned options,
             std::optional<unsigned> state, Completion completion);
  size_t finish(const std::string& url, const std::shared_ptr<Image>& image, const std::optional<Error>& error);
  static void apply(const Request& request, const std::shared_ptr<Image>& image);
  void trim();

  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace platform
