// Key and value operations of the configuration database.
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "config/configdb.h"
#include "config/dbstate.h"

namespace kor::config {
namespace {

constexpr const char* kNameless = "(NAMELESS)";
constexpr size_t kMaxComponent = 255;  // a path component of 256 characters or more is refused
constexpr int8_t kMaxOpenCount = 127;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The tables, loaded on first use; null when the load did not return 0.
Tables* Loaded() { return DbOpenDatabase() == 0 ? Module().tables.get() : nullptr; }

// The loaded tables and the key record a handle names: 0, or the error the
// request answers. A request that may change the database marks it changed.
LONG OpenedKey(DWORD handle, bool changes, Tables** tables, uint32_t* key) {
  *tables = Loaded();
  if (*tables == nullptr) return LONG(ERROR_OUTOFMEMORY);
  if (changes) Module().changed = true;
  *key = ResolveKey(**tables, handle);
  return *key == 0 ? LONG(ERROR_BADKEY) : 0;
}

// The subkey of `parent` named `name` (letter case ignored); 0 when there is
// none. `damaged` is set when a subkey's name is missing (the search stops).
uint32_t FindSubkey(const Tables& t, uint32_t parent, std::string_view name, uint32_t* previous, bool* damaged) {
  *previous = 0;
  *damaged = false;
  uint32_t steps = 0;
  for (uint32_t c = t.keys[parent].firstChild; t.keys.InUse(c) && steps < t.keys.capacity();
       c = t.keys[c].nextSibling, ++steps) {
    const std::string* text = t.strings.Get(t.keys[c].name);
    if (text == nullptr) {
      *damaged = true;
      return 0;
    }
    if (EqualNoCase(*text, name)) return c;
    *previous = c;
  }
  return 0;
}

// Links a new key named `name` as the last subkey of `parent`; 0 when no
// record or string can be had.
uint32_t CreateSubkey(Tables& t, uint32_t parent, std::string_view name) {
  uint32_t text = t.strings.Allocate(std::string(name));
  if (text == 0) return 0;
  uint32_t key = 0;
  try {
    key = t.keys.Allocate();
  } catch (const std::bad_alloc&) {
    t.strings.Free(text);
    throw;
  }
  if (key == 0) {
    t.strings.Free(text);
    return 0;
  }
  KeyRecord& r = t.keys[key];
  r.name = text;
  r.parent = parent;
  r.keySemId = -1;
  r.subtreeSemId = -1;
  uint32_t last = t.keys[parent].firstChild;
  if (last == 0) {
    t.keys[parent].firstChild = key;
  } else {
    for (uint32_t steps = 0; t.keys[last].nextSibling != 0 && steps < t.keys.capacity(); ++steps) {
      last = t.keys[last].nextSibling;
    }
    t.keys[last].nextSibling = key;
  }
  return key;
}

LONG WalkPath(DWORD base, const char* path, bool create, DWORD* out) {
  Tables* t = nullptr;
  uint32_t start = 0;
  if (LONG rc = OpenedKey(base, create, &t, &start)) return rc;
  DbModule& m = Module();
  if (out == nullptr) return LONG(ERROR_INVALID_PARAMETER);

  std::vector<std::string_view> parts;
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    if (part.size() > kMaxComponent) return LONG(ERROR_INVALID_PARAMETER);
    if (!part.empty()) parts.push_back(part);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }

  uint32_t current = start;
  size_t i = 0;
  for (; i < parts.size(); ++i) {
    uint32_t previous = 0;
    bool damaged = false;
    uint32_t found = FindSubkey(*t, current, parts[i], &previous, &damaged);
    if (damaged) return LONG(ERROR_BADDB);
    if (found == 0) break;
    current = found;
  }
  if (i < parts.size()) {
    if (!create) return LONG(ERROR_FILE_NOT_FOUND);
    // All or nothing, and never more keys or names than a load accepts.
    size_t missing = parts.size() - i;
    if (missing > t->keys.Available() || missing > t->strings.Available()) return LONG(ERROR_OUTOFMEMORY);
    for (; i < parts.size(); ++i) {
      uint32_t key = CreateSubkey(*t, current, parts[i]);
      if (key == 0) return LONG(ERROR_OUTOFMEMORY);
      NotifyRecord(m, start);
      current = key;
    }
  }
  // The open count is a signed byte: refuse an open it cannot count.
  KeyRecord& r = t->keys[current];
  if (r.openCount >= kMaxOpenCount) return LONG(ERROR_OUTOFMEMORY);
  ++r.openCount;
  *out = parts.empty() ? base : current;
  return 0;
}

// The value of `key` named `name` (letter case ignored); 0 when there is
// none. `last` receives the last value of the list; `damaged` is set when a
// value's name is missing (the search stops as not found).
uint32_t FindValue(const Tables& t, uint32_t key, const char* name, uint32_t* last, bool* damaged) {
  *last = 0;
  *damaged = false;
  uint32_t steps = 0;
  for (uint32_t v = t.keys[key].firstValue; t.values.InUse(v) && steps < t.values.capacity();
       v = t.values[v].nextValue, ++steps) {
    const std::string* text = t.strings.Get(t.values[v].name);
    if (text == nullptr) {
      *damaged = true;
      return 0;
    }
    if (EqualNoCase(*text, name)) return v;
    *last = v;
  }
  return 0;
}

// Copies a value's data (32 bytes per record along its chain).
void CopyData(const Tables& t, const ValueRecord& value, BYTE* out) {
  uint32_t left = value.length;
  uint32_t steps = 0;
  for (uint32_t d = value.firstData; left > 0 && t.data.InUse(d) && steps < t.data.capacity();
       d = t.data[d].next, ++steps) {
    uint32_t take = left < kChunkSize ? left : kChunkSize;
    memcpy(out, t.data[d].data, take);
    out += take;
    left -= take;
  }
  memset(out, 0, left);
}

// The data part of query and enumeration.
LONG ReadData(const Tables& t, const ValueRecord& value, BYTE* data, DWORD* size) {
  if (size == nullptr) return data ? LONG(ERROR_INVALID_PARAMETER) : 0;
  if (data != nullptr) {
    if (*size < value.length) {
      *size = value.length;
      return LONG(ERROR_MORE_DATA);
    }
    CopyData(t, value, data);
  }
  *size = value.length;
  return 0;
}

// Writes `stored` bytes (the caller's `length` bytes, then NULs) as a new
// chain of data records; strings are copied up to the first NUL of each
// chunk. Returns the first record, 0 when no record could be had (every
// record taken is given back then).
uint32_t WriteChain(Tables& t, DWORD type, const BYTE* data, DWORD length, uint64_t stored) {
  uint32_t first = 0, previous = 0;
  for (uint64_t at = 0; at < stored; at += kChunkSize) {
    uint32_t d = 0;
    try {
      d = t.data.Allocate();
    } catch (const std::bad_alloc&) {
    }
    if (d == 0) {
      FreeDataChain(t, first);
      return 0;
    }
    DataRecord& r = t.data[d];
    for (uint64_t j = at; j < at + kChunkSize && j < stored; ++j) {
      BYTE b = j < length ? data[j] : 0;
      if (type == 1 && b == 0) break;
      r.data[j - at] = b;
    }
    if (previous != 0) {
      t.data[previous].next = d;
    } else {
      first = d;
    }
    previous = d;
  }
  return first;
}

uint32_t ChainLength(const Tables& t, uint32_t first) {
  std::vector<uint32_t> chain;
  DataChain(t, first, &chain);
  return static_cast<uint32_t>(chain.size());
}

LONG SetValue(DWORD key, const char* name, DWORD type, const BYTE* data, DWORD length) {
  Tables* t = nullptr;
  uint32_t k = 0;
  if (LONG rc = OpenedKey(key, true, &t, &k)) return rc;
  DbModule& m = Module();
  if (name == nullptr) name = kNameless;
  // A longer name would make the file fail to load.
  if (strlen(name) + 1 > kMaxAllowedStringSize) return LONG(ERROR_INVALID_PARAMETER);

  uint32_t last = 0;
  bool damaged = false;
  uint32_t v = FindValue(*t, k, name, &last, &damaged);
  if (v == 0 && damaged) return LONG(ERROR_OUTOFMEMORY);

  uint64_t stored = 0;
  if (data != nullptr && length > 0) stored = uint64_t(length) + (type == 1 && data[length - 1] != 0 ? 1 : 0);
  // Refuse what would take the tables past what a load accepts; the old
  // data's records are given back first, so they count as available.
  uint64_t chunks = (stored + kChunkSize - 1) / kChunkSize;
  uint32_t reusable = v ? ChainLength(*t, t->values[v].firstData) : 0;
  if (chunks > uint64_t(t->data.Available()) + reusable) return LONG(ERROR_OUTOFMEMORY);
  if (v == 0 && (t->values.Available() == 0 || t->strings.Available() == 0)) return LONG(ERROR_OUTOFMEMORY);

  if (v == 0) {
    uint32_t text = t->strings.Allocate(name);
    if (text == 0) return LONG(ERROR_OUTOFMEMORY);
    try {
      v = t->values.Allocate();
    } catch (const std::bad_alloc&) {
      t->strings.Free(text);
      throw;
    }
    if (v == 0) {
      t->strings.Free(text);
      return LONG(ERROR_OUTOFMEMORY);
    }
    t->values[v].name = text;
    if (last != 0) {
      t->values[last].nextValue = v;
    } else {
      t->keys[k].firstValue = v;
    }
  }

  t->values[v].type = type;
  FreeDataChain(*t, t->values[v].firstData);
  t->values[v].firstData = 0;
  t->values[v].length = 0;
  if (stored > 0) {
    uint32_t first = WriteChain(*t, type, data, length, stored);
    if (first == 0) return LONG(ERROR_OUTOFMEMORY);  // the value keeps no data
    t->values[v].firstData = first;
  }
  t->values[v].length = static_cast<uint32_t>(stored);
  NotifyRecord(m, k);
  return 0;
}

// The subkey at `index`; 0 past the end.
uint32_t SubkeyAt(const Tables& t, uint32_t key, DWORD index) {
  uint32_t c = t.keys[key].firstChild;
  for (DWORD i = 0; i < index && t.keys.InUse(c); ++i) {
    if (i >= t.keys.capacity()) return 0;
    c = t.keys[c].nextSibling;
  }
  return t.keys.InUse(c) ? c : 0;
}

// Shared part of the two forms of DbEnumKey: the name of the subkey.
LONG EnumKeyName(DWORD key, DWORD index, const std::string** name) {
  Tables* t = nullptr;
  uint32_t k = 0;
  if (LONG rc = OpenedKey(key, false, &t, &k)) return rc;
  uint32_t c = SubkeyAt(*t, k, index);
  if (c == 0) return LONG(ERROR_NO_MORE_ITEMS);
  *name = t->strings.Get(t->keys[c].name);
  return 0;
}

template <typename Body>
LONG Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return LONG(ERROR_OUTOFMEMORY);
  }
}

}  // namespace

uint32_t ResolveKey(const Tables& t, DWORD key) {
  if (key == HKEY_LOCAL_MACHINE) return t.keys.InUse(kRootKey) ? kRootKey : 0;
  return t.keys.InUse(key) ? key : 0;
}

void NotifyRecord(DbModule& m, uint32_t key, bool pulseOnly) {
  Tables& t = *m.tables;
  if (!t.keys.InUse(key)) return;
  const auto notify = pulseOnly ? PulseSemaphore : AdvanceSemaphore;
  const KeyRecord& r = t.keys[key];
  if (r.keySemId != -1 && r.keySemNum >= 0) notify(r.keySemId, r.keySemNum);
  // The walk up ends at the root, at a free record (a key below a deleted
  // one) and, should the links ever loop, after as many steps as keys.
  uint32_t steps = 0;
  for (uint32_t k = key; t.keys.InUse(k) && steps < t.keys.capacity(); k = t.keys[k].parent, ++steps) {
    const KeyRecord& a = t.keys[k];
    if (a.subtreeSemId != -1 && a.subtreeSemNum >= 0) notify(a.subtreeSemId, a.subtreeSemNum);
  }
}

void RemoveKeySemaphores(DbModule& m, uint32_t key) {
  KeyRecord& r = (*m.tables).keys[key];
  if (r.keySemId != -1) m.semaphores.Remove(m.dir, r.keySemId);
  if (r.subtreeSemId != -1) m.semaphores.Remove(m.dir, r.subtreeSemId);
  r.keySemId = r.subtreeSemId = -1;
  r.keySemNum = r.subtreeSemNum = 0;
}

void DeleteKeyRecord(DbModule& m, uint32_t key) {
  if (!m.tables->keys.InUse(key)) return;
  NotifyRecord(m, key);
  RemoveKeySemaphores(m, key);
  FreeKeyRecord(*m.tables, key);
}

void CloseRecord(DbModule& m, uint32_t key) {
  KeyRecord& r = m.tables->keys[key];
  // Never below 0: a count that wrapped would keep a key that no handle
  // holds, or free one that handles still hold.
  if (r.openCount > 0) --r.openCount;
  if (r.openCount == 0 && r.deleteOnClose) {
    DeleteKeyRecord(m, key);
    return;
  }
  // A close changes nothing: it wakes the watchers waiting now (a watcher
  // whose own handle was closed ends its wait) but counts no change, or a
  // watcher that reads its key through a handle of its own would be woken
  // by its own reads, again and again.
  NotifyRecord(m, key, true);
  if (r.openCount == 0) RemoveKeySemaphores(m, key);
}

}  // namespace kor::config

using namespace kor::config;

LONG DbCreateKey(DWORD base, const char* path, DWORD* key) {
  return Guarded([&] { return WalkPath(base, path, true, key); });
}

LONG DbOpenKey(DWORD base, const char* path, DWORD* key) {
  return Guarded([&] { return WalkPath(base, path, false, key); });
}

LONG DbOpenKeyEx(DWORD base, const char* path, DWORD /*options*/, DWORD /*access*/, DWORD* key) {
  return DbOpenKey(base, path, key);
}

LONG DbCloseKey(DWORD key) {
  return Guarded([&]() -> LONG {
    Tables* t = nullptr;
    uint32_t k = 0;
    if (LONG rc = OpenedKey(key, false, &t, &k)) return rc;
    CloseRecord(Module(), k);
    return 0;
  });
}

LONG DbDeleteKey(DWORD base, const char* name) {
  return Guarded([&]() -> LONG {
    Tables* t = nullptr;
    uint32_t b = 0;
    if (LONG rc = OpenedKey(base, true, &t, &b)) return rc;
    DbModule& m = Module();
    if (name == nullptr) return LONG(ERROR_INVALID_PARAMETER);
    uint32_t previous = 0;
    bool damaged = false;
    uint32_t k = FindSubkey(*t, b, name, &previous, &damaged);
    if (damaged) return LONG(ERROR_BADDB);
    if (k == 0) return LONG(ERROR_FILE_NOT_FOUND);
    KeyRecord& r = t->keys[k];
    if (r.firstChild != 0) return LONG(ERROR_KEY_HAS_CHILDREN);
    if (previous != 0) {
      t->keys[previous].nextSibling = r.nextSibling;
    } else {
      t->keys[b].firstChild = r.nextSibling;
    }
    r.nextSibling = 0;
    if (r.openCount != 0) {
      r.deleteOnClose = 1;
    } else {
      DeleteKeyRecord(m, k);
    }
    NotifyRecord(m, b);
    return 0;
  });
}

LONG DbDeleteValue(DWORD key, const char* name) {
  return Guarded([&]() -> LONG {
    Tables* t = nullptr;
    uint32_t k = 0;
    if (LONG rc = OpenedKey(key, true, &t, &k)) return rc;
    DbModule& m = Module();
    if (name == nullptr) return LONG(ERROR_INVALID_PARAMETER);
    uint32_t previous = 0, steps = 0;
    for (uint32_t v = t->keys[k].firstValue; t->values.InUse(v) && steps < t->values.capacity();
         previous = v, v = t->values[v].nextValue, ++steps) {
      const std::string* text = t->strings.Get(t->values[v].name);
      if (text == nullptr) return LONG(ERROR_BADDB);
      if (*text != name) continue;  // letter case counts here
      if (previous != 0) {
        t->values[previous].nextValue = t->values[v].nextValue;
      } else {
        t->keys[k].firstValue = t->values[v].nextValue;
      }
      FreeValue(*t, v);
      NotifyRecord(m, k);
      return 0;
    }
    return LONG(ERROR_FILE_NOT_FOUND);
  });
}

LONG DbQueryValue(DWORD key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  Tables* t = nullptr;
  uint32_t k = 0;
  if (LONG rc = OpenedKey(key, false, &t, &k)) return rc;
  uint32_t last = 0;
  bool damaged = false;
  uint32_t v = FindValue(*t, k, name ? name : kNameless, &last, &damaged);
  if (v == 0) return LONG(ERROR_FILE_NOT_FOUND);
  if (type != nullptr) *type = t->values[v].type;
  return ReadData(*t, t->values[v], data, size);
}

LONG DbSetValue(DWORD key, const char* name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD length) {
  return Guarded([&] { return SetValue(key, name, type, data, length); });
}

LONG DbEnumKey(DWORD key, DWORD index, char* name, DWORD* nameSize) {
  const std::string* text = nullptr;
  LONG rc = EnumKeyName(key, index, &text);
  if (rc != 0) return rc;
  if (nameSize == nullptr) return LONG(ERROR_INVALID_PARAMETER);
  if (text == nullptr) return LONG(ERROR_BADDB);
  DWORD need = static_cast<DWORD>(text->size() + 1);
  if (*nameSize < need) {
    if (name != nullptr) return LONG(ERROR_MORE_DATA);
    *nameSize = need;
    return 0;
  }
  *nameSize = need;
  if (name != nullptr) memcpy(name, text->c_str(), need);
  return 0;
}

LONG DbEnumKeySized(DWORD key, DWORD index, char* name, DWORD nameSize) {
  const std::string* text = nullptr;
  LONG rc = EnumKeyName(key, index, &text);
  if (rc != 0) return rc;
  if (text == nullptr) return LONG(ERROR_BADDB);
  DWORD need = static_cast<DWORD>(text->size() + 1);
  if (nameSize < need) return name != nullptr ? LONG(ERROR_MORE_DATA) : 0;
  if (name != nullptr) memcpy(name, text->c_str(), need);
  return 0;
}

LONG DbEnumValue(DWORD key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                 DWORD* dataSize) {
  Tables* t = nullptr;
  uint32_t k = 0;
  if (LONG rc = OpenedKey(key, false, &t, &k)) return rc;
  uint32_t v = t->keys[k].firstValue;
  for (DWORD i = 0; i < index && t->values.InUse(v); ++i) {
    if (i >= t->values.capacity()) return LONG(ERROR_NO_MORE_ITEMS);
    v = t->values[v].nextValue;
  }
  if (!t->values.InUse(v)) return LONG(ERROR_NO_MORE_ITEMS);
  const ValueRecord& value = t->values[v];
  if (nameSize != nullptr) {
    const std::string* text = t->strings.Get(value.name);
    if (text == nullptr) return LONG(ERROR_BADDB);
    DWORD need = static_cast<DWORD>(text->size() + 1);
    if (*nameSize < need) {
      if (name != nullptr) return LONG(ERROR_MORE_DATA);
      *nameSize = need;
      return 0;
    }
    *nameSize = need;
    if (name != nullptr) memcpy(name, text->c_str(), need);
  } else if (name != nullptr) {
    return LONG(ERROR_INVALID_PARAMETER);
  }
  if (type != nullptr) *type = value.type;
  return ReadData(*t, value, data, dataSize);
}

const KeyRecord* DbLookupKey(DWORD key) {
  Tables* t = Loaded();
  if (t == nullptr) return nullptr;
  uint32_t k = ResolveKey(*t, key);
  return k == 0 ? nullptr : &t->keys[k];
}

void DbNotifyKey(DWORD key) {
  Tables* t = Loaded();
  if (t == nullptr) return;
  uint32_t k = ResolveKey(*t, key);
  if (k != 0) NotifyRecord(Module(), k);
}

LONG DbWatchKey(DWORD key, bool subtree, int* semId, int* semNumber) {
  return Guarded([&]() -> LONG {
    *semId = -1;
    *semNumber = 0;
    Tables* t = Loaded();
    uint32_t k = t ? ResolveKey(*t, key) : 0;
    if (k == 0) return LONG(ERROR_INVALID_HANDLE);
    DbModule& m = Module();
    KeyRecord& r = t->keys[k];
    int32_t& id = subtree ? r.subtreeSemId : r.keySemId;
    int32_t& number = subtree ? r.subtreeSemNum : r.keySemNum;
    if (id == -1) {
      int made = m.semaphores.Create(m.dir);
      if (made < 0) return LONG(ERROR_CREATE_FAILED);
      id = made;
      number = 0;
    }
    *semId = id;
    *semNumber = number;
    return 0;
  });
}
