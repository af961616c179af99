// Answer header blocks as the sender collects them: the start-line digest,
// header lookup and the numeric conversion of header values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "comm/http/message.h"
#include "comm/store/exceptions.h"
#include "comm/store/lexicalcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t at = 0;
  // The <= lets an empty input still produce one empty line, which lines.front() needs. A trailing
  // line feed likewise adds an empty last line: "a\n" gives "a" and "".
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::string start = lines.front();
  lines.erase(lines.begin());
  http::ResponseMessage response(start, lines, std::vector<unsigned char>(data, data + size));
  (void)response.GetStatusCode();
  (void)http::HttpStatusCode::IsSuccess(response.GetStatusCode());
  http::RequestMessage request(start, lines);
  (void)request.GetMethod();
  for (const std::string& line : lines) {
    // Without a colon, find returns npos and the whole line becomes the name.
    std::string name = line.substr(0, line.find(':'));
    // A util::Exception from the lookup or the number conversion is an accepted outcome; any other
    // exception ends the run.
    try {
      std::string value = response.GetHeader(name);
      (void)util::LexicalCast<int>(value);
    } catch (const util::Exception&) {
    }
  }
  // Copy construction and assignment onto an already filled object are both exercised.
  http::ResponseMessage copy = response;
  copy = response;
  return 0;
}
