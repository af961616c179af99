// The detection event the notification and template tests start from.
#pragma once

#include "daemon/logs/eventblock.h"

namespace evtest {

inline EventBlock Threat() {
  EventBlock e{};
  e.size = kEventBlockSize;
  e.event = 5;
  e.category = 1;
  e.source = 1;
  e.description = const_cast<char*>("/srv/share/eicar.com");
  e.virusName = const_cast<char*>("EICAR");
  e.firstAction = 5;
  e.secondAction = 1;
  e.actionTaken = 1;
  e.time = 1767225600;
  return e;
}

}  // namespace evtest
