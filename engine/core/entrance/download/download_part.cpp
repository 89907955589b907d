/*
 * Hands each server call straight to the shared manager, with no state, locking or checks of its
 * own, so results and callback timing are the manager's.
 */
#include "engine/core/entrance/download/download_part.h"

#include <utility>

#include "engine/logic/download/manager.h"

namespace core::entrance {

// The manager must not be null, since no method checks it before use.
DownloadManagerPart::DownloadManagerPart(std::shared_ptr<logic::download::Manager> manager)
    : manager_(std::move(manager)) {}

bool DownloadManagerPart::initialize() { return manager_->initialize(); }

bool DownloadManagerPart::stop() { return manager_->stop(); }

void DownloadManagerPart::stopRunning() { manager_->stopRunning(); }

void DownloadManagerPart::networkChanged() { manager_->networkChanged(); }

void DownloadManagerPart::addTask(const std::string& url, const json::Value& params, bool readd, AddDone done) {
  manager_->addTask(url, params, readd, logic::download::Manager::AddDone(std::move(done)));
}

void DownloadManagerPart::control(const std::string& action, const std::string& taskId, const json::Value& params,
                                  ControlDone done) {
  manager_->control(action, taskId, params, logic::download::Manager::ControlDone(std::move(done)));
}

// The reply is head, the records, then tail: "{"list":[" and "]}" around an empty list give
// "{"list":[]}". A listing still under way at stop never calls done.
void DownloadManagerPart::listState(std::string head, std::string tail, ListDone done) {
  manager_->listState(std::move(head), std::move(tail), std::move(done));
}

}  // namespace core::entrance
