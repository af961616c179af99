#include "decomposer/core/faildetail.h"

#include <cstring>

namespace {

constexpr size_t kDetailMax = 160;

thread_local char t_detail[kDetailMax + 1] = {};

}  // namespace

void DecNoteFailureDetail(const char* text) {
  if (!text) {
    t_detail[0] = 0;
    return;
  }
  // Control bytes (a name inside the text) become spaces: the text goes
  // into one line of a log.
  size_t n = 0;
  for (; n < kDetailMax && text[n]; ++n) t_detail[n] = static_cast<unsigned char>(text[n]) < 0x20 ? ' ' : text[n];
  t_detail[n] = 0;
}

bool DecFailureDetailNoted() { return t_detail[0] != 0; }

std::string DecTakeFailureDetail() {
  std::string text(t_detail);
  t_detail[0] = 0;
  return text;
}
