/*
 * Serves windows into one file from cached extents, each read at an offset aligned to the extent
 * size. A factory builds the reference-counted object, passes it the caller's stream if there is
 * one, and attaches it to the output handle only once the file is open and measured. Loads and
 * window releases take one lock because they share the stream position, the cache and the warm-up
 * countdown. A thin outer object forwards both calls to the inner one it built.
 */
#include "decomposer/datasource/decdatasource.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "decomposer/io/deccalls.h"

namespace dataSource {

using foundation::MakeStatus;

namespace {

// Works only inside a catch block: it rethrows the current exception to sort it by type, and a
// thrown Status keeps its own code.
Status FromException(const char* where) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, where);
  } catch (const Status& s) {
    return s;
  } catch (...) {
    return MakeStatus(foundation::SYSTEM_STATUS_CONVERTED_EXCEPTION, where);
  }
}

// A stream handed in by the caller: closed here if the data source that
// takes it cannot be made.
struct StreamCloser {
  void operator()(DecFile stream) const { dec_fclose(stream); }
};
using OwnedStream = std::unique_ptr<std::remove_pointer_t<DecFile>, StreamCloser>;

}  // namespace

DecFSDataSourceImpl::DecFSDataSourceImpl(const char* path, uint32_t memoryCap, uint32_t minimumExtents)
    : cap_(memoryCap), minimumExtents_(minimumExtents) {
  if (memoryCap < 3) {
    construction_ = MakeStatus(foundation::SYSTEM_STATUS_INVALID_PARAMETER, "DecFSDataSourceImpl::DecFSDataSourceImpl");
    return;
  }
  uint32_t c = minimumExtents == 0 ? 1 : (minimumExtents > 512 ? 512 : minimumExtents);
  // Picks the largest power of two not above 512 / c: a minimum of 3 gives 512 / 3 = 170, so 128.
  // The clamp to 512 keeps the quotient at 1 or more.
  uint32_t size = 512;
  while (size > 512 / c) size >>= 1;
  extentSize_ = size;
  size_t n = path ? strlen(path) + 1 : 0;
  path_ = n ? new (std::nothrow) char[n] : nullptr;
  if (!path_) {
    construction_ = MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "DecFSDataSourceImpl::DecFSDataSourceImpl");
    return;
  }
  memcpy(path_, path, n);
}

DecFSDataSourceImpl::~DecFSDataSourceImpl() {
  cache_.Clear();
  if (stream_) dec_fclose(stream_);
  delete[] path_;
}

Status DecFSDataSourceImpl::Initialize(DecFile opened) {
  if (!construction_.IsOK()) {
    if (opened) dec_fclose(opened);
    return construction_;
  }
  // From here the member holds the stream, so the destructor closes it after a failure below.
  stream_ = opened ? opened : dec_fopen(path_, "rb");
  if (!stream_) return MakeDataStatus(DATA_STATUS_FILE_NOT_FOUND, nullptr);
  // The 64-bit call, so files of 4 GiB and more keep their size.
  if (dec_stat64(path_, &stat_) != 0)
    return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "DecFSDataSourceImpl::Initialize");
  size_ = static_cast<uint64_t>(stat_.st_size);
  foundation::AttributeValue value(size_, foundation::ATTRIBUTE_COPIED);
  return AddValue(SizeKey(), value);
}

Status DecFSDataSourceImpl::Release(DataWindow& window) {
  Status locked;
  foundation::Lock guard(ownMutex_, locked);
  cache_.Detach(&window);
  window.tag = 0;
  return Status();
}

Status DecFSDataSourceImpl::LoadExtent(uint64_t index) {
  const uint64_t s = extentSize_;
  uint64_t aligned = index - index % s;
  // Checked before the read, so a full cache costs no I/O. Extents in use stay: with a cap and an
  // extent size of 32768, one window held elsewhere makes this load fail.
  if (cache_.held + s >= cap_) {
    if (!cache_.Evict(s, cap_) || cache_.held >= cap_)
      return MakeDataStatus(DATA_STATUS_DATA_UNAVAILABLE, "LoadDataForIndex m_ExtentsTotalMemSize >= m_MaxMemAllowed");
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(s));
  if (!buffer) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "DecFSDataSourceImpl::LoadDataForIndex");
  if (dec_fseek64(stream_, static_cast<int64_t>(aligned), SEEK_SET) == -1) {
    free(buffer);
    return MakeDataStatus(DATA_STATUS_IO_ERROR, "LoadDataForIndex _read failed");
  }
  size_t got = dec_fread(buffer, 1, s, stream_);
  if (got == 0) {
    free(buffer);
    return MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr);
  }
  // Keep frees the buffer itself on failure. The last extent may be short: 100000 bytes in extents
  // of 32768 leave 100000 - 98304 = 1696.
  if (!cache_.Keep(aligned, buffer, got, s))
    return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "DecFSDataSourceImpl::LoadDataForIndex");
  return Status();
}

Status DecFSDataSourceImpl::LoadDataForIndex(uint64_t index, uint32_t /*sizeHint*/, DataWindow& window,
                                             Status& status) {
  Status locked;
  foundation::Lock guard(ownMutex_, locked);
  window.tag = 0;
  // The second call, successful or not, ends the warm-up. Dropping the old extents takes the tag
  // from the windows registered with them, so readers must check it before each use. The new size
  // is the largest power of two up to 1 MiB that fits cap_ / c: 100000 and 4 give 25000, so 16384.
  if (warmUp_ != 0 && --warmUp_ == 0) {
    cache_.Clear();
    uint32_t c = minimumExtents_ == 0 ? 1 : minimumExtents_;
    if (c > cap_) c = cap_;
    uint32_t size = 0x100000;
    while (size > cap_) size >>= 1;
    while (size > cap_ / c) size >>= 1;
    extentSize_ = size;
  }
  if (index >= size_ || !stream_ || extentSize_ == 0) {
    cache_.Detach(&window);
    status = MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr);
    return status;
  }
  Extent* extent = cache_.Find(index);
  if (extent) {
    cache_.current = extent;
  } else {
    // Gives up the window's old extent first so that it can be evicted; under a cap of one extent
    // a lone reader could not move on otherwise.
    cache_.Detach(&window);
    Status loaded = LoadExtent(index);
    if (!loaded.IsOK()) {
      cache_.Detach(&window);
      window.tag = 0;
      status = loaded;
      return status;
    }
    extent = cache_.Find(index);
    // The extent may stop short of index when the file holds fewer bytes than Initialize measured.
    if (!extent) {
      status = MakeDataStatus(DATA_STATUS_DATA_UNAVAILABLE, "InitializeRangeSpec could not find extent");
      return status;
    }
  }
  try {
    cache_.Attach(extent, &window);
    status = Status();
  } catch (...) {
    status = FromException("DecFSDataSourceImpl::LoadDataForIndex");
  }
  return status;
}

DecDataSourceImpl::~DecDataSourceImpl() = default;

Status DecDataSourceImpl::Build(const char* path, uint32_t memoryCap, DecFile opened) {
  if (!path) {
    if (opened) dec_fclose(opened);
    return Status();
  }
  return DecFSDataSource::InitializeDataSource(path, memoryCap, inner_, 1, opened);
}

Status DecDataSourceImpl::Release(DataWindow& window) {
  inner_.Release(window);
  return Status();
}

Status DecDataSourceImpl::LoadDataForIndex(uint64_t index, uint32_t sizeHint, DataWindow& window, Status& status) {
  return inner_.LoadDataForIndex(index, sizeHint, window, status);
}

Status DecFSDataSource::InitializeDataSource(const char* path, uint32_t memoryCap, DataSource& out,
                                             uint32_t minimumExtents, DecFile opened) {
  out.Attach(nullptr);
  try {
    // Closes the stream if the allocation throws; after release() it is up to Initialize, which
    // takes it whatever the result.
    OwnedStream owned(opened);
    DecFSDataSourceImpl* impl = new DecFSDataSourceImpl(path, memoryCap, minimumExtents);
    impl->AddRef();
    Status s = impl->Initialize(owned.release());
    if (s.IsOK()) impl->AttachTo(out);
    // Qualified because the class's own Release(DataWindow&) hides the one without arguments. On
    // failure this lets the object go, and out stays empty.
    impl->ReferenceCounted::Release();
    return s;
  } catch (...) {
    return FromException("DecFSDataSource::InitializeDataSource");
  }
}

Status DecDataSource::InitializeDataSource(const char* path, uint32_t memoryCap, DataSource& out, DecFile opened) {
  out.Attach(nullptr);
  try {
    OwnedStream owned(opened);
    DecDataSourceImpl* impl = new DecDataSourceImpl();
    impl->AddRef();
    Status s = impl->Build(path, memoryCap, owned.release());
    if (s.IsOK()) impl->AttachTo(out);
    impl->ReferenceCounted::Release();
    return s;
  } catch (...) {
    return FromException("DecDataSource::InitializeDataSource");
  }
}

}  // namespace dataSource
