// Runs one fuzz target over files given on the command line:
//   fuzz_replay <target> <file or directory>...
// A directory means every regular file inside it (not recursive). Exits
// non-zero when the target is unknown or no input was found, so a misnamed
// target or a missing corpus fails loudly instead of passing empty.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/replay_targets.h"

namespace {
void runFile(const fuzzing::ReplayTarget& target, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Copy into an exactly-sized heap buffer so AddressSanitizer sees over-reads.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  target.run(exact.empty() ? nullptr : exact.data(), exact.size());
}

const fuzzing::ReplayTarget* findTarget(const char* name) {
  for (const auto& target : fuzzing::replayTargets()) {
    if (std::strcmp(target.name, name) == 0) {
      return &target;
    }
  }
  return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  const fuzzing::ReplayTarget* target = argc > 1 ? findTarget(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <file or directory>...\n", argv[0]);
    if (argc > 1) {
      std::fprintf(stderr, "no fuzz target is named \"%s\"; the targets are:\n", argv[1]);
    } else {
      std::fprintf(stderr, "the targets are:\n");
    }
    for (const auto& known : fuzzing::replayTargets()) {
      std::fprintf(stderr, "  %s\n", known.name);
    }
    return 2;
  }
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) {
          runFile(*target, entry.path());
          ++count;
        }
      }
    } else if (std::filesystem::is_regular_file(arg)) {
      runFile(*target, arg);
      ++count;
    }
  }
  std::printf("replayed %zu inputs with %s\n", count, target->name);
  return count == 0 ? 1 : 0;
}
