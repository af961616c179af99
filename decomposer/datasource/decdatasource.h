// Data sources over files of the decomposer's file system (real files and
// "mem://" memory files), read through the calling thread's dec_* calls in
// extents under a memory cap. The first read uses 512-byte extents, so an
// object that is only sniffed costs little; the second switches for good to
// extents of up to 1 MiB (32 KiB under the usual cap of 32768 bytes).
#pragma once

#include <sys/stat.h>

#include "decomposer/datasource/datasource.h"
#include "decomposer/io/fileops.h"

namespace dataSource {

class DecFSDataSourceImpl : public IDataSource {
 public:
  // A cap below 3 leaves no room for any extent: refused here (code 3), so
  // that no later load divides by an extent size of 0.
  DecFSDataSourceImpl(const char* path, uint32_t memoryCap, uint32_t minimumExtents);
  ~DecFSDataSourceImpl() override;

  // opened, when given, is a stream of the path already open for reading:
  // the data source takes it (and closes it, whatever the result).
  Status Initialize(DecFile opened = nullptr);
  Status Release(DataWindow& window) override;
  Status LoadDataForIndex(uint64_t index, uint32_t sizeHint, DataWindow& window, Status& status) override;
  uint32_t ExtentSize() const { return extentSize_; }

 private:
  Status LoadExtent(uint64_t index);

  foundation::Mutex ownMutex_;
  struct stat64 stat_ {};
  char* path_ = nullptr;
  Status construction_;
  DecFile stream_ = nullptr;
  uint64_t size_ = 0;
  uint32_t cap_;
  uint32_t extentSize_ = 0;
  ExtentCache cache_;
  uint32_t minimumExtents_;
  uint32_t warmUp_ = 2;
};

// What callers get: a thin wrapper over a DecFSDataSourceImpl built for it.
class DecDataSourceImpl : public IDataSource {
 public:
  DecDataSourceImpl() = default;
  ~DecDataSourceImpl() override;

  Status Build(const char* path, uint32_t memoryCap, DecFile opened = nullptr);
  Status Release(DataWindow& window) override;
  Status LoadDataForIndex(uint64_t index, uint32_t sizeHint, DataWindow& window, Status& status) override;

 private:
  DataSource inner_;
};

namespace DecDataSource {
// opened: as in DecFSDataSourceImpl::Initialize.
Status InitializeDataSource(const char* path, uint32_t memoryCap, DataSource& out, DecFile opened = nullptr);
}
namespace DecFSDataSource {
Status InitializeDataSource(const char* path, uint32_t memoryCap, DataSource& out, uint32_t minimumExtents,
                            DecFile opened = nullptr);
}

}  // namespace dataSource
