// The fuzz targets the replay program can run, by name. The table is made by
// the build (project_fuzz_replays() in cmake/ProjectOptions.cmake): each entry
// point is a target's LLVMFuzzerTestOneInput compiled under a name of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzzing {

struct ReplayTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

std::span<const ReplayTarget> replayTargets();

}  // namespace fuzzing
