/*
 * Carries failures as handles on a shared, reference-counted record of entries, and turns them
 * into text. MakeStatus and AddSystemStatus build a GenericIStatus, whose constructor appends
 * itself to the target through AddTo, which creates the record for the first entry. Copies of a
 * filled Status share that record, so an entry added through one shows in the others. When an
 * entry cannot be allocated, the status made during static initialisation takes its place.
 */
#include "decomposer/foundation/status.h"

#include <cstring>
#include <exception>
#include <new>

namespace foundation {
namespace {

// Indexed by code, so the order must follow SystemStatusCode; code 7 lies past the end.
const char* const kSystemCodeNames[SystemStatus::kCodeNameCount] = {
    "SYSTEM_STATUS_OUT_OF_MEMORY",      "SYSTEM_STATUS_INDEX_OUT_OF_RANGE",
    "SYSTEM_STATUS_UNINITIALIZED",      "SYSTEM_STATUS_INVALID_PARAMETER",
    "SYSTEM_STATUS_INVALID_CONVERSION", "SYSTEM_STATUS_CONVERTED_EXCEPTION",
    "SYSTEM_STATUS_DANGLING_REFERENCES",
};

constexpr uint32_t kGuard1 = 0x4B6F7256;  // agreed between the instance and its constructor
constexpr uint32_t kGuard2 = 0x53797353;

SystemStatus* g_systemStatus = nullptr;

}  // namespace

// --- Status handle ---------------------------------------------------------

Status::Status(const Status& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

Status& Status::operator=(const Status& other) {
  // Two handles on one record hold a reference each, so there is nothing to exchange.
  if (this == &other || impl_ == other.impl_) return *this;
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  if (impl_) impl_->AddRef();
  return *this;
}

Status::~Status() {
  if (impl_) impl_->Release();
}

bool Status::IsOK() const { return impl_ == nullptr || impl_->success_; }

uint32_t Status::GetCount(int32_t severity) const {
  if (!impl_) return 0;
  switch (severity) {
    case STATUS_INFORMATION: return impl_->information_;
    case STATUS_WARNING: return impl_->warnings_;
    case STATUS_ERROR: return impl_->errors_;
    default: return 0;
  }
}

uint32_t Status::GetEntryCount() const { return impl_ ? static_cast<uint32_t>(impl_->entries_.size()) : 0; }

Status Status::GetEntry(uint32_t index, IStatus*& entry) const {
  if (!impl_) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID31");
  if (index < impl_->entries_.size()) {
    entry = impl_->entries_[index];
    return Status();
  }
  return MakeStatus(SYSTEM_STATUS_INDEX_OUT_OF_RANGE, "F_ID38");
}

Status Status::GetEntry(uint32_t index, int32_t severity, IStatus*& entry) const {
  if (!impl_) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID32");
  // `index` counts only the entries of this severity: with error, warning, error, index 1 for
  // STATUS_ERROR gives the third entry. The record keeps owning what is returned.
  uint32_t seen = 0;
  for (IStatus* e : impl_->entries_) {
    if (e && e->GetSeverity() == severity) {
      if (seen == index) {
        entry = e;
        return Status();
      }
      ++seen;
    }
  }
  entry = nullptr;
  return MakeStatus(SYSTEM_STATUS_INDEX_OUT_OF_RANGE, "F_ID38");
}

Status Status::GetText(const char*& text) const {
  if (!impl_) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID34");
  StatusImpl* r = impl_;
  if (r->entries_.empty()) {
    text = nullptr;
    Status fresh;
    return AddSystemStatus(SYSTEM_STATUS_OUT_OF_MEMORY, fresh, "F_ID40");
  }
  // The joined text is kept while the number of entries stays the same. A rebuild reuses the same
  // string, so a pointer handed out earlier must not be used after it.
  if (r->text_ && r->textEntries_ == r->entries_.size()) {
    text = r->text_->c_str();
    return Status();
  }
  text = nullptr;
  try {
    if (r->text_) {
      r->text_->clear();
    } else {
      r->text_ = new std::string();
    }
    r->textEntries_ = static_cast<uint32_t>(r->entries_.size());
    for (size_t i = 0; i < r->entries_.size(); ++i) {
      IStatus* e = r->entries_[i];
      if (!e) continue;
      const char* part = nullptr;
      Status s = e->GetText(part);
      if (!s.IsOK()) return s;
      if (part) {
        r->text_->append(part);
        if (i + 1 < r->entries_.size()) r->text_->push_back('|');
      }
    }
  } catch (const std::exception&) {
    text = nullptr;
    Status fresh;
    return AddSystemStatus(SYSTEM_STATUS_OUT_OF_MEMORY, fresh, "F_ID40");
  }
  text = r->text_->c_str();
  return Status();
}

bool Status::Contains(int32_t severity, const char* typeName, int32_t code) const {
  for (uint32_t i = 0; i < GetCount(STATUS_ERROR); ++i) {
    IStatus* e = nullptr;
    if (!GetEntry(i, STATUS_ERROR, e).IsOK() || !e) continue;
    if (e->IsType(typeName) && e->GetSeverity() == severity && e->GetCode() == code) return true;
  }
  return false;
}

// --- Record ------------------------------------------------------------------

StatusImpl::~StatusImpl() {
  // The record owns its entries, so each must come from new and belong to one record only.
  for (IStatus*& e : entries_) {
    delete e;
    e = nullptr;
  }
  delete text_;
}

// --- Entries -----------------------------------------------------------------

bool IStatus::IsType(const char* typeName) {
  if (!typeName) return false;
  const char* name = nullptr;
  return GetTypeName(name).IsOK() && name && strcmp(name, typeName) == 0;
}

Status IStatus::AddTo(Status& target) {
  if (!target.impl_) {
    StatusImpl* r = new (std::nothrow) StatusImpl();
    if (!r) return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID33");
    // A new record starts at count 0; this is the reference of the target handle, which its
    // destructor gives back.
    r->AddRef();
    target.impl_ = r;
  }
  StatusImpl* r = target.impl_;
  // Information leaves the status a success; a warning or an error makes IsOK false, and nothing
  // sets it back.
  switch (GetSeverity()) {
    case STATUS_INFORMATION: ++r->information_; break;
    case STATUS_WARNING: ++r->warnings_; r->success_ = false; break;
    case STATUS_ERROR: ++r->errors_; r->success_ = false; break;
    default: break;
  }
  try {
    r->entries_.push_back(this);
  } catch (const std::bad_alloc&) {
    return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID33");
  } catch (const std::exception&) {
    return MakeStatus(SYSTEM_STATUS_CONVERTED_EXCEPTION, "D_ID34");
  }
  return Status();
}

// Only `location` is copied; `typeName` and `codeNames` are kept as pointers and must outlive the
// entry. Since the target's record deletes its entries, an object built this way has to come from
// new.
GenericIStatus::GenericIStatus(int32_t severity, int32_t code, const char* typeName, const char* location,
                               const char* const* codeNames, uint32_t codeNameCount, Status& target)
    : severity_(severity), code_(code), typeName_(typeName), codeNames_(codeNames), codeNameCount_(codeNameCount) {
  if (location) {
    size_t n = strlen(location) + 1;
    location_ = new (std::nothrow) char[n];
    if (location_) {
      memcpy(location_, location, n);
    } else {
      target = MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID35");
    }
  }
  // AddTo calls GetSeverity to pick the counter, so severity_ must be set before this step.
  Status added = AddTo(target);
  if (!added.IsOK()) target = added;
}

GenericIStatus::~GenericIStatus() {
  delete[] text_;
  delete[] location_;
}

Status GenericIStatus::GetTypeName(const char*& name) {
  name = typeName_;
  return Status();
}

Status GenericIStatus::GetText(const char*& text) {
  if (text_) {
    text = text_;
    return Status();
  }
  try {
    std::string s;
    s.reserve(384);
    s += "Name=";
    s += typeName_ ? typeName_ : "-NotSpecified-";
    s += ",Type=";
    switch (severity_) {
      case STATUS_INFORMATION: s += "STATUS_INFORMATION,"; break;
      case STATUS_WARNING: s += "STATUS_WARNING,"; break;
      case STATUS_ERROR: s += "STATUS_ERROR,"; break;
      default: s += "Unknown,"; break;
    }
    s += "Code=";
    // The cast turns a negative code into a huge one, so one comparison covers both ends. Code 7
    // against a count of 7 fails it and is printed as UnknownStatusCode?.
    bool named = codeNames_ && static_cast<uint32_t>(code_) < codeNameCount_;
    s += named ? codeNames_[code_] : "UnknownStatusCode?";
    if (location_) {
      s += ",[";
      s += location_;
      s += "]";
    }
    char* copy = new (std::nothrow) char[s.size() + 1];
    if (!copy) return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID36");
    memcpy(copy, s.c_str(), s.size() + 1);
    text_ = copy;
  } catch (const std::exception&) {
    return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID36");
  }
  text = text_;
  return Status();
}

// --- System status -----------------------------------------------------------

const char* const* SystemStatus::CodeNames() { return kSystemCodeNames; }

SystemStatus::SystemStatus(uint32_t guard1, uint32_t guard2) {
  // With other guard values the object stays unregistered and its reserve stays null.
  if (guard1 != kGuard1 || guard2 != kGuard2) return;
  reserve_ = new (std::nothrow) Status();
  if (!reserve_) return;
  *reserve_ = MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID37");
  const char* text = nullptr;
  (void)reserve_->GetText(text);  // built now so reporting it later allocates nothing
  // Registered last: until the reserve and its text have been attempted, Reserve returns null.
  g_systemStatus = this;
}

SystemStatus::~SystemStatus() {
  if (g_systemStatus == this) g_systemStatus = nullptr;
  delete reserve_;
  reserve_ = nullptr;
}

const Status* SystemStatus::Reserve() { return g_systemStatus ? g_systemStatus->reserve_ : nullptr; }

namespace {
SystemStatus g_systemStatusInstance(kGuard1, kGuard2);
}  // namespace

Status MakeStatus(int32_t code, const char* location) {
  Status s;
  return AddSystemStatus(code, s, location);
}

Status& AddSystemStatus(int32_t code, Status& target, const char* location) {
  try {
    GenericIStatus* e = new (std::nothrow) GenericIStatus(STATUS_ERROR, code, SystemStatus::GetTypeName(), location,
                                                         kSystemCodeNames, SystemStatus::kCodeNameCount, target);
    // The entry has already appended itself to `target`, so the pointer only tells whether the
    // allocation worked.
    if (e) return target;
  } catch (...) {
  }
  // Replaces the whole target, earlier entries included. Sharing the ready-made record needs no
  // allocation.
  if (const Status* reserve = SystemStatus::Reserve()) target = *reserve;
  return target;
}

}  // namespace foundation
