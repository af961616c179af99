/*
 * Limits how often on-access scans may write a "not fully scanned" line, and builds such a line
 * for extraction errors. A report goes from the extraction check through the text it assembles to
 * the limiter, and reaches the log only if the limiter grants it. The limiter is one object for
 * the whole process, guarded by its own mutex, so its limits hold across threads.
 */
#include "daemon/scan/accessnotes.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "daemon/decomp/containerscan.h"
#include "daemon/decomp/dechost.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"
#include "daemon/scan/walklimits.h"

AccessNoteLimiter::Decision AccessNoteLimiter::Take(uint64_t device, uint64_t inode, int64_t now) {
  std::lock_guard<std::mutex> hold(mutex_);
  Decision decision;
  const FileKey key{device, inode};
  const auto found = lastWritten_.find(key);
  // A repeat within the hour is dropped without being added to heldBack_; that count is for lines
  // the rate alone stopped.
  if (found != lastWritten_.end() && now - found->second < kPerFileSeconds) return decision;
  // The window opens with a line, not on the clock's minute: opened at 100, it lasts through 159,
  // and the next line from 160 on opens a new one. INT64_MIN is tested first because subtracting
  // it could overflow.
  if (windowStart_ == INT64_MIN || now - windowStart_ >= kWindowSeconds) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= kPerWindow) {
    // The file is not entered in lastWritten_, so it can try again as soon as a window has room.
    ++heldBack_;
    return decision;
  }
  ++inWindow_;
  decision.write = true;
  decision.heldBack = heldBack_;
  heldBack_ = 0;
  if (lastWritten_.size() >= kMaxFiles) {
    // The oldest go first; a file forgotten early may be told again
    // sooner, the rate still holds.
    for (auto it = lastWritten_.begin(); it != lastWritten_.end();)
      it = now - it->second >= kPerFileSeconds ? lastWritten_.erase(it) : std::next(it);
    // If no entry was an hour old, all are dropped, which keeps the map within kMaxFiles.
    if (lastWritten_.size() >= kMaxFiles) lastWritten_.clear();
  }
  lastWritten_[key] = now;
  return decision;
}

namespace {

AccessNoteLimiter& Limiter() {
  static AccessNoteLimiter limiter;
  return limiter;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void LogOnAccessNote(ScanContext* request, const std::string& text) {
  if (!request || !request->node) return;
  const AccessNoteLimiter::Decision decision = Limiter().Take(request->node->device, request->node->inode, NowSeconds());
  if (!decision.write) return;
  if (decision.heldBack)
    LogWalkLine(request, std::to_string(decision.heldBack) + " more lines of on-access scans not fully scanned were "
                                                             "held back (at most " +
                             std::to_string(AccessNoteLimiter::kPerWindow) + " a minute).");
  LogWalkLine(request, text);
}

void ReportOnAccessExtractionErrors(ScanContext* request, const VEFILEINFO& info) {
  if (!request || !request->node || request->scanBlock || info.dwExtractionErrors == 0) return;
  // The walk ran on this thread, within the engine's call: its summary is
  // this file's.
  const ContainerSummary& summary = LastContainerSummary();
  const unsigned count = info.dwExtractionErrors;
  // Put together by hand: the display name is data, never a format.
  std::string text = std::string("Container scan of ") + request->node->displayName + " not fully scanned: " +
                     std::to_string(count) + (count == 1 ? " member" : " members") +
                     " could not be extracted (damaged, or coded with a method no engine reads)";
  if (summary.firstCode != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(summary.firstCode));
    const char* name = DecErrText(static_cast<uint32_t>(summary.firstCode));
    // 13 is the length of "Unknown error": a text that starts that way adds nothing, so only the
    // code is shown.
    const bool named = name && *name && std::strncmp(name, "Unknown error", 13) != 0;
    text += std::string("; the first: ") + code + (named ? std::string(" ") + name : std::string());
  }
  text += ".";
  LogOnAccessNote(request, text);
}
