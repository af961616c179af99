// libFuzzer target of the forwarded threat report's lines. Whatever the
// bytes: the report's texts stay within their lengths, names carry no
// comma, and only a line starting with SEND sends.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "daemon/alerts/clientreport.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ForwardedReport report;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, std::min(end - start, kReportLineSize - 1));
    const bool send = ApplyReportLine(line.c_str(), &report);
    if (send) Check(strncasecmp(line.c_str(), "SEND", 4) == 0);
    Check(report.user.size() <= 47 && report.computer.size() <= 47);
    Check(report.user.find(',') == std::string::npos && report.computer.find(',') == std::string::npos);
    Check(report.virusName.size() <= 31 && report.description.size() <= 4095);
    start = end + 1;
  }
  return 0;
}
