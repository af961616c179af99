// The update manager's debug log: lines go to the host's IDebugLog under the
// module "tfman." followed by the writing class's name. The plug-in hands
// its host interface over at initialisation; until then (and in tools)
// nothing is written. Texts are formatted here from a literal format, never
// from outside text; callers never pass a key, a password or an account name.
#pragma once

#include <cstdarg>

#include "eventlog/idebuglog.h"

namespace tfman {

inline constexpr int kTfLogDebug = 0;
inline constexpr int kTfLogInfo = 1;
inline constexpr int kTfLogWarning = 2;
inline constexpr int kTfLogError = 3;

// The sink for every later line; null stops logging. The holder keeps the
// pointer and never deletes it.
void SetTfLogSink(IDebugLog* sink);
IDebugLog* GetTfLogSink();

// One line at `level` under "tfman." + className (the text cut to 2047 bytes).
void TfLog(int level, const char* className, const char* format, ...) __attribute__((format(printf, 3, 4)));
// One line under a module name given whole (component failures).
void TfLogModule(int level, const char* module, const char* text);

}  // namespace tfman
