#pragma once
// Plugs the offline downloads into a local server: the adapter gives the
// download manager the server's interface and forwards every call to it, so
// the manager knows nothing of the server.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/entrance/server_parts.h"

namespace logic::download {
class Manager;
}

namespace core::entrance {

class DownloadManagerPart : public DownloadManagerInterface {
 public:
  explicit DownloadManagerPart(std::shared_ptr<logic::download::Manager> manager);

  bool initialize() override;
  bool stop() override;
  void stopRunning() override;
  void networkChanged() override;
  void addTask(const std::string& url, const json::Value& params, bool readd, AddDone done) override;
  void control(const std::string& action, const std::string& taskId, const json::Value& params,
               ControlDone done) override;
  void listState(std::string head, std::string tail, ListDone done) override;

 private:
  std::shared_ptr<logic::download::Manager> manager_;
};

}  // namespace core::entrance
