/*
 * Packs the date and revision in a definitions directory name into one 32-bit version, turns that
 * number back into registry bytes or display text, and records the set in use under the product
 * key. The year sits above the month, the month above the day and the day above the revision, so
 * two packed versions compare in date order as plain integers. Clean-file cache flushes go through
 * one shared, replaceable function pointer, which starts out as the flush over the device
 * transport.
 */
#include "daemon/patternmgr.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/devtransport.h"
#include "base/regutil.h"
#include "daemon/debugflags.h"
#include "daemon/debuglog.h"

namespace {

constexpr uint32_t kDefMgmtFlags = 0x400001;
constexpr DWORD kDefMgmtTag = 0x400003;

// The clean-file cache flush through a descriptor of its own on the device.
bool FlushThroughTransport() {
  int handle = kor::dev::DeviceTransportOpen();
  if (handle < 0) return false;
  // Starts at -1 so that a write which leaves no result behind counts as a failed flush.
  int32_t result = -1;
  ssize_t written = kor::dev::DeviceTransportWrite(handle, kor::dev::kCacheFlush, nullptr, &result);
  kor::dev::DeviceTransportClose(handle);
  return written >= 0 && result == 0;
}

std::atomic<CleanFileCacheFlusher> g_flusher{FlushThroughTransport};

const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Revision as letters: 1 is "a", 26 "z", 27 "aa" (base 26 without a zero).
std::string RevisionLetters(uint32_t revision) {
  std::string letters;
  while (revision > 0) {
    // Taking one off first makes the digits run from 0 to 25: 28 becomes 27, giving "b" and a
    // carry of 1, which then gives "a", so the text is "ab".
    revision -= 1;
    letters.insert(letters.begin(), static_cast<char>('a' + revision % 26));
    revision /= 26;
  }
  return letters;
}

}  // namespace

void DefMgmtLog(const char* format, ...) {
  if (!DebugOn(kDefMgmtFlags)) return;
  char line[kDebugLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // The finished line is passed as an argument, so a percent sign in it is not formatted again;
  // text beyond the buffer was cut by vsnprintf.
  Real_dprintfTagged(kDefMgmtTag, 0, "DEFMGMT: %s", line);
}

uint32_t PatternVersionOfName(const char* path) {
  const char* name = LastComponent(path);
  if (strlen(name) != 12 || name[8] != '.') return 0;
  for (int i = 0; i < 12; ++i) {
    if (i != 8 && !isdigit(static_cast<unsigned char>(name[i]))) return 0;
  }
  unsigned year = 0, month = 0, day = 0, revision = 0;
  if (sscanf(name, "%4u%2u%2u.%3u", &year, &month, &day, &revision) != 4) return 0;
  // These limits also keep each field inside its bits; 511 is the largest revision that fits in
  // nine.
  if (year < 1998 || month < 1 || month > 12 || day < 1 || day > 31 || revision > 511) return 0;
  // "20240315.007" gives 26 << 18 | 3 << 14 | 15 << 9 | 7, which is 6872583.
  return (year - 1998) << 18 | month << 14 | day << 9 | revision;
}

void PatternFileDateBytes(uint32_t version, uint8_t out[8]) {
  memset(out, 0, 8);
  if (version == 0) return;
  uint32_t month = (version >> 14) & 0xF;
  out[0] = static_cast<uint8_t>((version >> 18) + 1998 - 1970);
  out[1] = static_cast<uint8_t>(month > 0 ? month - 1 : 0);
  out[2] = static_cast<uint8_t>((version >> 9) & 0x1F);
}

std::string DefinitionsVersionText(const char* vendor, uint32_t version) {
  char text[64] = "";
  if (version == 0) return "";
  if (strcasecmp(vendor, "DRO") == 0 || strcasecmp(vendor, "VEL") == 0) {
    unsigned years = version >> 18, month = (version >> 14) & 0xF, day = (version >> 9) & 0x1F;
    // A set from 1998 has year 0 and is shown without a year; "20240315.007" reads "260315g".
    if (years != 0) {
      snprintf(text, sizeof(text), "%u%02u%02u", years, month, day);
    } else {
      snprintf(text, sizeof(text), "%u%02u", month, day);
    }
    return text + RevisionLetters(version & 0x1FF);
  }
  if (strcasecmp(vendor, "IBM") == 0) {
    snprintf(text, sizeof(text), "%02u", version >> 20);
    std::string letters;
    // The low 20 bits hold letters as base-27 digits with "a" as 1, taken from the last letter
    // back: 5 << 20 | 29 reads "05ab".
    for (uint32_t rest = version & 0xFFFFF; rest > 0; rest /= 27) {
      if (rest % 27) letters.insert(letters.begin(), static_cast<char>('a' + rest % 27 - 1));
    }
    return text + letters;
  }
  if (version <= 999) {
    snprintf(text, sizeof(text), "%u", version);
    return text;
  }
  return "";
}

void RecordPatternInUse(const char* setPath, uint32_t version, uint32_t revision, uint32_t sequence) {
  HKEY key = GetMainKey();
  uint8_t date[8];
  PatternFileDateBytes(version, date);
  SetRegBinaryUtf8(key, "PatternFileDate", date, sizeof(date));
  SetRegDwordUtf8(key, "PatternFileRevision", revision);
  SetRegDwordUtf8(key, "PatternFileSequence", sequence);
  SetRegDwordUtf8(key, "UsingPattern", version);
  SetRegStringUtf8(key, "CurrentPatternName", setPath && *setPath ? LastComponent(setPath) : "");
}

void RecordNoPattern() {
  HKEY key = GetMainKey();
  uint8_t date[8] = {};
  SetRegBinaryUtf8(key, "PatternFileDate", date, sizeof(date));
  SetRegDwordUtf8(key, "PatternFileRevision", 0);
  SetRegDwordUtf8(key, "PatternFileSequence", 0);
  SetRegDwordUtf8(key, "UsingPattern", 0);
}

bool FlushCleanFileCache() { return g_flusher.load()(); }

CleanFileCacheFlusher SetCleanFileCacheFlusher(CleanFileCacheFlusher flusher) {
  // Null puts the transport flush back, so the stored pointer is never null and can be called
  // unchecked. The previous flusher is returned, which lets a caller restore it.
  return g_flusher.exchange(flusher ? flusher : FlushThroughTransport);
}
