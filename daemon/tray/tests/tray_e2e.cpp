// The tray socket end to end, in a private sandbox: korcfgd with the
// daemon's settings, koregd watching a directory, wardend with an EICAR
// definitions set and /etc/init.d/everguard present; trayctl asks and
// listens, veltfwrap and a bare listener on the management link's socket
// stand for the update road.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "daemon/logs/logline.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

using namespace producttest;

const std::string kTree = "/opt/scantree";
const std::string kCommandKey = "\\Korvalis Bexguard\\AV\\LocalScans\\ScanNowManualScan\\Current Scan Options";

RunResult Trayctl(const std::string& command, bool asNobody = false) {
  if (asNobody) return testkit::Run({"runuser", "-u", "nobody", "--", ProgramPath("trayctl"), command});
  return testkit::Run({ProgramPath("trayctl"), command});
}

std::string Line(const RunResult& r) {
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void MakeSet(const std::string& date, int revision) {
  char name[32];
  snprintf(name, sizeof name, "%s.%03d", date.c_str(), revision);
  RunResult r = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--date", date, "--revision", std::to_string(revision),
                     kDefs + "/" + name});
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFile(kDefs + "/definfo.dat", std::string("[DefDates]\nCurDefs=") + name + "\n", 0660);
}

RunResult SetValue(const std::string& key, const char* name, DWORD value) {
  return testkit::Run({ProgramPath("korcfg"), "add", "-k", key, "-v", name, "-d", std::to_string(value), "-t", "reg_dword"});
}

// The lines of a listener's output that begin with `prefix`.
std::vector<std::string> Lines(const Process& p, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(p.Output());
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Starts the command scan once start-up has ended (refused with 0x2000007C
// until then); the reply line.
std::string StartCommandScanWhenReady() {
  std::string started;
  WaitUntil([&] { return (started = Line(Trayctl("scan-start"))).find("result 0x2000007C") == std::string::npos; });
  return started;
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class TraySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    producttest::PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    MakeSet("20240130", 1);
    MakeDirs("/opt/protected", 0755);
    // A file system of its own: opens beside a watched directory on its
    // file system are scanned for their verdict, and the scans' test files
    // lie beside it.
    ASSERT_EQ(mount("tmpfs", "/opt/protected", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m"), 0)
        << strerror(errno);
  }

  void StartWardend(bool everguard = true) {
    if (everguard) {
      MakeDirs("/etc/init.d", 0755);
      WriteFile("/etc/init.d/everguard", "#!/bin/sh\n", 0755);
    }
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", "/opt/protected"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=logging,EG,Scan", "english"}, {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil(
        [] { return producttest::WardendServes(testkit::Run({ProgramPath("koregctl"), "state"}).out); },
        std::chrono::seconds(60)))
        << wardend_.Output();
    ASSERT_TRUE(AbstractSocketListening("Korvalis-trayIPC"));
  }

  Process StartListener() {
    Process listener({ProgramPath("trayctl"), "--listen"});
    EXPECT_TRUE(WaitUntil([&] { return listener.Output().find("listening\n") != std::string::npos; }));
    return listener;
  }

  Process config_;
  Process device_;
  Process wardend_;
};

TEST_F(TraySocket, StatusVersionsScanStatusChecksAndUpdates) {
  StartWardend();
  ASSERT_TRUE(WaitUntil([] { return Line(Trayctl("status")).find("state 1 (") != std::string::npos; }))
      << Trayctl("status").out;
  EXPECT_EQ(Line(Trayctl("status")), "status: state 1 (protection on), constant 1, update allowed 1 (yes), show icon 1 (yes)");
  // The product's version is set when start-up has finished.
  ASSERT_TRUE(WaitUntil([] { return Line(Trayctl("versions")).find("product \"\"") == std::string::npos; }));
  EXPECT_THAT(Line(Trayctl("versions")),
              MatchesRegex("versions: product \"Korvalis 14.2 build 770 \\(14.2.770.0\\)\", engine "
                           "\"[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\", definitions \"1/30/2024 rev. 1\", definitions set "
                           "20240130.001 \\(2024-01-30 revision 1\\)"));
  EXPECT_EQ(Line(Trayctl("scanstatus")), "scan status: 9 (no scan)");

  EXPECT_EQ(Line(Trayctl("check")), "check: 0 (nothing changed)");
  MakeSet("20240201", 2);
  EXPECT_EQ(Line(Trayctl("check")), "check: 1 (a definitions set was loaded)");
  EXPECT_THAT(Line(Trayctl("versions")), HasSubstr("definitions \"2/1/2024 rev. 2\""));
  EXPECT_EQ(Line(Trayctl("check")), "check: 0 (nothing changed)");

  // Ordinary users may ask for the status and an update too.
  EXPECT_EQ(Line(Trayctl("status", true)), "status: state 1 (protection on), constant 1, update allowed 1 (yes), show icon 1 (yes)");
  ASSERT_EQ(Trayctl("update").status, 0);
  ASSERT_EQ(Trayctl("update", true).status, 0);
  EXPECT_TRUE(WaitUntil([] { return DailyLog().find("Tidefetch request by connection nobody permitted.") !=
                                    std::string::npos; }))
      << DailyLog();
  EXPECT_THAT(DailyLog(), HasSubstr("Tidefetch request by connection root permitted."));
}

TEST_F(TraySocket, WithoutEverguardTheStateIsNotInstalled) {
  StartWardend(false);
  EXPECT_EQ(Line(Trayctl("status")), "status: state 3 (protection not installed), constant 1, update allowed 1 (yes), show icon 1 (yes)");
}

TEST_F(TraySocket, ListenersSeeSettingChangesNotificationsAndNewDefinitions) {
  StartWardend();
  // A change made before start-up has finished is read at start, not
  // broadcast: the product's version says start-up has finished.
  ASSERT_TRUE(WaitUntil([] { return Line(Trayctl("versions")).find("product \"\"") == std::string::npos; }));
  Process listener = StartListener();
  const std::string admin = "Korvalis Bexguard\\AV\\AdministratorOnly\\General";
  const std::string patterns = "Korvalis Bexguard\\AV\\PatternManager";
  ASSERT_EQ(SetValue(admin, "ShowQVIcon", 0).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Lines(listener, "status:").size() == 1; })) << listener.Output();
  EXPECT_THAT(Lines(listener, "status:")[0], HasSubstr("update allowed 1 (yes), show icon 0 (no)"));
  // The same value again broadcasts nothing: the next status line is the lock's.
  ASSERT_EQ(SetValue(admin, "ShowQVIcon", 0).status, 0);
  ASSERT_EQ(SetValue(patterns, "LockUpdatePattern", 1).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Lines(listener, "status:").size() >= 2; })) << listener.Output();
  ASSERT_EQ(Lines(listener, "status:").size(), 2u);
  EXPECT_THAT(Lines(listener, "status:")[1], HasSubstr("update allowed 0 (no), show icon 0 (no)"));

  // Updates are locked: the request is logged as blocked, and veltfwrap
  // stops before it asks the management link.
  ASSERT_EQ(Trayctl("update").status, 0);
  EXPECT_TRUE(WaitUntil([] {
    return DailyLog().find("Tidefetch request by connection root blocked.") != std::string::npos;
  })) << DailyLog();
  // A listener on the management link's socket sees no connection.
  int orb = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un orbAddress{};
  orbAddress.sun_family = AF_UNIX;
  memcpy(orbAddress.sun_path + 1, "Korvalis-OrbIPC", 15);
  ASSERT_EQ(bind(orb, reinterpret_cast<sockaddr*>(&orbAddress), sizeof orbAddress), 0);
  ASSERT_EQ(listen(orb, 4), 0);
  EXPECT_EQ(testkit::Run({ProgramPath("veltfwrap")}).status, 1);
  EXPECT_LT(accept(orb, nullptr, nullptr), 0) << "veltfwrap asked the management link";
  close(orb);

  // A newer set announced through the settings: versions go out.
  MakeSet("20240201", 1);
  ASSERT_EQ(SetValue("Korvalis Bexguard\\AV\\ProductControl", "NewPatternFile", 1).status, 0);
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : Lines(listener, "versions:"))
      if (line.find("definitions \"2/1/2024 rev. 1\"") != std::string::npos) return true;
    return false;
  })) << listener.Output();

  // A manual scan finds an EICAR copy, and one inside a ZIP: every client
  // hears of them, the member named after its container.
  MakeDirs(kTree, 0755);
  WriteFile(kTree + "/eicar.com", kEicar);
  ASSERT_EQ(testkit::Run({"sh", "-c", "cd " + kTree + " && cp eicar.com inner.com && zip -q -m e.zip inner.com"}).status, 0);
  // Detections of this scan are shown to the user.
  SetUpManualScan(kTree, {{"MessageBox", 1}, {"NotifyEventA", 5}});
  ASSERT_EQ(SetValue("Korvalis Bexguard\\AV\\ProductControl", "StartManualScanNow", 1).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return !Lines(listener, "notification:").empty(); }, std::chrono::seconds(60)))
      << listener.Output() << DailyLog();
  auto noteFor = [&](const std::string& file) {
    for (const std::string& line : Lines(listener, "notification:"))
      if (line.find("; File=" + file + "; ") != std::string::npos) return line;
    return std::string();
  };
  ASSERT_TRUE(WaitUntil([&] {
    return !noteFor(kTree + "/e.zip>>inner.com").empty() && !noteFor(kTree + "/eicar.com").empty();
  })) << listener.Output();
  const std::string note = noteFor(kTree + "/eicar.com");
  EXPECT_THAT(note, HasSubstr("EICAR"));
  EXPECT_THAT(note, HasSubstr("User=root"));
}

TEST_F(TraySocket, CommandScansStartQueryAndStopForRootOnly) {
  MakeDirs(kTree, 0755);
  for (int d = 0; d < 40; ++d) {
    MakeDirs(kTree + "/d" + std::to_string(d), 0755);
    for (int i = 0; i < 100; ++i) WriteFile(kTree + "/d" + std::to_string(d) + "/f" + std::to_string(i), "data\n");
  }
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kCommandKey.c_str(), &key), 0);
  SetRegDword(key, "ScanAllDrives", 0);
  // A CPU-load target below any load: the walk pauses 20 ms after each
  // entry, so the scan is still running when it is asked to stop.
  SetRegDword(key, "ThrottleNetWare", 1);
  SetRegDword(key, "ThrottleNetWareTargetLoad", 0xFFFFFFFF);
  AddScanDirectory(key, kTree);
  StartWardend();

  // Nobody may not start a scan.
  const RunResult refused = Trayctl("scan-start", true);
  EXPECT_EQ(Line(refused), "command 11: result 5 (access to the scan's settings key denied)");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(GetRegDword(key, "ScanID", 0), 0u);

  // Refused with 0x2000007C until start-up has finished.
  EXPECT_EQ(StartCommandScanWhenReady(), "command 11: result 0 (done)");
  std::smatch m;
  const std::regex query("command 15: result 0 \\(done\\), scan id ([0-9]+), status ([0-9]+) \\([a-z ]+\\), files ([0-9]+)");
  const std::string first = Line(Trayctl("scan-query"));
  ASSERT_TRUE(std::regex_match(first, m, query)) << first;
  EXPECT_NE(m[1].str(), "0");
  EXPECT_EQ(std::stoul(m[1].str()), GetRegDword(key, "ScanID", 0));
  EXPECT_EQ(Line(Trayctl("scan-stop")), "command 13: result 0 (done)");
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Canceled:") != std::string::npos; },
                        std::chrono::seconds(60)))
      << DailyLog();
  SetRegDword(key, "ThrottleNetWare", 0);
  RegCloseKey(key);

  // Started again on a small tree it runs to its end: 8 while it scans, then 4.
  for (int d = 1; d < 40; ++d) testkit::Run({"rm", "-rf", kTree + "/d" + std::to_string(d)});
  // The cancelled scan may still be winding down after its log line:
  // refused with 0x20000006 (its ID in use) until it has.
  std::string restarted;
  ASSERT_TRUE(WaitUntil([&] { return (restarted = Line(Trayctl("scan-start"))).find("result 0x20000006") ==
                                     std::string::npos; }));
  EXPECT_EQ(restarted, "command 11: result 0 (done)");
  std::string last;
  ASSERT_TRUE(WaitUntil([&] {
    last = Line(Trayctl("scan-query"));
    return std::regex_match(last, m, query) && m[2].str() == "4";
  })) << last;
  EXPECT_EQ(m[3].str(), "100");
}

TEST_F(TraySocket, AClientAnnouncingTwoGigabytesIsClosedAndOthersAreServed) {
  StartWardend();
  Process listener = StartListener();
  const long before = RssKiB(wardend_.pid());
  // Service 2, version 0, payload length 0x7FFFFFFE.
  const RunResult raw = testkit::Run({ProgramPath("trayctl"), "--raw", "00000000000000020000000000000001" "7ffffffe"});
  EXPECT_EQ(Line(raw), "closed");
  EXPECT_LT(RssKiB(wardend_.pid()) - before, 64 * 1024);
  EXPECT_THAT(Line(Trayctl("status")), HasSubstr("status: state"));
  ASSERT_EQ(SetValue("Korvalis Bexguard\\AV\\AdministratorOnly\\General", "ShowQVIcon", 0).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return Lines(listener, "status:").size() == 1; })) << listener.Output();
}

// ---- trayctl scan: a custom scan of its own, followed through the day's log.

RunResult TrayctlScan(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ProgramPath("trayctl"), "scan"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv, "", std::chrono::seconds(300));
}

// The value of "NAME: value" in the summary, -1 when absent.
long SummaryValue(const std::string& out, const std::string& name) {
  const size_t at = out.find("\n" + name + ": ");
  return at == std::string::npos ? -1 : std::stol(out.substr(at + name.size() + 3));
}

// Custom scans take the administrator's defaults: quarantine, else leave.
void SetCustomScanDefaults() {
  HKEY defaults = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults", &defaults), 0);
  SetRegDword(defaults, "FirstAction", 1);
  SetRegDword(defaults, "SecondAction", 4);
  RegCloseKey(defaults);
}

TEST_F(TraySocket, ScanWaitListsDetectionsAndCountsThem) {
  SetCustomScanDefaults();
  // Three infected files, one of them inside a ZIP, among many clean ones
  // and a FIFO that no scan may block on.
  MakeDirs(kTree + "/sub", 0755);
  WriteFile(kTree + "/first.com", kEicar);
  WriteFile(kTree + "/sub/second.com", kEicar);
  MakeDirs("/opt/zipwork", 0755);
  WriteFile("/opt/zipwork/inside.com", kEicar);
  WriteFile("/opt/zipwork/readme.txt", "kept\n");
  ASSERT_EQ(
      testkit::Run({"sh", "-c", "cd /opt/zipwork && zip -q " + kTree + "/archive.zip inside.com readme.txt"}).status,
      0);
  // Ten thousand, as a tree of an administrator's; under ThreadSanitizer,
  // whose stage runs this test too, a thousand keep its cost down.
#if defined(__SANITIZE_THREAD__)
  constexpr int kClean = 1000;
#else
  constexpr int kClean = 10000;
#endif
  for (int d = 0; d < kClean / 500; ++d) {
    const std::string dir = kTree + "/clean" + std::to_string(d);
    MakeDirs(dir, 0755);
    for (int i = 0; i < 500; ++i) WriteFile(dir + "/f" + std::to_string(i) + ".txt", "clean " + std::to_string(i));
  }
  ASSERT_EQ(mkfifo((kTree + "/pipe").c_str(), 0600), 0);
  StartWardend();

  const RunResult scan = TrayctlScan({kTree, "--wait"});
  EXPECT_EQ(scan.status, 1) << scan.out << scan.err << DailyLog();
  EXPECT_EQ(scan.err, "");
  // One line per detection, "path: threat (action taken)"; no progress line
  // on a pipe.
  for (const std::string& path : {kTree + "/first.com", kTree + "/sub/second.com"})
    EXPECT_THAT(scan.out, HasSubstr(path + ": EICAR-Test-File (Quarantine succeeded)\n")) << scan.out;
  // The member's line says what became of it; the container's own line
  // says it was rebuilt without it, never that it was left alone.
  EXPECT_THAT(scan.out, HasSubstr(kTree + "/archive.zip>>inside.com: EICAR-Test-File (Quarantine succeeded)\n"))
      << scan.out;
  EXPECT_THAT(scan.out, HasSubstr(kTree + "/archive.zip: EICAR-Test-File (Container rebuilt without its threats)\n"))
      << scan.out;
  EXPECT_THAT(scan.out, ::testing::Not(HasSubstr("(Leave Alone"))) << scan.out;
  EXPECT_EQ(scan.out.find('\r'), std::string::npos);
  // The summary holds what the scan's end record says.
  const std::string end = DailyLogLines("Scan Complete:").back();
  const long scanned = SummaryValue(scan.out, "Scanned files");
  EXPECT_GE(scanned, kClean + 3) << scan.out;
  EXPECT_LE(scanned, kClean + 4) << scan.out;
  EXPECT_THAT(end, HasSubstr("Scanned: " + std::to_string(scanned)));
  const long infected = SummaryValue(scan.out, "Infected files");
  EXPECT_GE(infected, 3) << scan.out;
  EXPECT_THAT(end, HasSubstr("Threats: " + std::to_string(infected)));
  EXPECT_GE(SummaryValue(scan.out, "Actions taken"), 3) << scan.out;
  EXPECT_EQ(SummaryValue(scan.out, "Omitted"), 0) << scan.out;
  EXPECT_THAT(scan.out, HasSubstr("\nTime: "));
  EXPECT_FALSE(FileExists(kTree + "/first.com"));
  // wardend removes the scan's settings as the scan ends: after its end
  // record, which trayctl may have read first.
  auto leftTask = [] {
    HKEY tasks = 0;
    if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\Custom Tasks", &tasks) != 0) return std::string("?");
    std::string left;
    char name[256];
    for (DWORD i = 0; RegEnumKeyUtf8(tasks, i, name, sizeof name) == 0; ++i)
      if (std::string(name).rfind("TrayctlScan_", 0) == 0) left = name;
    RegCloseKey(tasks);
    return left;
  };
  EXPECT_TRUE(WaitUntil([&] { return leftTask().empty(); }, 10s)) << leftTask();

  // A clean tree: nothing found, status 0.
  const RunResult clean = TrayctlScan({kTree + "/clean0", "--wait"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(SummaryValue(clean.out, "Scanned files"), 500) << clean.out;
  EXPECT_EQ(SummaryValue(clean.out, "Infected files"), 0) << clean.out;

  // Without wardend: said so, status 2.
  ASSERT_TRUE(wardend_.Signal(SIGTERM));
  wardend_.Wait(std::chrono::seconds(120));
  const RunResult down = TrayctlScan({kTree + "/clean0", "--wait"});
  EXPECT_EQ(down.status, 2);
  EXPECT_EQ(down.err, "trayctl: wardend is not running\n");
}

// The server's command scan and a local scan at the same time: neither is
// refused, and each reports only its own detections.
TEST_F(TraySocket, ALocalScanLeavesTheCommandScanAlone) {
  SetCustomScanDefaults();
  const std::string serverTree = "/opt/servertree";
  MakeDirs(serverTree, 0755);
  for (int i = 0; i < 2000; ++i) WriteFile(serverTree + "/f" + std::to_string(i), "data\n");
  WriteFile(serverTree + "/server.com", kEicar);
  MakeDirs(kTree, 0755);
  WriteFile(kTree + "/local.com", kEicar);
  WriteFile(kTree + "/plain.txt", "plain\n");
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kCommandKey.c_str(), &key), 0);
  SetRegDword(key, "ScanAllDrives", 0);
  SetRegDword(key, "FirstAction", 4);
  SetRegDword(key, "SecondAction", 4);
  AddScanDirectory(key, serverTree);
  StartWardend();
  EXPECT_EQ(StartCommandScanWhenReady(), "command 11: result 0 (done)");
  const DWORD commandScanId = GetRegDword(key, "ScanID", 0);
  RegCloseKey(key);

  const RunResult local = TrayctlScan({kTree, "--wait"});
  EXPECT_EQ(local.status, 1) << local.out << local.err;
  EXPECT_THAT(local.out, HasSubstr(kTree + "/local.com: EICAR-Test-File (Quarantine succeeded)\n"));
  EXPECT_EQ(local.out.find("server.com"), std::string::npos) << local.out;
  EXPECT_EQ(SummaryValue(local.out, "Scanned files"), 2) << local.out;
  // The command scan ran to its end under its own ScanID, with its own
  // detection.
  const std::regex query("command 15: result 0 \\(done\\), scan id ([0-9]+), status 4 \\(completed\\), files ([0-9]+)");
  std::smatch m;
  std::string last;
  ASSERT_TRUE(WaitUntil([&] {
    last = Line(Trayctl("scan-query"));
    return std::regex_match(last, m, query);
  }, std::chrono::seconds(120))) << last;
  EXPECT_EQ(std::stoul(m[1].str()), commandScanId);
  EXPECT_EQ(m[2].str(), "2001");
  EXPECT_TRUE(FileExists(serverTree + "/server.com"));
}

// A scan that ends as soon as it starts (an empty directory: wardend keeps
// no pause before "completed") has had its settings key deleted by the time
// trayctl looks: trayctl still learns its ScanID, and follows it to its end.
TEST_F(TraySocket, TrayctlLearnsTheScanIdOfAScanThatEndsAtOnce) {
  SetCustomScanDefaults();
  MakeDirs(kTree + "/empty", 0755);
  StartWardend();

  const RunResult started = TrayctlScan({kTree + "/empty"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("\nscan started: ScanID ([0-9]+), 1 path\n$"))) << started.out;
  const DWORD scanId = static_cast<DWORD>(std::stoul(m[1].str()));
  // The ScanID is the scan's own: its end record carries it.
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : DailyLogLines("Scan Complete:"))
      if (GetLogFieldInt(line.c_str(), 14) == scanId) return true;
    return false;
  })) << DailyLog();

  const RunResult waited = TrayctlScan({kTree + "/empty", "--wait"});
  EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
  EXPECT_EQ(waited.err, "");
  EXPECT_EQ(SummaryValue(waited.out, "Scanned files"), 0) << waited.out;
}

// Scan requests one right after another, each written as soon as wardend
// took the one before (as trayctl's next scan is): the next request comes
// while wardend is still on the pass that took the last, and each must
// still be taken and started. A request reset by that pass after it was
// made (the command flag, or a new task's own CustomScanControl read
// before it was set and reset after) was lost.
TEST_F(TraySocket, RequestsOneRightAfterAnotherAreAllTaken) {
  SetCustomScanDefaults();
  MakeDirs(kTree + "/empty", 0755);
  StartWardend();
  HKEY control = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ProductControl", &control), 0);
  for (int i = 0; i < 40; ++i) {
    HKEY task = 0, dirs = 0;
    const std::string path = "\\Korvalis Bexguard\\AV\\Custom Tasks\\BackToBack" + std::to_string(i);
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, path.c_str(), &task), 0);
    ASSERT_EQ(RegCreateKeyUtf8(task, "Directories", &dirs), 0);
    SetRegDword(dirs, (kTree + "/empty").c_str(), 1);
    RegCloseKey(dirs);
    SetRegDword(task, "ScanAllDrives", 0);
    SetRegDword(task, "CustomScanControl", 1);
    SetRegDword(control, "ControlCustomScansNow", 1);
    // Polled closely, so that the next request follows at once.
    const auto asked = std::chrono::steady_clock::now();
    DWORD scanId = 0;
    while ((scanId = GetRegDword(task, "ScanID", 0)) == 0 &&
           std::chrono::steady_clock::now() - asked < std::chrono::seconds(30))
      usleep(500);
    EXPECT_NE(scanId, 0u) << "request " << i << " not started: CustomScanControl "
                          << GetRegDword(task, "CustomScanControl", 0) << ", ControlCustomScansNow "
                          << GetRegDword(control, "ControlCustomScansNow", 0);
    RegCloseKey(task);
    if (scanId == 0) break;
  }
  RegCloseKey(control);
}

// trayctl scan says before it starts which actions it will take and where
// they come from; --report-only lists what it finds and changes nothing.
TEST_F(TraySocket, ScanSaysItsActionsAndReportOnlyLeavesFilesAlone) {
  MakeDirs(kTree, 0755);
  WriteFile(kTree + "/found.com", kEicar);
  WriteFile(kTree + "/plain.txt", "plain\n");
  MakeDirs("/opt/zipwork", 0755);
  WriteFile("/opt/zipwork/inside.com", kEicar);
  WriteFile("/opt/zipwork/readme.txt", "readme\n");
  ASSERT_EQ(testkit::Run({"sh", "-c", "cd /opt/zipwork && zip -q " + kTree + "/archive.zip inside.com readme.txt"}).status,
            0);
  const std::string zipBefore = testkit::ReadFile(kTree + "/archive.zip");
  StartWardend();
  auto firstLine = [](const std::string& out) { return out.substr(0, out.find('\n')); };

  // Nothing set: the daemon's own actions, said to be its defaults.
  RunResult plain = TrayctlScan({kTree + "/plain.txt", "--wait"});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(firstLine(plain.out),
            "Actions: Clean (the daemon's default; LocalScans\\CustomTaskDefaults\\FirstAction is not set), then "
            "Quarantine (the daemon's default; LocalScans\\CustomTaskDefaults\\SecondAction is not set)");
  // Set in the custom-scan defaults: named with their setting.
  SetCustomScanDefaults();
  plain = TrayctlScan({kTree + "/plain.txt"});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(firstLine(plain.out),
            "Actions: Quarantine (LocalScans\\CustomTaskDefaults\\FirstAction), then Leave Alone "
            "(LocalScans\\CustomTaskDefaults\\SecondAction)");

  // Report only: both detections listed as left alone, the files as they
  // were, nothing in the quarantine.
  const RunResult report = TrayctlScan({kTree, "--wait", "--report-only"});
  EXPECT_EQ(report.status, 1) << report.out << report.err << DailyLog();
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(firstLine(report.out),
            "Actions: Leave Alone (--report-only: detections are listed, files are left as they are)");
  EXPECT_THAT(report.out, HasSubstr(kTree + "/found.com: EICAR-Test-File (")) << report.out;
  EXPECT_THAT(report.out, HasSubstr(kTree + "/archive.zip")) << report.out;
  EXPECT_EQ(report.out.find("Quarantine succeeded"), std::string::npos) << report.out;
  EXPECT_EQ(testkit::ReadFile(kTree + "/found.com"), kEicar);
  EXPECT_EQ(testkit::ReadFile(kTree + "/archive.zip"), zipBefore);
  EXPECT_EQ(testkit::Run({ProgramPath("quartool"), "list"}).out, "");
}

// A symbolic link in the scanned tree to a test file outside it, and a link
// to a directory outside it: with "ScanSoftlink" 0 neither is followed, by
// the administrator's choice, which omits nothing: the scan of a clean tree
// ends 0 and says once how many links it did not follow, with no line per
// link; with 1 the file link's target is
// scanned under its own name and quarantined, and the link to a directory
// is still not followed. A target that cannot be quarantined says why.
TEST_F(TraySocket, ScanSoftlinkChoosesWhetherALinkToAFileIsFollowed) {
  SetCustomScanDefaults();
  MakeDirs(kTree, 0755);
  MakeDirs("/opt/outside/dir", 0755);
  WriteFile("/opt/outside/dir/deep.com", kEicar);
  ASSERT_EQ(symlink("/opt/outside/dir", (kTree + "/dirlink").c_str()), 0);
  WriteFile(kTree + "/plain.txt", "plain\n");
  StartWardend();
  HKEY main = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main), 0);
  for (DWORD follow : {0u, 1u}) {
    SCOPED_TRACE(follow);
    const std::string target = "/opt/outside/eicar" + std::to_string(follow) + ".com";
    const std::string link = kTree + "/link" + std::to_string(follow) + ".com";
    WriteFile(target, kEicar);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    SetRegDword(main, "ScanSoftlink", follow);
    const RunResult scan = TrayctlScan({kTree, "--wait"});
    const std::string log = DailyLog();
    EXPECT_EQ(scan.out.find("deep.com"), std::string::npos) << scan.out;
    if (follow == 0) {
      EXPECT_EQ(scan.out.find("EICAR-Test-File"), std::string::npos) << scan.out;
      EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
      EXPECT_THAT(scan.out, HasSubstr("\nOmitted: 0\n")) << scan.out;
      EXPECT_THAT(scan.err, HasSubstr("1 symbolic link not followed")) << scan.err;
      EXPECT_EQ(log.find("Scan skipped " + link), std::string::npos) << log;
      EXPECT_TRUE(FileExists(target));
    } else {
      EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
      EXPECT_THAT(scan.out, HasSubstr(target + ": EICAR-Test-File (Quarantine succeeded)\n")) << scan.out << log;
      EXPECT_FALSE(FileExists(target));
      EXPECT_EQ(log.find("Scan skipped " + link), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(FileExists("/opt/outside/dir/deep.com"));

  // A link's target that cannot be quarantined (on a read-only file
  // system): the day's log says why, with the system's cause.
  MakeDirs("/opt/rofs", 0755);
  ASSERT_EQ(testkit::Run({"mount", "-t", "tmpfs", "tmpfs", "/opt/rofs"}).status, 0);
  WriteFile("/opt/rofs/eicar.com", kEicar);
  ASSERT_EQ(testkit::Run({"mount", "-o", "remount,ro", "/opt/rofs"}).status, 0);
  ASSERT_EQ(symlink("/opt/rofs/eicar.com", (kTree + "/rolink.com").c_str()), 0);
  const RunResult scan = TrayctlScan({kTree, "--wait"});
  EXPECT_THAT(scan.out, HasSubstr("/opt/rofs/eicar.com: EICAR-Test-File (")) << scan.out;
  EXPECT_THAT(DailyLog(), HasSubstr("Unable to quarantine /opt/rofs/eicar.com: it cannot be removed from where it is "
                                    "(Read-only file system)"));
  EXPECT_TRUE(FileExists("/opt/rofs/eicar.com"));
  testkit::Run({"umount", "/opt/rofs"});
  RegCloseKey(main);
}

}  // namespace
