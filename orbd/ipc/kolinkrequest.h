// Op 21: a local administrator hands the daemon a new link settings file.
// The communicator is stopped, the file's bytes are imported into it, the
// reply carries the result (0 imported; 1 no such regular file, too large,
// or no communication context; -1 the import failed), and the communicator
// is started again; after a successful import the client is managed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orbd/ipc/logrequests.h"

namespace orb {

class OrbKolinkProcessor {
 public:
  // The largest link settings file taken.
  static constexpr size_t kMaxFileSize = 1 << 20;

  explicit OrbKolinkProcessor(PayloadSink sink) : sink_(std::move(sink)) {}

  // body: u32 path length, the path's bytes. False when the body is
  // shorter than the path it announces (nothing answered).
  bool Process(uint32_t requestId, const uint8_t* body, uint32_t length);

  // The bytes of a regular file that is no symbolic link, opened without
  // blocking and measured on its descriptor; false when it cannot be opened,
  // is not a regular file, cannot be read or is larger than kMaxFileSize.
  static bool ReadSettingsFile(const std::string& path, std::vector<unsigned char>* bytes);

 private:
  PayloadSink sink_;
};

}  // namespace orb
