// The LHA library's result values and the one error list every object of
// an archive records into; callers look at its newest entry.
#pragma once

#include <cstdint>

#include "decomposer/core/fastarray.h"

namespace KorLHA {

enum _E_LHA_ERROR : uint32_t {
  E_LHA_UNKNOWN_METHOD = 0,
  E_LHA_LEVEL_NOT_WRITABLE = 1,
  E_LHA_UNKNOWN_LEVEL = 2,
  E_LHA_UNSUPPORTED_METHOD = 3,
  E_LHA_UNKNOWN_HEADER = 4,
  E_LHA_BAD_DATA = 6,
  E_LHA_SEEK = 7,
  E_LHA_NO_MEMORY = 8,
  E_LHA_READ = 9,
  E_LHA_WRITE = 10,
  E_LHA_SOURCE_OPEN = 11,
  E_LHA_ARCHIVE_OPEN = 12,
  E_LHA_CLOSE = 13,
  E_LHA_NOT_OPEN = 14,
  E_LHA_END_OF_ARCHIVE = 15,
  E_LHA_NULL_ARGUMENT = 16,
  E_LHA_BAD_TABLE = 18,
  E_LHA_SIZE_LIMIT = 19,
  E_LHA_ABORTED = 20,
  E_LHA_RATIO = 24,
  E_LHA_OK = 25,
};

// At most 100 entries: once full, a new error overwrites the newest.
class CErrorList {
 public:
  static constexpr uint32_t kMaximum = 100;
  CErrorList() { Reset(); }
  void Reset() {
    list_.SetCount(0);
    list_.Append(E_LHA_OK);
    last_ = E_LHA_OK;
  }
  void Add(_E_LHA_ERROR value) {
    if (list_.Count() >= kMaximum) {
      list_[kMaximum - 1] = value;
    } else {
      list_.Append(value);
    }
    last_ = value;
  }
  // The newest entry, kept apart: the decoders ask after every item.
  _E_LHA_ERROR Last() const { return last_; }
  uint32_t Count() const { return list_.Count(); }

 private:
  decomposer::FastArray<_E_LHA_ERROR, kMaximum> list_;
  _E_LHA_ERROR last_ = E_LHA_OK;
};

}  // namespace KorLHA
