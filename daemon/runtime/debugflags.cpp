/*
 * Turns a text of flag names into two 32-bit masks and holds the masks in force. LoadDebugFlags
 * reads the text from the registry, ParseDebugFlags looks up each word through FindFlag, and
 * SetDebugFlags publishes the result. A load replaces both masks whole, so a name dropped from the
 * text is switched off by the next load. Once ReadDebugFromRegistry is cleared, loads leave the
 * masks alone.
 */
#include "daemon/runtime/debugflags.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"

std::atomic<uint32_t> debug[2] = {0, 0};
std::atomic<bool> ReadDebugFromRegistry{true};

// Looked up in this order: the first entry that fits wins.
const DebugFlagEntry DebugFlagTable[] = {
    {"Logging", 1, 0x2, 0},
    {"MM", 2, 0x100, 0},
    {"MT", 2, 0x4000000, 0},
    {"XWindow", 2, 0x4, 0},
    {"OutputString", 1, 0x40, 0},
    {"SYSLOG", 6, 0, 0x1000000},
    {"Priority", 2, 0x80000, 0},
    {"Push", 2, 0, 0x1000},
    {"PV", 2, 0, 0x800000},
    {"Print", 1, 0x1, 0},
    {"Roaming", 2, 0x100000, 0},
    {"LLogging", 2, 0x200000, 0},
    {"SafeLog", 1, 0x80, 0},
    {"Verbose", 1, 0x8, 0},
    {"XcludeUntagged", 1, 0x400, 0},
    {"IdThreads", 1, 0x800, 0},
    {"RWLock", 2, 0x2000000, 0},
    {"QT", 2, 0, 0x8000},
    {"QV", 2, 0, 0x4000},
    {"QE", 2, 0, 0x400000},
    {"QueueUpdate", 1, 0x1000000, 0},
    {"GRC", 3, 0x1000, 0},
    {"GRCParse", 4, 0x3000, 0},
    {"FindNode", 1, 0x4000, 0},
    {"Scan", 2, 0x8000, 0},
    {"DefMgmt", 1, 0x400000, 0},
    {"Threads", 2, 0x800000, 0},
    {"UserLogons", 1, 0x10, 0},
    {"AMS", 3, 0x20, 0},
    {"CT", 2, 0, 0x200},
    {"Checkins", 2, 0, 0x2000},
    {"FC", 2, 0, 0x1},
    {"FWD", 3, 0, 0x2},
    {"EGCFGOptions", 5, 0, 0x8},
    {"EG", 2, 0, 0x40000},
    {"RISKTRAIL", 9, 0, 0x20},
    {"RFC", 3, 0, 0x400},
    {"TRX", 3, 0, 0x10000},
    {"WSC", 3, 0, 0x20000},
    {"DQF", 3, 0, 0x80000},
    {"CAll", 2, 0x70000, 0x300900},
    {"CPacket", 2, 0x10000, 0},
    {"CRegistry", 2, 0x20000, 0},
    {"CFileXfr", 2, 0x40000, 0},
    {"CD", 2, 0, 0x100},
    {"CC", 2, 0, 0x800},
    {"CS", 2, 0, 0x100000},
    {"CM", 2, 0, 0x200000},
    {"GAll", 2, 0xF8000200, 0},
    {"GCritical", 2, 0x10000000, 0},
    {"GFioInterface", 2, 0x8000000, 0},
    {"GInterface", 2, 0x20000000, 0},
    {"GScanStatus", 2, 0x40000000, 0},
    {"GMicroDefs", 2, 0x200, 0},
    {"GVerbose", 2, 0x80000000, 0},
    {"ALL", 3, 0xFFFFFBBB, 0xFEFFFFFF},
    {nullptr, 0, 0, 0},
};

namespace {

// The cast keeps bytes above 0x7F from reaching isalpha as negative values, which is undefined.
// Since '!' counts as part of a word, "MM!MT" is one unknown word and sets nothing.
bool IsWordChar(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '!'; }

// Table order settles abbreviations, and case is ignored: "P" is too short for Priority and falls
// through to Print, "Pr" gives Priority, and "Prin" gives Print again.
const DebugFlagEntry* FindFlag(const char* word, size_t length) {
  for (const DebugFlagEntry* e = DebugFlagTable; e->name; ++e) {
    if (e->minLength <= length && length <= strlen(e->name) && strncasecmp(e->name, word, length) == 0) return e;
  }
  return nullptr;
}

}  // namespace

DebugFlags ParseDebugFlags(const char* text) {
  DebugFlags result;
  char buffer[kDebugFlagTextChars + 1];
  SafeStrCopy(buffer, text ? text : "", sizeof(buffer));
  const char* p = buffer;
  for (;;) {
    while (*p && !IsWordChar(*p)) ++p;
    bool negate = false;
    if (*p == '!') {
      negate = true;
      ++p;
      if (!*p) break;
    }
    const char* start = p;
    while (*p && IsWordChar(*p)) ++p;
    size_t length = static_cast<size_t>(p - start);
    // Reached at the end of the text, or when '!' has no name directly after it; parsing stops
    // there either way.
    if (length == 0) break;
    if (const DebugFlagEntry* e = FindFlag(start, length)) {
      // Words apply from left to right: "ALL !Scan" leaves the Scan bit clear, while "!Scan ALL"
      // leaves it set.
      if (negate) {
        result.word0 &= ~e->word0;
        result.word1 &= ~e->word1;
      } else {
        result.word0 |= e->word0;
        result.word1 |= e->word1;
      }
    }
  }
  // Done after the loop, so "Scan !Print" still ends with word 0 at 0x8001.
  if (result.word0 || result.word1) result.word0 |= kDebugPrint;
  return result;
}

DebugFlags GetDebugFlags() {
  return {debug[0].load(std::memory_order_relaxed), debug[1].load(std::memory_order_relaxed)};
}

// Each word is atomic on its own; the pair is not stored as one unit.
void SetDebugFlags(DebugFlags flags) {
  debug[0].store(flags.word0, std::memory_order_relaxed);
  debug[1].store(flags.word1, std::memory_order_relaxed);
}

void LoadDebugFlags() {
  if (!ReadDebugFromRegistry.load()) return;
  // One handle for the rest of the run, opened on first use.
  static std::mutex keyMutex;
  static HKEY productControl = 0;
  char text[kDebugFlagTextChars + 1];
  {
    std::lock_guard<std::mutex> lock(keyMutex);
    // A failed open leaves the handle 0, so the next call tries again.
    if (!productControl &&
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ProductControl", 0, 0, &productControl) !=
            ERROR_SUCCESS) {
      productControl = 0;
    }
    GetRegString(productControl, "Debug", text, sizeof(text), "");
  }
  SetDebugFlags(ParseDebugFlags(text));
}
