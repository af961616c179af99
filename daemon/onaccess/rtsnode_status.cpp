/*
 * Keeps two process-wide records, each behind its own mutex: the last infected file with its two
 * detection times, and the real-time status. Writers copy the caller's text into fixed buffers
 * under the lock, and readers get copies, so no caller holds a pointer into shared state. No
 * function takes both locks, so the two records may briefly disagree.
 */
#include "daemon/onaccess/rtsnode_status.h"

#include <cstring>
#include <mutex>

namespace {

// Longer text is cut to leave room for the terminator: a size of 32 keeps at most 31 bytes. Null
// is stored as empty text.
void CopyStatusText(char* out, size_t size, const char* text) {
  if (size == 0) return;
  if (!text) text = "";
  const size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

struct LastInfection {
  std::mutex mutex;
  char text[kLastInfectedFileSize] = {};
  time_t previous = 0;
  time_t current = 0;
};

LastInfection& Last() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive at once.
  static LastInfection last;
  return last;
}

struct RtsState {
  std::mutex mutex;
  RtsStatusSnapshot status;
};

RtsState& State() {
  static RtsState state;
  return state;
}

}  // namespace

void RecordLastInfectedFile(const char* description, time_t now) {
  LastInfection& last = Last();
  std::lock_guard<std::mutex> lock(last.mutex);
  // Must precede the next assignment, or the old time is lost: detections at 100 and then 250
  // leave 100 here.
  last.previous = last.current;
  last.current = now;
  CopyStatusText(last.text, sizeof last.text, description);
}

void ClearLastInfectedFile() {
  LastInfection& last = Last();
  std::lock_guard<std::mutex> lock(last.mutex);
  last.text[0] = '\0';
}

void GetLastInfectedFile(char* buffer, size_t size) {
  LastInfection& last = Last();
  std::lock_guard<std::mutex> lock(last.mutex);
  CopyStatusText(buffer, size, last.text);
}

void GetDetectionTimes(time_t* previous, time_t* current) {
  LastInfection& last = Last();
  std::lock_guard<std::mutex> lock(last.mutex);
  if (previous) *previous = last.previous;
  if (current) *current = last.current;
}

void RtsRecordScanned(uint32_t count, const char* displayName, const Sid& user) {
  RtsState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.status.filesScanned += count;
  CopyStatusText(s.status.currentFile, sizeof s.status.currentFile, displayName);
  s.status.lastUser = user;
}

void RtsSetCurrentFile(const char* text) {
  RtsState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  CopyStatusText(s.status.currentFile, sizeof s.status.currentFile, text);
}

void RtsRecordDetection(const RtsDetection& d) {
  RtsState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A detection that is not counted still replaces the last-detection fields below.
  if (d.countInfected) ++s.status.infectedFiles;
  CopyStatusText(s.status.lastVirusName, sizeof s.status.lastVirusName, d.virusName);
  CopyStatusText(s.status.lastInfectedFile, sizeof s.status.lastInfectedFile, d.file);
  s.status.lastDetectionTime = d.time;
  if (d.user) s.status.lastInfectedUser = *d.user;
  CopyStatusText(s.status.lastInfectedUserName, sizeof s.status.lastInfectedUserName, d.userName);
  s.status.lastActionTaken = d.actionTaken;
}

RtsStatusSnapshot RtsStatus() {
  RtsState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The copy is made before the lock is released, so the snapshot is consistent.
  return s.status;
}

void RtsResetStatus() {
  RtsState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.status = RtsStatusSnapshot{};
}
