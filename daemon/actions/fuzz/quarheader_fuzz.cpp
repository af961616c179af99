// libFuzzer target of the quarantine item header reader and of the log-line
// update that every new item goes through. Whatever the bytes: the reader
// never reads past them, yields terminated texts and a current-layout
// header, and the updated log line stays one terminated line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "daemon/actions/quarheader.h"
#include "daemon/actions/quarstore.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the sanitizer sees any read past the input.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  auto header = std::make_unique<QuarantineItemHeader>();
  const DWORD result = ParseQuarantineHeader(bytes.get(), size, header.get());
  if (result != 0) {
    Check(result == kQuarUnreadable || result == kQuarBadHeaderSize);
    return 0;
  }
  Check(header->headerSize == kQuarantineHeaderSize);
  Check(std::memchr(header->displayName, 0, sizeof header->displayName));
  Check(std::memchr(header->logLine, 0, sizeof header->logLine));
  Check(std::memchr(header->storageName, 0, sizeof header->storageName));
  Check(std::memchr(header->nodePath, 0, sizeof header->nodePath));
  Check(std::memchr(header->sourcePath, 0, sizeof header->sourcePath));
  if (UpdateItemLogLine(header.get()) == 0) {
    Check(std::strlen(header->logLine) < sizeof header->logLine);
    Check(!std::strchr(header->logLine, '\n'));
  }
  return 0;
}
