/*
 * Collects the antivirus status from the registry and the scanning daemon and turns it into an XML
 * fragment. Collect reads a new record, moves the collector's current values to previous and
 * stores the new ones as current. BuildAvStateDocument then writes current, either whole or only
 * where it differs from previous. Build after each Collect: the next one overwrites previous, and
 * a change not yet reported is then lost.
 */
#include "scanbroker/broker/tray/avstate.h"

#include <cstdio>
#include <cstring>

#include "base/registry/regutil.h"
#include "scanbroker/broker/plugin/sbglobals.h"
#include "scanbroker/broker/tray/trayclient.h"

namespace {

// Success is non-zero here, while ReadAvStateInfo and BuildAvStateDocument return 0 for success,
// so the results cannot be tested alike.
constexpr int32_t kAvOk = 0x10000;
constexpr int32_t kAvBadArgument = static_cast<int32_t>(0x80010203u);

// Yields eight zero bytes unless the value is REG_BINARY of exactly 8 bytes. As size starts at 0,
// a call that sets nothing also ends in zeros, and the later memcmp always sees defined bytes.
void ReadBinary8Sb(HKEY key, const char* name, uint8_t out[8]) {
  uint8_t zeros[8] = {};
  DWORD flag = 1;  // no "Common" fallback
  DWORD type = REG_BINARY;
  DWORD size = 0;
  GetRegValueExUtf8(key, name, out, 8, zeros, &flag, &type, &size);
  if (type != REG_BINARY || size != 8) memset(out, 0, 8);
}

void AppendTagSb(std::string* out, const char* name, bool closing) {
  *out += '<';
  if (closing) *out += '/';
  *out += name;
  *out += '>';
}

void AppendElementSb(std::string* out, const char* name, const std::string& content) {
  AppendTagSb(out, name, false);
  *out += content;
  AppendTagSb(out, name, true);
}

// Prints the value as signed, so 0xFFFFFFFF becomes "-1".
std::string DecimalSb(uint32_t value) {
  char text[20];
  snprintf(text, sizeof(text), "%d", static_cast<int32_t>(value));
  return text;
}

// Writes the first six bytes only: 7A 0B 0F 0C 1E 00 gives "7A0B0F0C1E00". The comparisons in
// BuildAvStateDocument cover all eight.
std::string DateHexSb(const uint8_t bytes[8]) {
  std::string text;
  for (int i = 0; i < 6; ++i) {
    char hex[3];
    snprintf(hex, sizeof(hex), "%02X", bytes[i]);
    text += hex;
  }
  return text;
}

}  // namespace

void ClearAvStateInfo(AvStateInfo* record) {
  if (record) *record = AvStateInfo{};
}

// The record must not be null. If the key cannot be opened, it keeps its cleared defaults: not
// running, protection code 4.
int32_t ReadAvStateInfo(AvStateInfo* record) {
  ClearAvStateInfo(record);
  HKEY key = 0;
  const LONG error = RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, sb::kProductKeyPath, &key);
  // Registry error 2, for example, returns 0x80070002.
  if (error != ERROR_SUCCESS) return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
  record->running = sb::CheckScanningDaemon();
  record->usingPattern = GetRegDwordUtf8(key, "UsingPattern", 0);
  ReadBinary8Sb(key, "PatternFileDate", record->patternFileDate);
  record->patternFileRevision = GetRegDwordUtf8(key, "PatternFileRevision", 0);
  record->patternFileSequence = GetRegDwordUtf8(key, "PatternFileSequence", 0);
  ReadBinary8Sb(key, "TimeOfLastVirus", record->timeOfLastVirus);
  ReadBinary8Sb(key, "TimeOfLastScan", record->timeOfLastScan);
  record->worstInfectionType = GetRegDwordUtf8(key, "WorstInfectionType", 9999);
  record->protectionCode = sb::GetEverGuardState();
  // Build number "0000" in the high half, 0x226AA below.
  record->productVersion = GetRegDwordUtf8(key, "ProductVersion", (0u << 16) | 0x226AAu);
  RegCloseKey(key);
  return 0;
}

CVelOpStateCollector::CVelOpStateCollector() { Initialize(); }

CVelOpStateCollector::~CVelOpStateCollector() {
  ClearAvStateInfo(&previous);
  ClearAvStateInfo(&current);
}

int32_t CVelOpStateCollector::Initialize() {
  ClearAvStateInfo(&previous);
  ClearAvStateInfo(&current);
  return kAvOk;
}

int32_t CVelOpStateCollector::Uninitialize() { return Initialize(); }

// A source that is not running hands over only its running flag and protection code. The
// destination keeps its other values, so previous still holds the last definitions seen while the
// daemon was down. After a restart with the same definitions, a changes-only document therefore
// leaves them out.
int32_t CVelOpStateCollector::CopyInfo(AvStateInfo* destination, const AvStateInfo* source) {
  if (!destination || !source) return kAvBadArgument;
  if (!source->running) {
    destination->running = false;
    destination->protectionCode = source->protectionCode;
    return kAvOk;
  }
  *destination = *source;
  return kAvOk;
}

// A null record stands for a failed read. The argument must not point at current, which is cleared
// before it is read.
int32_t CVelOpStateCollector::CollectFrom(const AvStateInfo* fresh) {
  CopyInfo(&previous, &current);
  ClearAvStateInfo(&current);
  if (fresh) {
    CopyInfo(&current, fresh);
  } else {
    current.running = false;
    current.protectionCode = 4;
  }
  return kAvOk;
}

// Returns success even when the registry read failed; the failure shows only as "not running" with
// code 4.
int32_t CVelOpStateCollector::Collect() {
  AvStateInfo fresh;
  const bool read = ReadAvStateInfo(&fresh) == 0;
  return CollectFrom(read ? &fresh : nullptr);
}

// Appends to out only when there is something to report and otherwise leaves it untouched. With
// changesOnly false the first two elements are always written, so the result is then 0.
int32_t BuildAvStateDocument(std::string* out, CVelOpStateCollector* collector, bool changesOnly) {
  if (!collector || !out) return 1;
  const AvStateInfo& now = collector->current;
  const AvStateInfo& before = collector->previous;
  std::string inner;
  if (!changesOnly || now.running != before.running) AppendElementSb(&inner, "WDNScanRunning", now.running ? "1" : "0");
  if (!changesOnly || now.protectionCode != before.protectionCode) {
    AppendElementSb(&inner, "OnOff", DecimalSb(now.protectionCode));
  }
  // Without a daemon the other fields of current are just cleared defaults, which must not go out
  // as real values.
  if (now.running) {
    // The four definition fields travel as a group: a new revision alone sends all four elements.
    const bool pattern = !changesOnly || now.patternFileRevision != before.patternFileRevision ||
                         now.usingPattern != before.usingPattern ||
                         now.patternFileSequence != before.patternFileSequence ||
                         memcmp(now.patternFileDate, before.patternFileDate, 8) != 0;
    if (pattern) {
      AppendElementSb(&inner, "PatternFileRevision", DecimalSb(now.patternFileRevision));
      AppendElementSb(&inner, "UsingPattern", DecimalSb(now.usingPattern));
      AppendElementSb(&inner, "PatternFileSequence", DecimalSb(now.patternFileSequence));
      AppendElementSb(&inner, "PatternFileDate", DateHexSb(now.patternFileDate));
    }
    if (!changesOnly || memcmp(now.timeOfLastVirus, before.timeOfLastVirus, 8) != 0) {
      AppendElementSb(&inner, "TimeOfLastVirus", DateHexSb(now.timeOfLastVirus));
    }
    if (!changesOnly || memcmp(now.timeOfLastScan, before.timeOfLastScan, 8) != 0) {
      AppendElementSb(&inner, "TimeOfLastScan", DateHexSb(now.timeOfLastScan));
    }
    if (!changesOnly || now.worstInfectionType != before.worstInfectionType) {
      AppendElementSb(&inner, "WorstInfectionType", DecimalSb(now.worstInfectionType));
    }
    if (!changesOnly || now.productVersion != before.productVersion) {
      AppendElementSb(&inner, "VelProductVersion", DecimalSb(now.productVersion));
    }
    if (!changesOnly || now.decAbiVer != before.decAbiVer) AppendElementSb(&inner, "DecAbiVer", now.decAbiVer);
  }
  if (inner.empty()) return 1;
  *out += "<avstate version=\"1.0\">";
  *out += inner;
  *out += "</avstate>";
  return 0;
}
