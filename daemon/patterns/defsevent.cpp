#include "daemon/patterns/defsevent.h"

#include <string>

#include "daemon/core/messages.h"
#include "daemon/logs/eventlog.h"

namespace {

constexpr DWORD kCategoryDefinitions = 3;
constexpr DWORD kSourceDefinitions = 8;

}  // namespace

void LogDefinitionsEvent(uint32_t eventType, uint32_t message, const char* text) {
  const char* format = GetMessageString(message);
  std::string description = format != nullptr ? format : "";
  // The argument is put in place, never used as a format.
  size_t at = description.find("%s");
  if (at != std::string::npos) description.replace(at, 2, text != nullptr ? text : "");
  EventBlock block{};
  block.size = kEventBlockSize;
  block.source = kSourceDefinitions;
  block.event = eventType;
  block.category = kCategoryDefinitions;
  block.description = description.data();
  LogEvent(&block);
}
