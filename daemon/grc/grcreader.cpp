/*
 * Reads a policy file line by line and writes what it says into the registry. GrcDescriptorLines
 * cuts the bytes into lines, ReadGRCLines feeds them to one GrcReader, and the reader holds the
 * open key and that key's rules until the next key or section line. A value line goes through
 * Special before it is stored, because Special compares the file's counters with the stored ones.
 * ReadGRCLines also prepares the scheduled scans before the first line and settles them after the
 * last, and its steps depend on that order.
 */
#include "daemon/grc/grcreader.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"
#include "daemon/grc/grcimport.h"
#include "daemon/grc/grcline.h"
#include "daemon/logs/eventblock.h"
#include "daemon/logs/eventlog.h"

namespace {

constexpr DWORD kSkippedKeyEvent = 12;
constexpr DWORD kSkippedKeyCategory = 4;
constexpr DWORD kSkippedKeySource = 8;
constexpr DWORD kMsgSkippedKey = 1701;
constexpr char kResetNoScanDir[] = "\\Korvalis Bexguard\\AV\\Custom Tasks\\clientscheduledscan_1\\noscandir";
// The subkeys of these keys are deleted before the lines are applied, so exclusions from an
// earlier policy last only if the new file lists them again.
constexpr const char* kClearedExclusionKeys[] = {
    "\\Korvalis Bexguard\\AV\\Exclusions\\AdminRiskExceptions",
    "\\Korvalis Bexguard\\AV\\Exclusions\\ScanningEngines\\Directory\\Admin",
    "\\Korvalis Bexguard\\AV\\Exclusions\\ScanningEngines\\Extensions\\Admin",
    "\\Korvalis Bexguard\\AV\\Exclusions\\ScanningEngines\\FileName\\Admin",
};
constexpr size_t kSubkeyNameSize = 512;
// Bytes read of an existing multi-string value before it is merged.
constexpr DWORD kMultiReadSize = 65536;

bool StartsWithD(const std::string& value) { return !value.empty() && (value[0] == 'D' || value[0] == 'd'); }

DWORD NumberAfterD(const std::string& value) {
  return static_cast<DWORD>(strtoull(value.c_str() + (value.empty() ? 0 : 1), nullptr, 10));
}

bool QueryDword(HKEY key, const char* name, DWORD* value) {
  return QueryRegDwordUtf8(key, name, value) == ERROR_SUCCESS;
}

void SetDword(HKEY key, const char* name, DWORD value) {
  SetKeyValueIfChangedUtf8(key, name, &value, sizeof value, REG_DWORD);
}

void DeleteValuesExcept(HKEY key, const char* keep) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[kSubkeyNameSize] = {};
    DWORD length = sizeof name - 1;  // room for the terminator
    if (RegEnumValueUtf8(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  for (const std::string& name : names)
    if (strcasecmp(name.c_str(), keep) != 0) RegDeleteValueUtf8(key, name.c_str());
}

// Deletes every subkey of the key at `path`; one that cannot be deleted is
// passed over.
void DeleteSubkeys(const char* path) {
  HKEY key = 0;
  if (RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return;
  char name[kSubkeyNameSize];
  // The index moves on only past a subkey that stayed: a deletion shifts the following subkeys
  // down, so the next one is found at the same index.
  for (DWORD index = 0; RegEnumKeyUtf8(key, index, name, sizeof name) == ERROR_SUCCESS;) {
    if (RegDeleteTreeUtf8(key, name) != ERROR_SUCCESS) ++index;
  }
  RegCloseKey(key);
}

void LogSkippedKey(const std::string& path) {
  char text[kGrcMaxValue + 256];
  SafeSnprintf(text, sizeof text, GetMessageString(kMsgSkippedKey), path.c_str());
  CEventBlockWrapper wrapper;
  EventBlock& e = wrapper.Block();
  e.event = kSkippedKeyEvent;
  e.category = kSkippedKeyCategory;
  e.source = kSkippedKeySource;
  wrapper.SetDescription(text);
  LogEvent(&e);
}

// Splits the stored form at its NULs and stops at the first empty string or at length. A failed
// query gives an empty list, so the merge then starts from the file's entries alone.
std::vector<std::string> ReadMultiString(HKEY key, const char* name) {
  std::vector<std::string> list;
  std::vector<char> data(kMultiReadSize);
  DWORD length = kMultiReadSize;
  if (QueryRegMultiString(key, name, data.data(), &length) != ERROR_SUCCESS) return list;
  for (size_t at = 0; at < length && data[at];) {
    size_t end = at;
    while (end < length && data[end]) ++end;
    list.emplace_back(data.data() + at, end - at);
    at = end + 1;
  }
  return list;
}

// One file's reader state.
class GrcReader {
 public:
  ~GrcReader() { CloseKey(); }

  void Line(const std::string& line) {
    if (GrcTraceOn(kGrcParseTag)) Real_dprintfTagged(kGrcParseTag, 0, "GRC: Read: %s\n", line.c_str());
    GrcLine parsed = ClassifyGrcLine(line);
    switch (parsed.kind) {
      case GrcLineKind::KeysSection:
        inKeys_ = true;
        CloseKey();
        break;
      case GrcLineKind::OtherSection:
        inKeys_ = false;
        CloseKey();
        break;
      case GrcLineKind::Entry:
        if (inKeys_) ApplyGRCLine(parsed.name, parsed.value);
        break;
      default:
        break;
    }
  }

  void CloseKey() {
    if (key_) RegCloseKey(key_);
    key_ = 0;
  }

 private:
  void ApplyGRCLine(const std::string& rawName, const std::string& rawValue) {
    const std::string value = ReplaceGrcMacros(rawValue, HomeDir);
    if (IsGrcKeyName(rawName)) {
      CloseKey();
      OpenKey(value);
      return;
    }
    // No key is open before the first key line or after one that was skipped or failed, so the
    // value lines under it fall away here.
    if (!key_) return;
    GrcValueName name = SplitGrcPrefixes(rawName);
    // Must run before Store overwrites the counters it compares, and may set reset_, which lets
    // this very line through the test below.
    Special(name, value);
    if (name.name.empty() || IsGrcLockMarker(name.name)) return;
    const std::string valueName = UnquoteGrcName(name.name);
    if (valueName.empty()) return;

    GrcData data;
    std::string error;
    if (!DecodeGrcData(value, &data, &error)) {
      GrcTrace("GRC: Ignoring %s: %s.\n", valueName.c_str(), error.c_str());
      return;
    }
    // In a protected key a value without a prefix is stored only once reset_ is set. Without a
    // reset, "OnOff=D1" in a REALTIMESCAN key leaves OnOff alone, but Special has written 1 to
    // OnOff-Admin and the marker OnOff-L is deleted below.
    if (name.admin || name.locked || !protected_ || reset_) {
      if (!Store(valueName, data)) return;
    }
    if (name.locked || protected_) {
      const std::string marker = valueName + "-L";
      if (name.locked) SetDword(key_, marker.c_str(), 1);
      else RegDeleteValueUtf8(key_, marker.c_str());
    }
  }

  // False when the value was refused (nothing stored, no lock handling).
  bool Store(const std::string& name, const GrcData& data) {
    switch (data.type) {
      case 'S':
        SetKeyValueIfChangedUtf8(key_, name.c_str(), data.text.c_str(), static_cast<DWORD>(data.text.size() + 1),
                                 REG_SZ);
        return true;
      case 'D':
        SetDword(key_, name.c_str(), data.number);
        return true;
      case 'B':
        RegSetValueExUtf8(key_, name.c_str(), 0, REG_BINARY, data.bytes.data(), static_cast<DWORD>(data.bytes.size()));
        return true;
      case 'M': {
        // New entries join the stored ones; an M line cannot take an entry out.
        std::vector<std::string> list = ReadMultiString(key_, name.c_str());
        if (!MergeGrcMultiString(&list, data.entries)) {
          GrcTrace("GRC: Ignoring %s: the list passes %zu bytes.\n", name.c_str(), kGrcMaxBlock);
          return false;
        }
        if (list.empty()) {
          RegDeleteValueUtf8(key_, name.c_str());
          return true;
        }
        std::string stored;
        for (const std::string& s : list) stored += s + '\0';
        stored += '\0';
        RegSetValueExUtf8(key_, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(stored.data()),
                          static_cast<DWORD>(stored.size()));
        return true;
      }
      default:
        return false;
    }
  }

  void Special(const GrcValueName& name, const std::string& value) {
    const char* n = name.name.c_str();
    if (strcasecmp(n, "HAVEEXCEPTIONVIRUSES") == 0) {
      // The permission outlasts this key so that an exceptions key after it can use it. OpenKey
      // withdraws it on reaching a key that it does not skip and whose path lacks VIRUSEXCEPTIONS.
      if (common_ && (name.admin || name.locked)) exceptionsAllowed_ = true;
    } else if (strcasecmp(n, "YESCounter") == 0 && StartsWithD(value)) {
      DWORD stored = 0;
      const bool present = QueryDword(key_, "YESCounter", &stored);
      // YES becomes 1 when the counter is new or differs from the stored one, else 0: stored 4
      // with "D5" gives 1, and once 5 is stored the same line gives 0.
      SetDword(key_, "YES", (!present || stored != NumberAfterD(value)) ? 1 : 0);
    } else if (strcasecmp(n, "GRC-State-Counter") == 0 && StartsWithD(value)) {
      DWORD stored = 0;
      // A missing counter counts as 0, so "D0" on a fresh key causes no reset.
      if (!QueryDword(key_, "GRC-State-Counter", &stored)) stored = 0;
      if (stored != NumberAfterD(value)) {
        reset_ = true;
        HKEY noScanDir = 0;
        if (RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, kResetNoScanDir, 0, 0, &noScanDir) == ERROR_SUCCESS) {
          DeleteValuesExcept(noScanDir, "GRC-State-Counter");
          RegCloseKey(noScanDir);
        }
      }
    } else if (strcasecmp(n, "OnOff") == 0 && StartsWithD(value)) {
      SetDword(key_, "OnOff-Admin", NumberAfterD(value));
    }
  }

  void OpenKey(const std::string& path) {
    // Cleared before any return, so a key that is skipped does not leave the rules of the one
    // before it in force.
    protected_ = reset_ = common_ = false;
    const GrcKeyPlan plan = PlanGrcKey(path);
    if (plan.outsideProduct) {
      LogSkippedKey(path);
      GrcTrace("GRC: Skipping non-VEL key: %s.\n", path.c_str());
      return;
    }
    if (plan.accessList && IsAccessListKeyMissing(path.c_str())) {
      GrcTrace("GRC: Skipping write protected key: %s.\n", path.c_str());
      return;
    }
    if (!plan.keepsExceptions) exceptionsAllowed_ = false;
    HKEY key = 0;
    if (RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) {
      GrcTrace("GRC: Cannot open key %s.\n", path.c_str());
      return;
    }
    key_ = key;
    protected_ = plan.protectedKey;
    if (plan.virusExceptions) {
      // Emptying comes only after permission: without it the stored exceptions stay, and the
      // closed key makes the following value lines drop out.
      if (!exceptionsAllowed_) {
        CloseKey();
        return;
      }
      RegDeleteAllValuesUtf8(key_);
    }
    if (plan.clearValues) RegDeleteAllValuesUtf8(key_);
    common_ = plan.common;
    if (plan.scheduledScan) RegDeleteValueUtf8(key_, "MarkForDelete");
    // Removes the directories of an earlier policy; a NoScanDir key line must therefore come after
    // its scan's key line for its values to last.
    if (plan.dropNoScanDir) RegDeleteTreeUtf8(key_, "NoScanDir");
  }

  bool inKeys_ = false;
  HKEY key_ = 0;
  bool protected_ = false;
  bool reset_ = false;
  bool common_ = false;
  bool exceptionsAllowed_ = false;
};

}  // namespace

GrcLineSource GrcDescriptorLines(int fd, size_t maxLine) {
  struct State {
    int fd;
    size_t maxLine;
    char buffer[4096];
    size_t have = 0;
    size_t at = 0;
    bool end = false;
  };
  // Held by a shared_ptr so that copies of the returned source share one buffer and position. The
  // descriptor is not closed here and must stay open while lines are read.
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->maxLine = maxLine;
  return [state](std::string* line) -> int {
    line->clear();
    bool any = false;
    for (;;) {
      if (state->at == state->have) {
        if (state->end) return any ? 1 : 0;
        ssize_t n = read(state->fd, state->buffer, sizeof state->buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
          state->end = true;
          continue;
        }
        state->have = static_cast<size_t>(n);
        state->at = 0;
      }
      char c = state->buffer[state->at++];
      any = true;
      if (c == '\n') return 1;
      line->push_back(c);
      // With maxLine 4, "abcdef" comes as "abcd" and "ef". A line of exactly 4 is returned before
      // its line feed is seen, so an empty line follows, which the reader treats as a comment.
      if (line->size() >= state->maxLine) return 1;
    }
  };
}

int ReadGRCLines(const GrcLineSource& next) {
  // The marks and the recorded Created values have to predate the first line, as
  // FixUpScheduledScanKeys judges by them what the file confirmed or changed.
  MarkAdminScheduledScans();
  for (const char* path : kClearedExclusionKeys) DeleteSubkeys(path);
  RecordAdminScheduleCreated();
  int result = 1;
  {
    // The inner block destroys the reader, which closes its last key before the scan keys are
    // fixed up.
    GrcReader reader;
    std::string line;
    for (;;) {
      int got = next(&line);
      if (got == 0) break;
      if (got < 0) {
        GrcTrace("GRC: Error reading GRC file, errno = %d\n", errno);
        result = 0;
        break;
      }
      reader.Line(line);
    }
  }
  // After a failed read the scans the file did not reach are not stale.
  FixUpScheduledScanKeys(result == 1);
  ForgetAdminScheduleCreated();
  return result;
}

int ReadGRCDescriptor(int fd) { return ReadGRCLines(GrcDescriptorLines(fd, kGrcMaxLine)); }

int ReadGRCFile(const char* path) {
  GrcTrace("GRC: Open: %s\n", path);
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO without a writer.
  kor::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    GrcTrace("GRC: Error opening GRC file, errno = %d\n", errno);
    return 0;
  }
  int result = ReadGRCDescriptor(fd.get());
  GrcTrace("GRC: Close: %s\n", path);
  return result;
}
