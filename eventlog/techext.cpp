#include "eventlog/techext.h"

#include <cstring>
#include <iterator>
#include <new>

namespace kor::kolog {

CTechnologyExtension::CTechnologyExtension(const char* name, const char* fileName, IKoLog* log,
                                           IDebugLog* debugLog) {
  if (SetName(name) != TECH_EXT_OK || SetFileName(name, fileName) != TECH_EXT_OK || !log) return;
  owner_ = log;
  KOLOG_HOLD(lock_);
  KlFile::Open result = file_.OpenPath(fileName_, true);
  if (result == KlFile::Open::kCreated) {
    UndoJournal::Discard(file_);
  } else if (result == KlFile::Open::kOpened) {
    UndoJournal::Recover(file_);
  } else {
    return;
  }
  int maxAge = static_cast<int>(log->GetMaxLogAge(1));
  int maxSize = static_cast<int>(log->GetMaxLogSize(1));
  log_ = std::make_unique<CircularLogFile>(&file_, maxAge, maxSize, debugLog);
}

CTechnologyExtension::~CTechnologyExtension() {
  KOLOG_HOLD(lock_);
  log_.reset();
  file_.Close();
}

int CTechnologyExtension::AddEvent(uint64_t time1, uint64_t time2, uint32_t type, uint32_t length,
                                   const void* data) {
  if (!IsOpen()) return TECH_EXT_NOT_OPEN;
  return log_->AddEvent(time1, time2, type, length, data);
}

int CTechnologyExtension::EncodeHex(char* out, uint64_t* outSize, const void* source, uint64_t* sourceLength) {
  if (!out || !outSize || !source || !sourceLength) return TECH_EXT_BAD_ARG;
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(source);
  uint64_t digits = 0;
  uint64_t length = *sourceLength;
  while (digits / 2 < length && bytes[digits / 2] != '\r' && bytes[digits / 2] != '\n') digits += 2;
  if (*outSize < digits) return ERR_KL_NOMEMORY;
  for (uint64_t i = 0; i < digits / 2; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  *outSize = digits;
  return TECH_EXT_OK;
}

int64_t CTechnologyExtension::GetRecordCount() { return log_ ? log_->LastReadIndex() : -1; }

bool CTechnologyExtension::GetRecordRange(uint64_t ignored, uint64_t* recordCount, uint64_t* byteCount) {
  if (!IsOpen() || !recordCount || !byteCount) return false;
  return log_->GetRecordRange(ignored, recordCount, byteCount);
}

const char* CTechnologyExtension::GetName() { return name_.empty() ? nullptr : name_.c_str(); }

bool CTechnologyExtension::IsOpen() { return file_.valid() && log_ && log_->IsOpen(); }

int CTechnologyExtension::ReadRecord(uint64_t index, char* buffer, uint64_t* size) {
  KOLOG_HOLD(lock_);
  if (!buffer || !size || !IsOpen()) return ERR_KL_BADARG;
  return log_->ReadRecord(index, buffer, size);
}

int CTechnologyExtension::SetName(const char* name) {
  if (!name || !*name) return TECH_EXT_EMPTY_NAME;
  if (strlen(name) > kMaxTechnologyName) return TECH_EXT_NAME_TOO_LONG;
  name_ = name;
  return TECH_EXT_OK;
}

int CTechnologyExtension::SetFileName(const char* name, const char* fileName) {
  // The technology name becomes a file name: it must stay one component.
  if (name && (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)) {
    return TECH_EXT_BAD_ARG;
  }
  if (fileName && *fileName && strlen(fileName) <= kMaxTechnologyName) {
    fileName_ = fileName;
    return TECH_EXT_OK;
  }
  if (name && *name && strlen(name) <= kMaxTechnologyName) {
    fileName_ = std::string(name) + ".log";
    return TECH_EXT_OK;
  }
  return TECH_EXT_BAD_ARG;
}

int CTechnologyExtensionMap::AddExtension(const char* name, ITechnologyExtension* extension) {
  if (!name || !extension) return TECH_EXT_BAD_ARG;
  auto [it, inserted] = map_.try_emplace(name);
  if (!inserted) return TECH_EXT_DUPLICATE;
  it->second.reset(extension);
  return TECH_EXT_OK;
}

int CTechnologyExtensionMap::GetCount() { return static_cast<int>(map_.size()); }

int CTechnologyExtensionMap::FindExtension(const char* name, ITechnologyExtension** out) {
  if (!name || !out) return TECH_EXT_BAD_ARG;
  auto it = map_.find(name);
  if (it == map_.end()) return TECH_EXT_NOT_FOUND;
  *out = it->second.get();
  return TECH_EXT_OK;
}

int CTechnologyExtensionMap::GetExtensionAt(int index, ITechnologyExtension** out) {
  if (!out) return TECH_EXT_BAD_ARG;
  if (index < 0 || static_cast<size_t>(index) >= map_.size()) return TECH_EXT_NOT_FOUND;
  *out = std::next(map_.begin(), index)->second.get();
  return TECH_EXT_OK;
}

}  // namespace kor::kolog
