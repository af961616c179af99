/*
 * Reads bytes, blocks and small integers from a data source through one window, a run of its bytes
 * that is reloaded when an offset falls outside it. ReadValue composes what Read copied; Read and
 * ReadByte both go to LoadWindow on a miss, which leaves its outcome in status_.
 */
#include "decomposer/datasource/dataaccessor.h"

#include <cstring>

#include "decomposer/datasource/decdatasource.h"

namespace dataSource {

using foundation::MakeStatus;
using foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE;
using foundation::SYSTEM_STATUS_OUT_OF_MEMORY;

bool HasSystemCode(const Status& status, int32_t code) {
  return status.Contains(foundation::STATUS_ERROR, foundation::SystemStatus::GetTypeName(), code);
}

DataAccessor::DataAccessor(const DataSource& source, uint32_t byteOrder) : source_(source), byteOrder_(byteOrder) {}

DataAccessor::DataAccessor(const char* decPath, uint32_t byteOrder) : byteOrder_(byteOrder) {
  status_ = DecDataSource::InitializeDataSource(decPath, kDecFileMemoryCap, source_);
}

DataAccessor::DataAccessor(const char* decPath, DecFile opened, uint32_t byteOrder) : byteOrder_(byteOrder) {
  status_ = DecDataSource::InitializeDataSource(decPath, kDecFileMemoryCap, source_, opened);
}

DataAccessor::~DataAccessor() {
  // A file source keeps the address of an attached window and writes to it when its cache is
  // cleared. The window is therefore handed back before it goes, as other handles may keep the
  // source alive.
  source_.Release(window_);
  window_.Reset();
}

bool DataAccessor::LoadWindow(uint64_t offset) {
  try {
    Status fresh;
    status_ = source_.LoadDataForIndex(offset, windowSize_, window_, fresh);
  } catch (...) {
    status_ = MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, nullptr);
    return false;
  }
  return status_.IsOK();
}

bool DataAccessor::ReadByte(uint64_t offset, uint8_t* byte, Status* outStatus) {
  if (refuseReads_) {
    if (outStatus) *outStatus = MakeStatus(SYSTEM_STATUS_INDEX_OUT_OF_RANGE, "D_ID7");
    return false;
  }
  if (!window_.Covers(offset) && !LoadWindow(offset)) {
    if (outStatus) *outStatus = status_;
    return false;
  }
  // A load may report success without covering the offset; the subtraction below would then index
  // outside the buffer.
  if (!window_.Covers(offset)) {
    status_ = MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID8");
    if (outStatus) *outStatus = status_;
    return false;
  }
  *byte = window_.buffer[offset - window_.start];
  return true;
}

Status DataAccessor::Read(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t* copied) {
  status_ = Status();
  uint32_t done = 0;
  while (count > 0) {
    uint64_t available = window_.Covers(offset) ? window_.end - offset : 0;
    if (available == 0) {
      if (!LoadWindow(offset)) {
        // Out of memory is passed on; other load failures become one out-of-range status.
        if (!HasSystemCode(status_, SYSTEM_STATUS_OUT_OF_MEMORY)) status_ = MakeStatus(SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr);
        break;
      }
      if (!window_.Covers(offset)) {
        status_ = MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID8");
        break;
      }
      available = window_.end - offset;
    }
    // With a window over 0 to 511, 20 bytes asked at 500 give 12 here; the next turn loads for 512
    // and takes 8.
    uint32_t n = available < count ? static_cast<uint32_t>(available) : count;
    memcpy(buffer + done, window_.buffer + (offset - window_.start), n);
    if (!window_.Valid()) {
      // The data source took the window back while we copied: read again.
      if (!LoadWindow(offset)) {
        if (!HasSystemCode(status_, SYSTEM_STATUS_OUT_OF_MEMORY)) status_ = MakeStatus(SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr);
        break;
      }
      // Offset, done and count have not moved, so the next turn overwrites the same output bytes.
      continue;
    }
    offset += n;
    done += n;
    count -= n;
  }
  if (copied) *copied = done;
  return status_;
}

// Bytes 12 34 give 0x1234 in big-endian order, otherwise 0x3412. `value` stays untouched on a bad
// width or failed read.
Status DataAccessor::ReadValue(uint64_t offset, uint32_t width, uint32_t* value) {
  uint8_t bytes[4] = {};
  if (width != 1 && width != 2 && width != 4) return MakeStatus(foundation::SYSTEM_STATUS_INVALID_PARAMETER, nullptr);
  uint32_t copied = 0;
  Status s = Read(offset, bytes, width, &copied);
  if (!s.IsOK()) return s;
  uint32_t v = 0;
  if (byteOrder_ == kByteOrderBigEndian) {
    for (uint32_t i = 0; i < width; ++i) v = v << 8 | bytes[i];
  } else {
    for (uint32_t i = width; i-- > 0;) v = v << 8 | bytes[i];
  }
  *value = v;
  return s;
}

}  // namespace dataSource
