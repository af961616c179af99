// The controller and its timer, the state file, restarts and retries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "scanbroker/logpipe/controller.h"
#include "scanbroker/logpipe/elements.h"
#include "scanbroker/logpipe/sender.h"
#include "scanbroker/logpipe/tests/fakekolog.h"
#include "scanbroker/logpipe/tests/sblog_testutil.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

using namespace kor::logpipe;
using sblogtest::LineFields;
using sblogtest::MakeLine;

namespace {

// 15 Dec 2026 12:30 in the test's zone: the day of the log written below.
int64_t DayOfLogT() {
  struct tm t = {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = 12;
  t.tm_min = 30;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

class CountingTaskT : public ITimerTask {
 public:
  int Execute(uint32_t, int64_t now) override {
    runs.push_back(now);
    return kSbOk;
  }
  std::vector<int64_t> runs;
};

std::vector<uint8_t> ReadBytesT(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytesT(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lines as they leave: the daily log's local stamps are sent in UTC.
std::vector<std::string> SentT(std::vector<std::string> lines) {
  for (std::string& line : lines) EXPECT_TRUE(RewriteStampToUtc(line)) << line;
  return lines;
}

LineFields NumberedT(const char* id, int n) {
  LineFields parts;
  parts.eventId = id;
  parts.text = "n" + std::to_string(n);
  return parts;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.values["Common\\ForwardEvents\\0\\4"] = 1;
    now_ = DayOfLogT();
  }
  std::unique_ptr<CVelLogController> Start() {
    auto c = std::make_unique<CVelLogController>();
    EXPECT_EQ(c->Initialize(&log_, &sink_, dir_.path().c_str(), &settings_), kSbOk);
    return c;
  }
  void Append(const std::string& lines) { sblogtest::AppendText(dir_ / "12152026.log", lines); }
  void Drain(CVelLogController& c) {
    while (c.RunPass(now_) == kSbOk) {
    }
  }
  std::string StatePath() { return dir_ / "serialize.dat"; }

  testkit::ScratchDir dir_;
  sblogtest::FakeKoLog log_;
  sblogtest::CollectingSink sink_;
  sblogtest::TableSettings settings_;
  int64_t now_ = 0;
};

}  // namespace

TEST(TimerTest, ScheduleAndCatchUp) {
  CVelTimer timer;
  CountingTaskT task;
  EXPECT_EQ(timer.AddTask(nullptr, 5), 0u);
  EXPECT_EQ(timer.AddTask(&task, 0), 0u);
  ASSERT_EQ(timer.AddTask(&task, 5), 1u);
  for (int64_t t : {100, 103, 105, 111}) timer.Run(t);
  EXPECT_EQ(task.runs, (std::vector<int64_t>{105, 111}));
  EXPECT_EQ(timer.nextDue(1), 115);
  // Three periods late: one run on each of the next three walks.
  task.runs.clear();
  timer.Run(131);
  timer.Run(131);
  timer.Run(131);
  timer.Run(131);
  EXPECT_EQ(task.runs.size(), 4u);
  timer.Run(131);
  EXPECT_EQ(task.runs.size(), 4u);
  CountingTaskT second;
  EXPECT_EQ(timer.AddTask(&second, 60), 2u);
}

TEST_F(PipelineTest, InitializeReadsItsSettings) {
  auto c = Start();
  EXPECT_EQ(sink_.Count("ScanBroker: aggregation interval: 300"), 1);
  EXPECT_EQ(c->timer().size(), 2u);
  EXPECT_EQ(c->timer().period(1), 5);
  EXPECT_EQ(c->timer().period(2), 300);
  EXPECT_EQ(c->parser()->GetMaxEvents(), 100u);

  settings_.values["Common\\AggregationPeriod"] = 0;
  settings_.values["Common\\ForwardEvents\\Count"] = 0;  // read as 100
  auto d = Start();
  EXPECT_EQ(sink_.Count("ScanBroker: error adding timer tasks"), 1);
  EXPECT_EQ(d->timer().size(), 1u);
  EXPECT_EQ(d->parser()->GetMaxEvents(), 100u);
  EXPECT_FALSE(d->adapter()->IsEnabled());
}

TEST_F(PipelineTest, TenRepeatsArriveAsOneThenOneCountedRecord) {
  settings_.values["Common\\AggregationPeriod"] = 10;
  auto c = Start();
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += MakeLine(LineFields()) + "\n";
  Append(lines);
  Drain(*c);
  ASSERT_EQ(log_.sent.size(), 1u);
  EXPECT_EQ(log_.sent[0].count, 1u);
  for (int64_t t = now_ + 5; t <= now_ + 20; t += 5) c->RunPass(t);
  ASSERT_EQ(log_.sent.size(), 2u);
  EXPECT_EQ(log_.sent[1].count, 9u);
  for (int64_t t = now_ + 25; t <= now_ + 60; t += 5) c->RunPass(t);
  EXPECT_EQ(log_.sent.size(), 2u);

  settings_.values["Common\\AggregationPeriod"] = 0;
  sblogtest::TableSettings& s = settings_;
  (void)s;
  testkit::ScratchDir other;
  sblogtest::FakeKoLog direct;
  CVelLogController d;
  ASSERT_EQ(d.Initialize(&direct, &sink_, other.path().c_str(), &settings_), kSbOk);
  sblogtest::AppendText(other / "12152026.log", lines);
  while (d.RunPass(now_) == kSbOk) {
  }
  EXPECT_EQ(direct.sent.size(), 10u);
}

TEST_F(PipelineTest, RestartForwardsEveryLineExactlyOnce) {
  settings_.values["Common\\ForwardEvents\\Count"] = 3;
  std::vector<std::string> expected;
  std::string lines;
  for (int i = 0; i < 8; ++i) {
    expected.push_back(MakeLine(NumberedT("4", i)));
    lines += expected.back() + "\n";
  }
  Append(lines);
  {
    auto c = Start();
    c->RunPass(now_);  // one batch of three, then stopped
    EXPECT_EQ(c->Terminate(now_), kSbOk);
  }
  std::vector<uint8_t> state = ReadBytesT(StatePath());
  ASSERT_GE(state.size(), 12u);
  EXPECT_EQ(sblogtest::Hex({state.begin(), state.begin() + 12}), "03 04 00 00 00 01 03 04 00 00 00 00");
  struct stat st;
  ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Lines written while stopped, a stale temporary file beside the state.
  for (int i = 8; i < 10; ++i) {
    expected.push_back(MakeLine(NumberedT("4", i)));
    Append(expected.back() + "\n");
  }
  sblogtest::AppendText(dir_ / "serialize.dat.tmp", "stale");
  {
    auto c = Start();
    Drain(*c);
    EXPECT_EQ(c->Terminate(now_), kSbOk);
  }
  {
    auto c = Start();
    Drain(*c);
  }
  EXPECT_EQ(log_.Lines(), SentT(expected));
}

TEST_F(PipelineTest, AFullExtensionHoldsTheLineUntilSpaceComes) {
  // Straight through (with aggregation the held line is folded into the
  // anomaly map and goes out at its next publication).
  settings_.values["Common\\AggregationPeriod"] = 0;
  Append(MakeLine(NumberedT("5", 1)) + "\n" + MakeLine(NumberedT("4", 2)) + "\n");
  auto c = Start();
  log_.answers = {ERR_KL_NOTENOUGHSPACE, ERR_KL_NOTENOUGHSPACE, ERR_KL_NOTENOUGHSPACE};
  int64_t t = now_;
  EXPECT_EQ(c->RunPass(t), kSbNothing);
  EXPECT_EQ(c->retryAt(), t + 5);
  EXPECT_EQ(c->RunPass(t + 1), kSbNothing);  // waiting: nothing offered
  EXPECT_EQ(log_.extensionCalls, 1);
  c->RunPass(t + 5);
  EXPECT_EQ(c->retryAt(), t + 15);
  c->RunPass(t + 15);
  EXPECT_EQ(c->retryAt(), t + 35);
  c->RunPass(t + 35);
  EXPECT_EQ(c->retryAt(), 0);
  EXPECT_EQ(log_.Lines(), SentT({MakeLine(NumberedT("5", 1)), MakeLine(NumberedT("4", 2))}));
  // The wait never grows past a minute.
  Append(MakeLine(NumberedT("5", 3)) + "\n");
  log_.answers.assign(10, ERR_KL_NOTENOUGHSPACE);
  int64_t at = t + 40;
  for (int i = 0; i < 8; ++i) {
    c->RunPass(at);
    EXPECT_LE(c->retryAt() - at, kMaxRetryDelay);
    at = c->retryAt();
  }
}

TEST_F(PipelineTest, AFullExtensionHoldsTheLineWithAggregationOn) {
  // Distinct detections with the default period: each is a first
  // occurrence, published at once. A refused one is offered again at the
  // retry, once, with its own count; the lines after it follow in order.
  std::vector<std::string> expected;
  std::string lines;
  for (int i = 0; i < 5; ++i) {
    LineFields f = NumberedT("5", i);
    f.path = "/srv/full-" + std::to_string(i) + ".com";
    expected.push_back(MakeLine(f));
    lines += expected.back() + "\n";
  }
  Append(lines);
  auto c = Start();
  log_.answers = {0, ERR_KL_NOTENOUGHSPACE};
  EXPECT_EQ(c->RunPass(now_), kSbNothing);
  EXPECT_EQ(log_.Lines(), SentT({expected[0]}));
  EXPECT_EQ(c->retryAt(), now_ + 5);
  log_.answers = {0, 0, ERR_KL_NOTENOUGHSPACE};
  c->RunPass(now_ + 5);
  EXPECT_EQ(c->retryAt(), now_ + 15);
  c->RunPass(now_ + 15);
  EXPECT_EQ(c->retryAt(), 0);
  EXPECT_EQ(log_.Lines(), SentT(expected));
  for (const auto& e : log_.sent) EXPECT_EQ(e.count, 1u) << e.line;
  // Nothing is held back for the period's publication.
  c->RunPass(now_ + 400);
  EXPECT_EQ(log_.Lines(), SentT(expected));
}

TEST_F(PipelineTest, EachForwardingSwitchIsReadOncePerPass) {
  // A scan writes a line for every file: the switch is not asked for each.
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += MakeLine(NumberedT("4", i)) + "\n";
  Append(lines);
  auto c = Start();
  const std::string key = "Common\\ForwardEvents\\0\\4";
  Drain(*c);
  EXPECT_EQ(log_.sent.size(), 50u);
  EXPECT_LE(settings_.reads[key], 2);
  // A changed switch takes effect at the next pass.
  settings_.values[key] = 0;
  Append(MakeLine(NumberedT("4", 50)) + "\n");
  Drain(*c);
  EXPECT_EQ(log_.sent.size(), 50u);
}

TEST_F(PipelineTest, ForwardingOffStillRunsTheTimer) {
  Append(MakeLine(NumberedT("4", 1)) + "\n");
  auto c = Start();
  c->SetForwarding(false);
  EXPECT_EQ(c->RunPass(now_), kSbNothing);
  EXPECT_EQ(c->timer().nextDue(1), now_ + 5);
  EXPECT_TRUE(log_.sent.empty());
  c->SetForwarding(true);
  c->RunPass(now_ + 5);
  EXPECT_EQ(log_.sent.size(), 1u);
}

TEST_F(PipelineTest, StateFileIsReplacedNotFollowed) {
  Append(MakeLine(NumberedT("4", 1)) + "\n");
  std::string victim = dir_ / "victim";
  sblogtest::AppendText(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), StatePath().c_str()), 0);
  auto c = Start();  // the link is not read
  Drain(*c);
  EXPECT_EQ(c->Terminate(now_), kSbOk);
  EXPECT_EQ(testkit::ReadFile(victim), "keep");
  struct stat st;
  ASSERT_EQ(lstat(StatePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A failed save keeps the changed flag.
  c->enumerator()->SetDirty(1);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0500), 0);
  bool asRoot = geteuid() == 0;
  int rc = c->stateFile().Execute(1, now_);
  chmod(dir_.path().c_str(), 0700);
  if (!asRoot) {
    EXPECT_NE(rc, kSbOk);
    EXPECT_EQ(c->enumerator()->IsDirty(), 1u);
  }
}

TEST_F(PipelineTest, HostileStateFiles) {
  Append(MakeLine(NumberedT("4", 1)) + "\n" + MakeLine(NumberedT("4", 2)) + "\n");
  {
    auto c = Start();
    c->RunPass(now_);
    ASSERT_EQ(c->Terminate(now_), kSbOk);
  }
  const std::vector<uint8_t> good = ReadBytesT(StatePath());
  const size_t positionEnd = 12 + 2 + static_cast<size_t>(good[13]);
  // Every truncation: the position is restored exactly when whole.
  for (size_t cut = 1; cut < good.size(); ++cut) {
    WriteBytesT(StatePath(), {good.begin(), good.begin() + static_cast<long>(cut)});
    CVelLogController c;
    ASSERT_EQ(c.Initialize(&log_, nullptr, dir_.path().c_str(), &settings_), kSbOk);
    auto* en = static_cast<CVelLogEnumerator*>(c.enumerator());
    EXPECT_EQ(en->currentFile(), cut >= positionEnd ? "12152026.log" : "") << cut;
  }
  // Version 2: ignored. Only a position element: restored.
  std::vector<uint8_t> v2 = good;
  v2[5] = 2;
  WriteBytesT(StatePath(), v2);
  {
    CVelLogController c;
    c.Initialize(&log_, nullptr, dir_.path().c_str(), &settings_);
    EXPECT_EQ(static_cast<CVelLogEnumerator*>(c.enumerator())->currentFile(), "");
  }
  WriteBytesT(StatePath(), {good.begin() + 12, good.begin() + static_cast<long>(positionEnd)});
  {
    CVelLogController c;
    c.Initialize(&log_, nullptr, dir_.path().c_str(), &settings_);
    EXPECT_EQ(static_cast<CVelLogEnumerator*>(c.enumerator())->currentFile(), "12152026.log");
  }
  // A position naming a file outside the log directory is ignored and
  // reading starts with the earliest log.
  kor::logpipe::ElementWriter w;
  w.U32(1);
  w.U32(0);
  w.Text("F:\"../../etc/shadow\"|P:0|MD5:00");
  w.U32(0);
  WriteBytesT(StatePath(), w.bytes());
  log_.sent.clear();
  auto c = Start();
  EXPECT_EQ(static_cast<CVelLogEnumerator*>(c->enumerator())->currentFile(), "");
  Drain(*c);
  EXPECT_EQ(log_.sent.size(), 2u);
}

TEST(StateFileTest, SavesWithoutMaps) {
  testkit::ScratchDir dir;
  CVelLogEnumerator* en = CVelLogEnumerator::Create();
  en->AddRef();
  en->SetPosition("F:\"01012026.log\"|P:7");
  CVelLogProcessSerializer state;
  state.SetEnumerator(en);
  state.SetPath(dir.path(), "serialize.dat");
  EXPECT_EQ(state.Execute(1, 0), kSbOk);  // not changed: nothing written
  EXPECT_FALSE(testkit::FileExists(dir / "serialize.dat"));
  en->SetDirty(1);
  EXPECT_EQ(state.Execute(1, 0), kSbOk);
  EXPECT_EQ(en->IsDirty(), 0u);
  std::vector<uint8_t> bytes = ReadBytesT(dir / "serialize.dat");
  EXPECT_EQ(sblogtest::Hex({bytes.end() - 6, bytes.end()}), "03 04 00 00 00 00");
  en->Release();
}
