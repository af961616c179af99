/*
 * Decides whether a finding is reported, from a flag and two number lists that this code also
 * fills and frees. Settings must be initialised before a list is parsed into them, because parsing
 * takes a non-null array pointer to mean the list is already filled. Freeing puts the lists back
 * to empty, so they can be parsed again.
 */
#include "daemon/filescan/greyware.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kIncludedOnlyCategory = 12;

bool IsSeparator(char c) { return c == ',' || c == ' '; }

}  // namespace

void InitThreatCatSettings(THREAT_CAT_SETTINGS* settings) {
  if (!settings) return;
  settings->scanGreyware = 1;
  settings->exclusions = THREAT_CAT_LIST{nullptr, 0};
  settings->inclusions = THREAT_CAT_LIST{nullptr, 0};
}

void ParseThreatCatList(char* text, THREAT_CAT_LIST* list) {
  if (!list || list->entries) return;
  list->count = 0;
  if (!text || !*text) return;
  // Every piece between commas or blanks needs an entry: counting commas
  // alone would leave blank-separated numbers without room.
  uint32_t pieces = 0;
  for (const char* p = text; *p;) {
    while (*p && IsSeparator(*p)) ++p;
    if (!*p) break;
    ++pieces;
    while (*p && !IsSeparator(*p)) ++p;
  }
  if (pieces == 0) return;
  auto* entries = static_cast<int32_t*>(std::calloc(pieces, sizeof(int32_t)));
  if (!entries) return;
  uint32_t n = 0;
  char* save = nullptr;
  // Splits at the same two characters as IsSeparator, so both passes find the same pieces: "5,,7
  // 12" gives three entries. A piece that does not start with a number becomes 0.
  for (char* piece = strtok_r(text, ", ", &save); piece && n < pieces; piece = strtok_r(nullptr, ", ", &save))
    entries[n++] = static_cast<int32_t>(std::strtol(piece, nullptr, 10));
  list->entries = entries;
  list->count = n;
}

void FreeThreatCatSettings(THREAT_CAT_SETTINGS* settings) {
  if (!settings) return;
  std::free(settings->exclusions.entries);
  std::free(settings->inclusions.entries);
  settings->exclusions = THREAT_CAT_LIST{nullptr, 0};
  settings->inclusions = THREAT_CAT_LIST{nullptr, 0};
}

bool ThreatCatListHas(const THREAT_CAT_LIST* list, int32_t value) {
  if (!list || !list->entries || list->count == 0) return false;
  for (uint32_t i = 0; i < list->count; ++i)
    if (list->entries[i] == value) return true;
  return false;
}

bool IsAlwaysReportedCategory(int32_t category) { return category >= 0 && category <= 3; }

bool IsExcludedCategory(const THREAT_CAT_SETTINGS* settings, int32_t category) {
  // Exclusions cannot silence categories 0 to 3: listing 2 has no effect.
  return settings && category > 3 && ThreatCatListHas(&settings->exclusions, category);
}

bool IsIncludedVirus(const THREAT_CAT_SETTINGS* settings, int32_t category, uint32_t virusId) {
  // Ids are compared as signed 32-bit values, so 4294967295 matches an entry of -1.
  return settings && category == kIncludedOnlyCategory &&
         ThreatCatListHas(&settings->inclusions, static_cast<int32_t>(virusId));
}

bool ShouldReportCategory(const THREAT_CAT_SETTINGS* settings, int32_t category, uint32_t virusId) {
  if (!settings) return true;
  // Without settings everything is reported. A negative category is not an always-reported one, so
  // it needs the flag.
  if (!(settings->scanGreyware || IsAlwaysReportedCategory(category))) return false;
  // Exclusion is tested before inclusion: with 12 excluded, even a listed virus id is dropped.
  if (IsExcludedCategory(settings, category)) return false;
  if (category == kIncludedOnlyCategory) return IsIncludedVirus(settings, category, virusId);
  return true;
}
