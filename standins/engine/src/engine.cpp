// The engine interface object and every entry of its table.
#include "standins/engine/src/engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "standins/engine/src/database.h"

// Scans, repairs and deletes files that it reaches through the caller's callbacks, and answers
// queries about the loaded signatures. EngineInit loads the definitions into a DroEngine. A scan
// feeds the file in blocks to a Scanner and returns the signature indexes it found as a threat
// list; a repair overwrites the matched ranges with zeros and scans again. Lists, single
// definitions and definition tables each hold their own shared reference to the database, so they
// stay usable after EngineClose.
struct DroEngine {
  uint32_t magic;
  DroFileCallbacks cb;
  std::shared_ptr<const umbr::Database> db;
};

// One definition, kept as its index in the database held beside it; the index means nothing
// against another set.
struct DroVirusDef {
  uint32_t magic;
  std::shared_ptr<const umbr::Database> db;
  uint32_t index;
};

struct DroVirusDefTable {
  uint32_t magic;
  std::shared_ptr<const umbr::Database> db;
};

namespace umbr {
namespace {

// Validity words of the engine's objects; cleared when an object is freed.
constexpr uint32_t kEngineMagic = 0x6E676E45;     // "Engn"
// Each kind of object has its own word, so a live handle of one kind passed as another is refused.
constexpr uint32_t kInterfaceMagic = 0x66727449;  // "Itrf"
constexpr uint32_t kListMagic = 0x7473694C;       // "List"
constexpr uint32_t kDefMagic = 0x66654456;        // "VDef"
constexpr uint32_t kTableMagic = 0x6C626154;      // "Tabl"

// Must fit in an int32_t, because the Read callback reports its byte count as one.
constexpr size_t kReadSize = 128 * 1024;
constexpr int kMaxRepairPasses = 4;

struct Interface : DroEngineInterface {
  uint32_t magic;
};

// Callers see only the base with its function table; the entries cast back to this type, which is
// also the type that must be deleted so that the vector and the database reference go with it.
struct ThreatList : DroThreatList {
  uint32_t magic;
  std::shared_ptr<const Database> db;
  std::vector<uint32_t> found;  // signature indexes
};

bool ValidEngine(const DroEngine* e) { return e && e->magic == kEngineMagic; }

// No C++ exception leaves an entry of the table.
template <class Fn>
uint32_t Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    // Must stand before the catch-all, or running out of memory would be reported as a general
    // error.
    return DRO_ERROR_MEMORY;
  } catch (...) {
    return DRO_ERROR_GENERAL;
  }
}

// ---- Information numbers.

uint32_t QueryInfo(const SigRecord* sig, uint32_t number, char* buffer, uint32_t* size) {
  // Flag numbers are answered in the return value itself, 1 or 0, and need no buffer. A missing
  // signature also gives 0, so the caller can't tell it from a flag that is not set.
  if (number >= DRO_INFO_FIRST_FLAG && number <= DRO_INFO_LAST_FLAG) {
    if (!sig) return 0;
    switch (number) {
      case DRO_INFO_INFECTS_FILES: return (sig->flags & kFlagFile) ? 1 : 0;
      case DRO_INFO_INFECTS_FLOPPIES:
      case DRO_INFO_INFECTS_HD_BOOT: return (sig->flags & kFlagBoot) ? 1 : 0;
      case DRO_INFO_MACRO_VIRUS: return (sig->flags & kFlagMacro) ? 1 : 0;
      case DRO_INFO_CLEAN_REQUIRES_DELETE: return (sig->flags & kFlagDeleteToClean) ? 1 : 0;
      case DRO_INFO_REPAIRABLE: return (sig->flags & kFlagRepairable) ? 1 : 0;
      default: return 0;
    }
  }
  if (!sig || !buffer || !size) return DRO_ERROR_INVALID_ARGUMENT;
  // Building the text can allocate, hence the guard.
  return Guarded([&]() -> uint32_t {
    std::string text;
    if (number == DRO_INFO_VIRUS_NAME || number == DRO_INFO_VIRUS_INFORMATION)
      text.assign(sig->name());
    else if (number == DRO_INFO_VIRUS_ID)
      text = std::to_string(sig->id);
    else
      return DRO_ERROR_INVALID_ARGUMENT;
    // The count includes the closing null: a virus id of 1234 needs 5 bytes.
    uint32_t need = static_cast<uint32_t>(text.size() + 1);
    // A short buffer is left untouched and *size tells what is needed, so the caller can enlarge
    // it and ask again. On success *size is the number of bytes written, closing null included.
    if (*size < need) {
      *size = need;
      return DRO_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.c_str(), need);
    *size = need;
    return DRO_OK;
  });
}

// ---- Reading a file through the caller's callbacks.

class OpenFile {
 public:
  // Keeps a reference to the callbacks, so the engine that holds them must outlive this object.
  // When Open fails the handle is reset, whatever the callback stored there, and nothing is closed
  // later.
  OpenFile(const DroFileCallbacks& cb, void* ctx, uint32_t mode) : cb_(cb) {
    if (!cb_.Open(ctx, mode, &h_)) h_ = nullptr;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { Close(); }
  bool ok() const { return h_ != nullptr; }
  void* handle() const { return h_; }
  // The handle is cleared before the callback runs, so the destructor does not close a second time
  // after an explicit Close. Closing again reports success.
  bool Close() {
    if (!h_) return true;
    void* h = h_;
    h_ = nullptr;
    return cb_.Close(h) != 0;
  }

 private:
  const DroFileCallbacks& cb_;
  void* h_ = nullptr;
};

// Feeds the whole file to the scanner; the caller still has to call Finish. The buffer allocation
// can throw, so this runs inside Guarded.
uint32_t ReadThrough(const DroEngine* e, void* ctx, Scanner* scanner) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadSize]);
  OpenFile f(e->cb, ctx, DRO_FILE_MODE_READ);
  if (!f.ok()) return DRO_ERROR_NO_ACCESS;
  for (;;) {
    int32_t r = e->cb.Read(f.handle(), buf.get(), kReadSize);
    // A count above the buffer size would make Feed read past the buffer's end, so it is treated
    // like a failed read.
    if (r < 0 || static_cast<size_t>(r) > kReadSize) return DRO_ERROR_NO_ACCESS;
    // Only 0 ends the file; a short read is fed as it is and reading goes on.
    if (r == 0) break;
    scanner->Feed(buf.get(), static_cast<size_t>(r));
  }
  f.Close();
  return DRO_OK;
}

// ---- Threat list.

ThreatList* AsList(DroThreatList* self) {
  auto* l = static_cast<ThreatList*>(self);
  return l && l->magic == kListMagic ? l : nullptr;
}
int32_t ListReserved(DroThreatList*) { return DRO_ERROR_GENERAL; }
int32_t ListRelease(DroThreatList* self) {
  ThreatList* l = AsList(self);
  if (!l) return -1;
  l->magic = 0;
  delete l;
  return 0;
}
// Gives -1 for an invalid list. A list made by ScanFile has at least one entry, since a clean file
// gets no list.
int32_t ListCount(DroThreatList* self) {
  ThreatList* l = AsList(self);
  return l ? static_cast<int32_t>(l->found.size()) : -1;
}
// The one bounds check for the entries that take a finding's index: null for an invalid list, a
// negative index or one past the end.
const SigRecord* ListSig(DroThreatList* self, int32_t i) {
  ThreatList* l = AsList(self);
  if (!l || i < 0 || static_cast<size_t>(i) >= l->found.size()) return nullptr;
  return &l->db->sig(l->found[i]);
}
// The handle comes from the database and holds no reference to it. The caller must keep the list,
// the engine or another holder of that database while using it.
int32_t ListVirusHandle(DroThreatList* self, int32_t i, DroVirus** out) {
  if (out) *out = nullptr;
  ThreatList* l = AsList(self);
  if (!l || !out || !ListSig(self, i)) return -1;
  *out = const_cast<DroVirus*>(l->db->virus(l->found[i]));
  return 0;
}
int32_t ListCategoryCount(DroThreatList* self, int32_t i) {
  const SigRecord* s = ListSig(self, i);
  return s ? static_cast<int32_t>(s->categories().size()) : -1;
}
// Categories are single bytes, so a valid answer is 0 to 255 and can't be mistaken for the -1 of a
// failure.
int32_t ListCategory(DroThreatList* self, int32_t i, int32_t j) {
  const SigRecord* s = ListSig(self, i);
  if (!s || j < 0 || static_cast<size_t>(j) >= s->categories().size()) return -1;
  return s->categories()[j];
}

// Callers pick functions by position, so the order is fixed and the reserved entries keep the
// later ones in place.
const DroThreatListVtbl kListVtbl = {ListReserved, ListReserved,      ListRelease, ListCount,
                                     ListVirusHandle, ListCategoryCount, ListCategory};

// ---- Engine entries.

uint32_t IfReserved(DroEngineInterface*) { return DRO_ERROR_GENERAL; }

// Engines keep no pointer to the interface, so those already open go on working.
uint32_t IfRelease(DroEngineInterface* self) {
  auto* i = static_cast<Interface*>(self);
  if (!i || i->magic != kInterfaceMagic) return DRO_ERROR_INVALID_ARGUMENT;
  i->magic = 0;
  delete i;
  return DRO_OK;
}

// All six callbacks are required here, which lets the later entries call them without a null test.
// The definitions path must be non-empty and at most UMBR_MAX_PATH bytes, and infFile must be
// null. On failure the result is null and the reason goes to status, when given.
DroEngine* EngineInit(DroEngineInterface* self, const char* defsDir, const char* infFile,
                      const DroFileCallbacks* cb, uint16_t /*heuristicLevel*/, uint32_t level,
                      uint16_t /*flags*/, uint32_t* status) {
  auto result = [status](uint32_t code) -> DroEngine* {
    if (status) *status = code;
    return nullptr;
  };
  auto* iface = static_cast<Interface*>(self);
  if (!iface || iface->magic != kInterfaceMagic || !defsDir || !*defsDir ||
      strnlen(defsDir, UMBR_MAX_PATH + 1) > UMBR_MAX_PATH || infFile || !cb || !cb->Open ||
      !cb->Close || !cb->Seek || !cb->Read || !cb->Write || !cb->Delete ||
      level != DRO_ENGINE_INIT_LEVEL)
    return result(DRO_ERROR_INVALID_ARGUMENT);
  DroEngine* e = nullptr;
  uint32_t st = Guarded([&]() -> uint32_t {
    Database::LoadError why = Database::LoadError::kNone;
    auto db = Database::Load(defsDir, &why, nullptr);
    if (!db) return why == Database::LoadError::kMemory ? DRO_ERROR_MEMORY : DRO_ERROR_DEFINITIONS;
    // The callbacks are copied, so the caller's structure need not outlive this call. If the
    // allocation throws, e stays null and the guard's status is returned.
    e = new DroEngine{kEngineMagic, *cb, std::move(db)};
    return DRO_OK;
  });
  if (!e) return result(st);
  if (status) *status = DRO_OK;
  return e;
}

// Frees the engine and its reference; the database itself goes with its last holder.
uint32_t EngineClose(DroEngine* e) {
  if (!ValidEngine(e)) return DRO_ERROR_INVALID_ARGUMENT;
  e->magic = 0;
  delete e;
  return DRO_OK;
}

uint32_t ScanFile(DroEngine* e, void* ctx, const char* /*extension*/, uint32_t /*keepLastAccess*/,
                  DroThreatList** threats) {
  if (threats) *threats = nullptr;
  if (!ValidEngine(e) || !ctx || !threats) return DRO_ERROR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    Scanner scanner(*e->db, false);
    if (uint32_t st = ReadThrough(e, ctx, &scanner)) return st;
    std::vector<uint32_t> found = scanner.Finish();
    // A clean file is DRO_OK with *threats null, so callers must test the pointer as well as the
    // status.
    if (found.empty()) return DRO_OK;
    auto* list = new ThreatList;
    list->vtbl = &kListVtbl;
    list->magic = kListMagic;
    list->db = e->db;
    list->found = std::move(found);
    *threats = list;
    return DRO_OK;
  });
}

// Overlapping or touching ranges become one.
std::vector<Scanner::Range> Merge(std::vector<Scanner::Range> r) {
  // Sorted by start, a range can only join the last one put out.
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  std::vector<Scanner::Range> out;
  for (const auto& x : r) {
    // Ends are exclusive: 0-10, 10-20 and 30-40 become 0-20 and 30-40. The larger end is kept
    // because a range may lie inside the previous one, as 10-20 does in 0-100.
    if (!out.empty() && x.begin <= out.back().end)
      out.back().end = std::max(out.back().end, x.end);
    else
      out.push_back(x);
  }
  return out;
}

// One repair pass: scans, and overwrites the matches when every finding may
// be repaired. DRO_OK when the file was found clean; otherwise a failure
// status, with *wrote telling whether bytes were overwritten (the caller
// then scans again).
uint32_t RepairPass(DroEngine* e, void* ctx, bool* wrote) {
  *wrote = false;
  Scanner scanner(*e->db, true);
  if (uint32_t st = ReadThrough(e, ctx, &scanner)) return st;
  std::vector<uint32_t> found = scanner.Finish();
  if (found.empty()) return DRO_OK;
  // All findings are checked before the first write, so one that can't be repaired leaves the file
  // unchanged.
  for (uint32_t s : found) {
    const SigRecord& sig = e->db->sig(s);
    if (sig.kind != SigKind::kPattern || !(sig.flags & kFlagRepairable) ||
        (sig.flags & kFlagDeleteToClean))
      return DRO_ERROR_CANNOT_REPAIR;
  }
  // With ranges missing from the list, overwriting would be incomplete, so nothing is written.
  if (scanner.rangesOverflowed()) return DRO_ERROR_CANNOT_REPAIR;
  // After merging, the ranges are ascending and separate, so the last one has the highest end and
  // one test covers them all.
  std::vector<Scanner::Range> ranges = Merge(scanner.ranges());
  // Positions travel through the callbacks as signed 32-bit numbers.
  if (ranges.back().end > 0x7FFFFFFF) return DRO_ERROR_CANNOT_REPAIR;
  OpenFile f(e->cb, ctx, DRO_FILE_MODE_READ_WRITE);
  if (!f.ok()) return DRO_ERROR_NO_ACCESS;
  static const uint8_t kZeros[4096] = {};
  for (const auto& r : ranges) {
    auto begin = static_cast<int32_t>(r.begin);
    if (e->cb.Seek(f.handle(), begin, DRO_SEEK_SET) != begin) return DRO_ERROR_CANNOT_REPAIR;
    // Written in blocks of at most 4096: a range of 10000 bytes takes 4096, 4096 and 1808. *wrote
    // is set before the callback runs, because a write that fails may still have changed the file.
    for (uint64_t left = r.end - r.begin; left > 0;) {
      auto n = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof(kZeros)));
      *wrote = true;
      if (e->cb.Write(f.handle(), kZeros, n) != static_cast<int32_t>(n)) return DRO_ERROR_CANNOT_REPAIR;
      left -= n;
    }
  }
  if (!f.Close()) return DRO_ERROR_CANNOT_REPAIR;
  return DRO_ERROR_CANNOT_REPAIR;  // written: the caller scans again
}

uint32_t RepairFile(DroEngine* e, void* ctx, const char* /*extension*/) {
  if (!ValidEngine(e) || !ctx) return DRO_ERROR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    // Passes 0 to 4, five at most. In a plain repair pass 0 overwrites and pass 1 finds the file
    // clean; DRO_OK thus comes only from a scan without findings.
    for (int pass = 0; pass <= kMaxRepairPasses; ++pass) {
      bool wrote = false;
      uint32_t st = RepairPass(e, ctx, &wrote);
      // Clean, a failure, or a finding that overwriting did not remove.
      if (st == DRO_OK || !wrote) return st;
    }
    return DRO_ERROR_CANNOT_REPAIR;
  });
}

// The status follows the Delete callback alone, which gets an open handle; the handle is closed
// afterwards whether or not the deletion worked.
uint32_t DeleteFile(DroEngine* e, void* ctx, const char* /*extension*/) {
  if (!ValidEngine(e) || !ctx) return DRO_ERROR_INVALID_ARGUMENT;
  OpenFile f(e->cb, ctx, DRO_FILE_MODE_READ);
  if (!f.ok()) return DRO_ERROR_NO_ACCESS;
  bool removed = e->cb.Delete(f.handle()) != 0;
  f.Close();
  return removed ? DRO_OK : DRO_ERROR_CANNOT_DELETE;
}

bool ValidLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Sixteen hard disk numbers in the BIOS style, 0x80 being the first disk.
bool ValidPhysical(uint32_t d) { return d >= 0x80 && d <= 0x8F; }

uint32_t ScanBoot(DroEngine* e, char letter, DroVirus** virus) {
  if (virus) *virus = nullptr;
  return ValidEngine(e) && virus && ValidLetter(letter) ? DRO_OK : DRO_ERROR_INVALID_ARGUMENT;
}
uint32_t ScanMasterBoot(DroEngine* e, uint32_t drive, DroVirus** virus) {
  if (virus) *virus = nullptr;
  return ValidEngine(e) && virus && ValidPhysical(drive) ? DRO_OK : DRO_ERROR_INVALID_ARGUMENT;
}
uint32_t ScanMemory(DroEngine* e, DroVirus** virus) {
  if (virus) *virus = nullptr;
  return ValidEngine(e) && virus ? DRO_OK : DRO_ERROR_INVALID_ARGUMENT;
}
uint32_t RepairBoot(DroEngine* e, char letter) {
  return ValidEngine(e) && ValidLetter(letter) ? DRO_OK : DRO_ERROR_INVALID_ARGUMENT;
}
uint32_t RepairMasterBoot(DroEngine* e, uint32_t drive) {
  return ValidEngine(e) && ValidPhysical(drive) ? DRO_OK : DRO_ERROR_INVALID_ARGUMENT;
}

const SigRecord* VirusSig(const DroVirus* v) { return v && v->magic == kVirusMagic ? v->sig : nullptr; }

// Only checks the handle: it was not allocated for the caller, so there is nothing to free.
uint32_t FreeVirusHandle(DroVirus* v) { return VirusSig(v) ? DRO_OK : DRO_ERROR_INVALID_ARGUMENT; }

uint32_t GetVirusInfo(DroVirus* v, uint32_t number, char* buffer, uint32_t* size) {
  return QueryInfo(VirusSig(v), number, buffer, size);
}

uint32_t GetVirusDefCount(DroEngine* e, uint32_t* count) {
  if (!ValidEngine(e) || !count) return DRO_ERROR_INVALID_ARGUMENT;
  *count = e->db->size();
  return DRO_OK;
}

// Every definition detects exactly one virus: ids are unique in a set.
uint32_t GetVirusDefDetectCount(DroEngine* e, uint32_t* count) { return GetVirusDefCount(e, count); }

DroVirusDef* OpenVirusDef(DroEngine* e, uint32_t virusId) {
  if (!ValidEngine(e)) return nullptr;
  // The signed 64-bit result holds any 32-bit index and still leaves negative values for an
  // unknown id.
  int64_t index = e->db->FindById(virusId);
  if (index < 0) return nullptr;
  return new (std::nothrow) DroVirusDef{kDefMagic, e->db, static_cast<uint32_t>(index)};
}

uint32_t CloseVirusDef(DroVirusDef* d) {
  if (!d || d->magic != kDefMagic) return DRO_ERROR_INVALID_ARGUMENT;
  d->magic = 0;
  delete d;
  return DRO_OK;
}

// An invalid definition is passed on as a null signature, so flag numbers give 0 and the others an
// invalid argument error.
uint32_t QueryVirusDef(DroVirusDef* d, uint32_t number, char* buffer, uint32_t* size) {
  const SigRecord* sig = d && d->magic == kDefMagic ? &d->db->sig(d->index) : nullptr;
  return QueryInfo(sig, number, buffer, size);
}

DroVirusDefTable* LoadVirusDefTable(DroEngine* e) {
  if (!ValidEngine(e)) return nullptr;
  return new (std::nothrow) DroVirusDefTable{kTableMagic, e->db};
}

bool ValidTable(const DroVirusDefTable* t) { return t && t->magic == kTableMagic; }

void ReleaseVirusDefTable(DroVirusDefTable* t) {
  if (!ValidTable(t)) return;
  t->magic = 0;
  delete t;
}

uint32_t GetVirusDefTableCount(DroVirusDefTable* t, uint32_t* count) {
  if (!ValidTable(t) || !count) return DRO_ERROR_INVALID_ARGUMENT;
  *count = t->db->size();
  return DRO_OK;
}

// Here index is a position from 0 to the table's count minus 1, not a virus id.
uint32_t GetVirusDefTableInfo(DroVirusDefTable* t, uint32_t index, uint32_t number, char* buffer,
                              uint32_t* size) {
  const SigRecord* sig = ValidTable(t) && index < t->db->size() ? &t->db->sig(index) : nullptr;
  return QueryInfo(sig, number, buffer, size);
}

// The caller must set info->size before the call; any other size is refused before a field is
// written.
uint32_t GetVirusDBInfoEx(DroEngine* e, DroVirusDBInfoEx* info) {
  if (!ValidEngine(e) || !info || info->size != DRO_VIRUSDBINFOEX_SIZE) return DRO_ERROR_INVALID_ARGUMENT;
  const DefsDate& d = e->db->date();
  info->version = d.revision;
  info->day = d.day;
  info->month = d.month;
  info->year = d.year;
  info->reserved = 0;
  info->sequence = d.sequence;
  return DRO_OK;
}

// Positions are the contract here too: a new entry may take a reserved place but must not shift
// the others.
const DroEngineInterfaceVtbl kInterfaceVtbl = {
    IfReserved,        IfReserved,       IfRelease,          IfReserved,
    EngineInit,        EngineClose,      IfReserved,         ScanFile,
    ScanBoot,          ScanMasterBoot,   ScanMemory,         RepairFile,
    DeleteFile,        RepairBoot,       RepairMasterBoot,   FreeVirusHandle,
    GetVirusInfo,      IfReserved,       GetVirusDefCount,   IfReserved,
    GetVirusDefDetectCount, OpenVirusDef, CloseVirusDef,     QueryVirusDef,
    LoadVirusDefTable, ReleaseVirusDefTable, GetVirusDefTableCount, GetVirusDefTableInfo,
    IfReserved,        IfReserved,       GetVirusDBInfoEx,
};

}  // namespace

DroEngineInterface* NewEngineInterface() {
  // Plain new leaves the fields unset, so both must be filled in before the object is handed out.
  auto* i = new (std::nothrow) Interface;
  if (!i) return nullptr;
  i->vtbl = &kInterfaceVtbl;
  i->magic = kInterfaceMagic;
  return i;
}

}  // namespace umbr
