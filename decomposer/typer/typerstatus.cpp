/*
 * Builds the typer's failure statuses on top of the status that caused them, falling back to a
 * system status when the new one cannot be allocated.
 */
#include "decomposer/typer/typerstatus.h"

#include <new>

namespace DecTyper {
namespace {

// The order follows the TyperStatusCode values 0 to 3.
const char* const kTyperCodeNames[TyperStatus::kCodeNameCount] = {
    "TYPER_STATUS_DEF_LOAD_FAILED",
    "TYPER_STATUS_DEF_BAD_FILE",
    "TYPER_STATUS_DEF_UNSUPPORTED_VERSION",
    "TYPER_STATUS_DEF_OLD_VERSION",
};

}  // namespace

const char* const* TyperStatus::CodeNames() { return kTyperCodeNames; }

Status& AddTyperStatus(int32_t code, Status& status, const char* location) {
  int32_t severity = code == TYPER_STATUS_DEF_OLD_VERSION ? foundation::STATUS_WARNING : foundation::STATUS_ERROR;
  try {
    auto* e = new (std::nothrow) foundation::GenericIStatus(severity, code, TyperStatus::GetTypeName(), location,
                                                            kTyperCodeNames, TyperStatus::kCodeNameCount, status);
    // The new object is given the status it extends, so the pointer only serves to see whether the
    // allocation worked.
    if (e) return status;
  } catch (...) {
  }
  return foundation::AddSystemStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, status, "T_ID10");
}

Status MakeTyperStatus(int32_t code, const char* location) {
  Status s;
  return AddTyperStatus(code, s, location);
}

}  // namespace DecTyper
