/*
 * Keeps a list of image requests and carries each from pending to an outcome without fetching
 * anything. Both public setters go through start, which records the request and shows the
 * placeholder; finish later settles the pending requests for an address and hands the result to
 * apply. Targets are held weakly, so a request never keeps its view alive.
 */
#include "platform/ui/image_loader.h"

#include "platform/ui/web_view.h"

namespace platform {

ImageLoader& ImageLoader::shared() {
  static auto* loader = new ImageLoader();
  return *loader;
}

void ImageLoader::setImageWithURL(ImageView& view, const std::string& url, std::shared_ptr<Image> placeholder,
                                  unsigned options, Completion completion) {
  start(view, url, std::move(placeholder), options, std::nullopt, std::move(completion));
}

void ImageLoader::setBackgroundImageWithURL(Button& button, const std::string& url, unsigned state,
                                            std::shared_ptr<Image> placeholder, unsigned options,
                                            Completion completion) {
  start(button, url, std::move(placeholder), options, state, std::move(completion));
}

// A target that is gone is skipped quietly, yet the caller still settles the request and runs its
// completion.
void ImageLoader::apply(const Request& request, const std::shared_ptr<Image>& image) {
  auto target = request.target.lock();
  if (!target) return;
  if (request.buttonState) {
    if (auto button = std::dynamic_pointer_cast<Button>(target)) button->setBackgroundImage(image, *request.buttonState);
  } else if (auto view = std::dynamic_pointer_cast<ImageView>(target)) {
    view->setImage(image);
  }
}

void ImageLoader::start(View& target, const std::string& url, std::shared_ptr<Image> placeholder, unsigned options,
                        std::optional<unsigned> state, Completion completion) {
  // The state is part of the match, so a button can have one pending request for each state; for
  // image views both sides are empty and compare equal.
  for (auto& e : entries_) {
    if (e->request.outcome == Request::Outcome::Pending && e->request.target.lock().get() == &target &&
        e->request.buttonState == state) {
      e->request.outcome = Request::Outcome::Replaced;
      e->completion = nullptr;
    }
  }
  auto entry = std::make_shared<Entry>();
  entry->request = Request{url, placeholder, options, target.weak_from_this(), state, Request::Outcome::Pending};
  entry->completion = std::move(completion);
  entries_.push_back(entry);
  // Trimming comes while the new entry is still pending, so it cannot be dropped here.
  trim();
  apply(entry->request, placeholder);
  // A bad address is refused only after recording and showing the placeholder, and its completion
  // runs before this call returns.
  if (!isLoadableWebURL(url)) {
    entry->request.outcome = Request::Outcome::Failed;
    auto done = std::move(entry->completion);
    entry->completion = nullptr;
    if (done) done(nullptr, Error(kErrorDomain, kErrorBadURL), url);
  }
}

std::vector<ImageLoader::Request> ImageLoader::requests() const {
  std::vector<Request> list;
  for (const auto& e : entries_) list.push_back(e->request);
  return list;
}

size_t ImageLoader::finish(const std::string& url, const std::shared_ptr<Image>& image,
                           const std::optional<Error>& error) {
  // Shared copies keep the entries alive if a completion calls reset or starts a request that
  // trims the list. Requests a completion makes for the same address are not in this batch and
  // stay pending.
  std::vector<std::shared_ptr<Entry>> due;
  for (auto& e : entries_) {
    if (e->request.outcome == Request::Outcome::Pending && e->request.url == url) due.push_back(e);
  }
  for (auto& e : due) {
    // A completion may start new requests; each entry finishes once.
    if (e->request.outcome != Request::Outcome::Pending) continue;
    e->request.outcome = error ? Request::Outcome::Failed : Request::Outcome::Succeeded;
    if (!error) apply(e->request, image);
    auto done = std::move(e->completion);
    e->completion = nullptr;
    if (done) done(error ? nullptr : image, error, url);
  }
  // Counts the requests pending at the start, including one that a completion replaced meanwhile.
  return due.size();
}

size_t ImageLoader::finishRequests(const std::string& url, const std::shared_ptr<Image>& image) {
  return finish(url, image, std::nullopt);
}

size_t ImageLoader::failRequests(const std::string& url, const Error& error) { return finish(url, nullptr, error); }

void ImageLoader::trim() {
  // The record keeps every pending request and the latest finished ones.
  size_t finished = 0;
  for (const auto& e : entries_) finished += e->request.outcome != Request::Outcome::Pending ? 1 : 0;
  // Erases from the front, oldest request first: with 1002 finished entries the first two go, and
  // pending ones between them stay.
  for (auto it = entries_.begin(); finished > kFinishedKept && it != entries_.end();) {
    if ((*it)->request.outcome != Request::Outcome::Pending) {
      it = entries_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

void ImageLoader::reset() { entries_.clear(); }

}  // namespace platform
