// Result codes, the debug sink and the settings source shared by every stage
// of the scan-log pipeline (daily logs -> events -> aggregation -> event log).
#pragma once

#include <cstdint>

namespace kor::logpipe {

// Component codes of the pipeline (signed: failures are negative).
inline constexpr int kSbOk = 0x10000;
inline constexpr int kSbNothing = 0x10001;
inline constexpr int kSbNoInterface = static_cast<int>(0x80010200u);
inline constexpr int kSbNoMemory = static_cast<int>(0x80010201u);
inline constexpr int kSbBadArg = static_cast<int>(0x80010203u);  // also "buffer too small"
inline constexpr int kSbNoLogFile = static_cast<int>(0x80010303u);
inline constexpr int kSbOpenFailed = static_cast<int>(0x80010555u);
inline constexpr int kSbTextFailed = static_cast<int>(0x80010560u);
inline constexpr int kSbFieldFailed = static_cast<int>(0x80010565u);
inline constexpr int kSbEventFailed = static_cast<int>(0x80010999u);
inline constexpr int kSbFail = static_cast<int>(0x8001ffffu);

// Where the pipeline writes its debug texts (plain text, never a format).
class IVelDebugSink {
 public:
  virtual void Log(const char* text) = 0;

 protected:
  ~IVelDebugSink() = default;
};

// 32-bit settings below the plug-in's main key. `path` is "Subkey\Value"
// with single backslashes (the text before the last backslash names the
// subkey); the default comes back when the value is absent.
class ILogSettings {
 public:
  virtual uint32_t GetDword(const char* path, uint32_t defaultValue) = 0;

 protected:
  ~ILogSettings() = default;
};

}  // namespace kor::logpipe
