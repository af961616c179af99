// Alerts for the alert tests: heap alerts and their daily log lines.
#pragma once

#include <string>

#include "daemon/logs/eventblock.h"
#include "daemon/logs/logdetails.h"
#include "daemon/logs/logline.h"

namespace alerttest {

// A threat alert whose description (the file) is `file`, as a flat heap
// block the alert queue can own.
inline EventBlock* NewAlert(const std::string& file) {
  CEventBlockWrapper wrapper;
  EventBlock& e = wrapper.Block();
  e.category = kCategoryThreat;
  e.event = 5;
  e.source = 2;
  e.time = 1700000000;
  wrapper.SetDescription(file.c_str());
  wrapper.SetVirusName("EICAR-Test-File");
  EventBlock* copy = nullptr;
  DuplicateEventBlock(&e, &copy);
  return copy;
}

inline std::string AlertLine(const std::string& file) {
  EventBlock* alert = NewAlert(file);
  char line[kLogLineSize + 1];
  FormatLogLine(line, alert);
  FreeEventBlock(alert);
  return line;
}

}  // namespace alerttest
