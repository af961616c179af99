// Greyware settings: which threat categories of a finding are reported.
// Categories 0 to 3 always are; higher ones only while greyware scanning is
// on and the category is not excluded; category 12 only for listed virus ids.
#pragma once

#include <cstdint>

struct THREAT_CAT_LIST {
  int32_t* entries;  // owned, heap; null when empty
  uint32_t count;
};

struct THREAT_CAT_SETTINGS {
  uint32_t scanGreyware;      // 1: greyware categories are reported
  THREAT_CAT_LIST exclusions; // category numbers
  THREAT_CAT_LIST inclusions; // virus ids (for category 12)
};

// Both lists empty, greyware scanning on.
void InitThreatCatSettings(THREAT_CAT_SETTINGS* settings);
// Fills an empty list from decimal numbers separated by commas and/or blanks
// (the text is changed); a list that already has its array stays as it is.
void ParseThreatCatList(char* text, THREAT_CAT_LIST* list);
// Frees both arrays and empties both lists; the flag stays.
void FreeThreatCatSettings(THREAT_CAT_SETTINGS* settings);

// Settings of their own, initialised and freed with their owner's life.
struct OwnedThreatCatSettings {
  THREAT_CAT_SETTINGS settings{};
  OwnedThreatCatSettings() { InitThreatCatSettings(&settings); }
  ~OwnedThreatCatSettings() { FreeThreatCatSettings(&settings); }
  OwnedThreatCatSettings(const OwnedThreatCatSettings&) = delete;
  OwnedThreatCatSettings& operator=(const OwnedThreatCatSettings&) = delete;
};

bool IsAlwaysReportedCategory(int32_t category);
bool IsExcludedCategory(const THREAT_CAT_SETTINGS* settings, int32_t category);
bool IsIncludedVirus(const THREAT_CAT_SETTINGS* settings, int32_t category, uint32_t virusId);
bool ThreatCatListHas(const THREAT_CAT_LIST* list, int32_t value);

// The reporting rule for one category of a finding: (greyware on or an
// always-reported category) and not excluded; category 12 only when the
// virus id is included.
bool ShouldReportCategory(const THREAT_CAT_SETTINGS* settings, int32_t category, uint32_t virusId);
