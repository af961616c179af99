/*
 * Records events in two places: a dated text file with one line per event, and syslog, at a level
 * chosen mainly from the event type. LogEvent completes a block, queues a copy of it, and writes
 * to syslog and the file as two options allow. LogDetectionEvent goes through WriteSyslogEntry
 * instead, which can collect several texts in a SyslogBatch before sending them. A batch lives
 * from a block flagged as its beginning to one flagged as its end, which deletes it.
 * CleanUpLogFiles judges a file's age by the date in its name.
 */
#include "daemon/logs/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "base/registry/accountnames.h"
#include "base/files/findfile.h"
#include "base/registry/regutil.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/logs/logdetails.h"
#include "daemon/logs/logline.h"
#include "daemon/core/messages.h"
#include "daemon/core/startup.h"
#include "daemon/threats/threatmsg.h"
#include "daemon/core/utility.h"

namespace {

constexpr size_t kSyslogTextMax = kSyslogTextSize - 1;  // 973
constexpr DWORD kMsgDefaultInfectionText = 1023;
constexpr DWORD kMsgFailedSuffix = 1090;
constexpr DWORD kMsgLastCheckin = 1703;
constexpr size_t kInfectionTemplateSize = 256;
constexpr DWORD kBatchLogger = 255;
constexpr DWORD kDefaultRollOverDays = 90;

// Held from opening to closing the file, so records of several threads do not mix even when one
// needs more than one write.
std::mutex g_dailyLogMutex;

constexpr DWORD kTagEvents = 0x200003;
// Both bits of the mask must be set; one alone gives no trace.
bool Tracing() { return (debug[0] & 0x200001) == 0x200001; }

bool HasEventText(const char* t) { return t && *t; }

DWORD OptionDword(const EventBlock* b, const char* name, DWORD defaultValue) {
  // One slot more than the block has, for the terminating 0 when all three keys are set.
  HKEY keys[kEventOptionKeys + 1];
  EventOptionKeyList(b, keys);
  return GetRegDwordFromKeys(keys, name, defaultValue);
}

std::string HomeDirectory() {
  char home[kDaemonPathSize] = {};
  GetHomeDir(home);
  home[sizeof home - 1] = '\0';
  return home;
}

// Appends `piece` while the text is below the limit, never beyond it.
void AppendBounded(std::string& text, const std::string& piece, size_t limit) {
  if (text.size() >= limit) return;
  text += piece.substr(0, limit - text.size());
}

// The syslog text of event type 25: description, extra text and the last
// check-in time.
std::string CheckinText(const EventBlock* b) {
  std::string text;
  AppendBounded(text, b->description ? b->description : "", kSyslogTextMax);
  if (HasEventText(b->extraText)) {
    AppendBounded(text, "_::_", kSyslogTextMax);
    AppendBounded(text, b->extraText, kSyslogTextMax);
  }
  if (b->logValue16 != 0) {
    time_t t = time_t(b->logValue16);
    char when[64] = {};
    // ctime_r ends its text with a newline, so a check-in text that is not cut short ends with one
    // too.
    ctime_r(&t, when);
    const char* label = GetMessageString(kMsgLastCheckin);
    AppendBounded(text, " ", kSyslogTextMax);
    AppendBounded(text, label ? label : "", kSyslogTextMax);
    AppendBounded(text, " ", kSyslogTextMax);
    AppendBounded(text, when, kSyslogTextMax);
  }
  return text;
}

// Empties the batch for reuse but keeps its logger.
void SendBatch(SyslogBatch* batch, DWORD eventType) {
  SyslogByEventType(eventType, batch->text);
  batch->text[0] = '\0';
  batch->length = 0;
  batch->count = 0;
}

}  // namespace

// Uses the local date: 5 March 2024 gives the name 03052024.log. CleanUpLogFiles parses this order
// of month, day and year, so the two must change together.
std::string DailyLogPath(const char* homeDirectory, time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  char path[kDaemonPathSize + 64];
  std::snprintf(path, sizeof path, "%s/%s/%02u%02u%04u%s", homeDirectory, "Logs", unsigned(local.tm_mon + 1),
                unsigned(local.tm_mday), unsigned(local.tm_year + 1900), ".log");
  return path;
}

DWORD WriteFileLogEntry(const char* path, const char* text) {
  std::string record = text ? text : "";
  record += '\n';
  std::lock_guard<std::mutex> lock(g_dailyLogMutex);
  // O_APPEND puts each write at the current end of the file, even if another process has extended
  // it meanwhile.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (Tracing()) Real_dprintfTagged(kTagEvents, 0, "WriteFileLogEntry: Failed to append\\create the file %s\n", path);
    return 0x2000000a;
  }
  // One write for the whole record keeps lines whole.
  size_t done = 0;
  bool ok = true;
  // write may store only part of the record, so the loop goes on from `done`; a call interrupted
  // by a signal is repeated.
  while (done < record.size()) {
    ssize_t n = write(fd, record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += size_t(n);
  }
  close(fd);
  return ok ? 0 : 0x2000000a;
}

DWORD WriteEventToDailyLog(const EventBlock* block) {
  char line[kLogLineSize];
  FormatLogLine(line, block);
  // The file is chosen by the time of writing, not by the block's time, so an event from just
  // before midnight can land in the next day's file.
  return WriteFileLogEntry(DailyLogPath(HomeDirectory().c_str(), time(nullptr)).c_str(), line);
}

// Returns -1 when nothing is to be sent: for an empty text, a type of 70 or more, and the types
// listed first.
int SyslogLevelForEvent(DWORD type, const char* text) {
  if (!HasEventText(text) || type >= 70) return -1;
  switch (type) {
    case 0: case 8: case 9: case 15: case 47: case 48: case 49: case 50:
      return -1;
    case 5: case 31: case 33: case 40: case 45: case 46: case 51: case 54: case 62:
      return LOG_ERR;
    case 1: case 6: case 11: case 20: case 22: case 30: case 32: case 34: case 42: case 52: case 64:
      return LOG_WARNING;
    case 59: case 60:
      return LOG_NOTICE;
    // For types 14 and 4 the wording decides too: " (" anywhere makes type 14 an error, and
    // message 1090 within the text makes type 4 a warning. If that message is unavailable, type 4
    // stays informational.
    case 14:
      return std::strstr(text, " (") ? LOG_ERR : LOG_INFO;
    case 4: {
      const char* failed = GetMessageString(kMsgFailedSuffix);
      return (HasEventText(failed) && std::strstr(text, failed)) ? LOG_WARNING : LOG_INFO;
    }
    default:
      return LOG_INFO;
  }
}

void SyslogByEventType(DWORD eventType, const char* text) {
  int level = SyslogLevelForEvent(eventType, text);
  // The text is an argument, not the format, because a path in it may contain percent signs.
  if (level >= 0) syslog(level, "%s", text);
}

void WriteSyslogEntry(EventBlock* b) {
  if (!b) return;
  // The holder wins over the block's own pointer, even when it holds null.
  SyslogBatch* batch = b->syslogBatchHolder ? *b->syslogBatchHolder : b->syslogBatch;

  char text[kSyslogTextSize] = {};
  // Without a description the text stays empty, which lets a block merely begin or end a batch.
  if (b->description) {
    char templ[kInfectionTemplateSize] = {};
    HKEY keys[kEventOptionKeys + 1];
    EventOptionKeyList(b, keys);
    const char* fallback = GetMessageString(kMsgDefaultInfectionText);
    GetRegStringFromKeys(keys, "LogInfectionText", templ, sizeof templ, fallback ? fallback : "");
    templ[sizeof templ - 1] = '\0';
    ExpandMessageTemplate(text, sizeof text, templ, b, 0);
  }

  if ((b->flags & kEventFlagBatchBegin) && b->syslogBatchHolder) {
    // If memory runs out, `batch` is null and the text is handed to syslog at once below instead
    // of being collected.
    batch = new (std::nothrow) SyslogBatch{};
    *b->syslogBatchHolder = batch;
  }
  b->syslogBatch = batch;
  if (!batch) {
    SyslogByEventType(b->event, text);
    return;
  }
  // Source 255 is a placeholder that takes on the logger last noted in the batch; a block with any
  // other source updates that note.
  if (b->source == kBatchLogger)
    b->source = batch->logger;
  else
    batch->logger = b->source;
  const size_t length = std::strlen(text);
  // A text is not split between messages: with 900 characters collected and 100 arriving, 1000
  // exceeds 973, so the 900 go out first and the 100 start a new text. The arriving event's type
  // sets the level.
  if (batch->length + length > kSyslogTextMax) SendBatch(batch, b->event);
  if (length) {
    size_t room = kSyslogTextMax - batch->length;
    size_t n = std::min(length, room);
    std::memcpy(batch->text + batch->length, text, n);
    batch->length += DWORD(n);
    batch->text[batch->length] = '\0';
    ++batch->count;
  }
  if (b->flags & kEventFlagBatchEnd) {
    // A count of 0 means no block brought any text, so there is nothing to send.
    if (batch->count != 0) SyslogByEventType(b->event, batch->text);
    // Cleared so that later blocks using this holder do not pick up the deleted batch.
    if (b->syslogBatchHolder) *b->syslogBatchHolder = nullptr;
    delete batch;
    b->syslogBatch = nullptr;
  }
}

// Leaves a new batch in *holder, or null when it could not be allocated. The former pointer is
// overwritten, so a running batch must be ended first.
void BeginSyslogBatch(SyslogBatch** holder) {
  if (!holder) return;
  *holder = nullptr;
  EventBlock b{};
  b.size = kEventBlockSize;
  b.source = kBatchLogger;
  b.flags = kEventFlagBatchBegin;
  b.syslogBatchHolder = holder;
  WriteSyslogEntry(&b);
}

// Sends what is left as event type 5, hence at error level, and deletes the batch. No holder is
// passed, so the caller must drop its own pointers to it.
void EndSyslogBatch(SyslogBatch* batch) {
  if (!batch) return;
  EventBlock b{};
  b.size = kEventBlockSize;
  b.source = kBatchLogger;
  b.event = 5;
  b.flags = kEventFlagBatchEnd;
  b.syslogBatch = batch;
  WriteSyslogEntry(&b);
}

DWORD LogDetectionEvent(EventBlock* b) {
  if (!b) return 0;
  const bool control = (b->flags & (kEventFlagBatchBegin | kEventFlagBatchEnd)) != 0;
  // A begin or end block without a description passes even with the option off, because it has to
  // create or free the batch.
  if ((!b->description && control) || OptionDword(b, "NTCommonConfiguration", 1) != 0) WriteSyslogEntry(b);
  if (control) return 0;
  return WriteEventToDailyLog(b);
}

DWORD LogEvent(EventBlock* b) {
  // Static because the block keeps pointing to it after the return.
  static char kEmptyText[] = "";
  if (!b) return 0;
  if (b->time == 0) b->time = DWORD(time(nullptr));
  if (!b->logText17) b->logText17 = kEmptyText;
  // Set before the block is duplicated, so the queued copy carries the flag too.
  b->flags |= kEventFlagLogged;

  DWORD mask = 0;
  // Runs before the duplication and the line formatting so that both see the details; the mask
  // goes to FreeLogDetails once nothing here needs them.
  GetLogDetails(b, &mask);

  EventBlock* copy = nullptr;
  if (DuplicateEventBlock(b, &copy) == 0) QueueDoEvent(copy);

  if (b->event >= 1 && b->event <= 70 && OptionDword(b, "NTCommonConfiguration", 1) != 0) {
    std::string text = b->event == 25 ? CheckinText(b) : std::string(b->description ? b->description : "");
    SyslogByEventType(b->event, text.c_str());
  }

  UserIdentityToText(b->sid);

  if (OptionDword(b, "MERVCommonConfiguration", 1) != 0) WriteEventToDailyLog(b);

  FreeLogDetails(b, mask);
  return 0;
}

DWORD LogServiceEvent(DWORD eventType, const char* description) {
  // The block's field is a char*, so it needs a writable copy, which lives until LogEvent has
  // returned; null becomes an empty description.
  std::string text = description ? description : "";
  EventBlock b{};
  b.size = kEventBlockSize;
  b.category = kCategoryService;
  b.event = eventType;
  b.source = 2;
  b.description = text.data();
  return LogEvent(&b);
}

DWORD CleanUpLogFiles() {
  const std::string home = HomeDirectory();
  char directory[kDaemonPathSize + 16];
  std::snprintf(directory, sizeof directory, "%s/%s", home.c_str(), "Logs");
  const DWORD days = GetRegDword(GetMainKey(), "LogFileRollOverDays", kDefaultRollOverDays);
  if (Tracing()) Real_dprintfTagged(kTagEvents, 0, "Cleaning log files in directory %s\n", directory);

  char pattern[sizeof directory + 16];
  std::snprintf(pattern, sizeof pattern, "%s/*%s", directory, ".log");
  FindData* search = FindOpen(pattern);
  if (!search) return 0;

  time_t now = time(nullptr);
  struct tm today {};
  localtime_r(&now, &today);
  // Comparing 01:00 today with 00:00 of the file's date leaves an hour's margin against losing a
  // day in the division. A tm_isdst of 0 reads both as standard time, keeping clock changes out of
  // the difference.
  today.tm_hour = 1;
  today.tm_min = 0;
  today.tm_sec = 0;
  today.tm_isdst = 0;
  const time_t t2 = mktime(&today);

  int dirfd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (FindData* entry = FindReadNext(search)) {
    unsigned month = 0, day = 0, year = 0;
    // A name that does not start with three numbers is left alone; 03052024.log gives 3, 5 and
    // 2024.
    if (std::sscanf(entry->name, "%02u%02u%04u", &month, &day, &year) != 3) continue;
    struct tm date {};
    date.tm_year = int(year) - 1900;
    date.tm_mon = int(month) - 1;
    date.tm_mday = int(day);
    date.tm_isdst = 0;
    const time_t t1 = mktime(&date);
    if (t1 == time_t(-1) || t2 == time_t(-1)) continue;
    // From 1 to 31 March is 30 days and 1 hour, which truncates to 30. With the default of 90, a
    // file dated 89 days ago stays and one dated 90 days ago goes.
    const long long age = (static_cast<long long>(t2) - t1) / 86400;
    // The name is resolved against the opened directory; if that could not be opened, nothing is
    // deleted.
    if (age >= static_cast<long long>(days) && dirfd >= 0) unlinkat(dirfd, entry->name, 0);
  }
  if (dirfd >= 0) close(dirfd);
  FindCloseSearch(search);
  return 0;
}
