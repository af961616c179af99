/*
 * Records a result code with optional formatted detail; each call replaces both, so no older text
 * outlives a newer code.
 */
#include "decomposer/engines/zip/archive/alerror.h"

#include <cstdarg>
#include <cstdio>

namespace al {

int32_t ALErrorState::SetError(int32_t code, const char* format, ...) {
  code_ = code;
  if (!format) {
    hasDetail_ = false;
    detail_.clear();
    return code;
  }
  char text[kDetailMax + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  detail_ = text;
  hasDetail_ = true;
  return code;
}

// Leaves mark alone, so a read-past-end state does not travel with the error.
ALErrorState& ALErrorState::CopyError(const ALErrorState& other) {
  code_ = other.code_;
  hasDetail_ = other.hasDetail_;
  detail_ = other.detail_;
  return *this;
}

}  // namespace al
