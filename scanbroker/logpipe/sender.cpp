#include "scanbroker/logpipe/sender.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/text/strings.h"
#include "eventlog/filetime.h"
#include "scanbroker/logpipe/textutil.h"

namespace kor::logpipe {

namespace {

constexpr uint32_t kAlwaysForwarded[] = {5, 19, 26, 27, 33, 40, 46, 49, 51, 54, 65, 66, 67};
constexpr uint32_t kExtensionEvents[] = {2, 3, 5, 19, 21, 43, 44, 45, 46, 47, 48, 49, 50, 51, 65};
constexpr uint32_t kSystemNumbered[] = {4,  6,  7,  11, 12, 16, 18, 20, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                        33, 34, 35, 37, 39, 52, 53, 54, 55, 56, 57, 58, 63, 64, 66, 67, 68, 69};
constexpr const char kExtensionName[] = "ScanBroker";
constexpr const char kSystemSource[] = "Korvalis AntiVirus";
constexpr uint32_t kSystemCategory = 2;
constexpr uint32_t kFieldBuffer = 1543;
// The action ID of an anomaly that is not reported.
constexpr uint32_t kSilentAction = 14;

template <size_t N>
bool InListSn(const uint32_t (&list)[N], uint32_t id) {
  return std::find(std::begin(list), std::end(list), id) != std::end(list);
}

int HexValueSn(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The six two-digit hexadecimal numbers of a stamp, as a local struct tm.
bool ParseStampSn(const char* text, size_t length, struct tm* out) {
  if (length < 12) return false;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    int hi = HexValueSn(text[2 * i]), lo = HexValueSn(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    v[i] = hi * 16 + lo;
  }
  *out = {};
  out->tm_year = v[0] + 70;
  out->tm_mon = v[1];
  out->tm_mday = v[2];
  out->tm_hour = v[3];
  out->tm_min = v[4];
  out->tm_sec = v[5];
  out->tm_isdst = -1;
  return true;
}

// Results of the technology extension that no later try can change.
bool IsPermanentSendFailure(int rc) {
  return rc == TECH_EXT_NOT_FOUND || rc == TECH_EXT_EMPTY_NAME || rc == TECH_EXT_NAME_TOO_LONG ||
         rc == TECH_EXT_BAD_ARG || rc == TECH_EXT_ENCODE_FAILED || rc == ERR_KL_BADARG || rc == ERR_KL_NULLARG ||
         rc == ERR_KL_BADSIZE;
}

uint32_t SystemEventNumberSn(uint32_t id) {
  if (InListSn(kSystemNumbered, id)) return 0x12071000 + id;
  if (id == 13) return 0x12070204;
  if (id == 14) return 0x12070202;
  return 0x12109999;
}

uint32_t SystemSeveritySn(uint32_t id) {
  if (id == 6 || id == 22 || id == 31 || id == 33 || id == 34) return 2;
  if (id == 30 || id == 52 || id == 64) return 1;
  return 0;
}

// mktime of a local stamp. mktime consults the zone (a file look-up each
// call when TZ is unset), so the start of each hour is resolved once and
// the minutes and seconds added, as long as that hour is a plain 3600
// seconds (no change of offset inside it) and they stay inside it.
time_t LocalStampTimeSn(struct tm local) {
  struct HourCache {
    bool valid = false;
    int year, month, day, hour;
    std::string zone;
    time_t start;
    bool linear;
  };
  static thread_local HourCache cache;
  if (local.tm_min >= 60 || local.tm_sec >= 60) return mktime(&local);
  const char* zoneEnv = getenv("TZ");
  std::string zone = zoneEnv ? zoneEnv : std::string("\x01");
  if (!cache.valid || cache.year != local.tm_year || cache.month != local.tm_mon || cache.day != local.tm_mday ||
      cache.hour != local.tm_hour || cache.zone != zone) {
    struct tm start = local;
    start.tm_min = start.tm_sec = 0;
    start.tm_isdst = -1;
    struct tm next = start;
    next.tm_hour += 1;
    time_t t0 = mktime(&start);
    time_t t1 = mktime(&next);
    cache = {true, local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, zone, t0,
             t0 != static_cast<time_t>(-1) && t1 - t0 == 3600};
  }
  if (!cache.linear) return mktime(&local);
  return cache.start + local.tm_min * 60 + local.tm_sec;
}

}  // namespace

bool IsAlwaysForwardedEvent(uint32_t eventId) { return InListSn(kAlwaysForwarded, eventId); }

bool IsForwardedByDefault(uint32_t eventId) {
  return IsAlwaysForwardedEvent(eventId) || eventId == 43 || eventId == 44;
}

bool RewriteStampToUtc(std::string& line) {
  struct tm local;
  if (!ParseStampSn(line.data(), line.size(), &local)) return false;
  time_t t = LocalStampTimeSn(local);
  if (t == static_cast<time_t>(-1)) return false;
  struct tm utc;
  if (!gmtime_r(&t, &utc)) return false;
  int v[6] = {utc.tm_year - 70, utc.tm_mon, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
  if (v[0] < 0 || v[0] > 255) return false;
  char stamp[13];
  SafeSnprintf(stamp, sizeof stamp, "%02X%02X%02X%02X%02X%02X", v[0], v[1], v[2], v[3], v[4], v[5]);
  line.replace(0, 12, stamp, 12);
  return true;
}

uint64_t StampToFileTime(const char* stamp) {
  if (!stamp) return 0;
  size_t length = strnlen(stamp, 13);
  struct tm local;
  if (length != 12 || !ParseStampSn(stamp, length, &local)) return 0;
  time_t t = LocalStampTimeSn(local);
  if (t == static_cast<time_t>(-1) || t < 0) return kFileTimeUnixEpoch;
  return static_cast<uint64_t>(t) * kFileTimePerSecond + kFileTimeUnixEpoch;
}

bool CVelLogSender::IsForwarded(uint32_t eventId) {
  if (EventCategory(eventId) > 1) return false;
  if (IsAlwaysForwardedEvent(eventId)) return true;
  const auto known = switches_.find(eventId);
  if (known != switches_.end()) return known->second;
  char path[256];
  SafeSnprintf(path, sizeof path, "%s\\%s\\%d\\%d", "Common", "ForwardEvents", static_cast<int>(EventCategory(eventId)),
               static_cast<int>(eventId));
  uint32_t fallback = IsForwardedByDefault(eventId) ? 1 : 0;
  const bool forwarded = (settings_ ? settings_->GetDword(path, fallback) : fallback) != 0;
  switches_[eventId] = forwarded;
  return forwarded;
}

int CVelLogSender::OnEvent(IVelLogEvent* event) {
  if (!event) return 0;
  if (!log_) {
    Debug("ScanBroker: error sending event. NULL agent pointer.");
    return kSendFailed;
  }
  std::string field;
  uint32_t eventId = 0;
  if (ReadEventField(event, 1, 4096, field) == kSbOk) ParseDecimal(field.c_str(), &eventId);
  // The line's size first, then the line.
  uint32_t size = 0;
  std::vector<char> raw;
  int rc = event->GetLogLine(nullptr, &size);
  if (rc == kSbOk && size > 0) {
    raw.assign(size, '\0');
    rc = event->GetLogLine(raw.data(), &size);
  }
  if (rc != kSbOk || size == 0) {
    Debug("ScanBroker: error sending event. Failed to get raw log data.");
    return kSendFailed;
  }
  std::string line(raw.data());
  if (!RewriteStampToUtc(line)) {
    // Never sendable: skipped so that the lines after it go on.
    Debug("ScanBroker: error sending event. Conversion to UTC failed.");
    return 0;
  }
  std::string text;
  bool haveText = false;
  if (ReadEventField(event, 13, kFieldBuffer, text) == kSbOk) {
    std::vector<char> local(text.size() * 4 + 16);
    uint32_t localSize = static_cast<uint32_t>(local.size());
    if (CopyTextOut(local.data(), &localSize, text.c_str()) == kTextOk) {
      text.assign(local.data());
      haveText = true;
    }
  }
  const char* begin = nullptr;
  const char* end = nullptr;
  uint64_t beginTime = event->GetBeginTime(&begin) == kSbOk ? StampToFileTime(begin) : 0;
  uint64_t endTime = event->GetEndTime(&end) == kSbOk ? StampToFileTime(end) : 0;
  int32_t count = event->GetCount();
  if (count == 0) count = 1;
  const uint32_t n = static_cast<uint32_t>(line.size());

  if (InListSn(kExtensionEvents, eventId)) {
    if (!IsForwarded(eventId)) {
      Debug("ScanBroker: forwarding disabled for this event");
      return 0;
    }
    if (eventId == 5) {
      std::string action;
      uint32_t actionId = 0;
      if (ReadEventField(event, 10, 16, action) == kSbOk && !action.empty() &&
          ParseDecimal(action.c_str(), &actionId) == kTextOk && actionId == kSilentAction) {
        return 0;
      }
    }
    rc = log_->AddTechnologyExtensionEvent(kExtensionName, beginTime, endTime, static_cast<uint32_t>(count), n,
                                           line.data());
    if (rc == 0) return 0;
    if (rc == ERR_KL_NOEXTMAP) {
      Debug("ScanBroker: no tech extension map returned from AddTechnologyExtensionEvent()");
      return kSendNoExtensionMap;
    }
    if (IsPermanentSendFailure(rc)) {
      char message[160];
      SafeSnprintf(message, sizeof message,
                   "ScanBroker: AddTechnologyExtensionEvent() refused the event for good (%d); event skipped", rc);
      Debug(message);
      return 0;
    }
    Debug("ScanBroker: non-zero return code from AddTechnologyExtensionEvent()");
    return kSendFailed;
  }
  if (!IsForwarded(eventId)) return 0;
  log_->WriteSystemEvent(SystemEventNumberSn(eventId), kSystemCategory, kSystemSource, SystemSeveritySn(eventId),
                         haveText ? text.c_str() : nullptr, line.data(), n);
  return 0;
}

}  // namespace kor::logpipe
