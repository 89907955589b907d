#pragma once
// A line of a transfer, written while its link to the engine holds
// (TransferLink, curl_task.h): a thread left to end after the engine's stop
// logs nothing.
#include <mutex>

#include "engine/core/common/log.h"

#define TRANSFER_LOG(link, level, ...)                                       \
  do {                                                                       \
    const std::unique_lock<std::mutex> transfer_log_held = (link).holdLog(); \
    if (transfer_log_held.owns_lock()) ENGINE_LOG(level, __VA_ARGS__);       \
  } while (0)
