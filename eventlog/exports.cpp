// The shared library's only entry points.
#include <new>

#include "eventlog/ckolog.h"

// The caller owns the result and gives it back through KlDeleteKoLog; null means no memory for the
// object.
extern "C" IKoLog* KlCreateKoLog(const char* systemLogPath, const char* securityLogPath, IDebugLog* debugLog,
                                 int autoReset) {
  return new (std::nothrow) kor::kolog::CKoLog(systemLogPath, securityLogPath, debugLog, autoReset);
}

extern "C" void KlDeleteKoLog(IKoLog* log) { delete log; }
