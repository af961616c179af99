/*
 * Reads a module's .logging.conf file and writes formatted log lines to the console, a file or
 * both. SetModuleName loads the configuration under the logger's mutex and sets the enabled flag
 * and level, which call sites test without the lock. LogV formats the message first, then takes
 * the same mutex and hands the line to CLogSink piece by piece. The sink opens its file at the
 * first piece and renames it to a single backup once it reaches the size limit. The free functions
 * forward to one static logger.
 */
#include "src/cx_util/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "src/cx_util/stringconvert.h"

namespace cx::Util::DebugLogging {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// write may take fewer bytes than asked, so the loop moves on by what was taken. A call
// interrupted by a signal is repeated.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- configuration ----

CLoggerConfiguration::CLoggerConfiguration(const std::string& moduleName) {
  const char* env = getenv("CX_LOGGING_CONFIG_PATH");
  std::string dir = (env && *env) ? env : "/etc/korvalis/";
  if (dir.back() != '/') dir += '/';
  std::ifstream in(dir + moduleName + ".logging.conf");
  if (!in.is_open()) throw 1;
  char buffer[256];
  for (;;) {
    buffer[0] = '\0';
    in.getline(buffer, sizeof buffer);
    ParseLine(buffer);
    // A file that ends in a newline makes the last getline set both eof and fail, so eof has to be
    // tested first. Parsing comes before both tests, so a last line without a newline still
    // counts.
    if (in.eof()) break;
    if (in.fail()) throw 1;  // a line of 256 characters or more
  }
}

void CLoggerConfiguration::ParseLine(const std::string& raw) {
  std::string line = Trim(raw);
  if (line.empty()) return;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t eq = line.find('=', start);
    parts.push_back(line.substr(start, eq == std::string::npos ? std::string::npos : eq - start));
    if (eq == std::string::npos) break;
    start = eq + 1;
  }
  // Only lines with exactly one '=' count: "a" gives one part and "a=b=c" gives three, and both
  // are skipped. A value can therefore not contain '='.
  if (parts.size() != 2) return;
  std::string key = Trim(parts[0]);
  std::string value = Trim(parts[1]);
  if (key == "logger.sink.file.filePath") {
    // Each process writes its own file: the pid goes before the last dot.
    std::string suffix = "_" + std::to_string(getpid());
    // With pid 42, /tmp/app.log becomes /tmp/app_42.log, and /tmp/app, having no dot, becomes
    // /tmp/app_42.
    size_t dot = value.rfind('.');
    if (dot == std::string::npos)
      value += suffix;
    else
      value.insert(dot, suffix);
  }
  values_.emplace(key, value);  // the first value of a key counts
}

std::string CLoggerConfiguration::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

bool CLoggerConfiguration::IsEnabled() const {
  std::string v = Lower(Value("logger.enabled"));
  return v == "true" || v == "1";
}

int32_t CLoggerConfiguration::GetLevel() const {
  std::string v = Lower(Value("logger.level"));
  if (v == "critical" || v == "fatal") return LEVEL_CRITICAL;
  if (v == "error") return LEVEL_ERROR;
  if (v == "warning") return LEVEL_WARNING;
  if (v == "info") return LEVEL_INFO;
  if (v == "debug") return LEVEL_DEBUG;
  return LEVEL_NONE;
}

namespace {
// Compares whole items, trimmed and lower-cased, so "Console, File" names both sinks while "files"
// matches neither. `name` must be lower case.
bool HasSink(const std::string& list, const char* name) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = Lower(Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (item == name) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}
}  // namespace

bool CLoggerConfiguration::IsConsoleSink() const { return HasSink(Value("logger.sink"), "console"); }
bool CLoggerConfiguration::IsFileSink() const { return HasSink(Value("logger.sink"), "file"); }
std::string CLoggerConfiguration::GetFilePath() const { return Value("logger.sink.file.filePath"); }

// A missing key gives 0, which the sink takes as no limit, while a key with an empty value is an
// error. Value returns an empty string for both, hence the second look into the map.
uint64_t CLoggerConfiguration::GetMaxSize() const {
  std::string v = Value("logger.max.size");
  if (v.empty() && values_.find("logger.max.size") == values_.end()) return 0;
  if (v.empty()) throw std::invalid_argument("logger.max.size");
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') throw std::invalid_argument("logger.max.size");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At n = 1844674407370955161 the digit 5 still fits and
    // gives UINT64_MAX; for 6 the bound drops to 1844674407370955160 and the value is refused.
    if (n > (UINT64_MAX - d) / 10) throw std::out_of_range("logger.max.size");
    n = n * 10 + d;
  }
  return n;
}

// ---- sink ----

CLogSink::~CLogSink() { CloseFile(); }

void CLogSink::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Only stores the settings; the first WritePiece opens the file, so a logger that writes nothing
// creates none.
void CLogSink::ConfigureFile(const std::string& path, uint64_t maxSize) {
  CloseFile();
  filePath_ = path;
  backupPath_ = path + ".1";
  maxSize_ = maxSize;
  fileOn_ = 1;
}

void CLogSink::ConfigureConsole() {
  if (!console_) console_ = std::make_shared<std::ostream>(std::cout.rdbuf());
}

bool CLogSink::OpenFile() {
  // The log often lives in a shared directory such as /tmp: never follow a
  // link planted at its name, never wait on a FIFO put there, and keep the
  // file private: a file another account made (or a second name of some
  // other file) is not written, its owner would read or steer the lines.
  fd_ = open(filePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
             0600);
  if (fd_ < 0) return false;
  // The checks use the open descriptor, not the path, so they describe the very file that will be
  // written. O_NONBLOCK matters only for the open itself and is cleared afterwards.
  struct stat st;
  const int flags = fcntl(fd_, F_GETFL);
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || flags < 0 ||
      fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    CloseFile();
    return false;
  }
  return true;
}

// Runs before a piece is written, so the file can pass the limit by one piece: with a limit of
// 1000, a file of 990 bytes takes a 20-byte piece, and the next piece finds 1010 and renames the
// file.
void CLogSink::CheckSize() {
  struct stat st;
  if (lstat(filePath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<uint64_t>(st.st_size) < maxSize_) return;
  CloseFile();
  unlink(backupPath_.c_str());
  if (rename(filePath_.c_str(), backupPath_.c_str()) != 0) return;  // retried at the next piece
  OpenFile();
}

void CLogSink::WritePiece(const std::string& piece) {
  if (console_) *console_ << piece;
  if (fileOn_ != 1) return;
  if (fd_ < 0 && !OpenFile()) return;
  if (maxSize_ != 0) CheckSize();
  if (fd_ < 0) return;
  WriteAll(fd_, piece.data(), piece.size());
}

// The file needs no flush, because its pieces go straight to write.
void CLogSink::Flush() {
  if (console_) console_->flush();
}

// ---- logger ----

void CLogger::Reload() {
  enabled_ = false;
  level_ = 0;
  try {
    configuration_ = std::make_shared<CLoggerConfiguration>(moduleName_);
    if (configuration_->IsFileSink()) {
      // Read before the sink is touched, so a bad number throws with no file set up.
      // invalid_argument and out_of_range are logic errors, which no handler below takes; they go
      // on to SetModuleName.
      uint64_t maxSize = configuration_->GetMaxSize();
      sink_.ConfigureFile(configuration_->GetFilePath(), maxSize);
    }
    if (configuration_->IsConsoleSink()) sink_.ConfigureConsole();
    level_ = configuration_->GetLevel();
    enabled_ = configuration_->IsEnabled();
  } catch (int) {
    enabled_ = false;
    level_ = 0;
  } catch (const std::ios_base::failure&) {
    enabled_ = false;
    level_ = 0;
  } catch (const std::runtime_error&) {
    enabled_ = false;
    level_ = 0;
  } catch (const std::bad_alloc&) {
    enabled_ = false;
    level_ = 0;
  }
}

void CLogger::SetModuleName(const char* name) {
  if (!name || !*name) return;
  try {
    std::lock_guard<std::mutex> guard(lock_);
    // The first name that gets through Reload stays. A missing file also counts as configured,
    // with logging off, since Reload handles that error itself.
    if (configured_) return;
    moduleName_ = name;
    Reload();  // a bad max.size leaves the logger unconfigured: read again next time
    configured_ = true;
  } catch (...) {
    enabled_ = false;
    level_ = 0;
  }
}

// Does not test the level or the enabled flag; CX_LOG_AT does so before the arguments are
// evaluated. Message text beyond 511 characters is cut off.
void CLogger::LogV(const char* source, int line, uint8_t level, const char* format, va_list args) {
  if (!source || !*source || !format || !*format) return;
  char message[512];
  size_t size = sizeof message;
  if (VsnprintfCompat(message, &size, format, args) < 0) return;
  try {
    // Held for the whole line, so the pieces of two threads' lines do not mix. A line reads:
    // source:line, stamp, [LEVEL], thread id, message.
    std::lock_guard<std::mutex> guard(lock_);
    char stamp[80];
    if (FormatGmtTimeStamp(stamp, sizeof stamp) == 0) return;
    std::ostringstream tid;
    tid << boost::this_thread::get_id();
    sink_.WritePiece(source);
    sink_.WritePiece(":");
    sink_.WritePiece(std::to_string(line));
    sink_.WritePiece(" ");
    sink_.WritePiece(stamp);
    sink_.WritePiece(" [");
    sink_.WritePiece(LogLevelName(level));
    sink_.WritePiece("] : ");
    sink_.WritePiece(" : ");
    sink_.WritePiece(tid.str());
    sink_.WritePiece(" : ");
    sink_.WritePiece(message);
    sink_.WritePiece("\n");
    sink_.Flush();
  } catch (...) {
    // A lost line is never the caller's problem.
  }
}

CLogger& Instance() {
  static CLogger logger;
  return logger;
}

void LogV(const char* source, int line, uint8_t level, const char* format, va_list args) {
  Instance().LogV(source, line, level, format, args);
}

void Log(const char* source, int line, uint8_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Instance().LogV(source, line, level, format, args);
  va_end(args);
}

// Only the format is converted, so %s still takes a narrow argument. A result of 0 does not tell
// that a line was written, as LogV reports nothing back.
int LogW(const char* source, int line, uint8_t level, const wchar_t* format, ...) {
  if (!format) return 1;
  try {
    std::string utf8;
    int code = cx::Util::WideToUTF8(format, utf8);
    if (code != 0) return code;
    va_list args;
    va_start(args, format);
    Instance().LogV(source, line, level, utf8.c_str(), args);
    va_end(args);
  } catch (const std::bad_alloc&) {
    return 5;
  }
  return 0;
}

void SetModuleName(const char* name) { Instance().SetModuleName(name); }
bool IsEnabled() { return Instance().IsEnabled(); }
int32_t GetLevel() { return Instance().GetLevel(); }

// ---- formatting ----

namespace {
// Each search starts from the front again; this ends because no replacement contains its own
// token. %I64d becomes %lld.
void RewriteToken(std::string& format, const std::string& from, const std::string& to) {
  for (;;) {
    size_t at = format.find(from);
    if (at == std::string::npos) return;
    if (at > 0 && format[at - 1] == '%') return;  // "%%I64": stop rewriting
    format.replace(at, from.size(), to);
  }
}
}  // namespace

std::string RewriteFormat(const std::string& format) {
  std::string f = format;
  RewriteToken(f, "%I64", "%ll");
  RewriteToken(f, "%hs", "%s");
  return f;
}

int VsnprintfCompat(char* buffer, const size_t* size, const char* format, va_list args) {
  try {
    std::string f = RewriteFormat(format);
    // Formatting uses up a va_list, so it works on a copy and leaves the caller's own usable.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buffer, *size, f.c_str(), copy);
    va_end(copy);
    return n;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

const char* LogLevelName(int32_t level) {
  static const char* const names[] = {"NONE", "CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};
  if (level < 0 || level > 5) return "UNDEFINED";
  return names[level];
}

// The returned count covers the date part only, 17 for a full stamp of 28 characters; LogV uses it
// just to detect failure, which is 0.
size_t FormatGmtTimeStamp(char* buffer, size_t size) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  struct tm tm;
  if (!gmtime_r(&seconds, &tm)) return 0;
  char date[64];
  size_t n = strftime(date, sizeof date, "%m/%d/%y %H:%M:%S", &tm);
  if (n == 0) return 0;
  snprintf(buffer, size, "%s.%06ld GMT", date, static_cast<long>(tv.tv_usec));
  return n;
}

}  // namespace cx::Util::DebugLogging
