#pragma once
// The engine's one logger. Any thread may write levelled lines to standard
// output, standard error and a log file that rotates by size (and, in backup
// mode, by age; one that cannot be moved aside is kept and grows on) and can
// be split into a normal and an error file. Every
// enabled line is also handed to one output callback (the local server's log
// pipe). Secret query values ("key", "token", ...) are redacted from every
// line before it goes anywhere, and a value longer than kValueLimit bytes
// (a run without spaces, parentheses, commas or quotes, such as a URL) is
// cut there with its length, so one odd request cannot fill the log. A fatal line is written like the others and
// never ends the process: the engine is a library inside an application.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "engine/core/common/engine_folders.h"
#include "engine/core/common/mutex.h"
#include "engine/core/common/singleton.h"

namespace core::common {

enum LogLevel : uint32_t { LOG_NON = 0, LOG_TRC = 1, LOG_INF = 2, LOG_WRN = 4, LOG_ERR = 8, LOG_FTL = 16 };
enum LogType : uint32_t { LOG_STDOUT = 1, LOG_STDERR = 2, LOG_FILE = 4 };

const char* logLevelName(uint32_t level);

struct LogOutput {
  uint32_t type = LOG_FILE;
  FILE* stream = nullptr;
  int64_t position = 0;
  time_t openTime = 0;
  std::string path;
  // A file that could not be moved aside grows on: the next rotation is
  // tried once it has taken another size capacity from refusedPosition (in
  // backup mode also another time capacity from refusedTime). The failure is
  // said once, until a rotation succeeds again.
  int64_t refusedPosition = 0;
  time_t refusedTime = 0;
  bool rotationRefused = false;
  // The file is looked for at its name every kLookLines lines or kLookSeconds
  // seconds and at each rotation; one gone from there (removed, moved) is
  // made again there. An own file is also looked at (fstat) before each
  // line: one given a second name (a backup made with hard links) goes on in
  // a file of its own, one removed is made again at once. A new file that
  // cannot be made is said once, until one is made again.
  int linesSinceLook = 0;
  int64_t lookMicros = 0;  // the engine clock at the last look
  bool reopenRefused = false;
  // A file of several names that cannot have a file of its own (a full
  // disk) is not written, which would change the bytes behind its other
  // names: it is closed, its lines go to standard error (stream is stderr),
  // said once, and a file of its own is tried again at each look.
  bool onStandardError = false;
};

class Log : public Singleton<Log> {
 public:
  // (user data, level, format, arguments). Runs with the log's mutex held and
  // must not log.
  using OutputCallback = void (*)(void* userData, uint32_t level, const char* format, va_list args);

  Log();
  virtual ~Log();

  int trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes like error() at level FTL; the process goes on.
  int fatal(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int write(uint32_t level, const char* fmt, va_list args);

  // types is the output mask (LogType). Console lines go to standard output;
  // with split, warnings and worse go to standard error; without split, all
  // go to standard error when the mask has LOG_STDERR but not LOG_STDOUT.
  bool open(uint32_t types, const std::string& path, bool append, bool split);
  bool close();
  uint32_t setLevels(uint32_t levels);
  uint32_t setTypes(uint32_t types);
  uint32_t getLevels() const { return levels_.load(); }
  // True when lines of this level are written (ENGINE_LOG checks it before
  // it evaluates its arguments).
  bool enabled(uint32_t level) const { return (levels_.load(std::memory_order_relaxed) & level) != 0; }
  // The level of each writer, for ENGINE_LOG.
  static constexpr size_t kValueLimit = 4096;
  static constexpr size_t kLineLimit = 16384;
  // The text with every value over kValueLimit bytes cut to
  // "<first kValueLimit bytes>...(<length> bytes)", and the whole text cut
  // after about kLineLimit bytes the same way.
  static std::string cutLongValues(std::string text);

  static constexpr uint32_t traceLevel = LOG_TRC;
  static constexpr uint32_t infoLevel = LOG_INF;
  static constexpr uint32_t warningLevel = LOG_WRN;
  static constexpr uint32_t errorLevel = LOG_ERR;
  static constexpr uint32_t fatalLevel = LOG_FTL;
  uint32_t getTypes() const { return types_.load(); }
  uint64_t setSizeCapacity(uint64_t bytes);
  unsigned setTimeCapacity(unsigned seconds);
  void setBackupMode(bool on) { backupMode_ = on; }
  // Where the log file lies, as the start placed it (EngineFolders::placeLog):
  // its folder, opened once, from which the file, its halves and its backups
  // (all beside it) are reached by name, never by their paths again; and
  // whether it is one of the engine's own files (in its data directory),
  // opened as base::openOwnFileAt opens one, so what is left at its name
  // and is not a regular file (a link, a FIFO) is not written, nor waited
  // for, and a rotation's copy opens both files so. Without it (null, or a
  // log never placed) the file is opened by its path, whatever its owner
  // chose.
  // Decisions 133 and 141.
  void setFolders(std::shared_ptr<const EngineFolders> folders);
  static constexpr int kLookLines = 64;
  static constexpr time_t kLookSeconds = 1;
  // Why the last open of the log file failed.
  const std::string& openFailure() const { return openFailure_; }
  void setTag(const std::string& tag) { tag_ = tag; }
  const std::string& tag() const { return tag_; }
  const std::string& path() const { return path_; }
  void setOutputCallback(OutputCallback callback, void* userData);

  // Line-form switches (all on by default).
  void setTimeFlag(bool on) { timeFlag_ = on; }
  void setThreadFlag(bool on) { threadFlag_ = on; }
  void setCrlfFlag(bool on) { crlfFlag_ = on; }
  void setMillisFlag(bool on) { millisFlag_ = on; }

 private:
  int writeLine(uint32_t level, const std::string& message);
  int writeOutput(LogOutput& output, uint32_t level, const std::string& timeText, const std::string& message);
  void rotate(LogOutput& output);
  // Moves the file of an output to backup (renamed, or copied when it
  // cannot be); false with the cause when neither could be done.
  // Decisions 134 and 144.
  bool moveAside(const LogOutput& output, const std::string& backup, std::string& cause);
  // Whether the file at output's name is still the one open (a passing
  // failure to look says yes).
  // Decisions 143 and 144.
  bool stillAtName(const LogOutput& output) const;
  // Makes the file again at output's name when it is gone from there, or
  // gives one of several names a file of its own (or, when it cannot, sends
  // the lines to standard error): false when it was still there alone.
  // Decisions 144 and 158.
  bool lookAtName(LogOutput& output, time_t now);
  // Writes a line of the log's own about itself to the file and the callback.
  void sayInFile(LogOutput& output, const char* level, uint32_t levelBit, const std::string& line);
  int folder() const;
  bool ownFile() const;
  // The file at path, appended to or emptied; null with errno set and the
  // cause in openFailure_.
  FILE* openFile(const std::string& path, bool append);
  bool openOutput(LogOutput& output, const std::string& path, bool append);
  void closeOutputs();

  bool timeFlag_ = true;
  bool threadFlag_ = true;
  bool crlfFlag_ = true;
  bool millisFlag_ = true;
  bool split_ = true;
  bool backupMode_ = false;
  std::shared_ptr<const EngineFolders> folders_;
  std::string openFailure_;
  std::atomic<uint32_t> types_{LOG_STDOUT | LOG_STDERR};
  std::atomic<uint32_t> levels_{254};
  unsigned timeCapacity_ = 86400;
  uint64_t sizeCapacity_ = 1048576;
  Mutex mutex_;
  LogOutput outputs_[4];
  std::string path_;
  std::string tag_ = "tag";
  OutputCallback callback_ = nullptr;
  void* callbackData_ = nullptr;
};

}  // namespace core::common

// Writes through the log singleton when it exists (the common call form:
// ENGINE_LOG(info, "core::x::Y(%d)::text", __LINE__, ...)). The arguments are
// evaluated only when the level is on, so a trace line on a hot path costs
// one load while tracing is off.
#define ENGINE_LOG(level, ...)                                                             \
  do {                                                                                     \
    ::core::common::Log* engine_log_ = ::core::common::Log::instance();                    \
    if (engine_log_ != nullptr && engine_log_->enabled(::core::common::Log::level##Level)) \
      engine_log_->level(__VA_ARGS__);                                                     \
  } while (0)
