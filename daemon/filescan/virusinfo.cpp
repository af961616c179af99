/*
 * Passes questions about a finding to the engine and manages the engine objects behind the
 * answers. A definition is opened and closed by its wrapper, and a scan result releases the threat
 * list it holds before taking another value. SetVirusInfo builds one enumeration entry from a
 * series of single questions to the definitions table.
 */
#include "daemon/filescan/virusinfo.h"

#include <cstring>

#include "daemon/engine/enginecall.h"
#include "daemon/engine/enginetrace.h"
#include "daemon/engine/vetext.h"

uint32_t CVelVirusInfo::GetVirusInfo(uint32_t number, char* buffer, uint32_t* size) {
  return dro::GetVirusInfo(virus_, number, buffer, size);
}

CVelVirusDefInfo::~CVelVirusDefInfo() {
  if (EngineBound() && def_) dro::CloseVirusDef(def_);
  def_ = nullptr;
}

// Needs an Open that returned DRO_OK, since def_ is passed on unchecked.
uint32_t CVelVirusDefInfo::GetVirusInfo(uint32_t number, char* buffer, uint32_t* size) {
  return dro::QueryVirusDef(def_, number, buffer, size);
}

uint32_t CVelVirusDefInfo::Open(DroEngine* engine, uint32_t virusId) {
  if (!EngineBound()) return DRO_ERROR_GENERAL;
  // An object may be opened again: the previous definition is closed first, and after a failed
  // open def_ is null.
  if (def_) dro::CloseVirusDef(def_);
  def_ = dro::OpenVirusDef(engine, virusId);
  return def_ ? DRO_OK : DRO_ERROR_DEFINITIONS;
}

void CScanFileThreatResult::SetThreatList(DroThreatList* list) {
  Clear();
  kind_ = 1;
  list_ = list;
}

void CScanFileThreatResult::SetVirusId(uint32_t id) {
  Clear();
  kind_ = 2;
  id_ = id;
}

// Only kind 1 owns something. The reset makes a second call, such as the destructor's, do nothing.
void CScanFileThreatResult::Clear() {
  if (kind_ == 1 && list_) list_->vtbl->Release(list_);
  kind_ = 0;
  list_ = nullptr;
  id_ = 0;
}

uint32_t SetVirusInfo(DroVirusDefTable* table, uint32_t index, VESIGENTRY* entry, char* name) {
  bool traced = VeTraceEnabled();
  auto ask = [&](uint32_t number, char* buffer, uint32_t* size) {
    return traced ? DRO_GetVirusDefTableInfo(table, index, number, buffer, size)
                  : dro::GetVirusDefTableInfo(table, index, number, buffer, size);
  };
  entry->dwVirusId = index;
  entry->dwZero1 = 0;
  // The first match wins: a macro virus that also infects files is listed as VEVIRUS_MACRO.
  if (ask(DRO_INFO_MACRO_VIRUS, nullptr, nullptr) == 1)
    entry->dwType = VEVIRUS_MACRO;
  else if (ask(DRO_INFO_INFECTS_FLOPPIES, nullptr, nullptr) == 1 || ask(DRO_INFO_INFECTS_HD_BOOT, nullptr, nullptr) == 1)
    entry->dwType = VEVIRUS_BOOT;
  else if (ask(DRO_INFO_INFECTS_FILES, nullptr, nullptr) == 1)
    entry->dwType = VEVIRUS_FILE;
  else
    entry->dwType = 0;
  entry->dwRepairable = ask(DRO_INFO_REPAIRABLE, nullptr, nullptr);
  entry->dwZero2 = 0;
  entry->pszName = name;
  uint32_t size = DRO_VIRUS_NAME_BUFFER;
  uint32_t r = ask(DRO_INFO_VIRUS_NAME, name, &size);
  // The entry gets a printable name, yet the failure is still returned for the caller to judge.
  if (r != DRO_OK) {
    if (traced) VeTrace(kTraceInfoFailure, "DRO_GetVirusDefTableInfo() returned %s", EngineStatusText(r));
    std::strcpy(name, "???");
  }
  return r;
}
