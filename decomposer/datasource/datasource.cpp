/*
 * Serves data by 64-bit index as windows that point straight into buffers the source holds, either
 * a list of memory chunks or aligned extents of a file read into a capped cache. DataSource is a
 * counted handle that forwards to an IDataSource; the base class keeps attribute collections under
 * mutex_, while each implementation guards its loading state with ownMutex_. A file load looks in
 * the ExtentCache, reads an extent on a miss, evicting unused ones if needed, and then attaches
 * the window to it. An attached window pins its extent against eviction until it is released or
 * moves on. A window left without data has its tag set to 0.
 */
#include "decomposer/datasource/datasource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dataSource {

using foundation::AddSystemStatus;
using foundation::AttributeCollection;
using foundation::AttributeKey;
using foundation::AttributeValue;
using foundation::MakeStatus;

namespace {

// The array has kCodeNameCount places whatever is listed, so a count raised without a new name
// leaves a null entry at the end.
const char* const kDataCodeNames[DataStatus::kCodeNameCount] = {
    "DATA_STATUS_FILE_NOT_FOUND",
    "DATA_STATUS_IO_ERROR",
    "DATA_STATUS_DATA_UNAVAILABLE",
};

// Turns an exception thrown while a list grows into a status.
template <typename F>
Status Guarded(F f) {
  try {
    // bad_alloc derives from std::exception, so its handler has to come before the general one to
    // keep its own status. A thrown Status is returned as it is.
    return f();
  } catch (const std::bad_alloc&) {
    return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID31");
  } catch (const Status& s) {
    return s;
  } catch (const std::exception&) {
    return MakeStatus(foundation::SYSTEM_STATUS_CONVERTED_EXCEPTION, "D_ID32");
  }
}

Status AddSize(IDataSource& source, uint64_t size) {
  AttributeValue value(size, foundation::ATTRIBUTE_COPIED);
  return source.AddValue(SizeKey(), value);
}

}  // namespace

// --- Data status ----------------------------------------------------------------

const char* const* DataStatus::CodeNames() { return kDataCodeNames; }

// The new entry receives `status` in its constructor, so the pointer is only tested here and not
// kept. If building it throws, the reserve status, when there is one, replaces the whole of
// `status`, since making another entry could fail the same way.
Status& AddDataStatus(int32_t code, Status& status, const char* location) {
  try {
    auto* e = new (std::nothrow) foundation::GenericIStatus(foundation::STATUS_ERROR, code, DataStatus::GetTypeName(),
                                                            location, kDataCodeNames, DataStatus::kCodeNameCount,
                                                            status);
    if (!e) AddSystemStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, status, "D_ID5");
  } catch (...) {
    if (const Status* reserve = foundation::SystemStatus::Reserve()) status = *reserve;
  }
  return status;
}

Status MakeDataStatus(int32_t code, const char* location) {
  Status s;
  return AddDataStatus(code, s, location);
}

const AttributeKey& SizeKey() {
  // The length counts the terminating zero: 4 letters and 1 make 5 here, and "DecFast" makes 8.
  static const AttributeKey key("size", 5, foundation::ATTRIBUTE_COPIED);
  return key;
}
const AttributeKey& PathKey() {
  static const AttributeKey key("path", 5, foundation::ATTRIBUTE_COPIED);
  return key;
}
const AttributeKey& DecFastKey() {
  static const AttributeKey key("DecFast", 8, foundation::ATTRIBUTE_COPIED);
  return key;
}

// --- Base ------------------------------------------------------------------------

IDataSource::~IDataSource() { delete collections_; }

void IDataSource::AttachTo(DataSource& handle) { handle.Attach(this); }

// Expands to several statements, with the lock guard a local of the calling method, so the lock
// lasts until that method returns. It has to be the last thing in the body. `missing` is evaluated
// only when there is no first collection, and a list that exists but is empty counts as that.
#define WITH_FIRST_COLLECTION(missing, call)                       \
  Status locked;                                                   \
  foundation::Lock guard(mutex_, locked);                          \
  if (!collections_ || collections_->empty()) return missing;      \
  return (*collections_)[0].call

Status IDataSource::GetKeyCount(uint32_t& count) {
  count = 0;
  // A source without attributes has zero keys and is no error here, unlike in the calls below.
  WITH_FIRST_COLLECTION(Status(), GetKeyCount(count));
}
Status IDataSource::GetKey(uint32_t index, AttributeKey& key) {
  WITH_FIRST_COLLECTION(MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, "D_ID14"), GetKey(index, key));
}
Status IDataSource::GetValueCount(const AttributeKey& key, uint32_t& count) {
  WITH_FIRST_COLLECTION(MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, "D_ID15"), GetValueCount(key, count));
}
Status IDataSource::GetAttribute(const AttributeKey& key, uint32_t index, AttributeValue& value) {
  WITH_FIRST_COLLECTION(MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, "D_ID16"),
                        GetAttribute(key, index, value));
}
Status IDataSource::RemoveValue(const AttributeKey& key, const AttributeValue& value) {
  WITH_FIRST_COLLECTION(foundation::MakeAttributeStatus(foundation::ATTRIBUTE_STATUS_KEY_NOT_FOUND, "D_ID18"),
                        RemoveValue(key, value));
}
#undef WITH_FIRST_COLLECTION

// Creates the list and its first collection on first use. If a step fails midway, an empty list
// may remain, which the readers treat like no list and the next call fills.
Status IDataSource::AddValue(const AttributeKey& key, const AttributeValue& value) {
  Status locked;
  foundation::Lock guard(mutex_, locked);
  return Guarded([&]() -> Status {
    if (!collections_) {
      collections_ = new (std::nothrow) std::vector<AttributeCollection>();
      if (!collections_) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID17");
    }
    if (collections_->empty()) {
      AttributeCollection first;
      // A collection can be constructed and still have no implementor, so it is tested before it
      // enters the list.
      if (!first.Implementor()) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID17");
      collections_->push_back(first);
    }
    return (*collections_)[0].AddValue(key, value);
  });
}

Status IDataSource::GetAttributeCollectionCount(uint32_t& count) {
  Status locked;
  foundation::Lock guard(mutex_, locked);
  count = collections_ ? static_cast<uint32_t>(collections_->size()) : 0;
  return Status();
}

Status IDataSource::GetAttributeCollection(uint32_t index, AttributeCollection& collection) {
  Status locked;
  foundation::Lock guard(mutex_, locked);
  // An index past the end leaves `collection` as it was and still returns OK; only the count tells
  // the two cases apart.
  if (collections_ && index < collections_->size()) collection = (*collections_)[index];
  return Status();
}

Status IDataSource::AddAttributeCollection(const AttributeCollection& collection) {
  Status locked;
  foundation::Lock guard(mutex_, locked);
  return Guarded([&]() -> Status {
    if (!collections_) {
      collections_ = new (std::nothrow) std::vector<AttributeCollection>();
      if (!collections_) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID17");
    }
    // On a source with no collection yet, this one becomes number 0, the one the calls by key work
    // on.
    collections_->push_back(collection);
    return Status();
  });
}

// --- Handle ------------------------------------------------------------------------

DataSource::DataSource(const DataSource& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

DataSource& DataSource::operator=(const DataSource& other) {
  if (impl_ == other.impl_) return *this;
  // The new reference is taken before the old one is dropped: releasing the old source could
  // otherwise destroy the new one, if the old held its last reference.
  if (other.impl_) other.impl_->AddRef();
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  return *this;
}

DataSource::~DataSource() {
  if (impl_) impl_->Release();
}

// Attaching null empties the handle. The handle takes a reference of its own, so a caller that
// holds one must still release it.
void DataSource::Attach(IDataSource* impl) {
  if (impl == impl_) return;
  if (impl) impl->AddRef();
  if (impl_) impl_->Release();
  impl_ = impl;
}

Status DataSource::LoadDataForIndex(uint64_t index, uint32_t sizeHint, DataWindow& window, Status& status) {
  if (!impl_) {
    status = MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "D_ID1");
    return status;
  }
  return impl_->LoadDataForIndex(index, sizeHint, window, status);
}

void DataSource::Release(DataWindow& window) {
  if (impl_) (void)impl_->Release(window);
}

Status DataSource::GetAttributeCollectionCount(uint32_t& count) {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "D_ID2");
  return impl_->GetAttributeCollectionCount(count);
}

Status DataSource::GetAttributeCollection(uint32_t index, AttributeCollection& collection) {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "D_ID3");
  return impl_->GetAttributeCollection(index, collection);
}

Status DataSource::AddAttributeCollection(const AttributeCollection& collection) {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "D_ID4");
  return impl_->AddAttributeCollection(collection);
}

// --- Memory definitions and data sources ----------------------------------------

void MemoryDefinition::Free() {
  // An owned buffer goes back through free(), so it must have come from malloc or its kin.
  if (owns_ == 1 && data_) free(const_cast<uint8_t*>(data_));
  data_ = nullptr;
  owns_ = 0;
}

// Takes a non-const source because ownership moves: `other` keeps its pointer and length but no
// longer frees the buffer, and may use it only as long as the new owner lives.
MemoryDefinition& MemoryDefinition::operator=(MemoryDefinition& other) {
  if (this == &other) return *this;
  Free();
  data_ = other.data_;
  length_ = other.length_;
  owns_ = other.owns_;
  if (other.owns_ == 1) other.owns_ = 0;
  return *this;
}

MemoryDefinition::~MemoryDefinition() { Free(); }

MemoryDataSourceImpl::MemoryDataSourceImpl(MemoryDefinition* definitions, uint32_t count, bool owns)
    : definitions_(definitions), owns_(owns), count_(definitions ? count : 0) {
  // Chunks of 10, 20 and 5 bytes give a total of 35; chunk 1 then covers indexes 10 to 29.
  for (uint32_t i = 0; i < count_; ++i) total_ += definitions_[i].GetLength();
  Status s = AddSize(*this, total_);
  if (!s.IsOK()) {
    AddSystemStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, s, "D_ID30");
    // The constructor is about to throw, so this class's destructor will not run and owned
    // definitions must be deleted here.
    if (owns_) delete[] definitions_;
    definitions_ = nullptr;
    throw s;
  }
}

MemoryDataSourceImpl::~MemoryDataSourceImpl() {
  if (owns_) delete[] definitions_;
}

// Windows point into the definitions' own data and nothing is recorded about them, so there is
// nothing to give back.
Status MemoryDataSourceImpl::Release(DataWindow& /*window*/) { return Status(); }

Status MemoryDataSourceImpl::LoadDataForIndex(uint64_t index, uint32_t /*sizeHint*/, DataWindow& window,
                                              Status& status) {
  Status locked;
  foundation::Lock guard(ownMutex_, locked);
  uint32_t chunk = 0;
  uint64_t start = 0;
  if (index < total_) {
    // The cursor names the chunk after the last one served, so reading forward needs no walk from
    // the start. With chunks of 10, 20 and 5, index 12 serves chunk 1 and leaves the cursor at
    // chunk 2, start 30; index 30 begins there, while index 12 again walks from chunk 0.
    if (index >= cursorStart_ && cursorChunk_ < count_) {
      chunk = cursorChunk_;
      start = cursorStart_;
    }
    for (; chunk < count_; ++chunk) {
      const MemoryDefinition& d = definitions_[chunk];
      uint64_t end = start + d.GetLength();
      if (end > index) {
        // A chunk with a length but no data ends in the out-of-range status below.
        if (!d.GetData()) break;
        window.Fill(d.GetData(), start, d.GetLength());
        cursorChunk_ = chunk + 1;
        cursorStart_ = end;
        status = Status();
        return status;
      }
      start = end;
    }
  }
  window.tag = 0;
  // Failure adds an entry to what `status` already holds, whereas success replaces it.
  AddSystemStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, status, nullptr);
  return status;
}

Status MakeMemoryDataSource(MemoryDefinition* definitions, uint32_t count, bool owns, DataSource& out) {
  MemoryDataSourceImpl* impl = new (std::nothrow) MemoryDataSourceImpl(definitions, count, owns);
  if (!impl) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, nullptr);
  // Attaching takes the reference that keeps the new source alive.
  impl->AttachTo(out);
  return Status();
}

// --- Extent cache ------------------------------------------------------------------

Extent* ExtentCache::Find(uint64_t index) {
  // The extent used last is tried first, as neighbouring reads mostly fall into it; the rest are
  // searched one by one.
  if (current && current->offset <= index && index < current->offset + current->length) return current;
  for (Extent* e : extents_)
    if (e->offset <= index && index < e->offset + e->length) return e;
  return nullptr;
}

// The extent stays cached; once its last window is gone it merely becomes open to eviction.
void ExtentCache::Detach(DataWindow* window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  auto& users = it->second->users;
  users.erase(std::remove(users.begin(), users.end(), window), users.end());
  windows_.erase(it);
}

void ExtentCache::Attach(Extent* extent, DataWindow* window) {
  auto it = windows_.find(window);
  // A window belongs to at most one extent. Left in the old list as well, it would pin that extent
  // for good.
  if (it != windows_.end() && it->second != extent) Detach(window);
  if (std::find(extent->users.begin(), extent->users.end(), window) == extent->users.end())
    extent->users.push_back(window);
  windows_[window] = extent;
  window->Fill(extent->buffer, extent->offset, extent->length);
}

void ExtentCache::Remove(size_t i) {
  Extent* e = extents_[i];
  // The buffer is about to be freed, so each window still on it is marked as empty first and
  // forgotten in the map.
  for (DataWindow* w : e->users) {
    w->tag = 0;
    windows_.erase(w);
  }
  held -= e->length;
  if (current == e) current = nullptr;
  extents_.erase(extents_.begin() + static_cast<std::ptrdiff_t>(i));
  free(e->buffer);
  delete e;
}

// Drops extents without users, oldest first, until `needed` more bytes fit under `cap`; false when
// those in use leave too little room. With a cap of 32768 and 8192 needed, held must come down to
// 24576. Testing held <= cap first keeps the unsigned subtraction from wrapping.
bool ExtentCache::Evict(uint64_t needed, uint64_t cap) {
  bool removed = true;
  while (removed && !(held <= cap && cap - held >= needed)) {
    removed = false;
    for (size_t i = 0; i < extents_.size();) {
      if (extents_[i]->users.empty()) {
        // Removing shifts the later extents down, so `i` already names the next one and is not
        // advanced.
        Remove(i);
        removed = true;
        if (held <= cap && cap - held >= needed) break;
      } else {
        ++i;
      }
    }
  }
  return held <= cap && cap - held >= needed;
}

Extent* ExtentCache::Add(uint64_t offset, uint8_t* buffer, uint32_t length) {
  Extent* e = new Extent();
  e->offset = offset;
  e->buffer = buffer;
  e->length = length;
  try {
    extents_.push_back(e);
  } catch (...) {
    // Only the extent record is deleted; on a throw the buffer still belongs to the caller.
    delete e;
    throw;
  }
  held += length;
  current = e;
  return e;
}

// Takes over the buffer whatever happens: it is cached or freed. `got` must not be 0, which
// LoadExtent sees to. A file of 10000 bytes with 4096-byte extents has a last one of 1808, so the
// buffer is shrunk; if realloc fails, the larger one stays valid and is kept.
bool ExtentCache::Keep(uint64_t offset, uint8_t* buffer, size_t got, size_t asked) {
  if (got < asked) {
    if (uint8_t* smaller = static_cast<uint8_t*>(realloc(buffer, got))) buffer = smaller;
  }
  try {
    Add(offset, buffer, static_cast<uint32_t>(got));
  } catch (...) {
    free(buffer);
    return false;
  }
  return true;
}

void ExtentCache::Clear() {
  while (!extents_.empty()) Remove(extents_.size() - 1);
  windows_.clear();
  current = nullptr;
  held = 0;
}

// --- File data source ----------------------------------------------------------------

FileDataSourceImpl::FileDataSourceImpl(const char* path, uint32_t memoryCap, uint32_t minimumExtents)
    : cap_(memoryCap) {
  // A constructor has no result to return, so failures wait in construction_ until Open reports
  // them.
  if (memoryCap < 3) {
    construction_ = MakeStatus(foundation::SYSTEM_STATUS_INVALID_PARAMETER, "D_ID23");
    return;
  }
  uint32_t c = minimumExtents == 0 ? 1 : minimumExtents;
  // Keeps memoryCap / c at 1 or more. A quotient of 0 would shift the extent size down to 0, and
  // LoadExtent divides by it.
  if (c > memoryCap) c = memoryCap;
  uint32_t size = 0x800000;
  while (size > memoryCap) size >>= 1;
  while (size > memoryCap / c) size >>= 1;
  // The largest power of two, up to 0x800000, of which c extents fit under the cap: a cap of 32768
  // with c = 3 allows 10922 bytes each and gives 8192.
  extentSize_ = size;
  size_t n = path ? strlen(path) + 1 : 0;
  path_ = n ? new (std::nothrow) char[n] : nullptr;
  if (!path_) {
    construction_ = MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID22");
    return;
  }
  memcpy(path_, path, n);
}

FileDataSourceImpl::~FileDataSourceImpl() {
  if (stream_) fclose(stream_);
  // Marks windows still attached as empty through their stored addresses, so a window must be
  // released before it is destroyed.
  cache_.Clear();
  delete[] path_;
}

Status FileDataSourceImpl::Open() {
  if (!construction_.IsOK()) return construction_;
  stream_ = fopen(path_, "rbe");
  if (!stream_) return MakeDataStatus(DATA_STATUS_FILE_NOT_FOUND, nullptr);
  struct stat64 st;
  if (fstat64(fileno(stream_), &st) != 0) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "D_ID24");
  // The size is taken once; later loads check their index against this value even if the file
  // changes.
  size_ = static_cast<uint64_t>(st.st_size);
  return AddSize(*this, size_);
}

Status FileDataSourceImpl::Release(DataWindow& window) {
  Status locked;
  foundation::Lock guard(ownMutex_, locked);
  cache_.Detach(&window);
  window.tag = 0;
  return Status();
}

// Runs with ownMutex_ held by LoadDataForIndex. Room is made before the buffer is allocated, so
// the cached bytes stay within the cap.
Status FileDataSourceImpl::LoadExtent(uint64_t index) {
  const uint64_t s = extentSize_;
  if (cache_.held + s >= cap_) {
    if (!cache_.Evict(s, cap_) || cache_.held >= cap_) return MakeDataStatus(DATA_STATUS_DATA_UNAVAILABLE, "D_ID25");
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(s));
  if (!buffer) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID27");
  // Index 10000 with 8192-byte extents reads from 8192. Aligned starts keep extents from
  // overlapping.
  uint64_t aligned = index - index % s;
  if (fseeko(stream_, static_cast<off_t>(aligned), SEEK_SET) != 0) {
    free(buffer);
    return MakeDataStatus(DATA_STATUS_IO_ERROR, "D_ID26");
  }
  size_t got = fread(buffer, 1, s, stream_);
  if (got == 0) {
    free(buffer);
    // The file shrank under us: nothing to serve at this offset.
    return ferror(stream_) ? MakeDataStatus(DATA_STATUS_IO_ERROR, "D_ID26")
                           : MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr);
  }
  // Keep has already freed the buffer when it returns false.
  if (!cache_.Keep(aligned, buffer, got, s)) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID27");
  return Status();
}

Status FileDataSourceImpl::LoadDataForIndex(uint64_t index, uint32_t /*sizeHint*/, DataWindow& window,
                                            Status& status) {
  Status locked;
  foundation::Lock guard(ownMutex_, locked);
  if (index >= size_ || !stream_) {
    cache_.Detach(&window);
    window.tag = 0;
    status = MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr);
    return status;
  }
  Extent* extent = cache_.Find(index);
  if (extent) {
    cache_.current = extent;
  } else {
    // The window lets go of its old extent before the load. Where the cap has room for one extent
    // only, it would otherwise block the eviction its own load needs.
    cache_.Detach(&window);
    Status loaded = LoadExtent(index);
    if (!loaded.IsOK()) {
      window.tag = 0;
      status = loaded;
      return status;
    }
    extent = cache_.Find(index);
    // A short read, as when the file has shrunk, can leave an extent that ends before the index.
    if (!extent) {
      window.tag = 0;
      status = MakeDataStatus(DATA_STATUS_DATA_UNAVAILABLE, "D_ID28");
      return status;
    }
  }
  // Attaching grows the cache's lists and may throw; Guarded turns that into the status.
  status = Guarded([&]() -> Status {
    cache_.Attach(extent, &window);
    return Status();
  });
  return status;
}

Status MakeFileDataSource(const char* path, uint32_t memoryCap, DataSource& out, uint32_t minimumExtents) {
  // Emptied first, so `out` holds no earlier source after a failure.
  out.Attach(nullptr);
  FileDataSourceImpl* impl = new (std::nothrow) FileDataSourceImpl(path, memoryCap, minimumExtents);
  if (!impl) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID29");
  // A reference held here during the open. Attaching adds the handle's own, so the release below
  // destroys the source only if opening failed.
  impl->AddRef();
  Status opened = impl->Open();
  if (opened.IsOK()) impl->AttachTo(out);
  // The class's own Release, which takes a window, hides the base's reference-dropping one, hence
  // the qualified name.
  impl->ReferenceCounted::Release();
  return opened;
}

}  // namespace dataSource
