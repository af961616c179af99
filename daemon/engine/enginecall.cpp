/*
 * Binds the engine library through a chain of three objects, loader, provider and interface, and
 * forwards each engine call through the interface's function table. The three pointers are
 * process-wide atomics: dro::EngineInit acquires them when none are bound, the other calls only
 * read them, and dro::EngineClose releases them. Without an interface a call answers with
 * DRO_ERROR_GENERAL or null, or does nothing. The DRO_ functions wrap their dro:: counterparts
 * with a trace before and after and return the same result. VerifyHandle stands apart from the
 * binding and checks a caller's handle against its record.
 */
#include "daemon/engine/enginecall.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "daemon/engine/enginetrace.h"
#include "daemon/engine/vehandle.h"
#include "daemon/engine/vetext.h"

namespace {

// The binding, made on the definitions load path and released by engine
// close and de-initialisation; scan threads read it.
std::atomic<UmbrLoader*> g_loader{nullptr};
std::atomic<UmbrProvider*> g_provider{nullptr};
std::atomic<DroEngineInterface*> g_iface{nullptr};

// The acquire load pairs with the release store in Acquire: a thread that sees the pointer also
// sees what was written before it was published.
DroEngineInterface* Iface() { return g_iface.load(std::memory_order_acquire); }

// Passing a null pointer for %s is undefined, so each text that may be missing goes through here
// before it is traced.
const char* OrNull(const char* s) { return s ? s : "<NULL>"; }

// The flag has three known values, not two: all bits set stands for the default, and other values
// are shown as unknown.
const char* KeepText(uint32_t flag) {
  switch (flag) {
    case 0: return "False";
    case 1: return "True";
    case 0xFFFFFFFFu: return "Default";
    default: return "???";
  }
}

// Wide form of a path, at most UMBR_MAX_PATH characters; false when it does
// not convert or is too long.
bool Widen(const char* path, std::wstring* out) {
  std::mbstate_t state{};
  const char* src = path;
  // With no destination this pass only counts the wide characters, without the terminator, and
  // leaves src where it was. The conversion follows the process's current locale, so a path can be
  // valid under one locale and refused under another.
  size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
  if (n == static_cast<size_t>(-1) || n > UMBR_MAX_PATH) return false;
  // One extra place takes the terminator that the second pass writes; the resize below drops it
  // from the string's length again.
  out->assign(n + 1, L'\0');
  src = path;
  state = std::mbstate_t{};
  std::mbsrtowcs(out->data(), &src, n + 1, &state);
  out->resize(n);
  return true;
}

// Each pointer is stored as soon as it is obtained, and a failure later in the chain leaves the
// earlier ones in place. They are not lost: the next EngineInit finds a loader without an
// interface and releases them before it tries again. A null path is treated as an empty one.
bool Acquire(const char* defsPath) {
  std::wstring wide;
  if (!Widen(defsPath ? defsPath : "", &wide)) return false;
  UmbrLoader* loader = nullptr;
  // A step counts as done only when the result is not negative and an object came back, since the
  // next step calls through that object.
  if (UMBRInitialize(wide.c_str(), &loader) < 0 || !loader) return false;
  g_loader.store(loader, std::memory_order_release);
  UmbrProvider* provider = nullptr;
  if (loader->vtbl->GetObject(loader, UMBR_OBJECT_PROVIDER, &provider) < 0 || !provider) return false;
  g_provider.store(provider, std::memory_order_release);
  DroEngineInterface* iface = nullptr;
  if (provider->vtbl->GetObject(provider, UMBR_OBJECT_ENGINE_INTERFACE, &iface) < 0 || !iface) return false;
  // Stored last, so a visible interface means that the whole chain was built.
  g_iface.store(iface, std::memory_order_release);
  return true;
}

}  // namespace

// The mapping cannot be reversed: 2 and 3 share VEBADPARAMS, and 8 shares VEEXCEPTION with every
// status not listed here, so a new engine status shows up as an exception until it gets its own
// case.
VERESULT MapEngineStatus(uint32_t status) {
  switch (status) {
    case 0: return VEOK;
    case 1: return VENOMATCH;
    case 2:
    case 3: return VEBADPARAMS;
    case 4: return VEMEMERROR;
    case 5: return VEOPENFAIL;
    case 6: return VECLEANFAIL;
    case 7: return VEFILECORRUPT;
    case 8: return VEEXCEPTION;
    case 9: return VEEXPANDFAILED;
    case 10: return VEPATTERNINVALID;
    default: return VEEXCEPTION;
  }
}

// Checks the record first and the number of loaded patterns second, because the count can only be
// read from a record that exists. A mode other than the two named below skips the count check, so
// any active handle passes.
VERESULT VerifyHandle(VEHANDLE handle, uint32_t mode) {
  VeHandleRecord* h = VeLookupHandle(handle);
  if (!h || h->validity != kVeHandleActive) {
    // The order of the tests matters: h may be null here, so its validity is read only after h was
    // found, and a handle without a record is then told apart as freed earlier or not known at
    // all.
    const char* state = !handle                ? "Not Allocated"
                        : h                    ? VeValidityText(h, h->validity)
                        : VeWasFreed(handle)   ? "Freed"
                                               : "Invalid!";
    VeTrace(kTraceError, "Invalid handle! handle: %s, options: %ld, valid: %s", HandleToText(handle),
            static_cast<long>(mode), state);
    return VEBADHANDLE;
  }
  uint16_t count = h->info.wPatternsLoaded;
  // A handle with 0 patterns fails kVerifyDefinitionsLoaded, one with any patterns fails
  // kVerifyNoDefinitions; both give VEEXCEPTION, not VEBADHANDLE, as the handle itself is good.
  if ((mode == kVerifyNoDefinitions && count != 0) || (mode == kVerifyDefinitionsLoaded && count == 0)) {
    VeTrace(kTraceError, "About to return exception from VerifyHandle! Number of patterns: %d, options: %ld",
            count, static_cast<long>(mode));
    return VEEXCEPTION;
  }
  return VEOK;
}

bool EngineBound() { return Iface() != nullptr; }

// Each exchange takes the pointer out and leaves null, so a second or simultaneous call finds
// nothing and releases no object twice. The loader, from which the other two were obtained, goes
// last. It also copes with a half-made binding, as each pointer is tested on its own. Nothing here
// waits for engine calls still running in other threads.
void ReleaseEngineBinding() {
  if (UmbrProvider* p = g_provider.exchange(nullptr)) p->vtbl->Release(p);
  if (DroEngineInterface* i = g_iface.exchange(nullptr)) i->vtbl->Release(i);
  if (UmbrLoader* l = g_loader.exchange(nullptr)) l->vtbl->Release(l);
  // Only there to receive the call's output; the value is not read.
  uint32_t scratch = 0;
  UMBRReleaseUnusedResources(&scratch);
}

namespace dro {

DroEngine* EngineInit(const char* defsPath, const char* infFile, const DroFileCallbacks* callbacks,
                      uint16_t heuristicLevel, uint16_t flags, uint32_t* status) {
  // A loader left bound without an interface by an earlier failure is
  // released and acquired afresh: the missing interface is never called.
  if (g_loader.load() && !Iface()) ReleaseEngineBinding();
  // An existing binding is reused, so the path then goes only to the engine's own initialisation
  // and does not bind the library again. A failed binding is reported as DRO_ERROR_GENERAL, if the
  // caller passed a place for the status.
  if (!g_loader.load() && !Acquire(defsPath)) {
    if (status) *status = DRO_ERROR_GENERAL;
    return nullptr;
  }
  // Needs no null test: either the binding was complete when checked above, or Acquire has just
  // returned true after storing the interface.
  DroEngineInterface* i = Iface();
  return i->vtbl->EngineInit(i, defsPath, infFile, callbacks, heuristicLevel, DRO_ENGINE_INIT_LEVEL, flags,
                             status);
}

// The binding is released whatever status the engine returns. It is shared by the whole process,
// so after this the other calls find no interface until EngineInit binds it again. Handles and
// tables obtained from the engine should therefore be given back first.
uint32_t EngineClose(DroEngine* engine) {
  DroEngineInterface* i = Iface();
  if (!i) return DRO_ERROR_GENERAL;
  uint32_t code = i->vtbl->EngineClose(engine);
  ReleaseEngineBinding();
  return code;
}

uint32_t ScanFile(DroEngine* engine, void* fileContext, const char* extension, uint32_t /*keepLastAccess*/,
                  DroThreatList** threats) {
  // The pointer is read once into a local, here and in the calls below, so the test and the call
  // use the same value even if the binding is cleared between them.
  DroEngineInterface* i = Iface();
  // The interface gets 1 in the fourth place whatever the caller asked for; the caller's value
  // appears only in the trace of DRO_ScanFile.
  return i ? i->vtbl->ScanFile(engine, fileContext, extension, 1, threats) : DRO_ERROR_GENERAL;
}
uint32_t ScanBoot(DroEngine* engine, char driveLetter, DroVirus** virus) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->ScanBoot(engine, driveLetter, virus) : DRO_ERROR_GENERAL;
}
uint32_t ScanMasterBoot(DroEngine* engine, uint32_t physicalDrive, DroVirus** virus) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->ScanMasterBoot(engine, physicalDrive, virus) : DRO_ERROR_GENERAL;
}
uint32_t ScanMemory(DroEngine* engine, DroVirus** virus) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->ScanMemory(engine, virus) : DRO_ERROR_GENERAL;
}
uint32_t RepairFile(DroEngine* engine, void* fileContext, const char* extension) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->RepairFile(engine, fileContext, extension) : DRO_ERROR_GENERAL;
}
uint32_t DeleteFile(DroEngine* engine, void* fileContext, const char* extension) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->DeleteFile(engine, fileContext, extension) : DRO_ERROR_GENERAL;
}
uint32_t RepairBoot(DroEngine* engine, char driveLetter) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->RepairBoot(engine, driveLetter) : DRO_ERROR_GENERAL;
}
uint32_t RepairMasterBoot(DroEngine* engine, uint32_t physicalDrive) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->RepairMasterBoot(engine, physicalDrive) : DRO_ERROR_GENERAL;
}
// Once the binding is gone this returns DRO_ERROR_GENERAL and the handle never reaches the engine.
uint32_t FreeVirusHandle(DroVirus* virus) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->FreeVirusHandle(virus) : DRO_ERROR_GENERAL;
}
uint32_t GetVirusInfo(DroVirus* virus, uint32_t number, char* buffer, uint32_t* size) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->GetVirusInfo(virus, number, buffer, size) : DRO_ERROR_GENERAL;
}
uint32_t GetVirusDefCount(DroEngine* engine, uint32_t* count) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->GetVirusDefCount(engine, count) : DRO_ERROR_GENERAL;
}
uint32_t GetVirusDefDetectCount(DroEngine* engine, uint32_t* count) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->GetVirusDefDetectCount(engine, count) : DRO_ERROR_GENERAL;
}
// There is no status to return here, so a missing binding looks the same to the caller as an
// engine that returned null.
DroVirusDef* OpenVirusDef(DroEngine* engine, uint32_t virusId) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->OpenVirusDef(engine, virusId) : nullptr;
}
uint32_t CloseVirusDef(DroVirusDef* def) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->CloseVirusDef(def) : DRO_ERROR_GENERAL;
}
uint32_t QueryVirusDef(DroVirusDef* def, uint32_t number, char* buffer, uint32_t* size) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->QueryVirusDef(def, number, buffer, size) : DRO_ERROR_GENERAL;
}
DroVirusDefTable* LoadVirusDefTable(DroEngine* engine) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->LoadVirusDefTable(engine) : nullptr;
}
// Without a binding the table is left as it is, and the caller is not told; release tables before
// EngineClose.
void ReleaseVirusDefTable(DroVirusDefTable* table) {
  if (DroEngineInterface* i = Iface()) i->vtbl->ReleaseVirusDefTable(table);
}
uint32_t GetVirusDefTableCount(DroVirusDefTable* table, uint32_t* count) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->GetVirusDefTableCount(table, count) : DRO_ERROR_GENERAL;
}
uint32_t GetVirusDefTableInfo(DroVirusDefTable* table, uint32_t index, uint32_t number, char* buffer,
                              uint32_t* size) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->GetVirusDefTableInfo(table, index, number, buffer, size) : DRO_ERROR_GENERAL;
}
uint32_t GetVirusDBInfoEx(DroEngine* engine, DroVirusDBInfoEx* info) {
  DroEngineInterface* i = Iface();
  return i ? i->vtbl->GetVirusDBInfoEx(engine, info) : DRO_ERROR_GENERAL;
}

int32_t GetDroapiVersionString(char* buffer, uint32_t size) {
  UmbrLoader* l = g_loader.load(std::memory_order_acquire);
  if (!l) return DRO_ERROR_GENERAL;
  int32_t v[4] = {0, 0, 0, 0};
  int32_t r = l->vtbl->GetVersion(l, &v[0], &v[1], &v[2], &v[3]);
  // Without room for text the caller still learns whether the version could be read.
  if (!buffer || size == 0) return r;
  // Done before the result is tested, so a failed query leaves an empty string, and strcat below
  // has a terminator to start from.
  buffer[0] = '\0';
  if (r < 0) return r;
  size_t total = 0;
  for (int k = 0; k < 4; ++k) {
    // The longest piece, "-2147483648." with its terminator, takes 13 bytes.
    char piece[16];
    int n = std::snprintf(piece, sizeof piece, k < 3 ? "%d." : "%d", v[k]);
    if (n < 0) break;
    total += static_cast<size_t>(n);
    // The total already includes the piece about to be added. Stopping when it reaches size, not
    // only beyond it, keeps the last byte for the terminator.
    if (total >= size) break;
    std::strcat(buffer, piece);
  }
  return r;
}

}  // namespace dro

// ---- Traced forms.

DroEngine* DRO_EngineInit(const char* defsPath, const char* infFile, const DroFileCallbacks* callbacks,
                          uint16_t heuristicLevel, uint16_t flags, uint32_t* status) {
  // The value behind status is read for this trace before the engine has set it, so the caller
  // must have given it a value. HandleToText is used several times within one trace, so its
  // results must stay valid side by side until the line is formatted.
  VeTrace(kTraceEngineCall,
          "DRO_EngineInit(\nlpszDefsPath:      %s\nlpszDroexInfFile:  %s\nlpFileCallbacks:   %s\n"
          "wHeuristicLevel:   %d\nwFlags:            0x%04X\nlpStatus:          %s)",
          OrNull(defsPath), OrNull(infFile), HandleToText(callbacks), heuristicLevel, flags,
          status ? HandleToText(*status) : "<NULL>");
  DroEngine* e = dro::EngineInit(defsPath, infFile, callbacks, heuristicLevel, flags, status);
  // Success is judged by the returned pointer alone; status only explains a null one. If the
  // caller passed no status, the text for DRO_ERROR_GENERAL is shown instead.
  if (e)
    VeTrace(kTraceEngineCall, "DRO_EngineInit returned %s", HandleToText(e));
  else
    VeTrace(kTraceError, "DRO_EngineInit() returned NULL; status = %s!",
            VeResultText(MapEngineStatus(status ? *status : DRO_ERROR_GENERAL)));
  return e;
}

uint32_t DRO_EngineClose(DroEngine* engine) {
  VeTrace(kTraceEngineCall, "DRO_EngineClose(%s)", HandleToText(engine));
  uint32_t r = dro::EngineClose(engine);
  VeTrace(kTraceEngineCall, "DRO_EngineClose(%s) returned %s", HandleToText(engine), EngineStatusText(r));
  return r;
}

// The path serves the trace only: the engine identifies the file by fileContext and gets just the
// extension as text. When threats is not null, what it points to is read before the call as well,
// so it must be initialised.
uint32_t DRO_ScanFile(DroEngine* engine, void* fileContext, const char* path, const char* extension,
                      uint32_t keepLastAccess, DroThreatList** threats) {
  VeTrace(kTraceEngineCall,
          "DRO_ScanFile(\n\"%s\"\nhDROEngine:          %s\nlpFileId:            %s\nlpstFileExt:         %s\n"
          "bPreserveLastAccess: %s\n*ppEITCList:         %s)",
          OrNull(path), HandleToText(engine), HandleToText(fileContext), OrNull(extension),
          KeepText(keepLastAccess), threats ? HandleToText(*threats) : "<NULL>");
  uint32_t r = dro::ScanFile(engine, fileContext, extension, keepLastAccess, threats);
  // Shows the list pointer again after the call; compared with the first trace, it tells whether
  // the engine set one.
  VeTrace(kTraceEngineCall, "DRO_ScanFile(\"%s\", ..., %s) returned %s", OrNull(path),
          threats ? HandleToText(*threats) : "<NULL>", EngineStatusText(r));
  return r;
}

uint32_t DRO_ScanBoot(DroEngine* engine, char driveLetter, DroVirus** virus) {
  // This trace shows the address of the caller's variable, the one after the call shows the handle
  // stored in it, so the two values are not meant to match.
  VeTrace(kTraceEngineCall, "DRO_ScanBoot(\nhDROEngine:    %s\ncDriveLetter:  %c\nlphVirus:      %s)",
          HandleToText(engine), driveLetter, HandleToText(virus));
  uint32_t r = dro::ScanBoot(engine, driveLetter, virus);
  VeTrace(kTraceEngineCall, "DRO_ScanBoot(..., %s) returned %s", virus ? HandleToText(*virus) : "<NULL>",
          EngineStatusText(r));
  return r;
}

uint32_t DRO_ScanMasterBoot(DroEngine* engine, uint32_t physicalDrive, DroVirus** virus) {
  VeTrace(kTraceEngineCall, "DRO_ScanMasterBoot(\nhDROEngine:    %s\nuPhysDriveNum: %s\nlphVirus:      %s)",
          HandleToText(engine), HandleToText(physicalDrive), HandleToText(virus));
  uint32_t r = dro::ScanMasterBoot(engine, physicalDrive, virus);
  VeTrace(kTraceEngineCall, "DRO_ScanMasterBoot(..., %s, %s) returned %s", HandleToText(physicalDrive),
          virus ? HandleToText(*virus) : "<NULL>", EngineStatusText(r));
  return r;
}

uint32_t DRO_ScanMemory(DroEngine* engine, DroVirus** virus) {
  VeTrace(kTraceEngineCall, "DRO_ScanMemory(\nhDROEngine:   %s\nlphVirus:     %s)", HandleToText(engine),
          HandleToText(virus));
  uint32_t r = dro::ScanMemory(engine, virus);
  // The result is written with HandleToText here, not as a status name as in the other scan calls;
  // whoever searches the log for status names will not find this one.
  VeTrace(kTraceEngineCall, "DRO_ScanMemory(..., %s) returned %s", virus ? HandleToText(*virus) : "<NULL>",
          HandleToText(r));
  return r;
}

// As in DRO_ScanFile, the path goes only to the trace.
uint32_t DRO_RepairFile(DroEngine* engine, void* fileContext, const char* path, const char* extension) {
  VeTrace(kTraceEngineCall, "DRO_RepairFile(\n\"%s\"\nhDROEngine:    %s\nlpFileId:      %s\nlpstFileExt:   %s)",
          OrNull(path), HandleToText(engine), HandleToText(fileContext), OrNull(extension));
  uint32_t r = dro::RepairFile(engine, fileContext, extension);
  VeTrace(kTraceEngineCall, "DRO_RepairFile(\"%s\", ...) returned %s", OrNull(path), EngineStatusText(r));
  return r;
}

uint32_t DRO_DeleteFile(DroEngine* engine, void* fileContext, const char* path, const char* extension) {
  VeTrace(kTraceEngineCall, "DRO_DeleteFile(\n\"%s\"\nhDROEngine:    %s\nlpFileId:      %s\nlpstFileExt:   %s)",
          OrNull(path), HandleToText(engine), HandleToText(fileContext), OrNull(extension));
  uint32_t r = dro::DeleteFile(engine, fileContext, extension);
  VeTrace(kTraceEngineCall, "DRO_DeleteFile(\"%s\", ...) returned %s", OrNull(path), EngineStatusText(r));
  return r;
}

uint32_t DRO_RepairBoot(DroEngine* engine, char driveLetter) {
  VeTrace(kTraceEngineCall, "DRO_RepairBoot(\nhDROEngine:    %s\ncDriveLetter:  %c)", HandleToText(engine),
          driveLetter);
  uint32_t r = dro::RepairBoot(engine, driveLetter);
  VeTrace(kTraceEngineCall, "DRO_RepairBoot() returned %s", EngineStatusText(r));
  return r;
}

uint32_t DRO_RepairMasterBoot(DroEngine* engine, uint32_t physicalDrive) {
  VeTrace(kTraceEngineCall, "DRO_RepairMasterBoot(\nhDROEngine:    %s\nuPhysDriveNum: %s)", HandleToText(engine),
          HandleToText(physicalDrive));
  uint32_t r = dro::RepairMasterBoot(engine, physicalDrive);
  VeTrace(kTraceEngineCall, "DRO_RepairMasterBoot(..., %s) returned %s", HandleToText(physicalDrive),
          EngineStatusText(r));
  return r;
}

uint32_t DRO_FreeVirusHandle(DroVirus* virus) {
  VeTrace(kTraceEngineCall, "DRO_FreeVirusHandle(hVirus: %s)", HandleToText(virus));
  uint32_t r = dro::FreeVirusHandle(virus);
  // The handle is left out of this trace, as it has been given back by now.
  VeTrace(kTraceEngineCall, "DRO_FreeVirusHandle() returned %s", HandleToText(r));
  return r;
}

namespace {

// The information trace around DRO_GetVirusInfo and DRO_GetVirusDefTableInfo.
template <class Call>
uint32_t TracedInfo(const char* name, const void* object, const char* indexText, uint32_t number, char* buffer,
                    uint32_t* size, Call call) {
  // Numbers above 260 never reach InfoLabel and are shown as unknown; 260 itself is still looked
  // up. The call is made with the number either way, so the engine decides whether it is valid.
  const char* label = number > 260 ? "???" : InfoLabel(number);
  bool flag = InfoIsFlag(number);
  // Read once before the call, as the size the caller offers, and again after it, as the size the
  // call left there. A null size is shown as 0.
  long sizeValue = size ? static_cast<long>(*size) : 0;
  // For a flag the answer is the return value, so the buffer and its size are left out of the
  // trace.
  if (flag)
    VeTrace(kTraceEngineCall, "%s(%s%s, \"%s\", ...)", name, HandleToText(object), indexText, label);
  else
    VeTrace(kTraceEngineCall, "%s(%s%s, \"%s\", %s, %ld)", name, HandleToText(object), indexText, label,
            HandleToText(buffer), sizeValue);
  // The one place where the engine is called; the traces around it do not change the result.
  uint32_t r = call();
  sizeValue = size ? static_cast<long>(*size) : 0;
  // The flag test must come first: a flag's 1 means "Yes", while in the branch below the same
  // value would be logged as a failure.
  if (flag)
    VeTrace(kTraceEngineCall, "%s(...%s, \"%s\", ...) returned %s", name, indexText, label, r ? "Yes" : "No");
  else if (r != DRO_OK)
    VeTrace(kTraceInfoFailure, "%s(...%s, \"%s\", %s, %ld) returned %s!", name, indexText, label,
            HandleToText(buffer), sizeValue, EngineStatusText(r));
  else
    VeTrace(kTraceEngineCall, "%s(...%s, \"%s\", \"%s\", %ld) returned DRO_OK", name, indexText, label,
            buffer ? buffer : "", sizeValue);
  return r;
}

}  // namespace

uint32_t DRO_GetVirusInfo(DroVirus* virus, uint32_t number, char* buffer, uint32_t* size) {
  // A virus handle has no index, so the index text is empty and the trace shows the handle alone.
  // The lambda may capture by reference because TracedInfo runs it before returning.
  return TracedInfo("DRO_GetVirusInfo", virus, "", number, buffer, size,
                    [&] { return dro::GetVirusInfo(virus, number, buffer, size); });
}

uint32_t DRO_GetVirusDefTableInfo(DroVirusDefTable* table, uint32_t index, uint32_t number, char* buffer,
                                  uint32_t* size) {
  // Comma, space, the ten digits of the largest index and the terminator take 13 bytes. The
  // leading comma belongs to this text, so that TracedInfo's formats also work without an index.
  char indexText[24];
  std::snprintf(indexText, sizeof indexText, ", %ld", static_cast<long>(index));
  return TracedInfo("DRO_GetVirusDefTableInfo", table, indexText, number, buffer, size,
                    [&] { return dro::GetVirusDefTableInfo(table, index, number, buffer, size); });
}

uint32_t DRO_GetVirusDefCount(DroEngine* engine, uint32_t* count) {
  VeTrace(kTraceEngineCall, "DRO_GetVirusDefCount(\nhDROEngine:      %s\nlpdwVirusCount:  %s)", HandleToText(engine),
          HandleToText(count));
  uint32_t r = dro::GetVirusDefCount(engine, count);
  // The count is read whether or not the call succeeded; after a failure it may be just what the
  // caller had put there.
  VeTrace(kTraceEngineCall, "DRO_GetVirusDefCount(..., %ld) returned %s", count ? static_cast<long>(*count) : 0L,
          HandleToText(r));
  return r;
}

uint32_t DRO_GetVirusDefDetectCount(DroEngine* engine, uint32_t* count) {
  VeTrace(kTraceEngineCall, "DRO_GetVirusDefDetectCount(hDROEngine:  %s)", HandleToText(engine));
  uint32_t r = dro::GetVirusDefDetectCount(engine, count);
  // The count itself is not traced here, unlike in DRO_GetVirusDefCount.
  VeTrace(kTraceEngineCall, "DRO_GetVirusDefDetectCount() returned %s", HandleToText(r));
  return r;
}

// The table must go back through DRO_ReleaseVirusDefTable while the engine is still bound. A null
// result needs a test by the caller, as the table functions pass their argument on unchecked.
DroVirusDefTable* DRO_LoadVirusDefTable(DroEngine* engine) {
  VeTrace(kTraceEngineCall, "DRO_LoadVirusDefTable(hDROEngine:  %s)", HandleToText(engine));
  DroVirusDefTable* t = dro::LoadVirusDefTable(engine);
  VeTrace(kTraceEngineCall, "DRO_LoadVirusDefTable() returned %s", HandleToText(t));
  return t;
}

void DRO_ReleaseVirusDefTable(DroVirusDefTable* table) {
  // The call returns nothing, so there is no second trace.
  VeTrace(kTraceEngineCall, "DRO_ReleaseVirusDefTable(hDROVirusDefTable: %s)", HandleToText(table));
  dro::ReleaseVirusDefTable(table);
}

uint32_t DRO_GetVirusDefTableCount(DroVirusDefTable* table, uint32_t* count) {
  VeTrace(kTraceEngineCall, "DRO_GetVirusDefTableCount(\nhDROVirusDefTable:   %s\nlpdwVirusDefCount:   %s)",
          HandleToText(table), HandleToText(count));
  uint32_t r = dro::GetVirusDefTableCount(table, count);
  VeTrace(kTraceEngineCall, "DRO_GetVirusDefTableCount(..., %ld) returned %s",
          count ? static_cast<long>(*count) : 0L, HandleToText(r));
  return r;
}

uint32_t DRO_GetVirusDBInfoEx(DroEngine* engine, DroVirusDBInfoEx* info) {
  VeTrace(kTraceEngineCall, "DRO_GetVirusDBInfoEx(\nhLEGEngine:    %s\nlpLEGVirusDBInfoEx: %s)",
          HandleToText(engine), HandleToText(info));
  uint32_t r = dro::GetVirusDBInfoEx(engine, info);
  // The date and version are traced whatever the result. Without a binding nothing fills the
  // structure, so the numbers are the caller's own; with a null info they are shown as 0.
  VeTrace(kTraceEngineCall, "DRO_GetVirusDBInfoEx(...) returned %s\nYear:  %d\nMonth: %d\nDay:   %d\nVersion: %ld",
          HandleToText(r), info ? info->year : 0, info ? info->month : 0, info ? info->day : 0,
          info ? static_cast<long>(info->version) : 0L);
  return r;
}

int32_t DRO_GetDroapiVersionString(char* buffer, uint32_t size) {
  VeTrace(kTraceEngineCall, "DRO_GetDroapiVersionString(\nlpszVersionBuffer:  %s\nuBufferSize:        %d)",
          HandleToText(buffer), static_cast<int>(size));
  int32_t r = dro::GetDroapiVersionString(buffer, size);
  // The result is signed, while status values here are unsigned; the cast keeps its bits, so -1 is
  // passed on as 4294967295.
  VeTrace(kTraceEngineCall, "DRO_GetDroapiVersionString(\"%s\", ...) returned %s", buffer ? buffer : "",
          HandleToText(static_cast<uint32_t>(r)));
  return r;
}
