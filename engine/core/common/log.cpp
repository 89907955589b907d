#include "engine/core/common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/own_file.h"
#include "base/whole_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/process.h"
#include "engine/core/common/text.h"

namespace core::common {
namespace {

enum { kStdout = 0, kStderr = 1, kFile = 2, kErrorFile = 3 };

// Base and extension of a log path: "ozm.log" -> ("ozm", "log"); a path with
// no usable extension keeps its whole text as base and takes "log".
void splitLogPath(const std::string& path, std::string& base, std::string& extension) {
  extension = fileExtension(path);
  if (!extension.empty() && extension.size() + 1 < path.size()) {
    base = path.substr(0, path.size() - extension.size() - 1);
  } else {
    extension = "log";
    base = path;
  }
}

// Hands a ready-made text to a callback that takes a format and arguments.
void callWithText(Log::OutputCallback callback, void* userData, uint32_t level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  callback(userData, level, fmt, args);
  va_end(args);
}

int64_t nowSeconds() { return getSystemTimeMicros() / 1'000'000; }

// The time since the last look is measured on the engine clock, which a
// wall clock set back does not hold up.
bool lookDue(const LogOutput& output) {
  return getTimeMicros() - output.lookMicros >= Log::kLookSeconds * kMicrosPerSecond;
}

}  // namespace

const char* logLevelName(uint32_t level) {
  switch (level) {
    case LOG_NON: return "NON";
    case LOG_TRC: return "TRC";
    case LOG_INF: return "INF";
    case LOG_WRN: return "WRN";
    case LOG_ERR: return "ERR";
    case LOG_FTL: return "FTL";
    default: return "ALL";
  }
}

Log::Log() {
  outputs_[kStdout].type = LOG_STDOUT;
  outputs_[kStdout].stream = stdout;
  outputs_[kStderr].type = LOG_STDERR;
  outputs_[kStderr].stream = stderr;
}

Log::~Log() { close(); }

void Log::setFolders(std::shared_ptr<const EngineFolders> folders) { folders_ = std::move(folders); }

int Log::folder() const { return folders_ ? folders_->logFolder() : -1; }

bool Log::ownFile() const { return folders_ && folders_->logOwn(); }

std::string Log::cutLongValues(std::string text) {
  if (text.size() <= kValueLimit) return text;
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && std::strchr(" \t\r\n(),\"", text[end]) == nullptr) ++end;
    if (end - start > kValueLimit) {
      out.append(text, start, kValueLimit);
      appendFormat(out, "...(%lu bytes)", static_cast<unsigned long>(end - start));
    } else {
      out.append(text, start, end - start);
    }
    if (end < text.size()) out.push_back(text[end]);
    start = end + 1;
    if (out.size() > kLineLimit) {
      appendFormat(out, "...(%lu bytes)", static_cast<unsigned long>(text.size()));
      break;
    }
  }
  return out;
}

#define ENGINE_LOG_LEVEL_BODY(level)      \
  va_list args;                           \
  va_start(args, fmt);                    \
  int written = write(level, fmt, args);  \
  va_end(args);                           \
  return written

int Log::trace(const char* fmt, ...) { ENGINE_LOG_LEVEL_BODY(LOG_TRC); }
int Log::info(const char* fmt, ...) { ENGINE_LOG_LEVEL_BODY(LOG_INF); }
int Log::warning(const char* fmt, ...) { ENGINE_LOG_LEVEL_BODY(LOG_WRN); }
int Log::error(const char* fmt, ...) { ENGINE_LOG_LEVEL_BODY(LOG_ERR); }
int Log::fatal(const char* fmt, ...) { ENGINE_LOG_LEVEL_BODY(LOG_FTL); }

#undef ENGINE_LOG_LEVEL_BODY

int Log::write(uint32_t level, const char* fmt, va_list args) {
  if ((levels_ & level) == 0) return 0;
  const std::string message = cutLongValues(redactSecrets(vformat(fmt, args)));
  const int written = writeLine(level, message);
  ScopedLock lock(mutex_);
  if (callback_ != nullptr) callWithText(callback_, callbackData_, level, "%s", message.c_str());
  return written;
}

int Log::writeLine(uint32_t level, const std::string& message) {
  ScopedLock lock(mutex_);
  const std::string timeText =
      millisFlag_ ? currentLogTime() : formatLocalDateTime(static_cast<time_t>(nowSeconds()));
  const bool normal = level == LOG_TRC || level == LOG_INF || !split_;
  LogOutput& file = outputs_[normal ? kFile : kErrorFile];
  // An unsplit log writes its console lines to standard output, or to
  // standard error when only that is in the mask.
  const bool toStderr = split_ ? !normal : (types_ & LOG_STDOUT) == 0;
  LogOutput& console = outputs_[toStderr ? kStderr : kStdout];
  int written = 0;
  const bool consoleOn = console.stream != nullptr && (types_ & console.type) != 0;
  // A file's lines sent to standard error are not written there twice.
  const bool fileAtConsole = file.onStandardError && consoleOn && console.stream == stderr;
  if (file.stream != nullptr && (types_ & file.type) != 0 && !fileAtConsole)
    written += writeOutput(file, level, timeText, message);
  if (consoleOn) written += writeOutput(console, level, timeText, message);
  return written;
}

int Log::writeOutput(LogOutput& output, uint32_t level, const std::string& timeText, const std::string& message) {
  if (output.stream == nullptr) return 0;
  if (output.type == LOG_FILE && output.onStandardError) {
    const time_t now = static_cast<time_t>(nowSeconds());
    if (++output.linesSinceLook >= kLookLines || lookDue(output)) lookAtName(output, now);
  } else if (output.type == LOG_FILE) {
    const time_t now = static_cast<time_t>(nowSeconds());
    // An own file given a second name meanwhile (a backup made with hard
    // links) gets a file of its own before the next line changes the bytes
    // behind the other name, and one removed (no name left) is made again
    // before the next line goes where no one can read it: one fstat a line,
    // of the open file only.
    struct stat open {};
    const bool named = ownFile() && !output.reopenRefused && ::fstat(::fileno(output.stream), &open) == 0 &&
                       open.st_nlink != 1;
    if (named || ++output.linesSinceLook >= kLookLines || lookDue(output))
      lookAtName(output, now);
    output.position = ::ftello(output.stream);
    const int64_t age = nowSeconds() - std::max<int64_t>(output.openTime, output.refusedTime);
    if (output.position - output.refusedPosition >= static_cast<int64_t>(sizeCapacity_) ||
        (backupMode_ && age >= static_cast<int64_t>(timeCapacity_))) {
      rotate(output);
      if (output.stream == nullptr) return 0;
    }
  }
  int written = 0;
  int n;
  if (timeFlag_)
    n = std::fprintf(output.stream, "[%s - %s] ", timeText.c_str(), logLevelName(level));
  else
    n = std::fprintf(output.stream, "[%s] ", logLevelName(level));
  if (n > 0) written += n;
  if (threadFlag_) {
    n = std::fprintf(output.stream, "[%u/%u] ", getThreadId(), getProcessId());
    if (n > 0) written += n;
  }
  written += static_cast<int>(std::fwrite(message.data(), 1, message.size(), output.stream));
  if (crlfFlag_) written += static_cast<int>(std::fwrite("\r\n", 1, 2, output.stream));
  std::fflush(output.stream);
  return written;
}

bool Log::stillAtName(const LogOutput& output) const {
  struct stat open {};
  struct stat named {};
  if (::fstat(::fileno(output.stream), &open) != 0) return true;
  // An own file is the file at the name itself; a log elsewhere may be
  // reached through a link its owner put there.
  const int follow = ownFile() ? AT_SYMLINK_NOFOLLOW : 0;
  const int at = folder();
  const int looked = at >= 0 ? ::fstatat(at, fileName(output.path).c_str(), &named, follow)
                             : ::fstatat(AT_FDCWD, normalizePath(output.path).c_str(), &named, follow);
  if (looked != 0) return errno != ENOENT;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool Log::lookAtName(LogOutput& output, time_t now) {
  output.linesSinceLook = 0;
  output.lookMicros = getTimeMicros();
  if (output.onStandardError) {
    FILE* own = openFile(output.path, true);
    if (own == nullptr) return true;
    output.stream = own;
    output.onStandardError = false;
    std::fseek(output.stream, 0, SEEK_END);
    output.openTime = now;
    output.position = ::ftello(output.stream);
    sayInFile(output, "WRN", LOG_WRN,
              format("Log::File '%s' has a file of its own, the log goes on in it", output.path.c_str()));
    return true;
  }
  struct stat open {};
  const unsigned long names =
      ownFile() && ::fstat(::fileno(output.stream), &open) == 0 ? static_cast<unsigned long>(open.st_nlink) : 1;
  const bool gone = !stillAtName(output);
  if (!gone && names <= 1) return false;
  // Opened at its name as an own file is opened: one of several names gets
  // a file of its own first, with the lines so far.
  FILE* fresh = openFile(output.path, true);
  if (fresh == nullptr && names > 1) {
    // Not a line more into the file of several names: the other names keep
    // their bytes.
    std::fclose(output.stream);
    output.stream = stderr;
    output.onStandardError = true;
    output.reopenRefused = false;
    sayInFile(output, "ERR", LOG_ERR,
              format("Log::File '%s' has %lu names and cannot have a file of its own (%s), its lines go to standard "
                     "error until it can",
                     output.path.c_str(), names, openFailure_.c_str()));
    return true;
  }
  if (fresh == nullptr) {
    if (!output.reopenRefused) {
      output.reopenRefused = true;
      sayInFile(output, "ERR", LOG_ERR,
                format("Log::File '%s' is gone from its name and cannot be made again (%s), the log goes on in "
                       "the file it had",
                       output.path.c_str(), openFailure_.c_str()));
    }
    return true;
  }
  std::fclose(output.stream);
  output.stream = fresh;
  std::fseek(output.stream, 0, SEEK_END);
  output.reopenRefused = false;
  output.refusedPosition = 0;
  output.refusedTime = 0;
  output.rotationRefused = false;
  output.openTime = now;
  output.position = ::ftello(output.stream);
  sayInFile(output, "WRN", LOG_WRN,
            gone ? format("Log::File '%s' was gone from its name, made again", output.path.c_str())
                 : format("Log::File '%s' had %lu names, the log goes on in a file of its own", output.path.c_str(),
                          names));
  return true;
}

void Log::sayInFile(LogOutput& output, const char* level, uint32_t levelBit, const std::string& line) {
  std::fprintf(output.stream, "[%s - %s] %s\r\n", currentLogTime().c_str(), level, line.c_str());
  std::fflush(output.stream);
  if (callback_ != nullptr) callWithText(callback_, callbackData_, levelBit, "%s", line.c_str());
}

void Log::rotate(LogOutput& output) {
  // A file no longer at its name is not moved aside: what is there now is
  // not the log's; the log is made again there instead.
  if (lookAtName(output, static_cast<time_t>(nowSeconds()))) {
    // Made again, or not (said once): either way the next rotation is tried
    // after another capacity.
    if (output.reopenRefused) {
      output.refusedPosition = output.position;
      output.refusedTime = static_cast<time_t>(nowSeconds());
    }
    return;
  }
  std::string base, extension;
  splitLogPath(output.path, base, extension);
  const time_t now = static_cast<time_t>(nowSeconds());
  std::string backup;
  if (backupMode_) {
    backup = format("%s-%s-%s.%s", base.c_str(), formatTimeTemplate("{Y}-{m}-{d}T{H}.{i}.{s}", output.openTime, true).c_str(),
                    formatTimeTemplate("{Y}-{m}-{d}T{H}.{i}.{s}", now, true).c_str(), extension.c_str());
  } else {
    backup = format("%s-backup.%s", base.c_str(), extension.c_str());
  }
  std::string cause;
  if (!moveAside(output, backup, cause)) {
    // Its lines were not kept elsewhere: the file stays open and grows on,
    // and the rotation is tried again once it has taken another capacity.
    output.refusedPosition = output.position;
    output.refusedTime = now;
    if (output.rotationRefused) return;
    output.rotationRefused = true;
    sayInFile(output, "ERR", LOG_ERR,
              format("Log::Rotation to '%s' failed (%s), the log goes on in '%s'", backup.c_str(), cause.c_str(),
                     output.path.c_str()));
    return;
  }
  std::fclose(output.stream);
  output.refusedPosition = 0;
  output.refusedTime = 0;
  output.rotationRefused = false;
  output.stream = openFile(output.path, false);
  if (output.stream == nullptr || std::fseek(output.stream, 0, SEEK_END) != 0) {
    const int err = errno;
    const std::string cause = output.stream == nullptr ? openFailure_ : getErrorString(err);
    if (output.stream != nullptr) std::fclose(output.stream);
    output.stream = nullptr;
    std::fprintf(stderr, "Fatal error - reopen log file(%s) failed (%u:%s)\n", output.path.c_str(),
                 static_cast<unsigned>(err), cause.c_str());
    std::fflush(stderr);
    return;
  }
  std::fprintf(output.stream, "[%s - %s] Log::New file start, previous backup file is '%s'\r\n",
               currentLogTime().c_str(), "INF", backup.c_str());
  std::fflush(output.stream);
  output.openTime = now;
  output.position = ::ftello(output.stream);
}

bool Log::moveAside(const LogOutput& output, const std::string& backup, std::string& cause) {
  // The older backup is replaced by the move itself, in one step (a link or
  // a FIFO there itself, never what it reaches): it stays until the log has
  // taken its name. A directory there stays, and so does the log.
  const int at = folder() >= 0 ? folder() : AT_FDCWD;
  const std::string from = at == AT_FDCWD ? normalizePath(output.path) : fileName(output.path);
  const std::string to = at == AT_FDCWD ? normalizePath(backup) : fileName(backup);
  if (::renameat(at, from.c_str(), at, to.c_str()) == 0) return true;
  const int error = errno;
  // Else a copy, by the one writer of whole files: a new file beside the
  // backup, flushed and moved over it.
  std::string copyFailure;
  if (::base::copyOwnFileAt(at, from, at, to, true, copyFailure)) return true;
  cause = format("%d:%s; its copy: %s", error, std::strerror(error), copyFailure.c_str());
  return false;
}

FILE* Log::openFile(const std::string& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  const int at = folder();
  std::string ownerNotice;
  int fd;
  if (ownFile()) {
    fd = ::base::openOwnFileAt(at >= 0 ? at : AT_FDCWD, at >= 0 ? fileName(path) : normalizePath(path), flags,
                               openFailure_, 0644, nullptr, &ownerNotice);
  } else if (at >= 0) {
    fd = ::openat(at, fileName(path).c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) openFailure_ = std::strerror(errno);
  } else {
    FILE* stream = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (stream == nullptr) openFailure_ = std::strerror(errno);
    return stream;
  }
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, append ? "ab" : "wb");
  if (stream == nullptr) {
    const int error = errno;
    openFailure_ = std::strerror(error);
    ::close(fd);
    errno = error;
  } else if (!ownerNotice.empty() && ::base::firstTime("owner of " + path)) {
    // Its copy of its own could not keep its owner: said once, in it.
    std::fprintf(stream, "[%s - %s] Log::File '%s': %s\r\n", currentLogTime().c_str(), "WRN", path.c_str(),
                 ownerNotice.c_str());
  }
  return stream;
}

bool Log::openOutput(LogOutput& output, const std::string& path, bool append) {
  if (output.type == LOG_FILE && output.stream != nullptr && !output.onStandardError) std::fclose(output.stream);
  output.stream = nullptr;
  output.onStandardError = false;
  output.type = LOG_FILE;
  output.path = path;
  output.refusedPosition = 0;
  output.refusedTime = 0;
  output.rotationRefused = false;
  output.linesSinceLook = 0;
  output.lookMicros = getTimeMicros();
  output.reopenRefused = false;
  FILE* stream = openFile(path, append);
  if (stream == nullptr) return false;
  std::fseek(stream, 0, SEEK_END);
  struct stat st {};
  output.openTime = ::fstat(::fileno(stream), &st) == 0 ? st.st_ctime : static_cast<time_t>(nowSeconds());
  output.position = ::ftello(stream);
  output.stream = stream;
  return true;
}

bool Log::open(uint32_t types, const std::string& path, bool append, bool split) {
  close();
  ScopedLock lock(mutex_);
  types_ = types;
  path_ = path;
  split_ = split;
  if (path.empty() || (types & LOG_FILE) == 0) return true;
  if (split) {
    std::string base, extension;
    splitLogPath(path, base, extension);
    if (!openOutput(outputs_[kFile], format("%s-out.%s", base.c_str(), extension.c_str()), append)) return false;
    return openOutput(outputs_[kErrorFile], format("%s-err.%s", base.c_str(), extension.c_str()), append);
  }
  return openOutput(outputs_[kFile], path, append);
}

void Log::closeOutputs() {
  for (int i : {kFile, kErrorFile}) {
    if (outputs_[i].type == LOG_FILE && outputs_[i].stream != nullptr && !outputs_[i].onStandardError)
      std::fclose(outputs_[i].stream);
    outputs_[i].stream = nullptr;
    outputs_[i].onStandardError = false;
  }
}

bool Log::close() {
  ScopedLock lock(mutex_);
  closeOutputs();
  return true;
}

uint32_t Log::setLevels(uint32_t levels) {
  return levels_.exchange(levels);
}

uint32_t Log::setTypes(uint32_t types) {
  return types_.exchange(types);
}

uint64_t Log::setSizeCapacity(uint64_t bytes) {
  uint64_t old = sizeCapacity_;
  sizeCapacity_ = bytes;
  return old;
}

unsigned Log::setTimeCapacity(unsigned seconds) {
  unsigned old = timeCapacity_;
  timeCapacity_ = seconds;
  return old;
}

void Log::setOutputCallback(OutputCallback callback, void* userData) {
  ScopedLock lock(mutex_);
  callback_ = callback;
  callbackData_ = userData;
}

}  // namespace core::common
