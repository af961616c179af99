// An index answer from hostile bytes: header lines ("Name: value") up to
// the first blank line, then the body. The engine stores and reads it and
// handles its headers; then the exchange's reads of the stored index.
#include <cstdint>
#include <map>
#include <string>

#include "comm/engine/linkparse.h"
#include "comm/fuzz/linkengine.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/index2info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n\n");
  const std::string head = split == std::string::npos ? std::string() : input.substr(0, split);
  const std::string body = split == std::string::npos ? input : input.substr(split + 2);
  std::map<std::string, std::string> headers;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = end + 1;
  }
  cve::Communicator& communicator = linkfuzz::Engine();
  communicator.GetEngine().ApplyIndexAnswer(std::vector<unsigned char>(body.begin(), body.end()), headers, "c1", "c2",
                                            "u1", "u2");
  try {
    communicator.GetContext();
  } catch (const std::exception&) {
  }
  cve::index2Info::Index2Info index;
  try {
    cve::FileManager<cve::index2Info::Index2Info>::Parse(reinterpret_cast<const unsigned char*>(body.data()),
                                                         static_cast<unsigned int>(body.size()), index);
  } catch (const std::exception&) {
    return 0;
  }
  cve::IndexDigest(index.kolinkFile.Checksum.value);
  cve::IndexDigest(index.configFile.Checksum.value);
  cve::IndexDigest(index.profile.Checksum.value);
  cve::IndexDigest(index.idsFile.Checksum.value);
  cve::SplitDependsOn(index.profile.DependsOn.value);
  return 0;
}
