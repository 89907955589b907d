#pragma once
// Test support shared by the download tests: the signing salt of a test
// engine, the transfers' range size and how long a test waits for a
// transfer.
#include <chrono>
#include <cstdint>

#include "engine/logic/download/curl_task.h"

namespace logic::download::testing {

constexpr const char* kTestSalt = "test-salt";
constexpr int64_t kMiB = CurlTask::kRangeBytes;

// What the tests wait for at most: a transfer thread on a loaded machine.
constexpr std::chrono::milliseconds kWaitBudget{60'000};

}  // namespace logic::download::testing
