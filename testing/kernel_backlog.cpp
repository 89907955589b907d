#include "testing/kernel_backlog.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

namespace {

// Columns of a CPU's line: processed, dropped, time_squeeze, six unused,
// received_rps, flow_limit_count, then (from 5.10) the backlog length and the
// CPU's index, then (later kernels) the input and process queue lengths.
constexpr size_t kBacklogColumn = 11;
constexpr size_t kColumnsWithBacklog = 13;

}  // namespace

std::optional<uint64_t> parse_softnet_backlog(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  uint64_t total = 0;
  bool any = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> columns{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (columns.empty()) continue;
    if (columns.size() < kColumnsWithBacklog) return std::nullopt;
    const std::string& column = columns[kBacklogColumn];
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(column.data(), column.data() + column.size(), value, 16);
    if (error != std::errc() || end != column.data() + column.size()) return std::nullopt;
    total += value;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

std::optional<uint64_t> kernel_receive_backlog() {
  std::ifstream file("/proc/net/softnet_stat");
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return parse_softnet_backlog(text);
}

}  // namespace testing_support
