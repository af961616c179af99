// A stream of the decomposer's file calls that closes itself, and the close
// whose result a writer must see.
#pragma once

#include <memory>

#include "decomposer/io/deccalls.h"

struct DecStreamCloser {
  void operator()(decABICompatibleClasses::IDecomposerFileHandle* f) const {
    if (f) dec_fclose(f);
  }
};
using DecStream = std::unique_ptr<decABICompatibleClasses::IDecomposerFileHandle, DecStreamCloser>;

// Closes the stream now; false when the close failed.
inline bool DecCloseStream(DecStream& stream) {
  DecFile raw = stream.release();
  return !raw || dec_fclose(raw) == 0;
}
