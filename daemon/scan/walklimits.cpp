#include "daemon/scan/walklimits.h"

#include "daemon/runtime/debuglog.h"
#include "daemon/core/startup.h"
#include "daemon/logs/eventblock.h"
#include "daemon/logs/eventlog.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/scan/eventorigin.h"
#include "daemon/scan/accessnotes.h"
#include "daemon/scan/scanblock.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"
#include "daemon/threats/threatevent.h"

namespace {

constexpr DWORD kWalkLimitEvent = 6;
constexpr int kWalkLimitSkipped = 37;

}  // namespace

std::string WalkLimitsText(uint32_t limits) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kNames[] = {
      {VEWALK_LIMIT_BYTES, "budget of bytes"},       {VEWALK_LIMIT_MEMBERS, "budget of members"},
      {VEWALK_LIMIT_TIME, "time budget"},            {VEWALK_LIMIT_NESTING, "nesting ceiling"},
      {VEWALK_LIMIT_MEMBER_SIZE, "member size limit"}, {VEWALK_LIMIT_RATIO, "compression ratio limit"},
      {VEWALK_LIMIT_DEPTH, "depth limit"},           {VEWALK_LIMIT_BOMB, "decompression bomb"},
      {VEWALK_LIMIT_DOCUMENT, "the document's read budget"},
  };
  std::string text;
  for (const auto& name : kNames) {
    if (!(limits & name.bit)) continue;
    if (!text.empty()) text += ", ";
    text += name.text;
  }
  return text;
}

void LogWalkLine(ScanContext* request, const std::string& text) {
  Real_dprintf("%s\n", text.c_str());
  CEventBlockWrapper wrapper;
  EventBlock& event = wrapper.Block();
  event.event = kWalkLimitEvent;
  event.category = kCategoryScan;
  SetEventOrigin(wrapper, request);
  wrapper.SetDescription(text.c_str());
  LogEvent(&event);
}

int ReportWalkLimits(ScanContext* request, const VEFILEINFO& info, int result) {
  if (!info.dwWalkLimits || !request || !request->node) return result;
  // Cut by load on access: its caller scans it again, or denies it and
  // says why.
  if (info.dwWalkLimits & VEWALK_LOAD_CUT) return result;
  const bool budget = (info.dwWalkLimits & VEWALK_INCOMPLETE) != 0;
  // Put together by hand: the display name is data, never a format.
  std::string text = std::string("Container scan of ") + request->node->displayName;
  if (info.dwWalkLimits & VEWALK_NO_WORKDIR)
    text += " could not be made: the scanning engine has no working directory.";
  else
    text += (budget ? " stopped early: " : " incomplete: ") + WalkLimitsText(info.dwWalkLimits) + " reached.";
  ScanBlock* block = (request->flags & kRequestScanBlock) ? request->scanBlock : nullptr;
  // On access, a walk that leaves the file allowed though not read whole is
  // told at the rate the log can take; a denied one always.
  const bool allowedOnAccess = !block && (request->flags & kRequestRealTime) && !(info.dwWalkLimits & VEWALK_LIMIT_BOMB);
  if (allowedOnAccess)
    LogOnAccessNote(request, text);
  else
    LogWalkLine(request, text);
  // On access a decompression bomb is denied (never cached as clean):
  // what its padding hid was never looked at.
  if ((info.dwWalkLimits & VEWALK_LIMIT_BOMB) && (request->flags & kRequestRealTime)) request->result = kVerdictDeny;
  if (budget && block && result != 0) {
    AddOmitted(block, 1);
    return kWalkLimitSkipped;
  }
  // A limit that left member bytes unread (a member past the depth, the
  // size or the ratio, a nesting ceiling): the file was not scanned whole,
  // so a scan counts it omitted, as the line says (what was found in it is
  // still reported).
  if (block && result == 0 && (info.dwWalkLimits & (VEWALK_LEFT_UNREAD | VEWALK_INCOMPLETE))) {
    AddOmitted(block, 1);
    return kWalkLimitSkipped;
  }
  return result;
}

void ReportLoadCutDenial(ScanContext* request, const char* why) {
  if (!request || !request->node) return;
  // Put together by hand: the display name is data, never a format.
  const std::string text = std::string("Access to ") + request->node->displayName +
                           " denied: its scan was cut short by other opens (" + why + ").";
  LogWalkLine(request, text);
}

void ReportThreatPastBudget(ScanContext* request, const char* outcome) {
  if (!request || !request->node) return;
  const std::string text = std::string("Access to ") + request->node->displayName +
                           " denied: its own bytes show a threat that its walk's budget ended before a member "
                           "held it; " + outcome;
  LogWalkLine(request, text);
}
