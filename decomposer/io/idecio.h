// The IO object a thread makes current; every dec_* call reaches it.
#pragma once

#include "decomposer/io/idecfiles.h"

class IDecIOCB {
 public:
  virtual ~IDecIOCB() = default;
};

class IDecIO : public IDecIOCB {
 public:
#define DEC_DECLARE_PURE(ret, name, kind, args, ...) virtual ret name(__VA_ARGS__) = 0;
  DEC_FILE_CALLS(DEC_DECLARE_PURE)
#undef DEC_DECLARE_PURE
  virtual int fprintf(DecFile stream, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual IDecFiles* SetFiles(IDecFiles* files) = 0;
  virtual IDecFiles* GetFiles() = 0;
};
