// Technology extensions: one extension log per plug-in, found by name.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "eventlog/circularlogfile.h"
#include "eventlog/klfile.h"
#include "eventlog/kolog.h"
#include "eventlog/kologlock.h"

namespace kor::kolog {

inline constexpr size_t kMaxTechnologyName = 4096;

class CTechnologyExtension : public ITechnologyExtension {
 public:
  // Opens (or creates) fileName with the security log's limits of `log`;
  // stays without file when a name is unusable or log is null.
  CTechnologyExtension(const char* name, const char* fileName, IKoLog* log, IDebugLog* debugLog);
  ~CTechnologyExtension() override;

  int AddEvent(uint64_t time1, uint64_t time2, uint32_t type, uint32_t length, const void* data) override;
  int EncodeHex(char* out, uint64_t* outSize, const void* source, uint64_t* sourceLength) override;
  int64_t GetRecordCount() override;
  bool GetRecordRange(uint64_t ignored, uint64_t* recordCount, uint64_t* byteCount) override;
  const char* GetName() override;
  bool IsOpen() override;
  int ReadRecord(uint64_t index, char* buffer, uint64_t* size) override;
  int SetName(const char* name) override;
  int SetFileName(const char* name, const char* fileName) override;

  const std::string& fileName() const { return fileName_; }
  // For tests: the queue behind the extension (null without file).
  CircularLogFile* log() { return log_.get(); }

 private:
  std::string name_;
  std::string fileName_;
  KlFile file_;
  std::unique_ptr<CircularLogFile> log_;
  IKoLog* owner_ = nullptr;
  KoLogLock lock_{__FILE__, __LINE__};
};

class CTechnologyExtensionMap : public ITechnologyExtensionMap {
 public:
  ~CTechnologyExtensionMap() override = default;
  int AddExtension(const char* name, ITechnologyExtension* extension) override;
  int GetCount() override;
  int FindExtension(const char* name, ITechnologyExtension** out) override;
  int GetExtensionAt(int index, ITechnologyExtension** out) override;

 private:
  std::map<std::string, std::unique_ptr<ITechnologyExtension>> map_;
};

}  // namespace kor::kolog
