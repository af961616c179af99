// The pattern manager's definitions events (a set loaded, rolled back,
// missing) as events of the daemon: syslog, the daily log and the queue.
#pragma once

#include <cstdint>

// Category 3, logger 8; the description is the message with its "%s"
// replaced by text (the version text of a loaded set).
void LogDefinitionsEvent(uint32_t eventType, uint32_t message, const char* text);

// An incoming set refused because it is not newer than the set in use:
// event 41, category 3, logger 8, message 1762 naming both sets.
void LogRefusedDefinitionsEvent(const char* refused, const char* inUse);
