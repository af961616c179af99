/*
 * Reads and writes the options file and builds a decomposer with its engines for a host. The key
 * table translates between option ids and key text in both directions; the reader fills a heap
 * DecConfig that FreeOptions releases. CreateDecomposer makes the decomposer first, then loads and
 * adds one CDecSDKEngine per id and keeps it in slots_. An API object holds one decomposer at a
 * time: creating another, or deleting the object, destroys the former, and pointers to it given
 * out earlier are dead from then on.
 */
#include "decomposer/core/dapi.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "decomposer/core/decobj.h"
#include "decomposer/io/accessmanager.h"

namespace {

// The reader takes the first key a line starts with, case included, so no key may be the beginning
// of a later one.
const DecOptionKey kKeys[] = {
    {1001, "EnforceCRC"},
    {1002, "ExtractRTFHTML"},
    {1003, "ExtractOLE10NativeOnly"},
    {1006, "NonMIMEThreshold"},
    {1011, "EnableMIMEEngine"},
    {1012, "EnableUUEEngine"},
    {1013, "EnableBinHexEngine"},
    {1023, "EnableMBOXEngine"},
    {1014, "LogWarnings"},
    {1015, "MaxTextScanBytes"},
    {1016, "EventSinkVersion"},
    {1017, "MIMEFuzzyMainHeader"},
    {1018, "EnhancedTextID"},
    {1019, "TranslateNULL"},
    {1020, "NonHQXThreshold"},
    {1021, "NonUUEThresholdBytes"},
    {1022, "MinMIMEScanBytes"},
    {1024, "MIMEIdentificationStrength"},
    {1025, "UseOLE10NativeChildName"},
    {1026, "EventSinkTrace"},
    {1027, "ExtendedMalformityDetection"},
    {1028, "ExtractPDF"},
    {1029, "CabFixMSZIP"},
    {1030, "EnableCompressionCheck"},
    {1031, "MaxCompressionRatio"},
    {1035, "CompressionCheckSizeThreshold"},
    {1032, "DeepIdentificationBufferSize"},
    {1033, "IdentificationOperationalMode"},
    {1034, "EnableIOFilters"},
    {1036, "ExcludeByFileExtension"},
    {1037, "FileSizeLimit"},
    {1038, "EnableOLEInsideOLEExtraction"},
    {1039, "ExtractAPPV"},
    {1040, "FSDFileSizeLimit"},
    {1041, "HandleLegacyMissedIdentification"},
    {1042, "UseDecFileSystemAsTempBuffer"},
    // The walk budgets of the hosts (walkbudget.h), after the decomposer's
    // own keys; the decomposer stores them and reads none.
    {kOptWalkBudgetMB, "WalkBudgetMB"},
    {kOptWalkBudgetMembers, "WalkBudgetMembers"},
    {kOptOnAccessWalkSeconds, "OnAccessWalkSeconds"},
    {kOptOnDemandWalkBudgetMB, "OnDemandWalkBudgetMB"},
    {kOptOnDemandWalkBudgetMembers, "OnDemandWalkBudgetMembers"},
    {kOptOnDemandBombFloorMB, "OnDemandBombFloorMB"},
    {kOptOnDemandBombMultiple, "OnDemandBombMultiple"},
};
constexpr uint32_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
static_assert(kKeyCount == 43);

constexpr int kLineChars = 1024;  // fgets room: 1023 characters and the end
constexpr size_t kLineBuffer = 1025;

void StripLineEnd(char* line) {
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};

std::atomic<bool> g_firstCreate{true};

}  // namespace

const DecOptionKey* DecOptionKeys(uint32_t* count) {
  if (count) *count = kKeyCount;
  return kKeys;
}

const char* DecOptionKeyName(uint32_t id) {
  for (const DecOptionKey& k : kKeys) {
    if (k.id == id) return k.key;
  }
  return nullptr;
}

// --- CDecSDKEngine ---------------------------------------------------------------------

CDecSDKEngine::~CDecSDKEngine() {
  if (engine_ && destroy_) destroy_(engine_);
  engine_ = nullptr;
}

bool CDecSDKEngine::Load(uint32_t id) {
  const DecEnginePair* pair = DecFindEnginePair(id);
  if (!pair) return false;
  create_ = pair->create;
  destroy_ = pair->destroy;
  // create_ runs only when destroy_ exists too, so no engine is made that the destructor could not
  // give back.
  return create_ && destroy_ && create_(&engine_) == 0;
}

bool CDecSDKEngine::AddTo(IDecomposer* decomposer) { return decomposer && decomposer->AddEngine(engine_) == 0; }

// --- CDAPI ---------------------------------------------------------------------------------

int CDAPI::Create(IDAPI** out) {
  if (!out) return -1;
  *out = new (std::nothrow) CDAPI();
  return *out ? 0 : -1;
}

int CDAPI::Delete(IDAPI* api) {
  delete api;
  return 0;
}

int CDAPI::GetVersion(const char** out) {
  if (out) *out = "5.4.7.5";
  return 0;
}

CDAPI::~CDAPI() { DestroyDecomposer(); }

// Expects one value a line: header, memory budget, an unused line, memory file limit, engine
// count, then a name and an id for each engine. Bad arguments give -3, no memory for the first two
// blocks -4, a later failure -1. optionCount_ belongs to this object, not to the config, and is 0
// after a failure.
int CDAPI::ReadOptionsFile(const char* path, DecConfig** out) {
  optionCount_ = 0;
  if (!path || !out) return -3;
  *out = nullptr;
  auto* config = static_cast<DecConfig*>(calloc(1, sizeof(DecConfig)));
  char* line = static_cast<char*>(calloc(1, kLineBuffer));
  if (!config || !line) {
    free(config);
    free(line);
    return -4;
  }
  auto fail = [&]() {
    free(line);
    FreeOptions(config);
    optionCount_ = 0;
    return -1;
  };
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "re"));
  if (!file) return fail();
  // fgets stops after 1023 characters and gives the rest as the next line, so lines have to stay
  // shorter for the fixed order to hold.
  auto next = [&]() { return fgets(line, kLineChars, file.get()) != nullptr; };

  if (!next()) return fail();
  StripLineEnd(line);
  // The config takes over the buffer; a fresh one keeps later lines from overwriting the header
  // and the final free from releasing it twice.
  config->header = line;
  line = static_cast<char*>(calloc(1, kLineBuffer));
  if (!line) return fail();

  if (!next()) return fail();
  unsigned long budget = strtoul(line, nullptr, 10);
  // 100 becomes 4096 and 3000000000 becomes 2147483648, while 0 stays 0 and then forces the limit
  // below to 0 too.
  if (budget >= 1 && budget <= 4095) budget = 4096;
  if (budget > 0x80000000ul) budget = 0x80000000ul;
  config->memoryBudget = uint32_t(budget);
  if (!next()) return fail();  // line 3 is not read
  if (!next()) return fail();
  unsigned long limit = strtoul(line, nullptr, 10);
  config->memFileLimit = limit < budget ? uint32_t(limit) : uint32_t(budget);
  if (!next()) return fail();
  long count = strtol(line, nullptr, 10);
  if (count < 1 || count > long(kDecConfigMaxEngines)) return fail();
  config->engineNames = static_cast<char**>(calloc(size_t(count), sizeof(char*)));
  config->engineIds = static_cast<int32_t*>(calloc(size_t(count), sizeof(int32_t)));
  if (!config->engineNames || !config->engineIds) return fail();
  for (long i = 0; i < count; ++i) {
    if (!next()) return fail();
    StripLineEnd(line);
    char* name = line;
    line = static_cast<char*>(calloc(1, kLineBuffer));
    if (!line) {
      free(name);
      return fail();
    }
    if (!next()) {
      // The name is not yet in the config, so FreeOptions would miss it.
      free(name);
      return fail();
    }
    config->engineNames[i] = name;
    config->engineIds[i] = int32_t(strtol(line, nullptr, 10));
    // Raised only after a whole pair, so FreeOptions walks over just the names stored so far.
    config->engineCount = int32_t(i + 1);
  }

  bool inSection = false;
  while (next()) {
    if (line[0] == '[' && strncasecmp(line + 1, "OPTIONS", 7) == 0 && line[8] == ']') {
      inSection = true;
      continue;
    }
    if (!inSection) continue;
    if (line[0] == '\r' || line[0] == '\n') {
      inSection = false;
      continue;
    }
    const char* equals = strchr(line, '=');
    if (!equals) continue;
    for (const DecOptionKey& key : kKeys) {
      // Text between the key and the equals sign is passed over: "EnforceCRC = 1" stores id 1001
      // with value 1.
      if (strncmp(line, key.key, strlen(key.key)) != 0) continue;
      // A repeated key takes another slot, and options beyond kDecOptionCount are dropped without
      // an error.
      if (optionCount_ < int32_t(kDecOptionCount)) {
        config->optionIds[optionCount_] = key.id;
        config->optionValues[optionCount_] = int32_t(strtol(equals + 1, nullptr, 10));
        ++optionCount_;
      }
      break;
    }
  }
  // fgets answers null at the end of the file and on a read error alike; ferror tells them apart.
  if (ferror(file.get())) return fail();
  if (fclose(file.release()) != 0) return fail();
  free(line);
  *out = config;
  return 0;
}

int CDAPI::WriteOptionsFile(const char* path, const DecConfig* config) {
  if (!path || !config) return -3;
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "w+e"));
  if (!file) return -1;
  FILE* f = file.get();
  // Same order as the reader's. The reader skips the third line, so reserved reads back as 0, and
  // it refuses an engine count of 0.
  bool ok = fprintf(f, "%s\n%u\n%u\n%u\n%i\n", config->header ? config->header : "", config->memoryBudget,
                    config->reserved, config->memFileLimit, config->engineCount) > 0;
  for (int32_t i = 0; ok && i < config->engineCount; ++i) {
    const char* name = config->engineNames && config->engineNames[i] ? config->engineNames[i] : "";
    ok = fprintf(f, "%s\n%i\n", name, config->engineIds ? config->engineIds[i] : 0) > 0;
  }
  ok = ok && fprintf(f, "\n[Options]\n") > 0;
  for (uint32_t i = 0; ok && i < kDecOptionCount; ++i) {
    // Id 0 marks an empty slot, since the reader fills a zeroed array from the front.
    if (config->optionIds[i] == 0) continue;
    const char* key = DecOptionKeyName(config->optionIds[i]);
    if (key) ok = fprintf(f, "%s=%d\n", key, config->optionValues[i]) > 0;
  }
  // Buffered text may fail only when it reaches the file, so flush and close both count toward the
  // result.
  ok = ok && fflush(f) == 0 && !ferror(f);
  if (fclose(file.release()) != 0) ok = false;
  return ok ? 0 : -1;
}

void CDAPI::FreeOptions(DecConfig* config) {
  if (!config) return;
  free(config->header);
  if (config->engineNames) {
    for (int32_t i = config->engineCount; i-- > 0;) free(config->engineNames[i]);
  }
  free(config->engineNames);
  free(config->engineIds);
  free(config);
}

int CDAPI::CreateDecomposer(const char*, char**, const int32_t* ids, int32_t count, IDecomposer** out) {
  // exchange gives true to one call in the process, so the delegate is set once, even if that call
  // is then refused for its arguments.
  if (g_firstCreate.exchange(false)) {
    IDecIOAccessManager* manager = DecGetIOAccessManager();
    manager->SetDelegate(manager);
  }
  if (count > int32_t(kDecMaxEngineSlots) - 1) return -3;
  if (!out || (count > 0 && !ids)) return -3;
  *out = nullptr;
  // A decomposer made earlier is released, never leaked.
  DestroyDecomposer();
  CDecomposer* decomposer = nullptr;
  if (DecNewDecomposer(&decomposer) < 0) return -1;
  // Stored before the engines load: after a failure below, this object still owns the decomposer
  // and the engines added so far, and the next create or the destructor releases them.
  decomposer_ = decomposer;
  *out = decomposer;
  for (int32_t i = 0; i < count; ++i) {
    auto* engine = new (std::nothrow) CDecSDKEngine();
    if (!engine) return -1;
    // The sign is tested before the cast, which would turn -1 into 4294967295. An engine refused
    // here is in no slot yet and has to be deleted by hand.
    if (ids[i] < 0 || !engine->Init(uint32_t(ids[i])) || !engine->AddTo(decomposer)) {
      delete engine;
      return -1;
    }
    slots_[i] = engine;
  }
  return 0;
}

int CDAPI::CreateDecomposerNoEngines(const void*, const void*, const void*, int32_t count, IDecomposer** out) {
  if (count > int32_t(kDecMaxEngineSlots) - 1) return -3;
  if (!out) return -3;
  DestroyDecomposer();
  CDecomposer* decomposer = nullptr;
  if (DecNewDecomposer(&decomposer) < 0) return -1;
  decomposer_ = decomposer;
  *out = decomposer;
  return count <= 0 ? 0 : -1;
}

void CDAPI::DestroyDecomposer() {
  if (!decomposer_) return;
  // The engines are taken out before they are deleted, so the decomposer is not left with pointers
  // AddTo gave it. A second call finds decomposer_ null and returns.
  decomposer_->RemoveEngines();
  for (CDecSDKEngine*& slot : slots_) {
    delete slot;
    slot = nullptr;
  }
  DecDeleteDecomposer(decomposer_);
  decomposer_ = nullptr;
}

int CDAPI::NewFileObject(const char* name, uint32_t charset, const char* path, IDecContainerObjectEx** out) {
  return DecNewFileObject(name, charset, path, out) == 0 ? 0 : -1;
}

int CDAPI::DeleteFileObject(IDecContainerObjectEx* object) {
  DecDeleteFileObject(object);
  return 0;
}
