// The RAR library's shared vocabulary: exit codes and their exception, the
// per-handle exit state, the library result codes the archive handle
// returns, and little-endian helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace DecRarEngine {

// Exit codes of the library code.
enum ExitCode : uint32_t {
  kExitSuccess = 0,
  kExitWarning = 1,
  kExitFatal = 2,
  kExitData = 3,
  kExitWrite = 5,
  kExitOpen = 6,
  kExitMemory = 8,
  kExitCreate = 9,
  kExitBadPassword = 11,
  kExitUser = 255,
};

// Thrown with an exit code; the archive-handle functions catch it.
struct RAR_EXIT {
  uint32_t code;
};

// Library result codes of the archive handle.
enum LibCode : int {
  kLibOk = 0,
  kLibEnd = 10,
  kLibNoMemory = 11,
  kLibBadData = 12,
  kLibNotArchive = 13,
  kLibUnsupported = 14,
  kLibOpen = 15,
  kLibCreate = 16,
  kLibClose = 17,
  kLibRead = 18,
  kLibWrite = 19,
  kLibOther = 21,
  kLibNoPassword = 22,
  kLibBadPassword = 24,
  kLibAborted = 25,
  kLibSizeLimit = 26,
  kLibContinued = 27,
  kLibSplit = 28,
  kLibRatio = 30,
  kLibSkipped = 31,
};

// The exit state of one archive handle (kept per handle, not per process,
// so concurrent extractions never see each other's codes).
class ExitState {
 public:
  // Records a code by precedence: warnings only over nothing, fatal only
  // over a warning, data errors over anything but a wrong password, the
  // rest replace.
  void Record(uint32_t code);
  [[noreturn]] void Raise(uint32_t code);
  uint32_t Code() const { return code_; }
  uint32_t Errors() const { return errors_; }

 private:
  uint32_t code_ = 0;
  uint32_t errors_ = 0;
};

// The library code of an exit code.
int LibCodeOfExit(uint32_t code);

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace DecRarEngine
