// ALErrorState, the result code and short detail text that every object of
// the archive class library carries, and the library's result codes.
#pragma once

#include <cstdint>
#include <string>

namespace al {

enum : int32_t {
  AL_END_OF_FILE = -1,
  AL_BUFFER_ALLOC = -1200,
  AL_RATIO_LIMIT = -1971,
  AL_CORRUPT = -1972,
  AL_SIZE_LIMIT = -1973,
  AL_NO_PASSWORD = -1975,
  AL_LZMA_FAILED = -1979,
  AL_BAD_STRUCTURE = -1980,
  AL_UNKNOWN_METHOD = -1982,
  AL_BAD_END_RECORD = -1983,
  AL_ABORT = -1988,
  AL_READ_DECODE = -1989,
  AL_DECODER_PARAMS = -1990,
  AL_DELETE_ERROR = -1991,
  AL_WRITE_ERROR = -1992,
  AL_READ_ERROR = -1993,
  AL_SEEK_ERROR = -1994,
  AL_OPEN_ERROR = -1995,
  AL_RENAME_ERROR = -1996,
  AL_NO_STORAGE = -1997,
  AL_NO_COMPRESSOR = -1998,
  AL_NO_MEMORY = -1999,
};

class ALErrorState {
 public:
  static constexpr size_t kDetailMax = 128;

  // Stores the code; with a format, the first 128 characters of the
  // formatted text (the formats are the library's own constants), without
  // one no text. Returns the code.
  int32_t SetError(int32_t code, const char* format = nullptr, ...) __attribute__((format(printf, 3, 4)));
  ALErrorState& CopyError(const ALErrorState& other);
  int32_t Code() const { return code_; }
  // No error and no read-past-end mark: a failed probe forgotten.
  void Clear() {
    SetError(0);
    mark = 0;
  }
  // The detail text, or null when there is none.
  const char* Detail() const { return hasDetail_ ? detail_.c_str() : nullptr; }

  uint8_t mark = 0;  // storage objects: read-past-end mark

 private:
  int32_t code_ = 0;
  bool hasDetail_ = false;
  std::string detail_;
};

}  // namespace al
