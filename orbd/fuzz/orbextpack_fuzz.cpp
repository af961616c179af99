// The extension-log packer's line builder on arbitrary stored record text,
// read through an in-memory extension log.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orbd/core/orblog.h"
#include "orbd/logs/extlogpacker.h"
#include "orbd/logs/tests/memextension.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer runs once, on the first input, so logging is held before any record is
  // packed.
  static const bool quiet = (orb::log::HoldUntilConfigured(), true);
  (void)quiet;
  orbmem::MemExtension ring("ScanBroker", 2);
  ring.Add(std::string(reinterpret_cast<const char*>(data), size));
  cve::CVEContext context;
  context.domainId = "D";
  context.computerId = "C";
  std::string raw, line;
  // Other outcomes promise no line. A built one must end in "\r\n" and hold no earlier CR or LF,
  // so line breaks in the stored text cannot split it.
  if (orb::PackEvent(&ring, 0, context, &raw, &line) == orb::ExtEventOutcome::Built) {
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) __builtin_trap();
    if (line.find_first_of("\r\n") != line.size() - 2) __builtin_trap();
  }
  return 0;
}
