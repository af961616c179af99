// trayctl scan PATH... [--wait] [--report-only]: a scan of those paths by the running
// wardend, as a custom scan of its own under the settings' "Custom Tasks"
// (the command scan, which the management side starts and reports on, is
// left alone). With --wait it shows the scan the way clamdscan users expect:
// the files scanned so far and the current file on a terminal, each
// detection as "path: threat (action taken)" read from the day's log lines
// that carry the scan's ScanID, and a summary.
#pragma once

#include <string>
#include <vector>

#include "base/files/toolcli.h"

// Exit status: 0 nothing found, 1 something found, 2 an error (wardend or
// korcfgd not running, a path that cannot be scanned, a scan that stopped
// before its end).
// Messages go out under `tool`'s name.
// Before it starts it prints the actions the scan will take and the
// setting each comes from; with `reportOnly` every action is Leave Alone
// (detections are listed, no file is touched).
int RunLocalScan(const kor::cli::Tool& tool, const std::vector<std::string>& paths, bool wait, bool reportOnly);
