/*
 * Turns a message number and its texts into a description, wraps that in an event block with the
 * definitions source and category, and hands the block to the event log.
 */
#include "daemon/patterns/defsevent.h"

#include <initializer_list>
#include <string>

#include "daemon/core/messages.h"
#include "daemon/logs/eventlog.h"

namespace {

constexpr DWORD kCategoryDefinitions = 3;
constexpr DWORD kSourceDefinitions = 8;

constexpr uint32_t kEventSetRefused = 41;
constexpr uint32_t kMessageSetRefused = 1762;

// The message with each "%s" in turn replaced by the next text; the texts
// are put in place, never used as a format.
std::string FillMessage(uint32_t message, std::initializer_list<const char*> texts) {
  const char* format = GetMessageString(message);
  std::string description = format != nullptr ? format : "";
  size_t at = 0;
  for (const char* text : texts) {
    at = description.find("%s", at);
    if (at == std::string::npos) break;
    const std::string value = text != nullptr ? text : "";
    description.replace(at, 2, value);
    // The search goes on behind the inserted text, so a "%s" inside a version or set name is not
    // taken for the next placeholder.
    at += value.size();
  }
  return description;
}

void LogDescribedEvent(uint32_t eventType, std::string description) {
  EventBlock block{};
  block.size = kEventBlockSize;
  block.source = kSourceDefinitions;
  block.event = eventType;
  block.category = kCategoryDefinitions;
  // The block only points at the text; the by-value parameter owns it and lives until LogEvent has
  // returned.
  block.description = description.data();
  LogEvent(&block);
}

}  // namespace

void LogDefinitionsEvent(uint32_t eventType, uint32_t message, const char* text) {
  LogDescribedEvent(eventType, FillMessage(message, {text}));
}

void LogRefusedDefinitionsEvent(const char* refused, const char* inUse) {
  LogDescribedEvent(kEventSetRefused, FillMessage(kMessageSetRefused, {refused, inUse}));
}
