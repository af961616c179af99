// The byte reader parsers use over a data source: one window of the data,
// single-byte and block reads at 64-bit offsets, failures as statuses.
// A data source that breaks its contract (reports success without covering
// the offset) makes a failed read at "D_ID8"; nothing is thrown.
#pragma once

#include <cstdint>

#include "decomposer/datasource/datasource.h"
#include "decomposer/io/fileops.h"

namespace dataSource {

enum : uint32_t {
  kByteOrderLittleEndian = 0,
  kByteOrderBigEndian = 1,  // multi-byte values most significant byte first
};

class DataAccessor {
 public:
  static constexpr uint32_t kDefaultWindowSize = 512;
  static constexpr uint32_t kDecFileMemoryCap = 32768;

  DataAccessor(const DataSource& source, uint32_t byteOrder);
  // Over a file of the decomposer's file system, opened through
  // DecDataSource with a memory cap of 32768 bytes; a failure to open is
  // left in the accessor's status.
  DataAccessor(const char* decPath, uint32_t byteOrder);
  // The same over a stream of decPath its caller already opened for
  // reading (and read from: every load seeks): the accessor takes it.
  DataAccessor(const char* decPath, DecFile opened, uint32_t byteOrder);
  DataAccessor(const DataAccessor&) = delete;
  DataAccessor& operator=(const DataAccessor&) = delete;
  virtual ~DataAccessor();

  bool LoadWindow(uint64_t offset);
  bool ReadByte(uint64_t offset, uint8_t* byte, Status* outStatus);
  // The byte at `offset` when the current window holds it: false (nothing
  // loaded, no status) otherwise, and the caller falls back on ReadByte.
  bool PeekByte(uint64_t offset, uint8_t* byte) const {
    if (refuseReads_ || !window_.Covers(offset)) return false;
    *byte = window_.buffer[offset - window_.start];
    return true;
  }
  // The bytes from `offset` to the end of the current window (their count
  // in `available`), or null when the window does not hold `offset`.
  const uint8_t* PeekRun(uint64_t offset, uint64_t* available) const {
    if (refuseReads_ || !window_.Covers(offset)) return nullptr;
    *available = window_.end - offset;
    return window_.buffer + (offset - window_.start);
  }
  Status Read(uint64_t offset, uint8_t* buffer, uint32_t count, uint32_t* copied);
  // A value of 1, 2 or 4 bytes composed in the accessor's byte order.
  Status ReadValue(uint64_t offset, uint32_t width, uint32_t* value);

  uint32_t ByteOrder() const { return byteOrder_; }
  void SetByteOrder(uint32_t order) { byteOrder_ = order; }
  void SetWindowSize(uint32_t size) { windowSize_ = size ? size : kDefaultWindowSize; }
  void SetRefuseReads(bool refuse) { refuseReads_ = refuse; }
  const Status& GetStatus() const { return status_; }
  const DataWindow& Window() const { return window_; }
  const DataSource& Source() const { return source_; }

 private:
  DataSource source_;
  DataWindow window_;
  uint32_t byteOrder_;
  uint32_t windowSize_ = kDefaultWindowSize;
  Status status_;
  bool refuseReads_ = false;
};

// True when the status holds a SystemStatus entry of `code` with error
// severity.
bool HasSystemCode(const Status& status, int32_t code);

}  // namespace dataSource
