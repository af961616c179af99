/*
 * Checks the shared record of on-access scanning: the last infected file with its detection times,
 * and the status counters and texts read back as one snapshot. The record outlives a test, so
 * tests that rely on counts or empty texts reset it first. The last test makes the same calls from
 * twelve threads while the main thread reads, and compares totals only after joining them.
 */
#include "daemon/onaccess/rtsnode_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

Sid MakeSid(const char* name) {
  Sid s{};
  s.marker = kSidTextForm;
  // Copying one character less than the zeroed field holds keeps the text terminated; a longer
  // name is cut.
  std::strncpy(s.text, name, sizeof s.text - 1);
  return s;
}

TEST(LastInfectedFile, RecordClearAndDetectionTimes) {
  ClearLastInfectedFile();
  RecordLastInfectedFile("/srv/a.exe", 100);
  RecordLastInfectedFile("/srv/b.exe", 160);
  char text[kLastInfectedFileSize];
  GetLastInfectedFile(text, sizeof text);
  EXPECT_STREQ(text, "/srv/b.exe");
  time_t previous = 0, current = 0;
  GetDetectionTimes(&previous, &current);
  EXPECT_EQ(previous, 100);
  EXPECT_EQ(current, 160);
  // Clearing drops only the name: the current detection time is still 160 afterwards.
  ClearLastInfectedFile();
  GetLastInfectedFile(text, sizeof text);
  EXPECT_STREQ(text, "");
  GetDetectionTimes(&previous, &current);
  EXPECT_EQ(current, 160);
}

TEST(LastInfectedFile, LongTextIsCutTo4095Characters) {
  const std::string longPath(5000, 'x');
  RecordLastInfectedFile(longPath.c_str(), 1);
  char text[kLastInfectedFileSize];
  GetLastInfectedFile(text, sizeof text);
  EXPECT_EQ(std::strlen(text), kLastInfectedFileSize - 1);
}

TEST(RtsStatus, ScannedAndDetectionRecords) {
  RtsResetStatus();
  const Sid alice = MakeSid("alice\x01HOST");
  RtsRecordScanned(3, "/srv/archive.zip", alice);
  // Replaces the name given with the scan but leaves the count at 3.
  RtsSetCurrentFile("/srv/archive.zip(member.exe)");
  // With countInfected false the detection is not counted, so the two detections here give
  // infectedFiles 1.
  RtsRecordDetection({.countInfected = false, .virusName = "EICAR", .file = "/srv/x", .time = 7,
                      .user = &alice, .userName = "alice", .actionTaken = 4});
  // A null user is accepted: userName still becomes "bob", while lastUser keeps alice's Sid.
  RtsRecordDetection({.virusName = "EICAR 2", .file = "/srv/y", .time = 8, .user = nullptr,
                      .userName = "bob", .actionTaken = 1});
  const RtsStatusSnapshot s = RtsStatus();
  EXPECT_EQ(s.filesScanned, 3u);
  EXPECT_STREQ(s.currentFile, "/srv/archive.zip(member.exe)");
  EXPECT_EQ(std::memcmp(&s.lastUser, &alice, sizeof alice), 0);
  EXPECT_EQ(s.infectedFiles, 1u);
  EXPECT_STREQ(s.lastVirusName, "EICAR 2");
  EXPECT_STREQ(s.lastInfectedFile, "/srv/y");
  EXPECT_EQ(s.lastDetectionTime, 8);
  EXPECT_STREQ(s.lastInfectedUserName, "bob");
  EXPECT_EQ(s.lastActionTaken, 1u);
}

// Checker threads write at once: no count is lost and a reader always sees
// one whole file name, never parts of two.
TEST(RtsStatus, ManyWritersKeepCountsAndWholeTexts) {
  RtsResetStatus();
  ClearLastInfectedFile();
  constexpr int kThreads = 12, kEach = 400;
  std::vector<std::string> names;
  // Each name has its own letter and length (205 to 315 characters), so a mix of two names equals
  // none of them.
  for (int i = 0; i < kThreads; ++i) names.push_back("/srv/" + std::string(200 + i * 10, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const Sid user = MakeSid(names[i].c_str());
      for (int j = 0; j < kEach; ++j) {
        RtsRecordScanned(1, names[i].c_str(), user);
        RtsRecordDetection({.virusName = "V", .file = names[i].c_str(), .time = j, .user = &user,
                            .userName = "u", .actionTaken = 4});
        RecordLastInfectedFile(names[i].c_str(), j);
        if (j % 7 == 0) ClearLastInfectedFile();
      }
    });
  bool torn = false;
  for (int r = 0; r < 200; ++r) {
    const RtsStatusSnapshot s = RtsStatus();
    char last[kLastInfectedFileSize];
    GetLastInfectedFile(last, sizeof last);
    for (const char* text : {static_cast<const char*>(s.currentFile), static_cast<const char*>(last)}) {
      // Empty is a valid state, seen before the first write or just after a clear.
      if (!*text) continue;
      bool whole = false;
      for (const auto& n : names) whole = whole || n == text;
      torn = torn || !whole;
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  const RtsStatusSnapshot s = RtsStatus();
  // 12 threads with 400 rounds each must give exactly 4800; a lost update would show as less.
  EXPECT_EQ(s.filesScanned, static_cast<uint32_t>(kThreads * kEach));
  EXPECT_EQ(s.infectedFiles, static_cast<uint32_t>(kThreads * kEach));
}

}  // namespace
