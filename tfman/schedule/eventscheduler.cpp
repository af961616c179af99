#include "tfman/schedule/eventscheduler.h"

#include <openssl/evp.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "tfman/settings/tflog.h"

namespace tfman {

std::atomic<bool> tfNoLastRun{false};
std::atomic<bool> tfRunOverdue{false};

namespace {

constexpr char kSchedClass[] = "CTfEventScheduler";

constexpr uint32_t kTypeDaily = 1;
constexpr uint32_t kTypeWeekly = 2;
constexpr uint32_t kTypeHourly = 4;
constexpr uint32_t kTypeContinuous = 5;

// The schedule's own generator, so that drawing here never reseeds the
// process's C library generator that other parts of the host use. Draws
// are 31-bit numbers, the range of rand().
class ScheduleRandom {
 public:
  static ScheduleRandom& Instance() {
    static ScheduleRandom random;
    return random;
  }
  void Reseed(uint32_t seed) {
    std::lock_guard<std::mutex> hold(lock_);
    engine_.seed(seed);
  }
  uint32_t Draw() {
    std::lock_guard<std::mutex> hold(lock_);
    return uint32_t(engine_()) >> 1;
  }

 private:
  ScheduleRandom() : engine_(std::random_device{}()) {}
  std::mutex lock_;
  std::mt19937 engine_;
};

int64_t SecondsOf(TfTime now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

uint32_t UtcMinuteOfDay(TfTime now) {
  const time_t seconds = time_t(SecondsOf(now));
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  return uint32_t(utc.tm_hour * 60 + utc.tm_min);
}

const char* KindName(uint32_t type) {
  switch (type) {
    case kTypeDaily: return "dailyly";
    case kTypeWeekly: return "weekly";
    case kTypeHourly: return "hourly";
    default: return "continuous";
  }
}

}  // namespace

CTfEventScheduler::CTfEventScheduler(IScheduleKeySource* keys) : keys_(keys) {
  if (!keys_) {
    ownedKeys_ = std::make_unique<RegistryScheduleKeySource>();
    keys_ = ownedKeys_.get();
  }
}

CTfEventScheduler::~CTfEventScheduler() = default;

void CTfEventScheduler::GetTimes(uint32_t* next, uint32_t* interval, TfTime now) {
  std::unique_ptr<IScheduleKey> key = keys_->Open(false);
  if (!key) return;
  CalculateTimeToNextUpdate(*key, next, now);
  GetUpdateInterval(*key, interval);
}

bool CTfEventScheduler::IsClientScheduled() {
  std::unique_ptr<IScheduleKey> key = keys_->Open(false);
  if (!key) return false;
  const bool scheduled = key->ReadDword("Type", 0) != 0;
  TfLog(kTfLogDebug, kSchedClass, scheduled ? "%s: Client has a TF schedule" : "%s: Client does NOT have a TF schedule",
        "IsClientScheduled");
  return scheduled;
}

void CTfEventScheduler::GetUpdateInterval(IScheduleKey& key, uint32_t* interval) {
  if (!interval) return;
  switch (key.ReadDword("Type", 0)) {
    case kTypeHourly: *interval = key.ReadDword("FrequencyInterval", 60) * 60u; break;
    case kTypeContinuous: *interval = 900; break;
    case kTypeWeekly: *interval = 604800; break;
    default: *interval = 86400; break;
  }
}

bool CTfEventScheduler::IsUpdateOverdue(IScheduleKey& key, int64_t nowSeconds) {
  const uint32_t last = key.ReadDword("LastStart", 0) * 60u;
  if (nowSeconds < 0 || int64_t(last) > nowSeconds) return false;
  if (last == 0) {
    tfNoLastRun = true;
    return true;
  }
  uint32_t interval = 0;
  GetUpdateInterval(key, &interval);
  if (nowSeconds - int64_t(last) > int64_t(interval)) {
    tfRunOverdue = true;
    return true;
  }
  return false;
}

bool CTfEventScheduler::HasScheduleChanged(IScheduleKey& key) {
  char text[1543] = {};
  snprintf(text, sizeof text, "%04X%04X%04X%04X%04X", key.ReadDword("Type", 0), key.ReadDword("MinOfDay", kTfNoMinute),
           key.ReadDword("DayOfWeek", 0), key.ReadDword("RandomizeEnabled", 0), key.ReadDword("RandomizeRange", 0));
  // The whole text: a MinOfDay of -1 prints eight digits, and a digest of
  // only the first twenty would miss a new RandomizeRange.
  std::array<unsigned char, 16> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text, strlen(text), digest.data(), &length, EVP_md5(), nullptr) != 1) return true;
  std::lock_guard<std::mutex> hold(digestLock_);
  if (digest == digest_) return false;
  digest_ = digest;
  return true;
}

uint32_t CTfEventScheduler::RandomizeWindow(uint32_t type, uint32_t configured, bool* replaced) {
  if (replaced) *replaced = false;
  if (configured == 0) {
    switch (type) {
      case kTypeWeekly: return 4320;
      case 3: return 120;
      case kTypeHourly: return 30;
      case kTypeContinuous: return 7;
      default: return 120;
    }
  }
  uint32_t low, high, fallback;
  switch (type) {
    case kTypeDaily: low = 60, high = 720, fallback = 120; break;
    case kTypeWeekly: low = 1440, high = 4320, fallback = 4320; break;
    case kTypeHourly: low = 60, high = 660, fallback = 30; break;
    case kTypeContinuous: low = 1, high = 60, fallback = 7; break;
    default: return 120;
  }
  if (configured >= low && configured <= high) return configured;
  if (replaced) *replaced = true;
  return fallback;
}

void CTfEventScheduler::ApplyRandomOffset(uint32_t type, uint32_t range, uint32_t r1, uint32_t r2,
                                          uint32_t* minOfDay, uint32_t* dayOfWeek) {
  const int64_t offset = int64_t((uint64_t(r2 & 0x7FFFFFFFu) * range) >> 31);
  const bool later = (r1 & 0x40000000u) != 0;
  int64_t minute = int64_t(*minOfDay) + (later ? offset : -offset);
  int64_t day = int64_t(*dayOfWeek);
  while (minute >= 1440) {
    minute -= 1440;
    if (type == kTypeWeekly) day = (day + 1) % 7;
  }
  while (minute < 0) {
    minute += 1440;
    if (type == kTypeWeekly) day = (day + 6) % 7;
  }
  *minOfDay = uint32_t(minute);
  *dayOfWeek = uint32_t(day);
}

void CTfEventScheduler::RandomizeStartTime(uint32_t type, uint32_t range, uint32_t* minOfDay, uint32_t* dayOfWeek,
                                           TfTime now) {
  if (range < 2 || range > 10080) return;
  const int64_t milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  ScheduleRandom& random = ScheduleRandom::Instance();
  random.Reseed(uint32_t(uint64_t(milliseconds)));
  if (*minOfDay == kTfNoMinute) *minOfDay = UtcMinuteOfDay(now);
  const uint32_t r1 = random.Draw();
  const uint32_t r2 = random.Draw();
  ApplyRandomOffset(type, range, r1, r2, minOfDay, dayOfWeek);
}

bool CTfEventScheduler::GetTimeValues(IScheduleKey& key, uint32_t* minOfDay, uint32_t* dayOfWeek, TfTime now) {
  const uint32_t type = key.ReadDword("Type", 0);
  const uint32_t randomize = key.ReadDword("RandomizeEnabled", 1);
  if (type == kTypeHourly || type == kTypeContinuous) {
    *minOfDay = UtcMinuteOfDay(now);
    *dayOfWeek = 0;
  } else {
    *minOfDay = key.ReadDword("MinOfDay", kTfNoMinute);
    *dayOfWeek = key.ReadDword("DayOfWeek", 0);
  }
  if (randomize != 1) return *minOfDay != kTfNoMinute;
  if (!HasScheduleChanged(key)) {
    *minOfDay = key.ReadDword("RandomizedMinOfDay", kTfNoMinute);
    *dayOfWeek = key.ReadDword("RandomizedDayOfWeek", 0);
    return *minOfDay != kTfNoMinute;
  }
  const uint32_t configured = key.ReadDword("RandomizeRange", 0);
  bool replaced = false;
  const uint32_t range = RandomizeWindow(type, configured, &replaced);
  if (replaced) {
    char text[256];
    snprintf(text, sizeof text,
             "TFMan: invalid value for randomization range, using default.   Type: %s   Policy Value: %d   Default "
             "Value: %d\n",
             KindName(type), int(configured), int(range));
    TfLog(kTfLogDebug, kSchedClass, "%s: %s", "GetTimeValues", text);
  }
  RandomizeStartTime(type, range, minOfDay, dayOfWeek, now);
  key.WriteDword("RandomizedMinOfDay", *minOfDay);
  key.WriteDword("RandomizedDayOfWeek", *dayOfWeek);
  key.WriteDword("RandomizationGenerate", 0);
  return *minOfDay != kTfNoMinute;
}

int32_t CTfEventScheduler::CalculateTimeToNextUpdate(IScheduleKey& key, uint32_t* next, TfTime now) {
  if (!next) return 0;
  constexpr const char* kName = "CalculateTimeToNextUpdate";
  const int64_t nowSeconds = SecondsOf(now);
  const time_t seconds = time_t(nowSeconds);
  struct tm local {};
  localtime_r(&seconds, &local);

  uint32_t minOfDay = kTfNoMinute, dayOfWeek = 0;
  if (!GetTimeValues(key, &minOfDay, &dayOfWeek, now)) {
    *next = 3600;
    TfLog(kTfLogDebug, kSchedClass,
          "%s: CalculateTimeToNextUpdate() failed to find scheduled start time, next update will run in 1 hour", kName);
    return 0;
  }
  if (IsUpdateOverdue(key, nowSeconds)) {
    *next = 1;
    return 0;
  }
  const int64_t curMinOfDay = local.tm_hour * 60 + local.tm_min;
  const int64_t curMinutes = nowSeconds / 60;
  const uint32_t type = key.ReadDword("Type", 0);
  const int64_t lastStart = key.ReadDword("LastStart", 0);
  TfLog(kTfLogDebug, kSchedClass, "%s: dwCurrentMinOfDay:%lu dwCurrentTimeInMinutes:%lu type:%lu dwLastStartInMinutes:%lu",
        kName, (unsigned long)curMinOfDay, (unsigned long)curMinutes, (unsigned long)type, (unsigned long)lastStart);

  int64_t result = 0;
  if (type == kTypeHourly) {
    const int64_t frequency = key.ReadDword("FrequencyInterval", 60);
    result = curMinutes < lastStart ? 0 : (frequency - (curMinutes - lastStart)) * 60;
  } else if (type == kTypeContinuous) {
    result = curMinutes < lastStart ? 0 : (lastStart - curMinutes + 15) * 60;
  } else if (type == kTypeWeekly) {
    const int64_t w = local.tm_wday, d = dayOfWeek % 7;
    int64_t days;
    if (w == d) {
      if (curMinOfDay > int64_t(minOfDay)) {
        days = 7;
      } else if (lastStart == curMinutes && int64_t(minOfDay) == curMinOfDay) {
        days = 7;
        TfLog(kTfLogDebug, kSchedClass,
              "%s: Calculating next TF runtime for Weekly Schedule, TF just ran, setting the TF to run same time next "
              "week.",
              kName);
      } else {
        days = 0;
      }
    } else if (w < d) {
      days = d - w;
    } else {
      days = d + 7 - w;
    }
    result = (days * 1440 + int64_t(minOfDay) - curMinOfDay) * 60;
    TfLog(kTfLogDebug, kSchedClass, "%s: TimeToNextUpdateInSeconds:%lu (%lu - %lu + (%lu * 24 * 60))*60", kName,
          (unsigned long)result, (unsigned long)minOfDay, (unsigned long)curMinOfDay, (unsigned long)days);
  } else {
    const int64_t curSecOfDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    if (int64_t(minOfDay) < curMinOfDay) {
      result = int64_t(minOfDay) * 60 + 86400 - curSecOfDay;
      TfLog(kTfLogDebug, kSchedClass, "%s: scheduled run time is tomorrow, TimeToNextUpdateInSeconds:%lu (%lu*60 - %lu +(24*60*60))",
            kName, (unsigned long)result, (unsigned long)minOfDay, (unsigned long)curSecOfDay);
    } else if (int64_t(minOfDay) == curMinOfDay && lastStart == curMinutes) {
      *next = 86400;
      TfLog(kTfLogDebug, kSchedClass,
            "%s: Calculating next TF runtime for Daily Schedule, TF just ran, setting the next run to tomorrow same "
            "time.",
            kName);
      TfLog(kTfLogDebug, kSchedClass, "%s: Next TF Run time in seconds = %lu", kName, 86400ul);
      return 0;
    } else if (int64_t(minOfDay) == curMinOfDay) {
      result = 1;
      TfLog(kTfLogDebug, kSchedClass,
            "%s: Scheduled & current times are same, scheduled run time is now, TimeToNextUpdateInSeconds:1", kName);
    } else {
      result = int64_t(minOfDay) * 60 - curSecOfDay;
      TfLog(kTfLogDebug, kSchedClass, "%s: scheduled run time is later today, TimeToNextUpdateInSeconds:%lu (%lu*60 - %lu)",
            kName, (unsigned long)result, (unsigned long)minOfDay, (unsigned long)curSecOfDay);
    }
  }
  // Stored minutes out of their range (a policy's MinOfDay past the day)
  // never give a negative or overflowing delay.
  if (result <= 0) result = 1;
  if (result > int64_t(UINT32_MAX)) result = UINT32_MAX;
  *next = uint32_t(result);
  TfLog(kTfLogDebug, kSchedClass, "%s: Next TF Run time in seconds = %lu", kName, (unsigned long)*next);
  return 0;
}

void CTfEventScheduler::GetUnscheduledTimes(uint32_t* next, uint32_t* interval, TfTime now) {
  if (!next || !interval) return;
  std::unique_ptr<IScheduleKey> key = keys_->Open(false);
  const int64_t lastStart = key ? key->ReadDword("LastStart", 0) : 0;
  if (lastStart == 0) {
    const uint32_t r = ScheduleRandom::Instance().Draw();
    *next = uint32_t((uint64_t(r) * 240) >> 31) * 60;
  } else {
    const int64_t curMinutes = SecondsOf(now) / 60;
    *next = curMinutes < lastStart + 480 ? uint32_t((lastStart - curMinutes) * 60 + 28800) : 1;
  }
  *interval = 28800;
}

int32_t CTfEventScheduler::UpdateLastTfRunTime(TfTime now) {
  std::unique_ptr<IScheduleKey> key = keys_->Open(true);
  if (!key) return 0;
  const int64_t seconds = SecondsOf(now);
  if (seconds < 0 || seconds / 60 > int64_t(UINT32_MAX)) {
    TfLog(kTfLogDebug, kSchedClass, "%s: UpdateLastTfRunTime: current system time out of range", "UpdateLastTfRunTime");
    return kTfTimeOutOfRange;
  }
  key->WriteDword("LastStart", uint32_t(seconds / 60));
  return 0;
}

bool CTfEventScheduler::IsScheduleEnabled() {
  std::unique_ptr<IScheduleKey> key = keys_->Open(false);
  return !key || key->ReadDword("Enabled", 1) != 0;
}

bool CTfEventScheduler::IsRetryAllowed() {
  std::unique_ptr<IScheduleKey> key = keys_->Open(false);
  return !key || key->ReadDword("AllowRetry", 1) != 0;
}

void CTfEventScheduler::GetRetryTimes(uint32_t* window, uint32_t* retryInterval) {
  if (!window || !retryInterval) return;
  std::unique_ptr<IScheduleKey> key = keys_->Open(false);
  if (!key) {
    *window = 86400;
    *retryInterval = 3600;
    return;
  }
  *window = key->ReadDword("RetryWindow", 1440) * 60u;
  *retryInterval = key->ReadDword("RetryInterval", 60) * 60u;
}

bool CTfEventScheduler::HasScheduleType(int32_t* hasType) {
  std::unique_ptr<IScheduleKey> key = keys_->Open(false);
  if (!key) return true;
  const bool typed = key->ReadDword("Type", 0) != 0;
  if (hasType) *hasType = typed ? 1 : 0;
  return !typed;
}

}  // namespace tfman
