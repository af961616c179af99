// Virus information objects: the scan routine reads names, ids and flags of
// a finding through them, whether the finding came as a threat list (file
// scans) or as a virus handle (boot and memory scans). Engine handles are
// held full width.
#pragma once

#include <cstdint>

#include "daemon/engine/veapi.h"
#include "standins/engine/include/umbr/umbr_api.h"

class CVelVirusInfoBase {
 public:
  virtual ~CVelVirusInfoBase() = default;
  // An engine result; for flag numbers (asked with a null buffer and size)
  // the flag itself.
  virtual uint32_t GetVirusInfo(uint32_t number, char* buffer, uint32_t* size) = 0;
};

// One virus handle of the engine; virus handles are never given back.
class CVelVirusInfo : public CVelVirusInfoBase {
 public:
  uint32_t GetVirusInfo(uint32_t number, char* buffer, uint32_t* size) override;
  virtual void SetHandle(DroVirus* virus) { virus_ = virus; }
  DroVirus* handle() const { return virus_; }

 private:
  DroVirus* virus_ = nullptr;
};

// One opened definition of the engine, closed by the destructor.
class CVelVirusDefInfo : public CVelVirusInfoBase {
 public:
  CVelVirusDefInfo() = default;
  CVelVirusDefInfo(const CVelVirusDefInfo&) = delete;
  CVelVirusDefInfo& operator=(const CVelVirusDefInfo&) = delete;
  ~CVelVirusDefInfo() override;
  uint32_t GetVirusInfo(uint32_t number, char* buffer, uint32_t* size) override;
  // 0 with a definition handle, 10 when the engine gave none, 1 with no engine bound.
  virtual uint32_t Open(DroEngine* engine, uint32_t virusId);

 private:
  DroVirusDef* def_ = nullptr;
};

// The result of one scan: nothing, an engine threat list (owned), or a virus id.
class CScanFileThreatResult {
 public:
  CScanFileThreatResult() = default;
  CScanFileThreatResult(const CScanFileThreatResult&) = delete;
  CScanFileThreatResult& operator=(const CScanFileThreatResult&) = delete;
  virtual ~CScanFileThreatResult() { Clear(); }

  void SetThreatList(DroThreatList* list);
  void SetVirusId(uint32_t id);
  void Clear();
  int kind() const { return kind_; }
  DroThreatList* threatList() const { return kind_ == 1 ? list_ : nullptr; }
  uint32_t virusId() const { return id_; }

 private:
  int kind_ = 0;
  DroThreatList* list_ = nullptr;
  uint32_t id_ = 0;
};

// Fills one enumeration entry from the engine's definitions table: index,
// type, repairable flag and the name (into name, at least 256 bytes; "???"
// when the engine cannot give it). Returns the engine result of the name query.
uint32_t SetVirusInfo(DroVirusDefTable* table, uint32_t index, VESIGENTRY* entry, char* name);
