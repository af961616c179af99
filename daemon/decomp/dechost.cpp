#include "daemon/decomp/dechost.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "daemon/runtime/namedthreads.h"
#include "daemon/engine/vetext.h"
#include "decomposer/core/deccodes.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/sdkio.h"

char GlueProgramDir[255] = "";

namespace {

DecScanSlot g_slots[kDecScanSlots];

// The shared file system and IO, counted by the slots that use them: one
// slot's release never pulls them from under the others.
struct Shared {
  IDecFiles* files = nullptr;
  IDecIO* io = nullptr;
  int users = 0;
};
Shared g_shared;

bool AcquireShared(const char* dir, const DecConfig* config) {
  if (g_shared.users == 0) {
    if (CDecSDKIO::Create(&g_shared.io, CDecIOAccessManager::GetInstance()) != 0) {
      g_shared.io = nullptr;
      return false;
    }
    if (CFilteredIDecFiles::Create(&g_shared.files) != 0) {
      CDecSDKIO::Delete(g_shared.io);
      g_shared.io = nullptr;
      g_shared.files = nullptr;
      return false;
    }
    if (dir && *dir) g_shared.files->SetTempDir(dir);
    g_shared.files->SetMemoryBudget(config->memoryBudget);
    g_shared.files->SetMemFileLimit(config->memFileLimit);
    g_shared.io->SetFiles(g_shared.files);
  }
  ++g_shared.users;
  return true;
}

void ReleaseShared() {
  if (g_shared.users == 0 || --g_shared.users > 0) return;
  CFilteredIDecFiles::Delete(g_shared.files);
  CDecSDKIO::Delete(g_shared.io);
  g_shared.files = nullptr;
  g_shared.io = nullptr;
}

}  // namespace

std::recursive_mutex& DecomposerMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

DecScanSlot* DecScanSlots() { return g_slots; }
IDecFiles* SharedDecFiles() { return g_shared.files; }
IDecIO* SharedDecIO() { return g_shared.io; }

std::string DecOptionsPath() {
  return std::string(GlueProgramDir[0] ? GlueProgramDir : kDecDefaultProgramDir) + "/dec3.cfg";
}

bool CDecomposerSDK::Init(const char* dir) {
  std::lock_guard<std::recursive_mutex> lock(DecomposerMutex());
  if (decomposer_) return true;
  optionsUnreadable_ = false;
  if (CDAPI::Create(&api_) != 0) {
    api_ = nullptr;
    return false;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s", DecOptionsPath().c_str());
  // The options file of the decomposer itself, which keeps every key
  // (EnableCompressionCheck and the ratio keys among them).
  DecConfig* config = nullptr;
  if (api_->ReadOptionsFile(path, &config) != 0 || !config) {
    optionsUnreadable_ = true;
    Release();
    return false;
  }
  bool ok = Configure(dir, config);
  for (uint32_t i = 0; ok && i < kDecOptionCount && config->optionIds[i] != 0; ++i) {
    if (decomposer_->SetOption(config->optionIds[i], uint32_t(config->optionValues[i])) != 0) ok = false;
  }
  api_->FreeOptions(config);
  if (!ok) Release();
  return ok;
}

bool CDecomposerSDK::InitIdentifyOnly(const char* dir) {
  std::lock_guard<std::recursive_mutex> lock(DecomposerMutex());
  if (decomposer_) return true;
  if (CDAPI::Create(&api_) != 0) {
    api_ = nullptr;
    return false;
  }
  // The shipped file's memory budget and per-file limit; the one engine
  // that every engine list starts with.
  char header[] = "";
  char engineName[] = "Identification";
  char* names[] = {engineName};
  int32_t ids[] = {10};
  DecConfig config{};
  config.header = header;
  config.engineNames = names;
  config.engineIds = ids;
  config.engineCount = 1;
  config.memoryBudget = 4194304;
  config.memFileLimit = 1048576;
  identifyOnly_ = Configure(dir, &config);
  if (!identifyOnly_) Release();
  return identifyOnly_;
}

// The shared file system, the decomposer of the record's engines, and the
// options every host sets before those of the file.
bool CDecomposerSDK::Configure(const char* dir, const DecConfig* config) {
  if (dir && *dir) mkdir(dir, 0700);
  if (!AcquireShared(dir, config)) return false;
  holdsShared_ = true;
  IDecomposer* decomposer = nullptr;
  if (api_->CreateDecomposer(config->header, config->engineNames, config->engineIds, config->engineCount,
                             &decomposer) != 0) {
    return false;
  }
  decomposer_ = decomposer;
  return decomposer_->SetOption(kOptExtractOLE10NativeOnly, 1) == 0 &&
         decomposer_->SetOption(kOptExtractRTFHTML, 1) == 0 && decomposer_->SetTempDir("mem://") == 0;
}

void CDecomposerSDK::Release() {
  std::lock_guard<std::recursive_mutex> lock(DecomposerMutex());
  if (api_) {
    if (decomposer_) api_->DestroyDecomposer();
    CDAPI::Delete(api_);
    api_ = nullptr;
  }
  decomposer_ = nullptr;
  identifyOnly_ = false;
  if (holdsShared_) {
    holdsShared_ = false;
    ReleaseShared();
  }
}

IDecContainerObjectEx* CDecomposerSDK::NewObject(const char* path, const char* dataFile) {
  IDecContainerObjectEx* object = nullptr;
  if (!api_ || api_->NewFileObject(path, 150, dataFile ? dataFile : path, &object) != 0) return nullptr;
  return object;
}

DECRESULT CDecomposerSDK::Process(IDecContainerObjectEx* object, IDecEventSink* sink, uint16_t* action, char* name) {
  if (!decomposer_) return decomposer::DecErr(decomposer::DECERR_GENERIC);
  return decomposer_->Process(object, sink, g_shared.io, action, name);
}

void CDecomposerSDK::DeleteObject(IDecContainerObjectEx* object) {
  if (api_ && object) api_->DeleteFileObject(object);
}

size_t CurrentScanSlot() {
  // A checker thread's slot is its entry of the checker table, held for the
  // thread's life: a checker that replaces an ended one takes that one's
  // entry, and so its decomposer, again.
  const int checker = CurrentCheckerSlot();
  if (checker < 0 || static_cast<size_t>(checker) >= kDecSpareSlot) return kDecSpareSlot;
  g_slots[checker].thread = pthread_self();
  return static_cast<size_t>(checker);
}

void ReleaseAllDecomposerSlots() {
  std::lock_guard<std::recursive_mutex> lock(DecomposerMutex());
  for (size_t i = kDecScanSlots; i-- > 0;) {
    g_slots[i].sdk.Release();
    g_slots[i].started = false;
  }
}

const char* DecErrText(uint32_t code) {
  static thread_local char text[512];
  if (const char* t = decomposer::DecResultLogText(code, text, sizeof text)) return t;
  return VeResultText(static_cast<VERESULT>(code));
}
