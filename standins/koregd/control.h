// The control requests of koregctl, as koregd parses them. A request is a
// list of words:
//
//   state                              the device's state and verdict log
//   access KIND PATH [pid N] [value N] a scripted access; the reply is its verdict
//   wait TARGET [MS]                   waits until an event for TARGET is pending
//   answer TARGET VERDICT [MS]         answers a pending event (waiting for it first)
//   fault open ERRNO [TIMES]           opens fail with ERRNO
//   fault COMMAND errno ERRNO [TIMES]  the command's write fails with ERRNO
//   fault COMMAND result N [TIMES]     the command returns the result N
//   fault clear                        removes every fault
//
// KIND is read, close, exec, rename or a number (the whole access word);
// TARGET is a path (it begins with "/") or an event id; COMMAND is one of
// EXEMPT_PROC GETFL SETFL CACHE_SET CACHE_FLUSH SETEG GETACT SETRSP; ERRNO is
// a name such as EACCES or a number; TIMES defaults to every time until
// "fault clear"; MS defaults to 10000.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace koregd {

inline constexpr char kControlSocket[] = "Korvalis-koregctl";
inline constexpr size_t kMaxControlFrame = 65536;

struct ControlRequest {
  enum class Kind { kState, kAccess, kWait, kAnswer, kFault, kFaultClear };
  Kind kind = Kind::kState;
  // access, wait, answer
  std::string path;  // empty when the target is an id
  uint32_t id = 0;
  uint32_t access = 0;
  pid_t pid = 0;  // 0: the requesting koregctl
  uint16_t value = 0;
  uint32_t verdict = 0;
  std::chrono::milliseconds wait{10000};
  // fault
  uint32_t command = 0;  // 0: the open
  int error = 0;
  int32_t result = 0;
  int times = -1;
};

bool ParseControl(const std::vector<std::string>& words, ControlRequest* out, std::string* error);

// Frames: u32 little-endian length, then the bytes. A request's bytes are
// its words, each ended by a NUL; a reply's are a u32 status (0 success) and
// the text.
std::string EncodeWords(const std::vector<std::string>& words);
std::vector<std::string> DecodeWords(const std::string& bytes);

}  // namespace koregd
