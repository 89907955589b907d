#include "platform/foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/foundation/environment.h"

namespace platform {
namespace {

std::mutex homeMutex;
std::string& homeOverride() {
  static auto* path = new std::string();
  return *path;
}

bool safeFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string folder(const std::string& relative) {
  std::string path = homeDirectory() + "/" + relative;
  createDirectories(path);
  return path;
}

}  // namespace

std::string homeDirectory() {
  {
    std::lock_guard<std::mutex> lock(homeMutex);
    if (!homeOverride().empty()) return homeOverride();
  }
  if (const char* env = std::getenv("PLATFORM_HOME"); env && *env) return env;
  std::string name = Bundle::mainBundle().bundleIdentifier();
  if (!safeFolderName(name)) name = "application";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/" + name;
}

void setHomeDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(homeMutex);
  homeOverride() = path;
}

std::string documentsDirectory() { return folder("Documents"); }
std::string cachesDirectory() { return folder("Library/Caches"); }
std::string preferencesDirectory() { return folder("Library/Preferences"); }

std::optional<std::string> containerDirectoryForApplicationGroup(const std::string& identifier) {
  if (!safeFolderName(identifier)) return std::nullopt;
  const std::string groups = homeDirectory() + "/AppGroups";
  const std::string path = groups + "/" + identifier;
  if (!createDirectories(path)) return std::nullopt;
  // Other users of the machine see neither the groups nor their files.
  if (::chmod(groups.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0) return std::nullopt;
  return path;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool createDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

bool writeFileAtomically(const std::string& path, std::string_view data) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) return false;
  std::string pattern = dir + "/." + name + ".tmp-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return false;
  bool ok = true;
  size_t written = 0;
  while (ok && written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.data(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.data());
  return ok;
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace platform
