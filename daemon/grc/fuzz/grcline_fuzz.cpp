// libFuzzer target of the policy settings file's grammar: line
// classification, prefixes, macros, the typed data decoders and the key
// rules, and the processing-flags scan. Whatever the bytes: decoded binary
// data never passes its limit or the data given, a merged list stays within
// its limit, and the macros' result stays within its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/grc/grcline.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Line(std::string_view text) {
  GrcLine line = ClassifyGrcLine(text);
  if (line.kind != GrcLineKind::Entry) return;
  const std::string value = ReplaceGrcMacros(line.value, "/var/log/vel");
  Check(value.size() <= kGrcMaxValue);
  if (IsGrcKeyName(line.name)) {
    PlanGrcKey(value);
    return;
  }
  GrcValueName name = SplitGrcPrefixes(line.name);
  UnquoteGrcName(name.name);
  IsGrcLockMarker(name.name);
  GrcData data;
  std::string error;
  if (!DecodeGrcData(value, &data, &error)) return;
  if (data.type == 'B') Check(data.bytes.size() <= kGrcMaxBlock && data.bytes.size() * 2 + 5 <= value.size());
  if (data.type == 'M') {
    std::vector<std::string> list = {"a", "B"};
    if (MergeGrcMultiString(&list, data.entries)) {
      size_t bytes = 1;
      for (const std::string& s : list) bytes += s.size() + 1;
      Check(bytes <= kGrcMaxBlock);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  GrcProcessFlags flags;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string_view line(input.data() + start, end - start);
    Line(line.substr(0, kGrcMaxLine));
    ScanGrcProcessFlagsLine(line.substr(0, kGrcMaxFlagLine), &flags);
    start = end + 1;
  }
  return 0;
}
