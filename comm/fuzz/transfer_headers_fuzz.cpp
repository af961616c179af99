// Content and package information headers from hostile bytes: one
// "Name: value" a line, read into a content item and a package size; the
// item's server path gives its partial file name, and the rest of the input
// runs through the capped body sink as the item's body.
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "comm/engine/transfers.h"
#include "testkit/fuzz/memoryscratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n\n");
  const std::string head = input.substr(0, split);
  const std::string body = split == std::string::npos ? std::string() : input.substr(split + 2);
  std::map<std::string, std::string> headers;
  for (size_t at = 0; at <= head.size();) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = end + 1;
  }
  cve::TFIndexEntry entry;
  entry.Moniker = "defs";
  cve::TFContentItem item;
  try {
    item = cve::ContentItemFromHeaders(entry, headers);
  } catch (const std::exception&) {
  }
  if (item.lengthAnnounced && item.announcedLength > 0x7FFFFFFFu) abort();
  try {
    (void)cve::PackageSizeFromHeaders(headers);
  } catch (const std::exception&) {
  }
  for (bool content : {true, false}) {
    const std::string name = cve::CPartialContentHandler::PartialNameOf(item.serverPath, content);
    if (name.find('/') != std::string::npos || name == "." || name == "..") abort();
  }
  // The body through the sink, capped at the announced length.
  static const std::string path = [] {
    return fuzzkit::MemoryScratch("transfer-fuzz") + "/body";
  }();
  unlink(path.c_str());
  auto context = boost::make_shared<cve::DownloadContext>();
  context->store = boost::make_shared<cve::FileDataStore>([] { return path; });
  context->cap = item.lengthAnnounced ? item.announcedLength : 4096;
  auto sink = cve::MakeDownloadSink(context);
  std::string chunked = body;
  for (size_t at = 0; at < chunked.size(); at += 97) {
    const size_t n = std::min<size_t>(97, chunked.size() - at);
    sink->first(reinterpret_cast<unsigned char*>(&chunked[at]), static_cast<unsigned int>(n), sink->second.get());
  }
  if (context->written > context->cap) abort();
  context->statusCode = 404;
  cve::DropRefusedBody(*context);
  unlink(path.c_str());
  return 0;
}
