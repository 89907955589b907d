#pragma once
// The application's home directory with its Documents, Library/Caches and
// Library/Preferences folders, and whole-file reads and atomic writes.
//
// The home directory is the PLATFORM_HOME environment variable when set, else
// ~/.local/share/<bundle identifier>; tests point it at a temporary directory
// with ScopedHomeDirectory. The folders are created when first asked for.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string homeDirectory();
// Replaces the home directory; an empty path returns to the default.
void setHomeDirectory(const std::string& path);
std::string documentsDirectory();
std::string cachesDirectory();
std::string preferencesDirectory();
// The container that the applications of one group share
// ("group.<bundle identifier>"): <home>/AppGroups/<identifier>, made when
// first asked for and open to its owner only (mode 0700). Nothing for an
// identifier that is not a plain folder name (letters, digits, '.', '-',
// '_') or when the folder cannot be made.
std::optional<std::string> containerDirectoryForApplicationGroup(const std::string& identifier);

bool fileExists(const std::string& path);
bool createDirectories(const std::string& path);
// Writes the whole file through a temporary file in the same folder that is
// renamed over the old one, so readers see the old or the new content, never
// a part. New files are readable by their owner only. False on any failure
// (the old file then stays as it was).
bool writeFileAtomically(const std::string& path, std::string_view data);
// The whole file; nothing when it is missing, unreadable or larger than
// maxBytes.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

class ScopedHomeDirectory {
 public:
  explicit ScopedHomeDirectory(const std::string& path) { setHomeDirectory(path); }
  ~ScopedHomeDirectory() { setHomeDirectory(""); }
  ScopedHomeDirectory(const ScopedHomeDirectory&) = delete;
  ScopedHomeDirectory& operator=(const ScopedHomeDirectory&) = delete;
};

}  // namespace platform
