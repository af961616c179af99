// The debug logger every library of the component family compiles in. Each
// library has its own copy (the static library is linked with hidden
// visibility), configured once by its own module name from
// "<dir><module>.logging.conf".
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace cx::Util::DebugLogging {

enum LogLevel : int32_t {
  LEVEL_NONE = 0,
  LEVEL_CRITICAL = 1,
  LEVEL_ERROR = 2,
  LEVEL_WARNING = 3,
  LEVEL_INFO = 4,
  LEVEL_DEBUG = 5,
};

// The parsed configuration file of one module.
class CLoggerConfiguration {
 public:
  // Reads the file; throws int 1 when it cannot be opened or a line is too
  // long (after parsing what was read).
  explicit CLoggerConfiguration(const std::string& moduleName);
  CLoggerConfiguration() = default;
  virtual ~CLoggerConfiguration() = default;

  bool IsEnabled() const;
  int32_t GetLevel() const;
  bool IsConsoleSink() const;
  bool IsFileSink() const;
  std::string GetFilePath() const;
  // Throws std::invalid_argument when the value is not a decimal number.
  uint64_t GetMaxSize() const;
  void ParseLine(const std::string& line);
  const std::map<std::string, std::string>& Values() const { return values_; }

 private:
  std::string Value(const std::string& key) const;
  std::map<std::string, std::string> values_;
};

class CLogSink {
 public:
  CLogSink() = default;
  CLogSink(const CLogSink&) = delete;
  CLogSink& operator=(const CLogSink&) = delete;
  ~CLogSink();

  void ConfigureFile(const std::string& path, uint64_t maxSize);
  void ConfigureConsole();
  void WritePiece(const std::string& piece);
  void Flush();

 private:
  bool OpenFile();
  void CloseFile();
  void CheckSize();

  std::shared_ptr<std::ostream> console_;
  int fd_ = -1;  // the open log file
  std::string filePath_;
  std::string backupPath_;
  int32_t fileOn_ = 0;
  uint64_t maxSize_ = 0;
  std::string pending_;  // the current line's pieces not yet written to the file
};

// One library's logger. The namespace functions below work on the library's
// own static instance; tests may build their own.
class CLogger {
 public:
  CLogger() = default;
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  void SetModuleName(const char* name);
  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  int32_t GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsConfigured() const { return configured_; }
  void LogV(const char* source, int line, uint8_t level, const char* format, va_list args);

 private:
  void Reload();

  std::mutex lock_;
  bool configured_ = false;
  // Read without the lock at every call site; written only while configuring.
  std::atomic<bool> enabled_{false};
  std::atomic<int32_t> level_{0};
  CLogSink sink_;
  std::shared_ptr<CLoggerConfiguration> configuration_;
  std::string moduleName_;
};

CLogger& Instance();

void Log(const char* source, int line, uint8_t level, const char* format, ...);
void LogV(const char* source, int line, uint8_t level, const char* format, va_list args);
int LogW(const char* source, int line, uint8_t level, const wchar_t* format, ...);
void SetModuleName(const char* name);
bool IsEnabled();
int32_t GetLevel();

int VsnprintfCompat(char* buffer, const size_t* size, const char* format, va_list args);
const char* LogLevelName(int32_t level);
size_t FormatGmtTimeStamp(char* buffer, size_t size);
// The Windows-style tokens rewritten (%I64 to %ll, %hs to %s).
std::string RewriteFormat(const std::string& format);

}  // namespace cx::Util::DebugLogging

// Writes one line when the library's logger is on at the level; the
// arguments are evaluated only then.
#define CX_LOG_AT(source, line, level, ...)                                          \
  do {                                                                               \
    if (::cx::Util::DebugLogging::IsEnabled() &&                                     \
        ::cx::Util::DebugLogging::GetLevel() >= (level))                             \
      ::cx::Util::DebugLogging::Log((source), (line), (level), __VA_ARGS__);         \
  } while (0)
#define CX_LOG(source, level, ...) CX_LOG_AT(source, __LINE__, level, __VA_ARGS__)
