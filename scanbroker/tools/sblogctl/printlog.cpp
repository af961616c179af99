/*
 * Turns each event into one line of text on the given stream and looks up settings by path. Both
 * write methods count the event before they test the quiet flag, so the total is the same with or
 * without printing.
 */
#include "scanbroker/tools/sblogctl/printlog.h"

#include <cinttypes>
#include <string>

namespace kor::sblogctl {

int PrintingKoLog::WriteSystemEvent(uint32_t eventId, uint32_t category, const char* source, uint32_t severity,
                                    const char* text, const void* data, uint32_t dataLength) {
  ++events_;
  if (quiet_) return 0;
  // The data comes with a length and need not end in a NUL, so it is copied before %s prints it.
  // Null data prints as empty.
  std::string line(static_cast<const char*>(data), data ? dataLength : 0);
  fprintf(out_, "system 0x%08" PRIX32 " category=%" PRIu32 " severity=%" PRIu32 " source=%s text=%s line=%s\n",
          eventId, category, severity, source ? source : "", text ? text : "", line.c_str());
  return 0;
}

int PrintingKoLog::AddTechnologyExtensionEvent(const char* technology, uint64_t time1, uint64_t time2,
                                               uint32_t type, uint32_t length, const void* data) {
  ++events_;
  if (quiet_) return 0;
  std::string line(static_cast<const char*>(data), data ? length : 0);
  // The type argument is what appears as count= in the output.
  fprintf(out_, "ext %s begin=%" PRIu64 " end=%" PRIu64 " count=%" PRIu32 " line=%s\n", technology ? technology : "",
          time1, time2, type, line.c_str());
  return 0;
}

void StderrSink::Log(const char* text) { fprintf(stderr, "debug: %s\n", text); }

// A stored 0 is returned as 0; only an absent path gives the default.
uint32_t MapSettings::GetDword(const char* path, uint32_t defaultValue) {
  auto it = values_.find(path ? path : "");
  return it == values_.end() ? defaultValue : it->second;
}

}  // namespace kor::sblogctl
