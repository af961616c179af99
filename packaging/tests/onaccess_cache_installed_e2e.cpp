// The clean-file cache on the installed product never serves what a writer
// may have changed: korcfgd and wardend started by their units' start
// lines, koregd by its start line under its unit's capabilities (the bounding
// set and no new privileges, as systemd gives them), the shipped settings
// (a threat found is cleaned, here by deletion), koregd watching a tmpfs of
// the test's own. Two unprivileged accounts (setpriv, no user records): the
// writer, with a directory of its own there, and a reader.
//  - The writer maps a 68-byte file shared and writable and writes "A"s,
//    the reader reads it, the writer writes the test file through the same
//    page: no later open by the reader or by root reads it (each is denied,
//    or finds the file removed by the action); also when the file was
//    cached before the writer mapped it, and the writer is gone before the
//    reads.
//  - Test files read by the reader in loops meanwhile are each removed by
//    wardend's action.
//  - 1,000 non-blocking and 1,000 blocking opens for writing of a file the
//    reader opens meanwhile: the failures counted and printed, none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace onaccess_cache_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::HasSubstr;
using testkit::Process;
using testkit::RunResult;
using testkit::WaitUntil;

const std::string kDir = "/opt/oncache";
const std::string kWriterDir = kDir + "/writer";
constexpr uid_t kWriter = 4101;  // maps and writes its own files
constexpr uid_t kReader = 4102;  // reads them
const std::string kUnit = "/lib/systemd/system/koregd.service";

// The value of `key` in the unit file, "" when it has none.
std::string UnitSetting(const std::string& key) {
  std::istringstream lines(testkit::ReadFile(kUnit));
  std::string line, value;
  while (std::getline(lines, line))
    if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
  return value;
}

// Field `n` (from 0) of a day's log line; its fields before the action's
// hold no comma.
std::string Field(const std::string& line, int n) {
  size_t start = 0;
  for (int i = 0; i < n && start != std::string::npos; ++i) {
    start = line.find(',', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return "";
  return line.substr(start, line.find(',', start) - start);
}

// The capability numbers of the names the unit may give.
const std::map<std::string, int> kCapabilities = {
    {"CAP_DAC_OVERRIDE", 1}, {"CAP_DAC_READ_SEARCH", 2}, {"CAP_SYS_ADMIN", 21}, {"CAP_LEASE", 28}};

// A "CapXxx:" mask of /proc/PID/status.
uint64_t CapabilityMask(pid_t pid, const std::string& field) {
  std::istringstream lines(testkit::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return ~0ull;
}

// The writer's steps on `path`, each begun by SIGUSR1 once the last is
// announced: the file made of "A"s (as long as the test file); with
// "cached-first", a pause ("made") before it is mapped; mapped shared and
// writable, its descriptor closed, the page written ("mapped"); the test
// file written through the page ("written"); then unmapped, and the end.
const char kMapper[] = R"(
import mmap, os, signal, sys
path, eicar, order = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
def step(say):
    print(say, flush=True)
    signal.sigwait({signal.SIGUSR1})
with open(path, 'wb') as out: out.write(b'A' * len(eicar))
os.chmod(path, 0o644)
if order == 'cached-first': step('made')
fd = os.open(path, os.O_RDWR)
page = mmap.mmap(fd, len(eicar), mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
os.close(fd)
page[0:1] = b'A'
step('mapped')
page[:] = eicar
step('written')
page.close()
print('unmapped', flush=True)
)";

class InstalledCache : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kDir, "64m", kDir + "/scanned");
    if (HasFatalFailure()) return;
    Shell("mkdir -m 755 " + kWriterDir + " && chown " + std::to_string(kWriter) + ":" + std::to_string(kWriter) +
          " " + kWriterDir);
    StartSettings();
    if (HasFatalFailure()) return;
    StartDeviceAsItsUnit();
    if (HasFatalFailure()) return;
    StartWardend();
  }
  void TearDown() override {
    // Every writer check could take its lease: none was refused for want of
    // a capability.
    EXPECT_THAT(DeviceState(), HasSubstr("\nwriter checks refused: 0\n"));
    ShutDownProduct();
  }

  // koregd's start line run with the capabilities its unit leaves it.
  static void StartDeviceAsItsUnit() {
    std::istringstream names(UnitSetting("CapabilityBoundingSet"));
    std::string bounding = "-all", name;
    uint64_t mask = 0;
    while (names >> name) {
      auto known = kCapabilities.find(name);
      ASSERT_NE(known, kCapabilities.end()) << "a capability this test does not know: " << name;
      mask |= 1ull << known->second;
      std::string lower = name.substr(4);
      for (char& c : lower) c = static_cast<char>(tolower(c));
      bounding += ",+" + lower;
    }
    ASSERT_NE(mask, 0u) << kUnit << " has no CapabilityBoundingSet";
    ASSERT_EQ(UnitSetting("NoNewPrivileges"), "yes");
    RunResult r = testkit::Run({"setpriv", "--inh-caps=-all", "--bounding-set=" + bounding, "--no-new-privs",
                                testkit::InstalledProgram("koregd"), "--", "--watch", kDir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const pid_t koregd = testkit::ReadPid("/var/run/korvalis/koregd.pid");
    ASSERT_GT(koregd, 1);
    EXPECT_EQ(CapabilityMask(koregd, "CapEff"), mask);
    EXPECT_EQ(CapabilityMask(koregd, "CapBnd"), mask);
  }

  // An open of `path` by `uid` (0: root): it must not read the test file,
  // and fail as a denial or as a file removed.
  static void ExpectNotRead(uid_t uid, const std::string& path, const std::string& when) {
    std::vector<std::string> cat = {"cat", path};
    RunResult r = testkit::Run(uid == 0 ? cat : AsAccount(uid, cat));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(producttest::kEicar))) << when << ": uid " << uid << " read it";
    EXPECT_NE(r.status, 0) << when << ": uid " << uid;
    EXPECT_TRUE(r.err.find("Operation not permitted") != std::string::npos ||
                r.err.find("No such file or directory") != std::string::npos)
        << when << ": uid " << uid << ": " << r.err;
  }
};

struct Order {
  const char* name;
  const char* mapper;   // the mapper's order argument
  bool readsWhileMapped;  // the later opens come while the page is mapped (else once the writer is gone)
};

void PrintTo(const Order& order, std::ostream* out) { *out << order.name; }

class InstalledCacheMapping : public InstalledCache, public ::testing::WithParamInterface<Order> {};

TEST_P(InstalledCacheMapping, NoLaterOpenReadsWhatTheMappingWrote) {
  const Order& order = GetParam();
  const std::string file = kWriterDir + "/mapped.txt";
  Process writer(AsAccount(kWriter, {"python3", "-c", kMapper, file, producttest::kEicar, order.mapper}));
  auto next = [&](const std::string& say) {
    ASSERT_TRUE(WaitUntil([&] { return writer.Output().find(say + "\n") != std::string::npos; }))
        << say << ": " << writer.Output();
  };
  const std::string as(producttest::kEicar.size(), 'A');
  auto readerReadsAs = [&](const std::string& when) {
    RunResult r = testkit::Run(AsAccount(kReader, {"cat", file}));
    EXPECT_EQ(r.status, 0) << when << ": " << r.err;
    EXPECT_EQ(r.out, as) << when;
  };
  if (std::string(order.mapper) == "cached-first") {
    next("made");
    readerReadsAs("first read");
    readerReadsAs("second read");
    ASSERT_FALSE(DeviceLog(file).empty());
    ASSERT_THAT(DeviceLog(file).back(), HasSubstr(" cached ")) << "the clean file was cached";
    writer.Signal(SIGUSR1);
  }
  next("mapped");
  readerReadsAs("read while mapped");
  readerReadsAs("read again while mapped");
  writer.Signal(SIGUSR1);
  next("written");
  if (!order.readsWhileMapped) {
    writer.Signal(SIGUSR1);
    EXPECT_EQ(writer.Wait(), 0) << writer.Output();
  }
  for (int round = 0; round < 5; ++round) {
    ExpectNotRead(kReader, file, "round " + std::to_string(round));
    ExpectNotRead(0, file, "round " + std::to_string(round));
  }
  EXPECT_FALSE(producttest::DailyLogLines(file).empty()) << producttest::DailyLog();
  if (order.readsWhileMapped) {
    writer.Signal(SIGUSR1);
    writer.Wait();
    ExpectNotRead(kReader, file, "after the writer ended");
    ExpectNotRead(0, file, "after the writer ended");
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, InstalledCacheMapping,
                         ::testing::Values(Order{"MappedBeforeTheFirstRead", "map-first", true},
                                           Order{"MappedOnceCachedAndGoneBeforeTheReads", "cached-first", false}),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

// The reader's loops over `count` files, for at most `seconds`: each open
// reads the file; prints how many reads returned the test file's bytes.
const char kReaders[] = R"(
import os, sys, time
where, count, seconds, eicar = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4].encode()
end = time.monotonic() + seconds
def loop():
    seen = 0
    while time.monotonic() < end and any(os.path.exists('%s/t%d' % (where, i)) for i in range(count)):
        for i in range(count):
            try:
                with open('%s/t%d' % (where, i), 'rb') as f:
                    if eicar in f.read(): seen += 1
            except OSError:
                pass
    return min(seen, 255)
children = []
for k in range(3):
    pid = os.fork()
    if pid == 0: os._exit(loop())
    children.append(pid)
print('read', sum(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children))
)";

// Test files read in loops by the reader: each first open finds the threat
// and wardend's action (clean by deletion: the file opened for writing,
// emptied and removed) succeeds while the reader's opens of it are checked.
TEST_F(InstalledCache, TheActionRemovesEachThreatWhileItIsOpenedMeanwhile) {
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) testkit::WriteFile(kWriterDir + "/t" + std::to_string(i), producttest::kEicar);
  Shell("chown " + std::to_string(kWriter) + " " + kWriterDir + "/t*");
  RunResult readers = testkit::Run(
      AsAccount(kReader, {"python3", "-c", kReaders, kWriterDir, std::to_string(kFiles), "60", producttest::kEicar}),
      "", 120s);
  EXPECT_EQ(readers.status, 0) << readers.err;
  EXPECT_EQ(readers.out, "read 0\n");
  // Each file's detections: one removed it (action taken 19, clean by
  // deletion); any other, made meanwhile, found it gone, or removed it too
  // (two detections acting on one file at once both say so).
  for (int i = 0; i < kFiles; ++i) {
    const std::string file = kWriterDir + "/t" + std::to_string(i);
    EXPECT_FALSE(testkit::FileExists(file)) << file;
    int removals = 0;
    for (const std::string& line : producttest::DailyLogLines("," + file + ",")) {
      if (Field(line, 10) == "19") ++removals;
      else EXPECT_THAT(line, HasSubstr("file changed since it was scanned")) << line;
    }
    EXPECT_GE(removals, 1) << file << "\n" << producttest::DailyLog();
  }
}

// The writer opens its clean file for writing 1,000 times non-blocking and
// 1,000 times blocking while the reader opens it in a loop: every open
// succeeds (the failures printed).
TEST_F(InstalledCache, OpensForWritingNeverFailWhileReadersOpenTheFile) {
  const std::string file = kWriterDir + "/busy.txt";
  testkit::WriteFile(file, "clean text\n");
  Shell("chown " + std::to_string(kWriter) + " " + file);
  // The reader opens the file until the writer is done.
  const char loop[] = R"(
import os, sys
path, opens = sys.argv[1], 0
while not os.path.exists(path + '.end'):
    try:
        os.close(os.open(path, os.O_RDONLY))
        opens += 1
    except OSError:
        pass
print('reader opens', opens)
)";
  const char writer[] = R"(
import os, sys
path = sys.argv[1]
failed = {}
for kind, flags in (('non-blocking', os.O_WRONLY | os.O_NONBLOCK), ('blocking', os.O_WRONLY)):
    failed[kind] = {}
    for k in range(1000):
        try:
            os.close(os.open(path, flags))
        except OSError as e:
            failed[kind][e.strerror] = failed[kind].get(e.strerror, 0) + 1
open(path + '.end', 'w').close()
for kind in failed: print(kind, 'opens failed', sum(failed[kind].values()), failed[kind])
)";
  Process reader(AsAccount(kReader, {"python3", "-c", loop, file}));
  RunResult r = testkit::Run(AsAccount(kWriter, {"python3", "-c", writer, file}), "", 300s);
  EXPECT_EQ(reader.Wait(), 0) << reader.Output();
  std::cout << r.out << reader.Output();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nblocking opens failed 0 {}\n"));
  EXPECT_THAT(r.out, HasSubstr("non-blocking opens failed 0 {}\n"));
  EXPECT_THAT(reader.Output(), ::testing::ContainsRegex("reader opens [1-9]"));
}

}  // namespace
}  // namespace onaccess_cache_installed
