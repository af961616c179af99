// Command data from hostile bytes: the first line is the GUID list as the
// index header gives it; the rest is the data file of the first GUID.
#include <cstdint>
#include <string>

#include "comm/engine/linkparse.h"
#include "comm/fuzz/linkengine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  const std::string header = line == std::string::npos ? input : input.substr(0, line);
  const std::string body = line == std::string::npos ? std::string() : input.substr(line + 1);
  const auto guids = cve::SplitCommandGuids(header);
  const std::string guid = guids.empty() ? std::string("0123456789ABCDEF0123456789ABCDEF") : guids[0];
  linkfuzz::Engine().GetEngine().ApplyCommandData(guid, body);
  return 0;
}
