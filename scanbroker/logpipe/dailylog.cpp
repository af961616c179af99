#include "scanbroker/logpipe/dailylog.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/text/strings.h"
#include "scanbroker/logpipe/textutil.h"

namespace kor::logpipe {

namespace {

// Read buffer of a daily log; far above one line.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kPathBuffer = 4096;

std::string DateKeyDl(const std::string& name) { return name.substr(4, 4) + name.substr(0, 2) + name.substr(2, 2); }

bool HasDateShapeDl(const std::string& name) { return name.size() == 12 && name.compare(8, 4, ".log") == 0; }

int HexDigitDl(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsDailyLogName(const std::string& name) { return name.size() == 12 && name.find(".log") == 8; }

bool DailyLogBefore(const std::string& a, const std::string& b) {
  if (HasDateShapeDl(a) && HasDateShapeDl(b)) return DateKeyDl(a) < DateKeyDl(b);
  return a < b;
}

std::string DailyLogName(time_t now) {
  struct tm local;
  if (!localtime_r(&now, &local)) return std::string();
  char name[kPositionBuffer];
  SafeSnprintf(name, sizeof name, "%02u%02u%04u.log", static_cast<unsigned>(local.tm_mon + 1),
               static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_year + 1900));
  return name;
}

CVelLogEnumerator* CVelLogEnumerator::Create() { return new (std::nothrow) CVelLogEnumerator(); }

int CVelLogEnumerator::QueryInterface(const KorGuid& iid, void** out) {
  if (!out) return kSbBadArg;
  if (memcmp(&iid, &kIidKorBase, sizeof iid) == 0 || memcmp(&iid, &kIidVelLogFileEnumerator, sizeof iid) == 0) {
    *out = static_cast<IVelLogFileEnumerator*>(this);
    AddRef();
    return kSbOk;
  }
  *out = nullptr;
  return kSbNoInterface;
}

int32_t CVelLogEnumerator::Release() {
  int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

int CVelLogEnumerator::SetLogDirectory(const char* directory) {
  directory_ = directory ? directory : "";
  today_.clear();
  return kSbOk;
}

std::string CVelLogEnumerator::PositionText() const {
  std::string text = "F:\"";
  for (char c : current_) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  char rest[64];
  SafeSnprintf(rest, sizeof rest, "\"|P:%lld|MD5:", static_cast<long long>(position_));
  text += rest;
  static const char kHex[] = "0123456789ABCDEF";
  for (uint8_t b : digest_) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

int CVelLogEnumerator::GetPosition(char* buffer, uint32_t* size) {
  if (!size || (*size != 0 && !buffer)) return kSbBadArg;
  std::string text = PositionText();
  uint32_t room = *size;
  *size = static_cast<uint32_t>(text.size());
  if (room == 0) return kSbOk;
  if (room < text.size() + 1) return kSbBadArg;  // too small
  memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return kSbOk;
}

int CVelLogEnumerator::SetPosition(const char* text) {
  if (!text) return kSbBadArg;
  std::string key, value, file, pos, md5;
  bool inKey = true, quoted = false, haveF = false, haveP = false, haveMd5 = false;
  auto endPair = [&]() {
    if (key == "F") {
      file = value;
      haveF = true;
    } else if (key == "P") {
      pos = value;
      haveP = true;
    } else if (key == "MD5") {
      md5 = value;
      haveMd5 = true;
    }
    key.clear();
    value.clear();
    inKey = true;
  };
  for (const char* p = text;; ++p) {
    if (haveF && haveP && haveMd5) break;
    char c = *p;
    if (c == '\0') {
      endPair();
      break;
    }
    if (c == '\\' && p[1] != '\0') {
      c = *++p;
    } else if (c == '"') {
      quoted = !quoted;
      continue;
    } else if (!quoted && c == ':') {
      inKey = false;
      continue;
    } else if (!quoted && c == '|') {
      endPair();
      continue;
    }
    (inKey ? key : value) += c;
  }
  // Only a daily log of this directory may be named (or none, before the
  // first file): anything else (a path, "..") is ignored with the whole
  // position.
  if (!haveF || (!file.empty() && (!IsDailyLogName(file) || file.find('/') != std::string::npos))) return kSbOk;
  current_ = file;
  int64_t position = 0;
  for (size_t i = 0; i < pos.size() && i < 18 && pos[i] >= '0' && pos[i] <= '9'; ++i) {
    position = position * 10 + (pos[i] - '0');
  }
  position_ = position;
  memset(digest_, 0, sizeof digest_);
  for (size_t i = 0; i < 32 && i < md5.size(); ++i) {
    int v = HexDigitDl(md5[i]);
    if (v < 0) v = 0;
    digest_[i / 2] = static_cast<uint8_t>(digest_[i / 2] | (i % 2 ? v : v << 4));
  }
  Close();
  return kSbOk;
}

std::vector<std::string> CVelLogEnumerator::ListLogs(const std::string& today) const {
  std::vector<std::string> names;
  DIR* dir = opendir(directory_.c_str());
  if (!dir) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (IsDailyLogName(name)) names.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end(), DailyLogBefore);
  if (!today.empty()) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) { return DailyLogBefore(today, n); }),
                names.end());
  }
  return names;
}

void CVelLogEnumerator::Close() {
  fd_.Close();
  begin_ = end_ = 0;
  bufferOffset_ = 0;
  eof_ = false;
}

int CVelLogEnumerator::OpenCurrent() {
  Close();
  midLine_ = overlong_ = false;
  std::string path = (directory_.empty() ? std::string(".") : directory_) + "/" + current_;
  char native[kPathBuffer];
  uint32_t size = sizeof native;
  if (CopyTextOut(native, &size, path.c_str()) != kTextOk) return kSbTextFailed;
  // Only a regular file is read (a FIFO planted under a daily log's name
  // must not block the forwarder).
  int fd = open(native, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return kSbOpenFailed;
  fd_ = UniqueFd(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    return kSbOpenFailed;
  }
  if (buffer_.size() < kReadChunk) buffer_.resize(kReadChunk);
  // Go straight to the position. A position inside a line (the line began
  // before it, so it was handed out) skips to that line's end.
  bufferOffset_ = position_;
  if (position_ > 0) {
    char before = 0;
    if (pread(fd, &before, 1, position_ - 1) == 1 && before != '\n') midLine_ = true;
  }
  if (lseek(fd, position_, SEEK_SET) < 0) {
    Close();
    return kSbOpenFailed;
  }
  return kSbOk;
}

bool CVelLogEnumerator::Fill() {
  if (begin_ > 0) {
    memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    bufferOffset_ += static_cast<int64_t>(begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    ssize_t n = read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

CVelLogEnumerator::LineRead CVelLogEnumerator::ReadLine(std::string& line, int64_t* lineEnd, bool* tail) {
  *tail = false;
  for (;;) {
    char* start = buffer_.data() + begin_;
    size_t avail = end_ - begin_;
    char* nl = avail ? static_cast<char*>(memchr(start, '\n', avail)) : nullptr;
    if (nl) {
      size_t length = static_cast<size_t>(nl - start);
      int64_t after = bufferOffset_ + static_cast<int64_t>(begin_ + length + 1);
      begin_ += length + 1;
      if (midLine_) {
        midLine_ = false;
        continue;
      }
      if (overlong_ || length > kMaxLogLine) {
        overlong_ = false;
        position_ = after;
        dirty_ = 1;
        if (debugSink_) debugSink_->Log("ScanBroker: skipped a daily-log line longer than 1546 characters");
        continue;
      }
      line.assign(start, length);
      *lineEnd = after;
      return LineRead::kLine;
    }
    if (midLine_ || overlong_ || avail > kMaxLogLine) {
      // Nothing of this line is handed out: drop what was read of it.
      if (!midLine_) overlong_ = true;
      bufferOffset_ += static_cast<int64_t>(end_);
      begin_ = end_ = 0;
    }
    if (eof_) {
      eof_ = false;  // the writer may append more before the next look
      if (!midLine_ && !overlong_ && end_ > begin_) {
        line.assign(buffer_.data() + begin_, end_ - begin_);
        *lineEnd = bufferOffset_ + static_cast<int64_t>(end_);
        *tail = true;
      }
      return LineRead::kEnd;
    }
    if (!Fill()) return LineRead::kError;
  }
}

int CVelLogEnumerator::HandOut(const std::string& raw, int64_t lineEnd, IVelLogEvent** out) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  uint8_t digest[16];
  unsigned int digestLength = 0;
  if (!EVP_Digest(line.data(), line.size(), digest, &digestLength, EVP_md5(), nullptr)) return kSbFail;
  std::string text;
  bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    text = line;
  } else if (TextToString(text, line.c_str()) != kTextOk) {
    return kSbTextFailed;
  }
  CVelLogEvent* event = CVelLogEvent::Create();
  if (!event) return kSbNoMemory;
  event->AddRef();
  event->SetLogLine(text.c_str(), static_cast<uint32_t>(text.size()));
  event->SetCount(1);
  char stamp[32] = {};
  uint32_t size = sizeof stamp;
  if (event->GetField(0, stamp, &size) == kSbOk) {
    event->SetBeginTime(stamp);
    event->SetEndTime(stamp);
  }
  memcpy(digest_, digest, sizeof digest_);
  position_ = lineEnd;
  *out = event;
  return kSbOk;
}

int CVelLogEnumerator::GetNextEvent(uint32_t, IVelLogEvent** out, uint32_t* count) {
  if (!out || !count) return kSbBadArg;
  *out = nullptr;
  *count = 0;
  today_ = DailyLogName(now_ ? static_cast<time_t>(now_) : time(nullptr));
  auto fail = [&](int rc) {
    Close();
    midLine_ = overlong_ = false;
    return rc;
  };
  auto nextLater = [&]() -> std::string {
    for (const auto& name : ListLogs(today_)) {
      if (DailyLogBefore(current_, name)) return name;
    }
    return std::string();
  };
  auto moveTo = [&](const std::string& name) {
    current_ = name;
    position_ = 0;
    memset(digest_, 0, sizeof digest_);
    midLine_ = overlong_ = false;
  };

  if (!fd_.valid()) {
    // The current file is finished before any later one is taken.
    if (current_.empty()) {
      std::string first = nextLater();
      if (first.empty()) return fail(kSbNothing);
      moveTo(first);
    }
    int rc = OpenCurrent();
    // A file that cannot be opened is passed over once a later one exists.
    while (rc == kSbOpenFailed) {
      std::string later = nextLater();
      if (later.empty()) break;
      moveTo(later);
      rc = OpenCurrent();
    }
    if (rc != kSbOk) return fail(rc);
  }
  for (;;) {
    std::string line;
    int64_t lineEnd = 0;
    bool tail = false;
    LineRead read = ReadLine(line, &lineEnd, &tail);
    if (read == LineRead::kError) return fail(kSbOpenFailed);
    if (read == LineRead::kLine) {
      int rc = HandOut(line, lineEnd, out);
      if (rc != kSbOk) return fail(rc);
      *count = 1;
      return kSbOk;
    }
    // End of the file as written so far: a later daily log means this one
    // is finished (an unterminated last line then goes as it stands).
    std::string later = nextLater();
    if (later.empty()) return fail(kSbNothing);
    if (overlong_ && debugSink_) debugSink_->Log("ScanBroker: skipped a daily-log line longer than 1546 characters");
    if (tail) {
      int rc = HandOut(line, lineEnd, out);
      if (rc != kSbOk) return fail(rc);
      *count = 1;
      Close();
      return kSbOk;
    }
    moveTo(later);
    int rc = OpenCurrent();
    while (rc == kSbOpenFailed && !(later = nextLater()).empty()) {
      moveTo(later);
      rc = OpenCurrent();
    }
    if (rc != kSbOk) return fail(rc);
  }
}

CVelLogParser::~CVelLogParser() {
  if (enumerator_) enumerator_->Release();
}

int CVelLogParser::SetEnumerator(IVelLogFileEnumerator* enumerator) {
  if (enumerator) enumerator->AddRef();
  if (enumerator_) enumerator_->Release();
  enumerator_ = enumerator;
  return kSbOk;
}

int CVelLogParser::Run() {
  lastRefused_ = false;
  if (!enumerator_) return kSbFail;
  uint32_t max = GetMaxEvents();
  uint32_t handled = 0;
  int result = kSbOk;
  while (handled < max && result == kSbOk) {
    char saved[kPositionBuffer] = {};
    uint32_t size = sizeof saved;
    bool haveSaved = enumerator_->GetPosition(saved, &size) == kSbOk;
    IVelLogEvent* event = nullptr;
    uint32_t count = 1;
    int rc = enumerator_->GetNextEvent(0, &event, &count);
    if (rc < 0) {
      result = rc;
    } else if (count == 0) {
      result = kSbNothing;
    } else {
      handled += count;
      if (publisher_.Publish(event) == 0) {
        result = kSbOk;
      } else {
        result = kSbFail;
        lastRefused_ = true;
        if (haveSaved) {
          int back = enumerator_->SetPosition(saved);
          result = back == kSbOk ? kSbNothing : back;
        }
      }
    }
    if (event) event->Release();
  }
  if (handled != 0) enumerator_->SetDirty(1);
  return result;
}

}  // namespace kor::logpipe
