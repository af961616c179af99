// libFuzzer target of the daily log line parser and the custom-information
// reader. Whatever the bytes: the parser yields a block whose line fits and
// stays one line; field extraction never writes past its buffer; custom
// information that reads back writes the same text again; stream fields
// written and read again are unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/logs/custominfo.h"
#include "daemon/logs/logdetails.h"
#include "daemon/logs/logline.h"
#include "daemon/logs/tests/custominfo_types.h"
#include "daemon/logs/tsvstream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Line(const char* line) {
  EventBlock* block = nullptr;
  Check(ParseLogLine(line, &block) == 0 && block);
  char composed[kLogLineSize + 1];
  composed[kLogLineSize] = '\x7f';
  FormatLogLine(composed, block);
  Check(composed[kLogLineSize] == '\x7f');
  Check(std::strlen(composed) < kLogLineSize);
  Check(!std::strchr(composed, '\n') && !std::strchr(composed, '\r'));
  EventBlock* again = nullptr;
  Check(ParseLogLine(composed, &again) == 0 && again);
  FormatLogLine(composed, again);
  FreeEventBlock(again);
  FreeEventBlock(block);

  for (int n : {0, 1, 7, 13, 17, 40, 63, 64}) {
    for (size_t size : {size_t(1), size_t(2), size_t(8), size_t(32)}) {
      std::vector<char> out(size + 1, '\x7f');
      const char* field = GetLogField(line, n, out.data(), size);
      Check(out[size] == '\x7f');
      Check(std::strlen(field) < size);
    }
    GetLogFieldInt(line, n);
  }
}

void CustomInfo(const char* text) {
  auto [object, ok] = ECIX::DeserializeCustomInfo(5, text);
  if (!object) return;
  const std::string written = ECIX::SerializeCustomInfo(object.get());
  if (!ok) return;
  auto [again, okAgain] = ECIX::DeserializeCustomInfo(5, written.c_str());
  Check(again && okAgain);
  Check(ECIX::SerializeCustomInfo(again.get()) == written);
}

void Stream(const char* text) {
  Text_aid::TabStream reader(text);
  std::vector<std::string> fields;
  while (!reader.AtEnd()) {
    std::string f;
    reader.TakeField(f);
    fields.push_back(f);
  }
  Text_aid::TabStream writer;
  for (const auto& f : fields) writer.WriteField(f);
  Check(writer.Text().find(',') == std::string::npos);
  Text_aid::TabStream back(writer.Text().c_str());
  for (const auto& f : fields) {
    std::string g;
    back.ReadField(g);
    Check(g == f);
  }
}

}  // namespace

// The reader reports unreadable custom information on standard output;
// libFuzzer's own output goes to standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();
  Line(text);
  CustomInfo(text);
  Stream(text);
  return 0;
}
