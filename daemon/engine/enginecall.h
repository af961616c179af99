// The engine call layer: the only code that touches the outside engine. It
// binds the engine through its loader (libumbrlodrlin), offers every engine
// entry in a direct form (namespace dro) and in a traced form (DRO_...),
// turns engine status codes into the adapter's result codes and checks the
// adapter's handles. Callers use the traced form when VeTraceEnabled().
#pragma once

#include <cstdint>

#include "daemon/engine/veapi.h"
#include "standins/engine/include/umbr/umbr_api.h"

struct VeHandleRecord;

// Engine status -> adapter result.
VERESULT MapEngineStatus(uint32_t status);

// Modes of VerifyHandle.
inline constexpr uint32_t kVerifyPlain = 0;
inline constexpr uint32_t kVerifyNoDefinitions = 1;
inline constexpr uint32_t kVerifyDefinitionsLoaded = 2;

// 0 (usable), VEEXCEPTION (mode refused) or VEBADHANDLE. A value that is not
// the live handle is never read through.
VERESULT VerifyHandle(VEHANDLE handle, uint32_t mode);

// True while an engine interface is bound.
bool EngineBound();
// Releases provider, interface and loader (each if bound) and asks the loader
// to give back unused resources; calls no engine entry.
void ReleaseEngineBinding();

namespace dro {

DroEngine* EngineInit(const char* defsPath, const char* infFile, const DroFileCallbacks* callbacks,
                      uint16_t heuristicLevel, uint16_t flags, uint32_t* status);
uint32_t EngineClose(DroEngine* engine);
// Always asks the engine to keep the last-access time, whatever keepLastAccess says.
uint32_t ScanFile(DroEngine* engine, void* fileContext, const char* extension, uint32_t keepLastAccess,
                  DroThreatList** threats);
uint32_t ScanBoot(DroEngine* engine, char driveLetter, DroVirus** virus);
uint32_t ScanMasterBoot(DroEngine* engine, uint32_t physicalDrive, DroVirus** virus);
uint32_t ScanMemory(DroEngine* engine, DroVirus** virus);
uint32_t RepairFile(DroEngine* engine, void* fileContext, const char* extension);
uint32_t DeleteFile(DroEngine* engine, void* fileContext, const char* extension);
uint32_t RepairBoot(DroEngine* engine, char driveLetter);
uint32_t RepairMasterBoot(DroEngine* engine, uint32_t physicalDrive);
uint32_t FreeVirusHandle(DroVirus* virus);
uint32_t GetVirusInfo(DroVirus* virus, uint32_t number, char* buffer, uint32_t* size);
uint32_t GetVirusDefCount(DroEngine* engine, uint32_t* count);
uint32_t GetVirusDefDetectCount(DroEngine* engine, uint32_t* count);
DroVirusDef* OpenVirusDef(DroEngine* engine, uint32_t virusId);
uint32_t CloseVirusDef(DroVirusDef* def);
uint32_t QueryVirusDef(DroVirusDef* def, uint32_t number, char* buffer, uint32_t* size);
DroVirusDefTable* LoadVirusDefTable(DroEngine* engine);
void ReleaseVirusDefTable(DroVirusDefTable* table);
uint32_t GetVirusDefTableCount(DroVirusDefTable* table, uint32_t* count);
uint32_t GetVirusDefTableInfo(DroVirusDefTable* table, uint32_t index, uint32_t number, char* buffer,
                              uint32_t* size);
uint32_t GetVirusDBInfoEx(DroEngine* engine, DroVirusDBInfoEx* info);
// The engine's version "a.b.c.d" into buffer; the loader's result, or 1 with
// no loader bound.
int32_t GetDroapiVersionString(char* buffer, uint32_t size);

}  // namespace dro

// Traced forms: the same calls with a trace line before and after.
DroEngine* DRO_EngineInit(const char* defsPath, const char* infFile, const DroFileCallbacks* callbacks,
                          uint16_t heuristicLevel, uint16_t flags, uint32_t* status);
uint32_t DRO_EngineClose(DroEngine* engine);
uint32_t DRO_ScanFile(DroEngine* engine, void* fileContext, const char* path, const char* extension,
                      uint32_t keepLastAccess, DroThreatList** threats);
uint32_t DRO_ScanBoot(DroEngine* engine, char driveLetter, DroVirus** virus);
uint32_t DRO_ScanMasterBoot(DroEngine* engine, uint32_t physicalDrive, DroVirus** virus);
uint32_t DRO_ScanMemory(DroEngine* engine, DroVirus** virus);
uint32_t DRO_RepairFile(DroEngine* engine, void* fileContext, const char* path, const char* extension);
uint32_t DRO_DeleteFile(DroEngine* engine, void* fileContext, const char* path, const char* extension);
uint32_t DRO_RepairBoot(DroEngine* engine, char driveLetter);
uint32_t DRO_RepairMasterBoot(DroEngine* engine, uint32_t physicalDrive);
uint32_t DRO_FreeVirusHandle(DroVirus* virus);
uint32_t DRO_GetVirusInfo(DroVirus* virus, uint32_t number, char* buffer, uint32_t* size);
uint32_t DRO_GetVirusDefCount(DroEngine* engine, uint32_t* count);
uint32_t DRO_GetVirusDefDetectCount(DroEngine* engine, uint32_t* count);
DroVirusDefTable* DRO_LoadVirusDefTable(DroEngine* engine);
void DRO_ReleaseVirusDefTable(DroVirusDefTable* table);
uint32_t DRO_GetVirusDefTableCount(DroVirusDefTable* table, uint32_t* count);
uint32_t DRO_GetVirusDefTableInfo(DroVirusDefTable* table, uint32_t index, uint32_t number, char* buffer,
                                  uint32_t* size);
uint32_t DRO_GetVirusDBInfoEx(DroEngine* engine, DroVirusDBInfoEx* info);
int32_t DRO_GetDroapiVersionString(char* buffer, uint32_t size);
