// The scan-log road through orbd and the test management server: wardend's
// daily-log lines, read by ScanBroker.plg inside orbd, become "ScanBroker"
// extension records (stamp in UTC, first and last time, count) or system-log
// records, and reach the server in orbd's log-upload packs (action 195).
// Repeated detections are aggregated over the settable period; the read
// position survives a restart of orbd; a full extension log holds the line
// until an upload makes room. Waits are scaled 50 times shorter; the time
// zone is fixed (Central European, so local time is never UTC).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>

#include "comm/tests/linkserver.h"
#include "orbd/tests/orbtest.h"
#include "scanbroker/broker/tests/sbhost.h"
#include "scanbroker/logpipe/tests/sblog_testutil.h"

using namespace sbhost;
using ::testing::HasSubstr;

namespace {

const char kRoadGuid[] = "5CA1AB1E5CA1AB1E5CA1AB1E5CA1AB1E";
const std::string kPlugLogDir = producttest::kHome + "/Logs";
const std::string kStateFile = kPlugLogDir + "/serialize.dat";
const std::string kWatched = "/opt/protected";

// One extension record as the server receives it.
struct PackRecordT {
  uint64_t beginMs = 0, endMs = 0;
  uint32_t count = 0;
  std::string line;  // the daily-log line as forwarded
};

std::string FromHexT(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> SplitT(const std::string& text, char separator) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The extension section of one pack: header line, count line, then one
// line per record of 11 tab-separated fields (five context fields, length,
// written, begin and end in Unix milliseconds, count in hexadecimal, data
// in hexadecimal).
std::vector<PackRecordT> PackRecordsT(const std::string& pack) {
  std::vector<PackRecordT> out;
  const std::string header = "0001 0027 0001 ScanBroker\r\n";
  size_t at = pack.find(header);
  if (at == std::string::npos) return out;
  at += header.size();
  const int count = std::stoi(pack.substr(at + 15, 4));
  at += 21;
  for (int i = 0; i < count; ++i) {
    const size_t end = pack.find("\r\n", at);
    if (end == std::string::npos) break;
    const std::vector<std::string> f = SplitT(pack.substr(at, end - at), '\t');
    at = end + 2;
    if (f.size() != 11) continue;
    PackRecordT r;
    r.beginMs = std::stoull(f[7]);
    r.endMs = std::stoull(f[8]);
    r.count = uint32_t(std::stoul(f[9], nullptr, 16));
    r.line = FromHexT(f[10]);
    out.push_back(r);
  }
  return out;
}

// A daily-log stamp (local time, six hexadecimal pairs) as seconds since
// 1970 and as the stamp of the same instant in UTC.
time_t StampSecondsT(const std::string& stamp) {
  unsigned v[6] = {};
  if (sscanf(stamp.c_str(), "%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return -1;
  struct tm t {};
  t.tm_year = int(v[0]) + 70;
  t.tm_mon = int(v[1]);
  t.tm_mday = int(v[2]);
  t.tm_hour = int(v[3]);
  t.tm_min = int(v[4]);
  t.tm_sec = int(v[5]);
  t.tm_isdst = -1;
  return mktime(&t);
}

// A broken-down time as a daily-log stamp.
std::string StampOfT(const struct tm& t) {
  char out[16];
  snprintf(out, sizeof out, "%02X%02X%02X%02X%02X%02X", unsigned(t.tm_year - 70), unsigned(t.tm_mon),
           unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec));
  return out;
}

std::string UtcStampT(const std::string& stamp) {
  const time_t seconds = StampSecondsT(stamp);
  struct tm u {};
  gmtime_r(&seconds, &u);
  return StampOfT(u);
}

// Now, local time, as a daily-log stamp.
std::string NowStampT() {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return StampOfT(t);
}

std::string TodaysLogT() {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char name[32];
  snprintf(name, sizeof name, "/%02d%02d%04d.log", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  return kPlugLogDir + name;
}

void AppendT(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "ae");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

std::string EventIdT(const std::string& line) {
  const std::vector<std::string> f = SplitT(line, ',');
  return f.size() > 1 ? f[1] : "";
}

class SbLogRoad : public ScanBrokerRun {
 protected:
  void SetUp() override {
    // Central European time: stamps rewritten in UTC differ from the
    // local ones, and the rule needs no time zone file.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    ScanBrokerRun::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<linktest::LinkServerT>();
    if (!server_->ok()) GTEST_SKIP() << "no test server: " << server_->error();
    kolink_.blocks = {{{server_->port()}}};
    kolink_.seconds = 60;
    kolink_.extra = "<LogSetting SendingLogAllowed=\"1\" UploadSystemLog=\"1\" MaxLogRecords=\"500\"/>";
    testkit::MakeDirs(kPlugLogDir, 0755);
  }

  void TearDown() override {
    if (orbd_ > 1 && testkit::ProcessAlive(orbd_)) orbtest::StopOrbd(orbd_, 30s);
    ScanBrokerRun::TearDown();
  }

  void Serve() {
    docs_.kolink = linktest::KolinkText(kolink_);
    server_->Serve(docs_);
    testkit::MakeDirs("/etc/korvalis/bex", 0700);
    testkit::WriteFile("/etc/korvalis/bex/kolink.xml", docs_.kolink);
  }

  // orbd with the real ScanBroker.plg, its passes every 100 ms.
  void StartOrbdT() {
    orbtest::Prepare({}, {"ScanBroker"});
    testkit::MakeDirs(orbtest::kLogs, 0755);
    orbd_ = orbtest::StartOrbd({"KOR_TIME_SCALE=50"});
  }

  // Every extension record of every pack the server received, in order.
  std::vector<PackRecordT> Received() {
    std::vector<PackRecordT> out;
    const auto actions = server_->Actions();
    const auto requests = server_->server().Requests();
    for (size_t i = 0; i < actions.size() && i < requests.size(); ++i) {
      if (actions[i] != "195") continue;
      const std::string path =
          server_->server().stateDir() + "/payloads/" + requests[i].substr(0, requests[i].find('\t'));
      if (!testkit::FileExists(path)) continue;
      for (PackRecordT& r : PackRecordsT(testkit::ReadFile(path))) out.push_back(std::move(r));
    }
    return out;
  }

  // The records whose line `wanted` accepts.
  std::vector<PackRecordT> ReceivedWhere(const std::function<bool(const std::string&)>& wanted) {
    std::vector<PackRecordT> out;
    for (PackRecordT& r : Received())
      if (wanted(r.line)) out.push_back(std::move(r));
    return out;
  }

  std::vector<PackRecordT> ReceivedWith(const std::string& text) {
    return ReceivedWhere([&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Waits until `n` records whose line `wanted` accepts have come.
  bool WaitReceivedWhere(const std::function<bool(const std::string&)>& wanted, size_t n,
                         std::chrono::seconds limit = 90s) {
    return testkit::WaitUntil([&] { return ReceivedWhere(wanted).size() >= n; }, limit);
  }

  bool WaitReceived(const std::string& text, size_t n, std::chrono::seconds limit = 90s) {
    return WaitReceivedWhere([&](const std::string& line) { return line.find(text) != std::string::npos; }, n,
                             limit);
  }

  std::string Trace() {
    return "\n--- orbd debug log:\n" + (testkit::FileExists(orbtest::kDebugLog) ? testkit::ReadFile(orbtest::kDebugLog)
                                                                                 : std::string("(none)")) +
           "\n--- actions: " + linktest::JoinT(server_->Actions());
  }

  std::unique_ptr<linktest::LinkServerT> server_;
  linktest::KolinkT kolink_;
  linktest::DocsT docs_;
  pid_t orbd_ = 0;
};

// A record carries its line with the stamp of the same instant in UTC, and
// the begin and end times of that instant.
void ExpectForwardedAsWrittenT(const PackRecordT& r, const std::string& written) {
  ASSERT_GE(written.size(), 12u);
  EXPECT_EQ(r.line.substr(12), written.substr(12));
  EXPECT_EQ(r.line.substr(0, 12), UtcStampT(written.substr(0, 12)));
  EXPECT_NE(r.line.substr(0, 12), written.substr(0, 12)) << "local time is not UTC here";
  EXPECT_EQ(r.beginMs, uint64_t(StampSecondsT(written.substr(0, 12))) * 1000);
  EXPECT_EQ(r.endMs, r.beginMs);
}

TEST_F(SbLogRoad, AServerScansDetectionsReachTheServerInTheNextPack) {
  WriteEicars(3);
  // The scan's end line is switched on, its start line is not.
  grctest::SetDword("Common\\ForwardEvents\\0", "2", 1);
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  Serve();
  server_->PutCommand(kRoadGuid, "<Command Id=\"" + std::string(kRoadGuid) +
                                     "\" Feature=\"AV\" Name=\"ScanNow_Custom\" SeqNumber=\"1\"/>");
  // The server names the command in every index answer until orbd posts
  // its state: a fetch that times out on a loaded machine is tried again.
  server_->server().PutFile("commands", std::string(kRoadGuid) + "\n");
  StartOrbdT();

  ASSERT_TRUE(WaitReceived("eicar", 3)) << Trace();
  ASSERT_TRUE(WaitReceivedWhere([](const std::string& line) { return EventIdT(line) == "2"; }, 1)) << Trace();
  // Every pack the server received reads whole.
  const std::vector<std::string> daily = producttest::DailyLogLines();
  std::map<std::string, std::string> writtenByRest;
  for (const std::string& line : daily)
    if (line.size() > 12) writtenByRest[line.substr(12)] = line;
  int detections = 0, ends = 0;
  for (const PackRecordT& r : Received()) {
    const std::string id = EventIdT(r.line);
    EXPECT_NE(id, "3") << "the start line is not switched on: " << r.line;
    ASSERT_TRUE(writtenByRest.count(r.line.substr(12))) << "not a daily-log line: " << r.line;
    SCOPED_TRACE(r.line);
    ExpectForwardedAsWrittenT(r, writtenByRest[r.line.substr(12)]);
    EXPECT_EQ(r.count, 1u);
    if (id == "5") ++detections;
    if (id == "2") ++ends;
  }
  EXPECT_EQ(detections, 3);
  EXPECT_EQ(ends, 1);
  // The start line was in the log, before the detections.
  int starts = 0;
  for (const std::string& line : daily)
    if (EventIdT(line) == "3") ++starts;
  EXPECT_EQ(starts, 1);
}

// Ten denied opens of one file, with AggregationPeriod 10 or 0: one record
// at once and then one with count 9, or ten records.
TEST_F(SbLogRoad, RepeatedDetectionsOnAccessAreAggregatedOverThePeriod) {
  for (const int period : {10, 0}) {
    SCOPED_TRACE("AggregationPeriod " + std::to_string(period));
    grctest::SetDword("Common", "AggregationPeriod", DWORD(period));
    if (period == 10) {
      producttest::SetRealTime("FirstAction", 4);
      producttest::SetRealTime("SecondAction", 4);
      testkit::MakeDirs(kWatched, 0755);
      testkit::WriteFile(kWatched + "/eicar.com", producttest::kEicar);
      StartWardend();
      ASSERT_TRUE(WaitRunning());
      Serve();
    } else {
      orbtest::StopOrbd(orbd_, 30s);
    }
    const std::string tag = "/p" + std::to_string(period);
    testkit::WriteFile(kWatched + tag + ".com", producttest::kEicar);
    const size_t logged = producttest::DailyLogLines(kWatched + tag + ".com").size();
    for (int i = 0; i < 10; ++i) {
      testkit::RunResult denied;
      ASSERT_TRUE(testkit::WaitUntil([&] { return (denied = testkit::Run({"cat", kWatched + tag + ".com"})).status != 0; },
                                     60s));
      EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
    }
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return producttest::DailyLogLines(kWatched + tag + ".com").size() >= logged + 10; }, 60s))
        << producttest::DailyLog();
    // orbd starts once all ten lines are in the daily log: its first pass
    // reads them together, one period before the aggregation timer first
    // fires. Read as they came, ten opens that took longer than a period
    // on a loaded machine rightly gave three records or more.
    StartOrbdT();
    if (period == 10) {
      ASSERT_TRUE(WaitReceived(tag + ".com", 1)) << Trace();
      ASSERT_TRUE(WaitReceived(tag + ".com", 2, 60s)) << Trace();
      // Nothing follows: two more periods go by.
      const time_t settled = time(nullptr);
      ASSERT_TRUE(testkit::WaitUntil([&] { return time(nullptr) >= settled + 20; }, 60s));
      const std::vector<PackRecordT> got = ReceivedWith(tag + ".com");
      ASSERT_EQ(got.size(), 2u) << Trace();
      EXPECT_EQ(got[0].count, 1u);
      EXPECT_EQ(got[1].count, 9u);
      EXPECT_LE(got[1].beginMs, got[1].endMs);
      EXPECT_EQ(EventIdT(got[0].line), "5");
    } else {
      ASSERT_TRUE(WaitReceived(tag + ".com", 10)) << Trace();
      for (const PackRecordT& r : ReceivedWith(tag + ".com")) EXPECT_EQ(r.count, 1u);
      EXPECT_EQ(ReceivedWith(tag + ".com").size(), 10u);
    }
  }
}

// Written daily-log lines: a SIGTERM to orbd while repeats are held for
// aggregation, more lines meanwhile, a restart: every line comes once, each
// repeat counted once. The state file is then saved past a stale temporary
// file, and a link planted in its place is replaced, not followed.
TEST_F(SbLogRoad, ARestartOfOrbdForwardsEveryLineExactlyOnce) {
  grctest::SetDword("Common\\ForwardEvents\\0", "4", 1);
  Serve();
  const std::string log = TodaysLogT();
  auto detection = [&](int n) {
    sblogtest::LineFields f;
    f.stamp = NowStampT();
    f.path = "/srv/restart-" + std::to_string(n) + ".com";
    f.sub = "";
    return sblogtest::MakeLine(f) + "\n";
  };
  // Twenty files each detected twice (the repeat waits in the anomaly map
  // for its period), and one event-4 line.
  std::string first;
  for (int i = 0; i < 20; ++i) first += detection(i) + detection(i);
  sblogtest::LineFields info;
  info.stamp = NowStampT();
  info.eventId = "4";
  info.text = "restart info line";
  info.sub = "";
  first += sblogtest::MakeLine(info) + "\n";
  testkit::WriteFile(log, first, 0644);
  StartOrbdT();
  ASSERT_TRUE(WaitReceived("/srv/restart-", 20)) << Trace();
  ASSERT_EQ(kill(orbd_, SIGTERM), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !testkit::ProcessAlive(orbd_); }, 60s));
  orbd_ = 0;
  const std::string saved = testkit::ReadFile(kStateFile);
  const unsigned char head[] = {0x03, 0x04, 0x00, 0x00, 0x00, 0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00};
  ASSERT_GE(saved.size(), sizeof head);
  EXPECT_EQ(saved.substr(0, sizeof head), std::string(reinterpret_cast<const char*>(head), sizeof head));

  // Meanwhile: twenty more files seen once, and a stale temporary file.
  std::string second;
  for (int i = 20; i < 40; ++i) second += detection(i);
  AppendT(log, second);
  testkit::WriteFile(kStateFile + ".tmp", "stale", 0600);
  StartOrbdT();
  ASSERT_TRUE(WaitReceived("/srv/restart-", 40)) << Trace();
  ASSERT_TRUE(testkit::WaitUntil([&] { return testkit::ReadFile(kStateFile) != saved; }, 60s));

  // A link planted at the state file: the next save replaces it.
  const std::string target = "/var/tmp/sblog-link-target";
  testkit::WriteFile(target, "ours", 0600);
  ASSERT_EQ(unlink(kStateFile.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), kStateFile.c_str()), 0);
  AppendT(log, detection(40));
  ASSERT_TRUE(WaitReceived("/srv/restart-40.com", 1)) << Trace();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        struct stat st {};
        return lstat(kStateFile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      },
      60s));
  // A few more uploads: nothing comes twice.
  const size_t requests = server_->Actions().size();
  ASSERT_TRUE(testkit::WaitUntil([&] { return server_->Actions().size() >= requests + 6; }, 60s));
  std::map<std::string, uint32_t> counted;
  std::map<std::string, int> records;
  for (const PackRecordT& r : ReceivedWith("/srv/restart-")) {
    const std::string path = SplitT(r.line, ',')[7];
    counted[path] += r.count;
    ++records[path];
  }
  ASSERT_EQ(counted.size(), 41u) << Trace();
  for (int i = 0; i <= 40; ++i) {
    const std::string path = "/srv/restart-" + std::to_string(i) + ".com";
    EXPECT_EQ(counted[path], i < 20 ? 2u : 1u) << path;
    EXPECT_LE(records[path], i < 20 ? 2 : 1) << path;
  }
  // The event-4 line went to the system log, once.
  int info4 = 0;
  for (const auto& r : orbtest::SyslogRecords()) {
    if (r[2] != "12071004") continue;
    ++info4;
    EXPECT_EQ(std::stoul(r[3], nullptr, 16), 2u);
    EXPECT_EQ(r[5], "Korvalis AntiVirus");
    EXPECT_EQ(r[6], "restart info line");
  }
  EXPECT_EQ(info4, 1);
  orbtest::StopOrbd(orbd_, 30s);
  orbd_ = 0;
  struct stat st {};
  ASSERT_EQ(lstat(kStateFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::ReadFile(target), "ours");
}

// A full "ScanBroker" extension log (made small before orbd starts) holds
// the line being sent; each upload frees room and reading resumes. With
// "Count" 0 the lines still flow (read as 100 a pass).
TEST_F(SbLogRoad, AFullExtensionLogHoldsTheLineUntilAnUploadMakesRoom) {
  grctest::SetDword("Common\\ForwardEvents", "Count", 0);
  Serve();
  testkit::MakeDirs(orbtest::kLogs, 0755);
  testkit::RunResult made = testkit::Run({testkit::ProgramPath("kologtool"), "ext", orbtest::kLogs, "ScanBroker",
                                          "range", "--max-size", "1200"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::string lines;
  for (int i = 0; i < 12; ++i) {
    sblogtest::LineFields f;
    f.stamp = NowStampT();
    f.path = "/srv/full-" + std::to_string(i) + ".com";
    f.sub = "";
    lines += sblogtest::MakeLine(f) + "\n";
  }
  testkit::WriteFile(TodaysLogT(), lines, 0644);
  StartOrbdT();
  ASSERT_TRUE(WaitReceived("/srv/full-", 12, 240s)) << Trace();
  EXPECT_THAT(testkit::ReadFile(orbtest::kDebugLog), HasSubstr("event not accepted; trying again")) << Trace();
  std::map<std::string, int> seen;
  for (const PackRecordT& r : ReceivedWith("/srv/full-")) ++seen[SplitT(r.line, ',')[7]];
  ASSERT_EQ(seen.size(), 12u);
  for (const auto& [path, n] : seen) EXPECT_EQ(n, 1) << path;
}

}  // namespace
