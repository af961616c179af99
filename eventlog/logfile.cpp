/*
 * Stores a log as one file in which a fixed-size header line is followed by record lines that are
 * reused in a circle. The header_ and slots_ members mirror the file: RebuildTable derives the
 * slots by walking the records, Append and Compact change them, and Read uses them to turn a
 * record number into a file position. After Open, RebuildTable has to succeed before a log with
 * records can be used, while OpenForReading calls it itself. Append changes the file in place,
 * ordering its header writes and using an undo journal so that an interruption leaves something
 * readable. Compact and Clear build a replacement file instead.
 */
#include "eventlog/logfile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "eventlog/filetime.h"

namespace kor::kolog {

namespace {

constexpr size_t kCopyChunk = 8192;

// Days since 1970, rounded down. Division truncates toward zero, so times before 1970 need the
// correction: one second before the epoch gives -1 / 86400 = 0 with remainder -1, and the day
// becomes -1.
int64_t DayOf(uint64_t fileTime) {
  int64_t seconds = static_cast<int64_t>(fileTime / kFileTimePerSecond) -
                    static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimePerSecond);
  int64_t day = seconds / 86400;
  if (seconds % 86400 < 0) --day;
  return day;
}

// TAB separates the fields of a record, so one inside text or source would end the field early
// when read. The limit counts input characters, dropped TABs included. Line breaks may stay, since
// records are found by their length and not by line ends.
std::string WithoutTabs(const char* text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < limit && text[i] != '\0'; ++i) {
    if (text[i] != '\t') out.push_back(text[i]);
  }
  return out;
}

bool Fits32(uint64_t v) { return v <= 0xffffffffull; }

}  // namespace

// Six fields of 8 digits and one of 16, six TABs and CR LF make 48 + 16 + 6 + 2 = 72 bytes,
// exactly kLogHeaderSize. This constant length is what lets WriteHeader overwrite the header
// without touching the first record.
std::string FormatLogHeader(const LogHeader& h) {
  std::string out;
  out.reserve(kLogHeaderSize);
  AppendHex(&out, h.logIndex, 8);
  out += '\t';
  AppendHex(&out, h.maxSize, 8);
  out += '\t';
  AppendHex(&out, h.gap, 8);
  out += '\t';
  AppendHex(&out, h.count, 8);
  out += '\t';
  AppendHex(&out, h.oldest, 8);
  out += '\t';
  AppendHex(&out, h.last, 16);
  out += '\t';
  AppendHex(&out, h.maxAge, 8);
  out += "\r\n";
  return out;
}

bool ParseLogHeader(const KlFile& file, LogHeader* header) {
  FieldReader reader(file, 0);
  uint64_t v[7];
  for (uint64_t& value : v) {
    if (!reader.ReadHex(&value)) return false;
  }
  for (int i = 0; i < 7; ++i) {
    // Field 5, the last record number, is the only one with 64 bits. The output is filled after
    // all checks, so a failure leaves the caller's header unchanged.
    if (i != 5 && !Fits32(v[i])) return false;
  }
  header->logIndex = static_cast<uint32_t>(v[0]);
  header->maxSize = static_cast<uint32_t>(v[1]);
  header->gap = static_cast<uint32_t>(v[2]);
  header->count = static_cast<uint32_t>(v[3]);
  header->oldest = static_cast<uint32_t>(v[4]);
  header->last = v[5];
  header->maxAge = static_cast<uint32_t>(v[6]);
  return true;
}

// Counts changes of date, not periods of 24 hours: a record from 23:59 is one day old at 00:01.
uint32_t AgeInDays(uint64_t recordTime, uint64_t now) {
  int64_t age = DayOf(now) - DayOf(recordTime);
  if (age <= 0) return 0;
  return age > 0xffffffffll ? 0xffffffffu : static_cast<uint32_t>(age);
}

std::string FormatRecord(uint64_t time, const KoLogEventRecord& record, const std::string& text,
                         const std::string& source, uint32_t dataLength) {
  std::string out;
  // The length covers the whole line, itself included. The fixed 66 bytes are 56 hexadecimal
  // digits, 8 TABs and CR LF; text of 5, source of 3 and data of 4 bytes give 78, written as
  // 0000004e.
  uint64_t length = kRecordFixedSize + text.size() + source.size() + dataLength;
  out.reserve(length);
  AppendHex(&out, length, 8);
  out += '\t';
  AppendHex(&out, time, 16);
  out += '\t';
  AppendHex(&out, record.eventId, 8);
  out += '\t';
  AppendHex(&out, record.category, 8);
  out += '\t';
  AppendHex(&out, record.severity, 8);
  out += '\t';
  AppendHex(&out, dataLength, 8);
  out += '\t';
  out += text;
  out += '\t';
  out += source;
  out += '\t';
  out.append(reinterpret_cast<const char*>(record.data), dataLength);
  out += "\r\n";
  return out;
}

// A single byte has no room for CR LF, hence the lone TAB; 2 bytes are just CR LF, and 5 are three
// TABs and CR LF. RebuildTable skips this space in front of a record.
void AppendFiller(std::string* out, uint64_t n) {
  if (n == 0) return;
  if (n == 1) {
    out->push_back('\t');
    return;
  }
  out->append(n - 2, '\t');
  out->append("\r\n");
}

// May append the filler to the caller's line, so the line must not be reused as a plain record
// afterwards.
bool EventLogFile::WriteRecord(uint64_t offset, std::string* line, uint64_t filler) {
  // Small filler goes out with the record in one write; a long run (up to
  // the maximum size) in blocks, so it never has to be held whole.
  constexpr uint64_t kBlock = 64 * 1024;
  if (filler <= kBlock) {
    AppendFiller(line, filler);
    return file_.WriteAt(offset, line->data(), line->size());
  }
  if (!file_.WriteAt(offset, line->data(), line->size())) return false;
  offset += line->size();
  std::string block(kBlock, '\t');
  // The final CR LF is part of the filler: 150000 bytes go out as 65536, 65536 and 18926 TABs,
  // then 2 bytes.
  uint64_t tabs = filler - 2;
  while (tabs > 0) {
    size_t n = static_cast<size_t>(std::min(tabs, kBlock));
    if (!file_.WriteAt(offset, block.data(), n)) return false;
    offset += n;
    tabs -= n;
  }
  return file_.WriteAt(offset, "\r\n", 2);
}

void EventLogFile::Debug(const char* text) const {
  if (debugLog_) debugLog_->Log(0, "kolog", text);
}

// Changes the file only. Callers assign header_ after success, so memory does not run ahead of the
// file.
bool EventLogFile::WriteHeader(const LogHeader& header) {
  std::string text = FormatLogHeader(header);
  return file_.WriteAt(0, text.data(), text.size());
}

void EventLogFile::Open(const std::string& path) {
  path_ = path;
  slots_.clear();
  header_ = LogHeader();
  header_.logIndex = logIndex_;
  KlFile::Open result = file_.OpenPath(path, true);
  if (result == KlFile::Open::kCreated) {
    // A journal left by an earlier file of the same name must not be rolled back into the new one.
    UndoJournal::Discard(file_);
    WriteHeader(header_);
    return;
  }
  if (result != KlFile::Open::kOpened) return;
  // The rollback comes before the header is parsed, because it may change the bytes that are about
  // to be read.
  UndoJournal::Recover(file_);
  Replacement::RemoveLeftovers(path);
  LogHeader read;
  if (ParseLogHeader(file_, &read)) {
    header_ = read;
  } else {
    WriteHeader(header_);
  }
}

EventLogFile::ReadOpen EventLogFile::OpenForReading(const std::string& path) {
  path_ = path;
  slots_.clear();
  header_ = LogHeader();
  header_.logIndex = logIndex_;
  if (file_.OpenPathForReading(path) != KlFile::Open::kOpened) return ReadOpen::kFailed;
  // The header line exactly as it is written: seven fixed-width lower-case
  // hexadecimal fields, TABs between them, CR LF at its end.
  static constexpr int kWidths[] = {8, 8, 8, 8, 8, 16, 8};
  char line[kLogHeaderSize];
  size_t got = 0;
  // The whole line is checked byte by byte before parsing, so a file shorter than the header is
  // already refused here.
  if (!file_.ReadAt(0, line, sizeof line, &got) || got != sizeof line) return ReadOpen::kNotALog;
  size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    for (int d = 0; d < kWidths[i]; ++d, ++at)
      if (!std::isxdigit(static_cast<unsigned char>(line[at])) || std::isupper(static_cast<unsigned char>(line[at])))
        return ReadOpen::kNotALog;
    const char* end = i < 6 ? "\t" : "\r\n";
    for (; *end; ++end, ++at)
      if (line[at] != *end) return ReadOpen::kNotALog;
  }
  if (!ParseLogHeader(file_, &header_) || !RebuildTable()) {
    file_.Close();
    return ReadOpen::kNotALog;
  }
  return ReadOpen::kOpened;
}

// Checks the header against the file size before RebuildTable trusts it. The bound on count also
// limits the memory reserved: a 1000-byte file has 928 bytes behind the header, room for at most
// 928 / 66 = 14 records.
bool EventLogFile::HeaderSound(uint64_t fileSize) const {
  const LogHeader& h = header_;
  if (h.maxSize == 0 || h.maxSize > kMaxLogSizeLimit) return false;
  uint64_t room = fileSize > kLogHeaderSize ? fileSize - kLogHeaderSize : 0;
  if (h.count > room / kRecordFixedSize) return false;
  if (h.oldest != 0 && h.oldest >= h.count) return false;
  if (h.gap > fileSize) return false;
  return true;
}

bool EventLogFile::RebuildTable() {
  // The table is cleared first and filled only on full success. After a failure it is empty, and
  // Append notices that its size differs from a nonzero header count.
  slots_.clear();
  if (!file_.valid()) return false;
  uint64_t size = 0;
  if (!file_.Size(&size) || !HeaderSound(size)) return false;
  std::vector<Slot> slots;
  slots.reserve(header_.count);
  uint64_t running = kLogHeaderSize;
  for (uint32_t i = 0; i < header_.count; ++i) {
    uint64_t entry = running;
    // Slots are in file order, and the gap lies between the newest record and the oldest one. The
    // slot keeps the position before the gap as its offset and the record's first byte as its
    // start.
    if (i != 0 && i == header_.oldest) running += header_.gap;
    if (running > size) return false;
    FieldReader reader(file_, running);
    reader.SkipSpace();
    uint64_t start = reader.position();
    uint64_t length = 0, time = 0;
    if (!reader.ReadHex(&length) || !reader.ReadHex(&time)) return false;
    if (length < kRecordFixedSize || start + length > size) return false;
    slots.push_back(Slot{static_cast<uint32_t>(entry), static_cast<uint32_t>(start),
                         static_cast<uint32_t>(length), time});
    running = start + length;
  }
  slots_ = std::move(slots);
  return true;
}

void EventLogFile::Reload() {
  if (!file_.valid()) return;
  LogHeader read;
  if (ParseLogHeader(file_, &read)) header_ = read;
  RebuildTable();
}

// Writes the record behind the newest one if it ends within the maximum size, otherwise at the
// front of the file, dropping the oldest records in its way. Failures after the first write go
// through fail, which restores file and memory.
int EventLogFile::Append(const KoLogEventRecord& record) {
  if (!file_.valid()) return ERR_KL_NOFILE;
  if (slots_.size() != header_.count) return ERR_KL_CORRUPT;
  std::string text = WithoutTabs(record.text, KL_MAX_TEXT);
  std::string source = WithoutTabs(record.source, KL_MAX_SOURCE);
  uint32_t dataLength = std::min(record.dataLength, KL_MAX_DATA);
  const int64_t L = kRecordFixedSize + static_cast<int64_t>(text.size() + source.size()) + dataLength;
  const int64_t max = header_.maxSize;
  // A record that cannot fit even in an empty log changes nothing.
  if (L > max - kLogHeaderSize) return ERR_KL_NOTENOUGHSPACE;

  uint32_t count = header_.count;
  uint32_t oldest = header_.oldest;
  // The newest record sits just before the oldest in the circle: with 5 slots and oldest 2 it is
  // slot 1, and without a wrap it is the last slot. D is the first byte behind it.
  uint32_t w = count == 0 ? 0 : (oldest != 0 ? oldest - 1 : count - 1);
  int64_t D = count == 0 ? kLogHeaderSize
                         : static_cast<int64_t>(slots_[w].start) + slots_[w].length;
  uint64_t now = 0;
  GetSystemTimeAsFileTime(&now);
  std::string out = FormatRecord(now, record, text, source, dataLength);
  Slot fresh{0, 0, static_cast<uint32_t>(L), now};

  auto fail = [&](int code) {
    // An interrupted overwrite is rolled back; memory follows the file.
    UndoJournal::Recover(file_);
    Reload();
    return code;
  };

  LogHeader next = header_;
  if (D + L <= max) {
    next.last = header_.last + 1;
    // Behind the newest record, over the gap and the oldest slots if needed.
    uint32_t E = count == 0 ? 1 : w + 1;
    int64_t m = 0;
    uint32_t r = 0;
    if (E < count) {
      m = static_cast<int64_t>(slots_[E].offset) - D;
      if (m < 0) return ERR_KL_FAIL;
      // Takes old slots until the free stretch m holds the record. With D 1000, L 300 and old
      // slots at 1100, 1250 and 1400, m grows from 100 to 250 to 400, so r is 2 and 100 bytes
      // remain as filler.
      while (m < L) {
        ++r;
        if (E + r < count) {
          m = static_cast<int64_t>(slots_[E + r].offset) - D;
          if (m < 0) return ERR_KL_FAIL;
        } else {
          break;
        }
      }
    }
    // All slots behind the newest are used up and the space is still too short, so the stretch up
    // to the maximum size is taken. With oldest 0 nothing lies behind, and room stays 0, which
    // means no filler.
    bool giveUp = m < L && oldest != 0;
    int64_t room = giveUp ? max - D : m;
    int64_t leftover = room - L;
    if (leftover > max) return ERR_KL_FAIL;
    // The header stops counting the slots about to be overwritten before a
    // byte of them changes.
    if (giveUp || r > 0) {
      // This header is sound by itself: the records that stay are counted and the gap leads over
      // the ones given up. When the record fits into the existing gap no such step is needed,
      // since the old header already skips those bytes.
      LogHeader before = header_;
      if (giveUp) {
        before.count = E;
        before.oldest = 0;
        before.gap = 0;
      } else {
        before.count = count - r;
        before.oldest = E;
        before.gap = static_cast<uint32_t>(slots_[E + r].offset - D);
      }
      if (!WriteHeader(before)) return fail(ERR_KL_FAIL);
    }
    if (!WriteRecord(static_cast<uint64_t>(D), &out, leftover > 0 ? static_cast<uint64_t>(leftover) : 0)) {
      return fail(ERR_KL_FAIL);
    }
    fresh.offset = fresh.start = static_cast<uint32_t>(D);
    if (count == 0) {
      slots_.push_back(fresh);
    } else if (E < count) {
      // The new slot takes the place of the first dropped one, and the other r - 1 are erased;
      // with r 0 it is inserted in front of the oldest, keeping file order.
      if (r > 0) {
        slots_[E] = fresh;
        uint32_t drop = std::min<uint32_t>(r - 1, static_cast<uint32_t>(slots_.size() - E - 1));
        slots_.erase(slots_.begin() + E + 1, slots_.begin() + E + 1 + drop);
      } else {
        slots_.insert(slots_.begin() + E, fresh);
      }
    } else {
      slots_.push_back(fresh);
    }
    next.count = count - r + 1;
    next.oldest = next.count > E + 1 ? E + 1 : 0;
    next.gap = leftover > 0 ? static_cast<uint32_t>(leftover) : 0;
    slots_.resize(next.count);
  } else {
    // Wrap to the front of the file.
    if (oldest != 0) {
      // There is no room behind the newest record, so the older ones stored after it are dropped
      // first. What remains is an unwrapped log with slot 0 as its oldest, which the steps below
      // rely on.
      LogHeader before = header_;
      before.count = oldest;
      before.oldest = 0;
      before.gap = 0;
      if (!WriteHeader(before)) return fail(ERR_KL_FAIL);
      int64_t from = slots_[oldest].offset;
      int64_t to = slots_[count - 1].offset;
      if (to > from) {
        std::string tabs(static_cast<size_t>(to - from), '\t');
        if (!file_.WriteAt(static_cast<uint64_t>(from), tabs.data(), tabs.size())) return fail(ERR_KL_FAIL);
      }
      header_ = before;
      slots_.resize(oldest);
      count = oldest;
      oldest = 0;
    }
    // Looks for the first slot far enough from the front to survive. With L 200 and slots at 72,
    // 162, 252 and 342 the distances are 90, 180 and 270, so o is 3, room is 270 and 70 bytes
    // become filler. If none qualifies, all records go.
    uint32_t o = 0;
    for (uint32_t i = 1; i < count; ++i) {
      int64_t d = static_cast<int64_t>(slots_[i].offset) - kLogHeaderSize;
      if (d < 0) return ERR_KL_FAIL;
      if (d >= L) {
        o = i;
        break;
      }
    }
    int64_t room;
    if (o == 0) {
      o = count <= 1 ? 1 : count;
      room = max - kLogHeaderSize;
    } else {
      room = static_cast<int64_t>(slots_[o].offset) - kLogHeaderSize;
    }
    int64_t leftover = room - L;
    if (leftover > max) return ERR_KL_FAIL;
    next = header_;
    next.count = count + 1 - o;
    next.oldest = next.count > 1 ? 1 : 0;
    next.gap = leftover > 0 ? static_cast<uint32_t>(leftover) : 0;
    next.last = header_.last + 1;
    bool journal = o < count;
    if (journal) {
      // The kept slots behind the front cannot be described by a header alone:
      // keep the old front so that opening can roll back.
      if (!UndoJournal::SaveRegion(file_, FormatLogHeader(next), kLogHeaderSize, kLogHeaderSize,
                                   static_cast<uint64_t>(room))) {
        return fail(ERR_KL_FAIL);
      }
    } else {
      // Nothing is kept, so an empty header describes the file during the overwrite and no journal
      // is needed.
      LogHeader before = header_;
      before.count = 0;
      before.oldest = 0;
      before.gap = 0;
      if (!WriteHeader(before)) return fail(ERR_KL_FAIL);
    }
    if (!WriteRecord(kLogHeaderSize, &out, leftover > 0 ? static_cast<uint64_t>(leftover) : 0)) {
      return fail(ERR_KL_FAIL);
    }
    // The journal may go only after both record and header are written; discarded earlier, a
    // half-finished change could not be undone.
    if (!WriteHeader(next)) return fail(ERR_KL_FAIL);
    header_ = next;
    if (journal) UndoJournal::Discard(file_);
    fresh.offset = fresh.start = kLogHeaderSize;
    slots_.erase(slots_.begin(), slots_.begin() + std::min<size_t>(o, slots_.size()));
    slots_.insert(slots_.begin(), fresh);
    slots_.resize(next.count);
  }
  // Only the append behind the newest record still has its header to write; the wrap has already
  // stored next. The record is written first, so an interruption before this point leaves it
  // uncounted.
  if (header_.last != next.last) {
    next.last = header_.last + 1;
    if (!WriteHeader(next)) return fail(ERR_KL_FAIL);
    header_ = next;
  }

  // Records past the age limit go once the oldest one reaches it.
  if (header_.count > 0 && header_.oldest < slots_.size()) {
    // The limit is inclusive: at 30 days a record goes, and at 0 even the one just written.
    // Compact's result is ignored because the record itself is already stored.
    if (AgeInDays(slots_[header_.oldest].time, now) >= header_.maxAge) Compact(Keep::kByAge, header_.maxAge);
  }
  return 0;
}

int EventLogFile::Read(uint64_t number, KoLogEventRecord* out) {
  if (!file_.valid()) return ERR_KL_NOFILE;
  uint64_t count = header_.count, last = header_.last;
  // Testing number against last first keeps the subtraction from wrapping.
  if (count == 0 || number > last || last - number >= count) return ERR_KL_INVALID_INDEX;
  // Counts back from the newest record and turns by oldest. With 5 records, oldest 2 and last 20,
  // number 16 gives slot 2, and number 20 gives 6, which becomes 1.
  uint64_t slot = count - 1 - (last - number) + header_.oldest;
  if (slot >= count) slot -= count;
  if (slot >= slots_.size()) return ERR_KL_INVALID_INDEX;
  FieldReader reader(file_, slots_[slot].start);
  uint64_t f[6];
  for (uint64_t& value : f) {
    if (!reader.ReadHex(&value)) return ERR_KL_FAIL;
  }
  // The data length is bounded before ReadBytes fills the caller's buffer with it.
  if (!Fits32(f[2]) || !Fits32(f[3]) || !Fits32(f[4]) || f[5] > KL_MAX_DATA) return ERR_KL_FAIL;
  // Steps over exactly the one TAB behind the data length; a second TAB would be the end of an
  // empty text.
  reader.Get();
  std::string text, source;
  if (!reader.ReadToTab(KL_MAX_TEXT, &text) || !reader.ReadToTab(KL_MAX_SOURCE, &source)) return ERR_KL_FAIL;
  if (!reader.ReadBytes(static_cast<size_t>(f[5]), out->data)) return ERR_KL_FAIL;
  out->time = f[1];
  out->eventId = static_cast<uint32_t>(f[2]);
  out->category = static_cast<uint32_t>(f[3]);
  out->severity = static_cast<uint32_t>(f[4]);
  out->dataLength = static_cast<uint32_t>(f[5]);
  memcpy(out->text, text.data(), text.size());
  out->text[text.size()] = '\0';
  memcpy(out->source, source.data(), source.size());
  out->source[source.size()] = '\0';
  return 0;
}

// Sets a new limit and keeps the records that satisfy it, by copying them into a replacement file.
// The old file, header_ and slots_ stay in use until Commit succeeds.
int EventLogFile::Compact(Keep rule, uint32_t limit) {
  const uint32_t count = header_.count;
  if (slots_.size() != count) return ERR_KL_CORRUPT;
  uint64_t now = 0;
  GetSystemTimeAsFileTime(&now);
  const uint32_t newest = count == 0 ? 0 : (header_.oldest != 0 ? header_.oldest - 1 : count - 1);
  uint32_t kept = 0;
  uint64_t total = kLogHeaderSize;
  // Walks from the newest record backwards and stops at the first that fails, so the kept ones are
  // consecutive; numbers are derived from last and count, and a hole would shift them. With limit
  // 300 and lengths 100, 90 and 80 the total runs 172, 262, 342, so two are kept.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t s = (newest + count - i) % count;
    if (header_.oldest == 0 && i > newest) break;
    const Slot& slot = slots_[s];
    if (rule == Keep::kBySize) {
      total += slot.length;
      if (total > limit) break;
    } else if (AgeInDays(slot.time, now) >= limit) {
      break;
    }
    ++kept;
  }
  LogHeader next = header_;
  if (rule == Keep::kBySize) next.maxSize = limit;
  else next.maxAge = limit;
  // With nothing expired a new header is enough. A size change rewrites the file even if all
  // records stay, because their old positions may lie past the new maximum.
  if (rule == Keep::kByAge && kept == count) {
    if (!WriteHeader(next)) return ERR_KL_FAIL;
    header_ = next;
    return 0;
  }
  next.gap = 0;
  next.count = kept;
  next.oldest = 0;
  Replacement replacement(file_);
  if (!replacement.Begin()) return ERR_KL_TEMPFILE;
  std::string head = FormatLogHeader(next);
  const char* failText = rule == Keep::kBySize ? "Failed to resize the file correctly"
                                               : "Failed to resize the file correctly.";
  if (!replacement.Append(head.data(), head.size())) {
    Debug(failText);
    return ERR_KL_FAIL;
  }
  std::vector<Slot> slots;
  slots.reserve(kept);
  uint64_t offset = kLogHeaderSize;
  std::vector<char> chunk(kCopyChunk);
  for (uint32_t j = 0; j < kept; ++j) {
    // Copies from the oldest kept record to the newest, which removes wrap and gap. With 5 slots,
    // newest 1 and 3 kept, the order is slots 4, 0, 1.
    const Slot& slot = slots_[(newest + count - kept + 1 + j) % count];
    uint64_t done = 0;
    while (done < slot.length) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, slot.length - done));
      size_t got = 0;
      if (!file_.ReadAt(slot.start + done, chunk.data(), want, &got) || got != want) return ERR_KL_FAIL;
      if (!replacement.Append(chunk.data(), want)) {
        Debug(failText);
        return ERR_KL_FAIL;
      }
      done += want;
    }
    slots.push_back(Slot{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset), slot.length, slot.time});
    offset += slot.length;
  }
  if (!replacement.Commit()) {
    Debug(failText);
    return ERR_KL_FAIL;
  }
  header_ = next;
  slots_ = std::move(slots);
  return 0;
}

int EventLogFile::SetMaxSize(uint32_t size) {
  if (!file_.valid()) return ERR_KL_NOFILE;
  // A different size always goes through Compact when there are records, even if it is larger.
  if (size == header_.maxSize || header_.count == 0) {
    LogHeader next = header_;
    next.maxSize = size;
    if (!WriteHeader(next)) return ERR_KL_FAIL;
    header_ = next;
    return 0;
  }
  return Compact(Keep::kBySize, size);
}

int EventLogFile::SetMaxAge(uint32_t days) {
  if (!file_.valid()) return ERR_KL_NOFILE;
  // Raising the limit expires nothing. An equal value is still passed to Compact, which removes
  // records that have become too old since.
  if (days > header_.maxAge || header_.count == 0) {
    LogHeader next = header_;
    next.maxAge = days;
    if (!WriteHeader(next)) return ERR_KL_FAIL;
    header_ = next;
    return 0;
  }
  return Compact(Keep::kByAge, days);
}

// Starts again with an empty header, so numbering restarts too: last returns to 0 and the next
// record is number 1.
int EventLogFile::Clear() {
  LogHeader fresh;
  fresh.logIndex = logIndex_;
  // Limits of a damaged header are not kept.
  if (header_.maxSize > kLogHeaderSize && header_.maxSize <= kMaxLogSizeLimit) fresh.maxSize = header_.maxSize;
  if (header_.maxAge != 0) fresh.maxAge = header_.maxAge;
  slots_.clear();
  header_ = fresh;
  // The earlier open may have failed, so clearing tries once more and can create the file.
  if (!file_.valid()) {
    if (file_.OpenPath(path_, true) == KlFile::Open::kCreated) UndoJournal::Discard(file_);
    if (!file_.valid()) return ERR_KL_NOFILE;
  }
  std::string head = FormatLogHeader(fresh);
  Replacement replacement(file_);
  if (replacement.Begin() && replacement.Append(head.data(), head.size()) && replacement.Commit()) return 0;
  // No temporary file here: empty the file in place.
  if (ftruncate(file_.fd(), 0) != 0 || !file_.WriteAt(0, head.data(), head.size())) return ERR_KL_FAIL;
  return 0;
}

// On failure the output is left untouched; sizes beyond 32 bits are reported as the largest value.
bool EventLogFile::FileSize(uint32_t* out) const {
  uint64_t size = 0;
  if (!file_.valid() || !file_.Size(&size)) return false;
  *out = size > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(size);
  return true;
}

}  // namespace kor::kolog
