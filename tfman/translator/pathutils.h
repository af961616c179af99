// Path utilities of the engine: exclusion paths become numeric key names,
// and the global exception filter gets its binary value.
#pragma once

#include <string>

#include "tfman/translator/ptbuild.h"

PT_NAMESPACE_BEGIN

class PathUtils {
 public:
  virtual ~PathUtils() = default;
  // 0 with the number text in *out; 1 (out unchanged) for an empty input.
  virtual int PathToId(std::string* out, const std::string& input) = 0;
  // 0 with the value in *out and its type (1 binary, -1 none) in *type.
  virtual int PathToBinary(const char* element, const char** attributes, std::string* out, int* type);
};

class CorePathUtils : public PathUtils {
 public:
  int PathToId(std::string* out, const std::string& input) override;
  int PathToBinary(const char* element, const char** attributes, std::string* out, int* type) override;
};

// The fixed value of every global exception filter: its layout is not
// documented and nothing here reads it; it already has the settings text's
// binary form (four hexadecimal digits of byte count, then the bytes).
extern const char kGlobalExceptionFilterValue[];

PT_NAMESPACE_END
