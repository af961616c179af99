// Definitions loading for the engine: VELoadPatternFile finds the set the
// daemon should use through the definitions utilities and, when asked,
// brings the engine up on it; VEFreePatternFiles takes it down again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/engine/veapi.h"
#include "definitions/defutils.h"

// The daemon's definitions utilities object, bound to "VEL_LINUX". It loads
// only sets whose signed guard files check out (this is platform 6): a set
// that fails sends the store back to the last good one, and incoming sets
// are integrated only when authentic.
class CBexDefUtils : public CDefUtils {
 public:
  explicit CBexDefUtils(const char* configFile = kConfigFile) : CDefUtils(configFile) {
    SetDoAuthenticationCheck(true);
    InitDefsPlatform(kPlatform);
  }
  static constexpr int kPlatform = 6;
  ~CBexDefUtils() override;
  // Passed on to the reporter below.
  void OnIncomingSetRefused(const std::string& refused, const std::string& newest) override;

  static constexpr const char* kConfigFile = "/etc/korvalis/defutils.conf";
};

// Makes the utilities object of one load; the default makes a CBexDefUtils
// on its configuration file. Tools and tests may install their own; the
// previous factory is returned.
using DefUtilsFactory = std::unique_ptr<CDefUtils> (*)();
DefUtilsFactory SetDefUtilsFactory(DefUtilsFactory factory);

// Told of every set the store's incoming directory held that was refused
// because it is not newer than the set in use (both named as tools show a
// set). The daemon records a definitions event; unset (tools), the
// utilities' log line is all. Set once before any load.
using RefusedSetReporter = void (*)(const char* refused, const char* inUse);
void SetRefusedSetReporter(RefusedSetReporter reporter);

// The store gives up a set the engine refused to load: it makes its last
// good set current again (and drops the refused one when no application
// uses it). True when the store no longer names `set` as its newest.
bool GiveUpRefusedSet(const char* set);

// Packed version of a set directory named "YYYYMMDD.RRR" (its last path
// component): (year - 1998) << 18 | month << 14 | day << 9 | revision; 0
// when the name is not of that form.
uint32_t PackedVersionOfSet(const char* dir);

// The engine's dotted version text as four 16-bit parts, most significant
// first; 0 unless it has exactly four numbers, each below 65536.
uint64_t ParseEngineVersion(const char* text);
