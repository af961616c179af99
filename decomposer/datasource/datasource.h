// Data sources: random read access by 64-bit offset to a body of bytes,
// whatever holds them (memory blocks, a C library file, a decomposer file).
// A reader keeps a window record and asks the data source to fill it with
// the stretch that holds an offset; the window then points into the data
// source's own buffers, so nothing is copied until the reader takes bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "decomposer/foundation/attributes.h"
#include "decomposer/foundation/mutex.h"
#include "decomposer/foundation/refcounted.h"
#include "decomposer/foundation/status.h"

namespace dataSource {

using foundation::Status;

// The window a reader owns and a data source fills.
struct DataWindow {
  // The tag a data source writes into a window it filled (the two words
  // 0x54364A32, 0x47315239 in memory order).
  static constexpr uint64_t kValidTag = 0x4731523954364A32ull;

  uint32_t owner = 0;  // never touched by data sources
  const uint8_t* buffer = nullptr;
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t end = 0;
  uint64_t tag = 0;

  bool Valid() const { return tag == kValidTag; }
  bool Covers(uint64_t offset) const { return Valid() && buffer && start <= offset && offset < end; }
  // Clears every field but the first.
  void Reset() {
    buffer = nullptr;
    start = length = end = tag = 0;
  }
  void Fill(const uint8_t* data, uint64_t from, uint64_t count) {
    tag = 0;
    buffer = data;
    start = from;
    length = count;
    end = from + count;
    tag = kValidTag;
  }
};

enum DataStatusCode : int32_t {
  DATA_STATUS_FILE_NOT_FOUND = 0,
  DATA_STATUS_IO_ERROR = 1,
  DATA_STATUS_DATA_UNAVAILABLE = 2,
};

class DataStatus {
 public:
  static const char* GetTypeName() { return "DataStatus"; }
  static const char* const* CodeNames();
  static constexpr uint32_t kCodeNameCount = 3;
};

Status MakeDataStatus(int32_t code, const char* location);
Status& AddDataStatus(int32_t code, Status& status, const char* location);

// The static keys of the data-source library.
const foundation::AttributeKey& SizeKey();     // "size": the data's length, 64-bit
const foundation::AttributeKey& PathKey();     // "path"
const foundation::AttributeKey& DecFastKey();  // "DecFast"

class DataSource;

class IDataSource : public foundation::ReferenceCounted {
 public:
  IDataSource() = default;
  ~IDataSource() override;

  using foundation::ReferenceCounted::Release;

  virtual void AttachTo(DataSource& handle);
  // Takes the window back: it loses its tag.
  virtual Status Release(DataWindow& window) = 0;
  // Fills the window with the stretch that holds `index`; the result is
  // also left in `status`.
  virtual Status LoadDataForIndex(uint64_t index, uint32_t sizeHint, DataWindow& window, Status& status) = 0;

  // The data source's properties: the first attribute collection.
  virtual Status GetKeyCount(uint32_t& count);
  virtual Status GetKey(uint32_t index, foundation::AttributeKey& key);
  virtual Status GetValueCount(const foundation::AttributeKey& key, uint32_t& count);
  virtual Status GetAttribute(const foundation::AttributeKey& key, uint32_t index, foundation::AttributeValue& value);
  virtual Status AddValue(const foundation::AttributeKey& key, const foundation::AttributeValue& value);
  virtual Status RemoveValue(const foundation::AttributeKey& key, const foundation::AttributeValue& value);

  Status GetAttributeCollectionCount(uint32_t& count);
  Status GetAttributeCollection(uint32_t index, foundation::AttributeCollection& collection);
  Status AddAttributeCollection(const foundation::AttributeCollection& collection);

 protected:
  foundation::Mutex mutex_;

 private:
  std::vector<foundation::AttributeCollection>* collections_ = nullptr;
};

// The handle readers hold; copies share the implementation.
class DataSource {
 public:
  DataSource() = default;
  DataSource(const DataSource& other);
  DataSource& operator=(const DataSource& other);
  virtual ~DataSource();

  bool IsEmpty() const { return impl_ == nullptr; }
  IDataSource* Implementation() const { return impl_; }
  // Binds the handle to `impl`, taking a reference (null empties it).
  void Attach(IDataSource* impl);

  Status LoadDataForIndex(uint64_t index, uint32_t sizeHint, DataWindow& window, Status& status);
  void Release(DataWindow& window);
  Status GetAttributeCollectionCount(uint32_t& count);
  Status GetAttributeCollection(uint32_t index, foundation::AttributeCollection& collection);
  Status AddAttributeCollection(const foundation::AttributeCollection& collection);

 private:
  IDataSource* impl_ = nullptr;
};

// One memory range. Owned data (flag 1) comes from malloc and is freed with
// free. Assignment moves ownership.
class MemoryDefinition {
 public:
  MemoryDefinition() = default;
  MemoryDefinition(const void* data, uint32_t length, uint32_t owns)
      : data_(static_cast<const uint8_t*>(data)), length_(length), owns_(owns) {}
  MemoryDefinition(const MemoryDefinition&) = delete;
  MemoryDefinition& operator=(MemoryDefinition& other);
  ~MemoryDefinition();

  const uint8_t* GetData() const { return data_; }
  uint32_t GetLength() const { return length_; }
  uint32_t GetOwns() const { return owns_; }

 private:
  void Free();
  const uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t owns_ = 0;
};

// Chunks of memory in order; when `owns` is set the data source destroys
// the definitions (an array from new[]) with itself.
Status MakeMemoryDataSource(MemoryDefinition* definitions, uint32_t count, bool owns, DataSource& out);
// A file read through the C library in extents under a memory cap.
Status MakeFileDataSource(const char* path, uint32_t memoryCap, DataSource& out, uint32_t minimumExtents);

// The cached stretch of a file data source.
struct Extent {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t* buffer = nullptr;  // malloc
  std::vector<DataWindow*> users;
};

// The extent cache that the file and decomposer-file data sources share:
// extents of one size read at aligned offsets, kept under a memory cap,
// windows registered with the extent they point into.
class ExtentCache {
 public:
  ~ExtentCache() { Clear(); }

  Extent* Find(uint64_t index);
  // Removes the window from the extent it uses, if any.
  void Detach(DataWindow* window);
  // Registers the window with the extent and fills it.
  void Attach(Extent* extent, DataWindow* window);
  // Frees extents without users until `needed` bytes fit under the cap.
  bool Evict(uint64_t needed, uint64_t cap);
  // Adds an extent; it becomes the current one.
  Extent* Add(uint64_t offset, uint8_t* buffer, uint32_t length);
  // Takes over a malloc'ed buffer of `asked` bytes of which `got` were read,
  // shrunk to what was read, as a new extent. False (the buffer freed) when
  // memory runs out.
  bool Keep(uint64_t offset, uint8_t* buffer, size_t got, size_t asked);
  // Drops every extent; their windows lose their tags.
  void Clear();

  Extent* current = nullptr;
  uint64_t held = 0;

 private:
  void Remove(size_t i);
  std::vector<Extent*> extents_;
  std::map<DataWindow*, Extent*> windows_;
};

class MemoryDataSourceImpl : public IDataSource {
 public:
  MemoryDataSourceImpl(MemoryDefinition* definitions, uint32_t count, bool owns);
  ~MemoryDataSourceImpl() override;

  Status Release(DataWindow& window) override;
  Status LoadDataForIndex(uint64_t index, uint32_t sizeHint, DataWindow& window, Status& status) override;
  uint64_t Total() const { return total_; }

 private:
  MemoryDefinition* definitions_;
  bool owns_;
  uint32_t count_;
  uint64_t total_ = 0;
  uint32_t cursorChunk_ = 0;
  uint64_t cursorStart_ = 0;
  foundation::Mutex ownMutex_;
};

class FileDataSourceImpl : public IDataSource {
 public:
  FileDataSourceImpl(const char* path, uint32_t memoryCap, uint32_t minimumExtents);
  ~FileDataSourceImpl() override;

  Status Open();
  Status Release(DataWindow& window) override;
  Status LoadDataForIndex(uint64_t index, uint32_t sizeHint, DataWindow& window, Status& status) override;
  uint32_t ExtentSize() const { return extentSize_; }

 private:
  Status LoadExtent(uint64_t index);

  char* path_ = nullptr;
  Status construction_;
  FILE* stream_ = nullptr;
  uint64_t size_ = 0;
  uint32_t cap_;
  uint32_t extentSize_ = 0;
  ExtentCache cache_;
  foundation::Mutex ownMutex_;
};

}  // namespace dataSource
