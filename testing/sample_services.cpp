#include "testing/sample_services.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "testing/temp_dir.h"

namespace testing_support {
namespace {

struct AnswerFile {
  std::string path;  // "/sis-web/app/setting/getMenu"
  std::optional<std::pair<std::string, std::string>> when;
  std::string text;
};

// Every "{{media}}" in the text replaced by the stream server's address.
std::string withMediaAddress(std::string text, const std::string& address) {
  static const std::string kPlaceholder = "{{media}}";
  for (size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at + address.size()))
    text.replace(at, kPlaceholder.size(), address);
  return text;
}

std::vector<AnswerFile> readAnswerFiles(const std::filesystem::path& root, const std::string& mediaAddress) {
  std::vector<AnswerFile> files;
  if (!std::filesystem::is_directory(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    AnswerFile file;
    file.text = withMediaAddress(readFile(entry.path().string()), mediaAddress);
    std::string relative = std::filesystem::relative(entry.path(), root).replace_extension().generic_string();
    if (const size_t at = relative.find('@'); at != std::string::npos) {
      const std::string condition = relative.substr(at + 1);
      const size_t equals = condition.find('=');
      if (equals == std::string::npos) continue;
      file.when = std::make_pair(condition.substr(0, equals), condition.substr(equals + 1));
      relative = relative.substr(0, at);
    }
    file.path = "/" + relative;
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

SampleServices::SampleServices(const std::string& dataDirectory) {
  // Sports answers by path, then by one parameter's value.
  using Conditional = std::vector<std::pair<std::pair<std::string, std::string>, std::string>>;
  std::map<std::string, Conditional> conditional;
  std::map<std::string, std::string> general;
  for (auto& file : readAnswerFiles(std::filesystem::path(dataDirectory) / "sports", mediaBaseUrl())) {
    ++answers_;
    if (file.when) {
      conditional[file.path].emplace_back(*file.when, file.text);
    } else {
      general[file.path] = file.text;
      sports_.setJson(file.path, file.text);
    }
  }
  for (auto& [path, conditionalAnswers] : conditional) {
    // A copy the lambda can capture (clang 14 captures no structured binding).
    auto answers = std::move(conditionalAnswers);
    std::optional<std::string> fallback;
    if (auto it = general.find(path); it != general.end()) fallback = it->second;
    sports_.setHandler(path, [answers, fallback](const RecordedRequest& request) {
      FixtureReply reply;
      for (const auto& [when, text] : answers) {
        auto it = request.queryParameters.find(when.first);
        if (it != request.queryParameters.end() && it->second == when.second) {
          reply.body = text;
          return reply;
        }
      }
      if (fallback) {
        reply.body = *fallback;
      } else {
        reply.status = 404;
        reply.contentType = "text/plain";
        reply.body = "not in the sample data";
      }
      return reply;
    });
  }
  for (auto& file : readAnswerFiles(std::filesystem::path(dataDirectory) / "comments", mediaBaseUrl())) {
    ++answers_;
    if (file.when) {
      comments_.setJsonFor(file.path, file.when->first, file.when->second, file.text);
    } else {
      comments_.setJson(file.path, file.text);
    }
  }
}

std::string SampleServices::mediaBaseUrl() const { return "http://localhost:" + std::to_string(media_.port()); }

nlohmann::json SampleServices::bundleSettings() const {
  return nlohmann::json{{"SportsResourceHost", sports_.baseUrl()},
                        {"SportsUserHost", sports_.baseUrl()},
                        {"SportsStagingHost", sports_.baseUrl()},
                        {"PlayUrlServiceBaseUrl", sports_.baseUrl()},
                        {"CommentsServiceHost", comments_.baseUrl()}};
}

}  // namespace testing_support
