// The typer's own status type, "TyperStatus": failures of loading typer
// definitions, chained onto the status that caused them.
#pragma once

#include <cstdint>

#include "decomposer/foundation/status.h"

namespace DecTyper {

using foundation::Status;

enum TyperStatusCode : int32_t {
  TYPER_STATUS_DEF_LOAD_FAILED = 0,
  TYPER_STATUS_DEF_BAD_FILE = 1,
  TYPER_STATUS_DEF_UNSUPPORTED_VERSION = 2,
  TYPER_STATUS_DEF_OLD_VERSION = 3,  // a warning; the load still fails
};

class TyperStatus {
 public:
  static const char* GetTypeName() { return "TyperStatus"; }
  static const char* const* CodeNames();
  static constexpr uint32_t kCodeNameCount = 4;
};

Status MakeTyperStatus(int32_t code, const char* location);
Status& AddTyperStatus(int32_t code, Status& status, const char* location);

}  // namespace DecTyper
