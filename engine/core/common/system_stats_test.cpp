/*
 * Checks how System turns the readings of a SystemFacts source into CPU, memory, disk and process
 * figures. Three of the tests fill a FixedSystemFacts, install it through ScopedSystemFacts and
 * compare the results with numbers worked out by hand; the last installs nothing, so it reads the
 * host and mostly checks ranges and relations. The source is shared by the whole process, so the
 * order of declarations matters: the scoped object comes after the facts it points to and is
 * destroyed before them, which puts the host source back for the next test.
 */
#include "engine/core/common/system_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "testing/temp_dir.h"

namespace core::common {
namespace {

TEST(SystemTest, CpuUsageIsSinceBootFirstThenBetweenSamples) {
  FixedSystemFacts facts;
  facts.cpus = 4;
  ScopedSystemFacts installed(facts);
  System system;
  EXPECT_EQ(system.coreCount, 1);

  struct Step {
    int64_t user, nice, sys, idle;
    double usage;
  };
  // Each row after the first is judged against the row above it, so their order is part of the
  // test. The first has 10+5+5 busy ticks out of 100, which is 20%. In the last the user counter
  // drops by 10 while idle grows by 60, and the usage must be 0, not negative.
  const Step steps[] = {
      {10, 5, 5, 80, 20.0},     // first sample: average since boot
      {40, 5, 5, 80, 100.0},    // 30 busy, 0 idle
      {50, 5, 15, 100, 50.0},   // 20 busy, 20 idle
      {50, 5, 15, 140, 0.0},    // no busy ticks in between
      {40, 5, 15, 200, 0.0},    // counters went backwards
  };
  for (const Step& step : steps) {
    facts.ticks = CpuTimes();
    facts.ticks.userTime = step.user;
    facts.ticks.niceTime = step.nice;
    facts.ticks.systemTime = step.sys;
    facts.ticks.idleTime = step.idle;
    facts.ticks.ioWaitTime = 1000;  // only the four counters are sampled
    ASSERT_TRUE(system.updateCpuUsage());
    EXPECT_DOUBLE_EQ(system.usagePercent, step.usage) << step.user;
    EXPECT_EQ(system.coreCount, 4);
    EXPECT_EQ(system.times.ioWaitTime, 0);
    // Had the 1000 I/O wait ticks been taken over, the first row's total would be 1100 instead of
    // 100.
    EXPECT_EQ(system.times.total(), step.user + step.nice + step.sys + step.idle);
  }

  // A failed query counts as zero ticks; an unknown CPU count as one CPU.
  facts.failCpu = true;
  facts.cpus = 0;
  // A new System is needed because the first one still holds the ticks of the last row. With no
  // ticks at all the usage must be 0, although there is no total to divide by.
  System fresh;
  EXPECT_TRUE(fresh.updateCpuUsage());
  EXPECT_EQ(fresh.usagePercent, 0);
  EXPECT_EQ(fresh.coreCount, 1);
}

TEST(SystemTest, MemoryAndDiskFiguresComeFromTheInstalledFacts) {
  FixedSystemFacts facts;
  facts.memoryFigures.totalBytes = 4000;
  facts.memoryFigures.freeBytes = 1000;
  facts.memoryFigures.buffersBytes = 200;
  facts.memoryFigures.cachedBytes = 300;
  facts.memoryFigures.availableBytes = 1000;
  facts.diskFigures.totalBytes = 1000;
  facts.diskFigures.freeBytes = 250;
  facts.diskFigures.availableBytes = 200;
  facts.missingPaths.push_back("/gone");
  ScopedSystemFacts installed(facts);

  MemoryInfo memory;
  ASSERT_TRUE(System::getMemoryInfo(memory));
  EXPECT_EQ(memory.totalBytes, 4000u);
  EXPECT_EQ(memory.availableBytes, 1000u);
  EXPECT_EQ(memory.buffersBytes, 200u);
  EXPECT_EQ(memory.cachedBytes, 300u);
  // (4000 - 1000) / 4000. Buffers and cache count as used; if they were treated as free, the
  // result would be 62.5.
  EXPECT_DOUBLE_EQ(memory.usagePercent, 75.0);

  DiskInfo disk;
  ASSERT_TRUE(System::getDiskInfo("/data", disk));
  EXPECT_EQ(disk.availableBytes, 200u);
  // Worked from the free bytes, (1000 - 250) / 1000; the 200 available bytes would give 80.
  EXPECT_DOUBLE_EQ(disk.usagePercent, 75.0);

  // Failures leave the records as they were.
  DiskInfo untouched;
  untouched.totalBytes = 7;
  EXPECT_FALSE(System::getDiskInfo("/gone", untouched));
  EXPECT_EQ(untouched.totalBytes, 7u);
  // The installed source is this same object, so the switch takes effect without installing it
  // again.
  facts.failMemory = true;
  MemoryInfo kept;
  kept.freeBytes = 9;
  EXPECT_FALSE(System::getMemoryInfo(kept));
  EXPECT_EQ(kept.freeBytes, 9u);
}

TEST(SystemTest, ProcessRecordKeepsItsTexts) {
  FixedSystemFacts facts;
  facts.processFigures.id = 12;
  facts.processFigures.parentId = 1;
  facts.processFigures.threadCount = 3;
  facts.processFigures.userTime = 5'000'000;
  facts.processFigures.binaryPath = "ignored";
  ScopedSystemFacts installed(facts);
  ProcessInfo record;
  record.commandLine = "kept";
  // A stale time that must give way to the source's 0: a figure is copied even when it is zero.
  record.creationTime = 77;
  EXPECT_TRUE(System::getProcessInfo(record));
  EXPECT_EQ(record.id, 12u);
  EXPECT_EQ(record.threadCount, 3);
  EXPECT_EQ(record.userTime, 5'000'000u);
  EXPECT_EQ(record.commandLine, "kept");
  EXPECT_TRUE(record.binaryPath.empty());
  EXPECT_EQ(record.creationTime, 0u);
  EXPECT_EQ(System::getProcessName(), "");
  std::list<ProcessInfo> others;
  EXPECT_TRUE(System::listProcesses(others));
  EXPECT_TRUE(others.empty());
}

// The system's own figures, read from this machine.
TEST(SystemTest, HostFiguresAreSane) {
  MemoryInfo memory;
  ASSERT_TRUE(System::getMemoryInfo(memory));
  EXPECT_GT(memory.totalBytes, 0u);
  EXPECT_LE(memory.availableBytes, memory.totalBytes);
  EXPECT_GE(memory.usagePercent, 0.0);
  EXPECT_LE(memory.usagePercent, 100.0);

  testing_support::TempDir dir;
  DiskInfo disk;
  ASSERT_TRUE(System::getDiskInfo(dir.path(), disk));
  EXPECT_GT(disk.totalBytes, 0u);
  // A file system may reserve blocks for the superuser, so available can be below free but not
  // above it.
  EXPECT_LE(disk.availableBytes, disk.freeBytes);
  DiskInfo missing;
  missing.totalBytes = 5;
  EXPECT_FALSE(System::getDiskInfo(dir.file("no/such/dir"), missing));
  EXPECT_EQ(missing.totalBytes, 5u);

  ProcessInfo process;
  ASSERT_TRUE(System::getProcessInfo(process));
  EXPECT_EQ(process.id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(process.parentId, static_cast<uint32_t>(getppid()));
  EXPECT_GE(process.threadCount, 1);
  EXPECT_GT(process.physicalMemorySize, 0u);
  EXPECT_GE(process.virtualMemorySize, process.physicalMemorySize);

  System system;
  EXPECT_TRUE(system.updateCpuUsage());
  EXPECT_GE(system.coreCount, 1);
  EXPECT_GT(system.times.total(), 0);
  EXPECT_GE(system.usagePercent, 0.0);
  EXPECT_LE(system.usagePercent, 100.0);

  EXPECT_FALSE(System::getHostName().empty());
  const int64_t boot = System::getBootTime();
  EXPECT_GT(boot, 0);
  EXPECT_LE(boot, static_cast<int64_t>(time(nullptr)));
}

}  // namespace
}  // namespace core::common
