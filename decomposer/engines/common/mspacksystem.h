// libmspack's system interface over the decomposer's file calls, for the
// engines built on libmspack (cabinet, SZDD). Only the container's own
// path may be opened for reading (names found inside an archive never
// are), at a start offset that the reader sees as 0; only the child's
// path may be opened for writing, and every block written to it passes
// the abort, size-limit and ratio tests, whose failure is kept as the
// decomposer code the engine returns. The discard name opens an output
// that keeps nothing: bytes an engine decodes only to pass over them,
// counted against the walk's budget as written bytes are.
#pragma once

#include <mspack.h>

#include <cstdint>
#include <string>

#include "decomposer/engines/common/engineskeleton.h"

struct DecMspackSystem {
  mspack_system sys;  // first: libmspack passes this pointer back
  DecEngineGlobals* globals = nullptr;
  DecAbortRule abortRule = DecAbortRule::kAnyLeft;
  std::string readPath;   // the one file that may be read
  int64_t readBase = 0;   // where the container starts in it
  std::string writePath;  // the one file that may be written
  // The name of the output that keeps nothing (never a path: it holds a
  // byte no path of ours holds).
  static constexpr const char* kDiscard = "\x01discard";
  uint64_t packedSize = 0;
  uint64_t written = 0;   // bytes written to writePath since it was named
  DECRESULT failure = 0;  // a limit, ratio, abort or write failure

  DecMspackSystem();
  // Names the next child file; the counters start again.
  void StartChild(const char* path, uint64_t packed);
};
