#include "eventlog/circularlogfile.h"

#include <algorithm>
#include <utility>
#include <cstring>

#include "eventlog/filetime.h"
#include "eventlog/kolog.h"

namespace kor::kolog {

namespace {

constexpr uint32_t kDefaultExtSize = 524288;
constexpr uint32_t kDefaultExtAge = 30;
constexpr uint64_t kExtSizeLimit = 1ull << 31;

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A record line at `at`: 8 hex digits, TAB, ..., CR LF at the end of the
// length it declares. Returns the line length, 0 when none is there.
uint64_t RecordAt(const KlFile& file, uint64_t at, uint64_t fileSize) {
  char head[9];
  size_t got = 0;
  if (!file.ReadAt(at, head, sizeof head, &got) || got != sizeof head || head[8] != '\t') return 0;
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) {
    char c = head[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    length = (length << 4) | static_cast<uint64_t>(d);
  }
  uint64_t line = length + 1;
  if (length + 1 < kExtRecordFixedSize || at + line > fileSize) return 0;
  char tail[2];
  if (!file.ReadAt(at + line - 2, tail, 2, &got) || got != 2 || tail[0] != '\r' || tail[1] != '\n') return 0;
  return line;
}

// Walks record lines from `from`: blanks are skipped, damaged bytes are
// passed up to the next CR LF. Calls visit(offset, length) per record until
// it returns false or `until` is reached. Returns where the walk stopped.
template <typename Visit>
uint64_t WalkRecords(const KlFile& file, uint64_t from, uint64_t until, uint64_t fileSize, Visit visit) {
  uint64_t pos = from;
  while (pos < until && pos < fileSize) {
    FieldReader reader(file, pos);
    int c;
    while ((c = reader.Peek()) >= 0 && IsBlank(c)) reader.Get();
    pos = reader.position();
    if (pos >= fileSize) return fileSize;
    uint64_t line = RecordAt(file, pos, fileSize);
    if (line != 0) {
      if (!visit(pos, line)) return pos;
      pos += line;
      continue;
    }
    // Resynchronise behind the next CR LF.
    int prev = -1;
    for (;;) {
      c = reader.Get();
      if (c < 0) return fileSize;
      if (prev == '\r' && c == '\n') break;
      prev = c;
    }
    pos = reader.position();
  }
  return std::min(pos, fileSize);
}

}  // namespace

std::string FormatExtHeader(const ExtHeader& h) {
  std::string out;
  out.reserve(kExtHeaderSize);
  AppendHex(&out, h.maxSize, 8);
  out += '\t';
  AppendHex(&out, h.freeBytes, 8);
  out += '\t';
  AppendHex(&out, h.entryCount, 8);
  out += '\t';
  AppendHex(&out, static_cast<uint32_t>(h.lastRead), 8);
  out += '\t';
  AppendHex(&out, static_cast<uint32_t>(h.lastWritten), 8);
  out += '\t';
  AppendHex(&out, h.maxAge, 8);
  out += "\r\n";
  return out;
}

void CircularLogFile::Debug(const std::string& text) const {
  if (debugLog_) debugLog_->Log(0, "kolog", text.c_str());
}

CircularLogFile::CircularLogFile(KlFile* file, int maximumAge, int maximumSize, IDebugLog* debugLog)
    : file_(file), debugLog_(debugLog) {
  if (maximumSize < 1) {
    maxSize_ = kDefaultExtSize;
    Debug("<CircularLogFile> using default log file size of " + std::to_string(maxSize_));
  } else {
    maxSize_ = static_cast<uint32_t>(maximumSize);
    Debug("<CircularLogFile> using server-configured log file size of " + std::to_string(maxSize_));
  }
  freeBytes_ = maxSize_;
  Debug("<CircularLogFile> set log file size to " + std::to_string(maxSize_));
  maxAge_ = maximumAge < 1 ? kDefaultExtAge : static_cast<uint32_t>(maximumAge);
  KOLOG_HOLD(lock_);
  ReadHeaderAndEntries();
}

void CircularLogFile::ReadHeaderAndEntries() {
  if (!file_ || !file_->valid()) return;
  uint64_t fileSize = 0;
  if (!file_->Size(&fileSize)) return;
  FieldReader reader(*file_, 0);
  uint64_t v[6];
  bool all = true;
  for (uint64_t& value : v) {
    if (!reader.ReadHex(&value) || value > 0xffffffffull) {
      all = false;
      break;
    }
  }
  Debug("<BuildEntryOffsetArray> starting");
  if (all) {
    if (reader.Peek() == '\r') reader.Get();
    if (reader.Peek() == '\n') reader.Get();
    ExtHeader h;
    h.maxSize = static_cast<uint32_t>(v[0]);
    h.freeBytes = static_cast<uint32_t>(v[1]);
    h.entryCount = static_cast<uint32_t>(v[2]);
    h.lastRead = v[3] == 0xffffffffull ? -1 : static_cast<int64_t>(v[3]);
    h.lastWritten = v[4] == 0xffffffffull ? -1 : static_cast<int64_t>(v[4]);
    h.maxAge = static_cast<uint32_t>(v[5]);
    uint64_t dataStart = reader.position();
    uint64_t room = fileSize > dataStart ? fileSize - dataStart : 0;
    // A header the file cannot back is taken as unreadable.
    bool sound = h.maxSize != 0 && h.maxSize <= kExtSizeLimit && h.freeBytes <= h.maxSize &&
                 h.entryCount <= room / kExtRecordFixedSize && h.lastRead < h.entryCount &&
                 h.lastWritten < h.entryCount;
    if (sound) {
      uint32_t savedSize = maxSize_, savedFree = freeBytes_, savedAge = maxAge_;
      maxSize_ = h.maxSize;
      freeBytes_ = h.freeBytes;
      headerEntryCount_ = h.entryCount;
      lastRead_ = h.lastRead;
      lastWritten_ = h.lastWritten;
      maxAge_ = h.maxAge;
      dataStart_ = dataStart;
      if (!BuildEntries(fileSize)) {
        maxSize_ = savedSize;
        freeBytes_ = savedFree;
        maxAge_ = savedAge;
        headerEntryCount_ = 0;
        lastRead_ = lastWritten_ = -1;
        dataStart_ = 0;
        entries_.clear();
      }
    }
  }
  Debug("<BuildEntryOffsetArray> completed. Array enties: " + std::to_string(entries_.size()));
}

// Entries are rebuilt from the records' own length fields, so data holding
// CR LF cannot shift them. Records are written from the data start on, and
// an overwrite removes the front of the older records: entries 0 to last
// written are the first records of the file, the entries after it the last.
bool CircularLogFile::BuildEntries(uint64_t fileSize) {
  entries_.clear();
  const uint64_t count = headerEntryCount_;
  if (count == 0) return lastRead_ == -1 && lastWritten_ == -1;
  std::vector<Entry> found;
  WalkRecords(*file_, dataStart_, fileSize, fileSize, [&](uint64_t offset, uint64_t length) {
    found.push_back(Entry{static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
    return true;
  });
  const uint64_t front = static_cast<uint64_t>(lastWritten_ + 1);
  if (found.size() < front) return false;
  std::vector<Entry> entries(count, Entry{0, 0});
  for (uint64_t i = 0; i < front; ++i) entries[i] = found[i];
  uint64_t placeholder = front > 0 ? found[front - 1].offset + found[front - 1].length : dataStart_;
  uint64_t matched = 0;
  uint64_t available = found.size() - front;
  for (uint64_t i = count; i > front; --i) {
    if (matched < available) {
      entries[i - 1] = found[found.size() - 1 - matched];
      ++matched;
    } else {
      entries[i - 1] = Entry{static_cast<uint32_t>(placeholder), 0};
    }
  }
  // Unread entries and the last read one (the writer's bound) must be whole.
  if (lastWritten_ < lastRead_) {
    for (uint64_t i = static_cast<uint64_t>(lastRead_); i < count; ++i) {
      if (entries[i].length == 0) return false;
    }
  }
  entries_ = std::move(entries);
  return true;
}

bool CircularLogFile::Usable() const { return file_ && file_->valid() && maxSize_ != 0 && maxAge_ != 0; }

bool CircularLogFile::IsOpen() {
  KOLOG_HOLD(lock_);
  return Usable();
}

ExtHeader CircularLogFile::header() const {
  ExtHeader h;
  h.maxSize = maxSize_;
  h.freeBytes = freeBytes_;
  h.entryCount = static_cast<uint32_t>(entries_.size());
  h.lastRead = lastRead_;
  h.lastWritten = lastWritten_;
  h.maxAge = maxAge_;
  return h;
}

bool CircularLogFile::WriteHeader() {
  std::string text = FormatExtHeader(header());
  return file_->WriteAt(0, text.data(), text.size());
}

int CircularLogFile::AddEvent(uint64_t time1, uint64_t time2, uint32_t type, uint32_t dataLength,
                              const void* data) {
  KOLOG_HOLD(lock_);
  if (!Usable()) return ERR_KL_NOFILE;
  if (!data && dataLength != 0) return ERR_KL_NULLARG;
  const uint64_t n = kExtRecordFixedSize + static_cast<uint64_t>(dataLength);
  if (n > maxSize_) return ERR_KL_NOTENOUGHSPACE;
  if (entries_.empty()) {
    ExtHeader h = header();
    std::string text = FormatExtHeader(h);
    if (!file_->WriteAt(0, text.data(), text.size())) return ERR_KL_FAIL;
    dataStart_ = text.size();
  }
  uint64_t now = 0;
  GetSystemTimeAsFileTime(&now);
  if (time1 == 0) time1 = now;
  if (time2 == 0) time2 = now;

  // Place the record.
  enum class Use { kNew, kNext, kWrap } use = Use::kNew;
  const int64_t lr = lastRead_, lw = lastWritten_;
  const uint64_t last = entries_.size();
  uint64_t cur = lw >= 0 ? static_cast<uint64_t>(entries_[lw].offset) + entries_[lw].length : dataStart_;
  uint64_t at = cur;
  auto startOf = [&](int64_t i) { return static_cast<uint64_t>(entries_[i].offset); };
  auto endOf = [&](int64_t i) { return startOf(i) + entries_[i].length; };
  bool room = true;
  if (freeBytes_ < n) {
    room = false;
  } else if (lw == -1) {
    at = dataStart_;
    use = Use::kNew;
  } else if (lr == -1) {
    room = cur + n <= maxSize_;
    use = Use::kNew;
  } else if (lr < lw) {
    if (cur + n < maxSize_) {
      use = static_cast<uint64_t>(lw + 1) < last ? Use::kNext : Use::kNew;
    } else if (dataStart_ + n < endOf(lr)) {
      at = dataStart_;
      use = Use::kWrap;
    } else {
      room = false;
    }
  } else if (lw < lr) {
    if (lw + 2 >= lr || startOf(lr) < cur || startOf(lr) - cur < n) room = false;
    else use = Use::kNext;
  } else {
    if (cur + n > maxSize_) {
      at = dataStart_;
      use = Use::kWrap;
    } else {
      use = static_cast<uint64_t>(lw + 1) >= last ? Use::kNew : Use::kNext;
    }
  }
  if (!room) return ERR_KL_NOTENOUGHSPACE;

  std::string line;
  line.reserve(n);
  AppendHex(&line, n - 1, 8);
  line += '\t';
  AppendHex(&line, now, 16);
  line += '\t';
  AppendHex(&line, time1, 16);
  line += '\t';
  AppendHex(&line, time2, 16);
  line += '\t';
  AppendHex(&line, type, 8);
  line += '\t';
  if (dataLength) line.append(static_cast<const char*>(data), dataLength);
  line += "\r\n";

  // Blank the older records the new one overwrites, whole, so that every
  // record behind it still starts a line of its own.
  uint64_t fileSize = 0;
  if (!file_->Size(&fileSize)) return ERR_KL_FAIL;
  uint64_t blankEnd = at + n;
  if (at < fileSize) {
    uint64_t stop = WalkRecords(*file_, at, at + n, fileSize, [](uint64_t, uint64_t) { return true; });
    blankEnd = std::max(blankEnd, stop);
  }
  line.append(static_cast<size_t>(blankEnd - at - n), ' ');

  // A wrap drops the entries behind the one written last (all read) while
  // their lines, and whatever a killed writer appended uncounted, stay behind
  // the unread ones. The table is rebuilt at opening from the last lines of
  // the file, so they are blanked with the wrap: only blanks may follow the
  // line of the last entry.
  uint64_t tailStart = fileSize;
  if (use == Use::kWrap) tailStart = std::min(fileSize, std::max(endOf(lw), blankEnd));
  const uint64_t tailLength = fileSize - tailStart;

  // New state.
  std::vector<Entry> next = entries_;
  int64_t nextWritten = lw;
  Entry entry{static_cast<uint32_t>(at), static_cast<uint32_t>(n)};
  if (use == Use::kNew) {
    next.push_back(entry);
    nextWritten = static_cast<int64_t>(next.size()) - 1;
  } else if (use == Use::kNext) {
    next[lw + 1] = entry;
    nextWritten = lw + 1;
  } else {
    // Entries behind the one written last were all read: they go, so that
    // they are never offered again as unread.
    next.resize(static_cast<size_t>(lw + 1));
    next[0] = entry;
    nextWritten = 0;
  }
  ExtHeader h = header();
  h.freeBytes = freeBytes_ > n ? static_cast<uint32_t>(freeBytes_ - n) : 0;
  h.entryCount = static_cast<uint32_t>(next.size());
  h.lastWritten = nextWritten;
  std::string newHeader = FormatExtHeader(h);

  // An overwrite in place is journalled: a kill before the header is
  // rewritten leaves the log as it was.
  bool journal = at < fileSize;
  std::vector<std::pair<uint64_t, uint64_t>> regions{{at, blankEnd - at}};
  if (tailLength != 0) regions.emplace_back(tailStart, tailLength);
  if (journal && !UndoJournal::SaveRegions(*file_, newHeader, newHeader.size(), regions)) {
    return ERR_KL_FAIL;
  }
  const std::string tail(static_cast<size_t>(tailLength), ' ');
  if (!file_->WriteAt(at, line.data(), line.size()) ||
      (tailLength != 0 && !file_->WriteAt(tailStart, tail.data(), tail.size())) ||
      !file_->WriteAt(0, newHeader.data(), newHeader.size())) {
    // The queue in memory is still the old one: so is the file once rolled back.
    if (journal) UndoJournal::Recover(*file_);
    return ERR_KL_FAIL;
  }
  if (journal) UndoJournal::Discard(*file_);
  entries_ = std::move(next);
  lastWritten_ = nextWritten;
  freeBytes_ = h.freeBytes;
  return 0;
}

int CircularLogFile::ReadRecord(uint64_t index, char* buffer, uint64_t* size) {
  KOLOG_HOLD(lock_);
  if (!Usable()) return ERR_KL_NOFILE;
  if (!buffer || !size) return ERR_KL_NULLARG;
  if (lastRead_ == lastWritten_) {
    *size = 0;
    return TECH_EXT_EMPTY;
  }
  if (index >= entries_.size()) return ERR_KL_INDEX;
  const Entry& entry = entries_[index];
  if (*size < static_cast<uint64_t>(entry.length) + 1) return ERR_KL_NOTENOUGHSPACE;
  size_t got = 0;
  if (!file_->ReadAt(entry.offset, buffer, entry.length, &got) || got != entry.length) {
    return ERR_KL_INVALID_INDEX;
  }
  buffer[got] = '\0';
  *size = got;
  lastRead_ = static_cast<int64_t>(index);
  uint64_t freed = static_cast<uint64_t>(freeBytes_) + got;
  freeBytes_ = static_cast<uint32_t>(std::min<uint64_t>(freed, maxSize_));
  WriteHeader();
  return 0;
}

bool CircularLogFile::GetRecordRange(uint64_t, uint64_t* recordCount, uint64_t* byteCount) {
  KOLOG_HOLD(lock_);
  if (!Usable() || !recordCount || !byteCount) return false;
  uint64_t records = 0, bytes = 0;
  auto count = [&](int64_t from, int64_t to) {
    for (int64_t i = from; i <= to && i < static_cast<int64_t>(entries_.size()); ++i) {
      if (i >= 0 && entries_[i].length != 0) {
        ++records;
        bytes += entries_[i].length;
      }
    }
  };
  if (lastRead_ < lastWritten_) {
    count(lastRead_ + 1, lastWritten_);
  } else if (lastWritten_ < lastRead_) {
    count(lastRead_ + 1, static_cast<int64_t>(entries_.size()) - 1);
    count(0, lastWritten_);
  }
  Debug("<GetOffsetArraySummary> Rec Count: " + std::to_string(records) +
        "  Byte Count: " + std::to_string(bytes));
  *recordCount = records;
  *byteCount = bytes;
  return true;
}

int64_t CircularLogFile::LastReadIndex() {
  KOLOG_HOLD(lock_);
  return lastRead_;
}

}  // namespace kor::kolog
