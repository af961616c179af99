// The limits a container walk met, told once for the file: a budget of the
// whole file's walk (bytes, members, time), a nesting ceiling, a member
// past the size or compression-ratio limit, members deeper than the scan's
// depth ("... incomplete: depth limit reached."). Each makes one event of the
// container-extraction kind (type 6, category 2) that names them, under the
// scan's logger, the on-access logger, or the system scan's.
#pragma once

#include <string>

#include "daemon/engine/veapi.h"

struct ScanContext;

// The limits in words ("budget of bytes, nesting ceiling").
std::string WalkLimitsText(uint32_t limits);

// Logs the event when the walk met a limit (or could not be made at all:
// no working directory) and returns the scan's result: a scan's file whose
// walk ended at a budget, or was not made, or met a limit that left member
// bytes unread (depth, member size, ratio, nesting ceiling), is counted as
// omitted and answered as skipped (the walk does not report it again); on access the
// failure stays, so the device is answered "allowed" and nothing is cached.
int ReportWalkLimits(ScanContext* request, const VEFILEINFO& info, int result);

// Logs once that an on-access scan cut short by load was denied, and why
// ("no long lane came free before the device's wait ended").
void ReportLoadCutDenial(ScanContext* request, const char* why);

// An on-access open denied for a threat that the container's own bytes
// show past its walk's budget, with what becomes of it (`outcome`, a
// sentence: "a scan of the file acts on the member.").
void ReportThreatPastBudget(ScanContext* request, const char* outcome);

// The walk's line of the file: in the debug output, and in the day's log as
// the scan's event of the file (under the scan's, the on-access or the
// system scan's logger, as the request says).
void LogWalkLine(ScanContext* request, const std::string& text);
