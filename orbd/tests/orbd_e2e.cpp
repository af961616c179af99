// orbd end to end in a private sandbox: the real daemon detached with its
// fixed paths, its test plug-ins installed root-owned in the plug-in
// directory, the system log read back with kologtool.
#include <dirent.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>

#include "orbd/tests/orbtest.h"

using namespace orbtest;
using ::testing::HasSubstr;

namespace {

// Runs the real daemon and judges it by what it leaves behind: exit codes, the pid file, log
// records, the command status file and the calls its test plug-ins write down. Each test calls
// Prepare first, puts further files in place before StartOrbd, and then reads the results. Calls
// made during shutdown can be checked only once the daemon has stopped. The helpers here start the
// device service and turn the plug-in directory and the call record into lists that can be
// compared.
Process StartKoregd() {
  Process device({ProgramPath("koregd"), "-F"});
  EXPECT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device.Output();
  return device;
}

// The plug-in files in the order the directory lists them.
std::vector<std::string> DirectoryOrder() {
  // readdir gives no sorted order, so the expected order is read from the directory itself and not
  // written down. It can be compared with the daemon's as long as the directory has not changed in
  // between. "TFMan.plg" gives "TFMan"; a directory that cannot be opened gives an empty list.
  std::vector<std::string> names;
  DIR* dir = opendir(kPluginDir.c_str());
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".plg") == 0) names.push_back(name.substr(0, name.size() - 4));
  }
  if (dir) closedir(dir);
  return names;
}

// Returns the first word of each recorded line with this ending, in the order recorded: "
// Terminate" turns "TFMan Terminate" into "TFMan". A line that is nothing but the ending has no
// name and is left out.
std::vector<std::string> CallsOf(const std::string& suffix) {
  std::vector<std::string> who;
  for (const std::string& line : Calls())
    if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
      who.push_back(line.substr(0, line.find(' ')));
  return who;
}

// Compared character by character with the end of an Initialize line, the spelling of the names
// included, so it has to change together with what the test plug-ins print.
const std::string kResolved = " IPathProvier=1 IKoLog=1 IDebugLog=1 ICMDProcessor=1 ITfProcessor=1";

}  // namespace

TEST(Orbd, RunsAsADaemonAndStopsCleanly) {
  Prepare({});
  RunResult help = Orbd({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(FileExists(kPidFile));

  // Started before the daemon, so that the service is there for it to register with.
  Process device = StartKoregd();
  const pid_t pid = StartOrbd();
  // Rules out 0 and negative results as well as process 1 before the number is used to stop the
  // daemon.
  ASSERT_GT(pid, 1);
  RunResult check = Orbd({"-k", "check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_THAT(check.out, HasSubstr("orbd is running"));
  RunResult second = Orbd();
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.out + second.err, HasSubstr("orbd is already running"));
  // The leading blank keeps a pid such as 42 from being found at the end of 142.
  EXPECT_THAT(testkit::Run({ProgramPath("koregctl"), "state"}).out, HasSubstr(" " + std::to_string(pid)))
      << "orbd is registered as exempt";
  EXPECT_THAT(testkit::Run({ProgramPath("koregctl"), "state"}).out, ::testing::ContainsRegex("exempt pids:.* " + std::to_string(pid)));

  StopOrbd(pid);
  EXPECT_FALSE(FileExists(kPidFile));
  const auto records = SyslogRecords();
  ASSERT_FALSE(records.empty());
  // Looks at the first and last record, so nothing may be logged before the start event or after
  // the stop event.
  EXPECT_EQ(records.front()[2], "12070202");
  EXPECT_EQ(records.front()[5], "Orb");
  EXPECT_EQ(records.front()[6], "Korvalis Management Client has been started.");
  EXPECT_EQ(records.back()[2], "12070204");
  EXPECT_EQ(records.back()[6], "Korvalis Management Client is stopped.");
  EXPECT_EQ(Orbd({"-k", "check"}).status, 1);
}

TEST(Orbd, StartsWithoutTheDeviceService) {
  Prepare({});
  const pid_t pid = StartOrbd();
  EXPECT_EQ(Orbd({"-k", "check"}).status, 0);
  StopOrbd(pid);
}

TEST(OrbdPlugins, LoadInitialiseAndStopInDirectoryOrder) {
  Prepare({"ScanBroker", "TFMan"});
  const pid_t pid = StartOrbd();
  EXPECT_TRUE(FileExists(kLogs + "/ScanBroker.log"));
  EXPECT_TRUE(FileExists(kLogs + "/TFMan.log"));
  EXPECT_TRUE(CallSeen("ScanBroker Initialize" + kResolved)) << ReadFile(kCalls);
  EXPECT_TRUE(CallSeen("TFMan Initialize" + kResolved)) << ReadFile(kCalls);
  // The plug-ins write their Terminate and Destroy lines during shutdown, so the order can be
  // compared only after this.
  StopOrbd(pid);
  const std::vector<std::string> order = DirectoryOrder();
  EXPECT_EQ(CallsOf(" Initialize" + kResolved), order);
  // Stopping goes through the plug-ins in the same order as starting, not in reverse.
  EXPECT_EQ(CallsOf(" Terminate"), order);
  EXPECT_EQ(CallsOf(" Destroy"), order);
  EXPECT_EQ(CountEvents("12070203"), 0);
}

TEST(OrbdPlugins, BrokenAndUntrustedPluginsAreRefusedOneByOne) {
  Prepare({"ScanBroker", "NoDestroy", "NullObject", "ShortRecord", "InitFalse", "InitThrow"});
  // Writable by its group, and a link out of the directory: both refused.
  WriteFile(kPluginDir + "/Writable.plg", ReadFile(BuiltPlugin("TFMan")), 0755);
  chmod((kPluginDir + "/Writable.plg").c_str(), 0775);
  MakeDirs("/opt/elsewhere", 0755);
  WriteFile("/opt/elsewhere/Outside.plg", ReadFile(BuiltPlugin("TFMan")), 0755);
  // The target is a proper file with ordinary permissions; what is refused is a link that leads
  // out of the directory.
  ASSERT_EQ(symlink("/opt/elsewhere/Outside.plg", (kPluginDir + "/Outside.plg").c_str()), 0);

  const pid_t pid = StartOrbd();
  for (const char* name : {"NoDestroy.plg", "NullObject", "Writable.plg", "Outside.plg"})
    EXPECT_EQ(CountEvents("12070203", "Failed to load plugin:" + std::string(name)), 1) << name;
  // Exactly the four named above: the short record and the two plug-ins that fail to initialise do
  // not count as failed loads.
  EXPECT_EQ(CountEvents("12070203"), 4);
  EXPECT_TRUE(CallSeen("ScanBroker Initialize" + kResolved));
  EXPECT_TRUE(CallSeen("ShortRecord Initialize" + kResolved)) << "a short record loads, nameless";
  EXPECT_FALSE(FileExists(kLogs + "/ShortRecord.log"));
  // Both refused files are copies of TFMan and would have reported under that name.
  EXPECT_FALSE(CallSeen("TFMan Initialize" + kResolved)) << "refused files are never opened";
  const std::string debug = ReadFile(kDebugLog);
  EXPECT_THAT(debug, HasSubstr("Fail to initialize plugin: InitFalse"));
  EXPECT_THAT(debug, HasSubstr("Fail to initialize plugin: InitThrow"));
  EXPECT_THAT(debug, HasSubstr("initialisation refused"));
  EXPECT_THAT(debug, HasSubstr("PluginManager load or create plugin(s) failed."));
  StopOrbd(pid);
  // Eight files were offered and four refused. The rest are ScanBroker, ShortRecord, InitFalse and
  // InitThrow, so a failed Initialize does not spare a plug-in its Terminate.
  EXPECT_EQ(CallsOf(" Terminate").size(), 4u) << "InitFalse and InitThrow are terminated too";
}

TEST(OrbdPlugins, AnEmptyDirectoryStartsAndValgrindKeepsPluginsAlive) {
  Prepare({"ScanBroker"});
  const pid_t pid = StartOrbd({"VALGRIND=1"});
  StopOrbd(pid);
  EXPECT_TRUE(CallSeen("ScanBroker Terminate"));
  // With VALGRIND set, shutdown still terminates the plug-in but leaves out its Destroy.
  EXPECT_FALSE(CallSeen("ScanBroker Destroy"));
}

TEST(OrbdPlugins, ACrashInTerminateLeavesReadableFilesAndTheNextStartSucceeds) {
  Prepare({"TermCrash", "ScanBroker"});
  // A command already on record, to show that the crash does not lose or damage the file.
  WriteFile(kStatusFile, "<CommandStatusList><CommandStatus StateID=\"1\" CommandID=\"k1\" Feature=\"AV\" Name=\"ApOn\"/></CommandStatusList>");
  const pid_t pid = StartOrbd();
  RunResult stop = Orbd({"-k", "shutdown"});
  EXPECT_EQ(stop.status, 0);
  // The shutdown command has returned 0, yet the process may still be on its way to the crash, so
  // the files are looked at only once it is gone.
  ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }));
  EXPECT_TRUE(FileExists(kPidFile)) << "the crash left its pid file";
  EXPECT_TRUE(CallSeen("TermCrash Terminate"));
  EXPECT_EQ(testkit::Run({ProgramPath("kologtool"), "dump", kSyslog}).status, 0);
  // The stop event is in the log although the process did not end normally.
  EXPECT_EQ(CountEvents("12070204"), 1);
  EXPECT_THAT(ReadFile(kStatusFile), HasSubstr("CommandID=\"k1\""));

  // With the crashing plug-in gone, the leftover pid file is what the next start has to cope with.
  unlink((kPluginDir + "/TermCrash.plg").c_str());
  const pid_t again = StartOrbd();
  EXPECT_NE(again, pid);
  StopOrbd(again);
}

TEST(OrbdCommands, PendingCommandsReachTheirPluginAndEveryStateIsSaved) {
  Prepare({"ScanBroker"});
  // The text the plug-in must receive. The status file holds the same command escaped inside an
  // attribute, so the comparison also checks the unescaping.
  const std::string command = "<Command Id=\"c1\" Feature=\"AV\" Name=\"ScanNow_Custom\"><Arg/></Command>";
  // Three entries that must end differently: c1 waits for a feature the plug-in serves, c2 names a
  // feature without a plug-in here, and c3 already stands at state 1. The file starts with mode
  // 0644 so that a change of mode can be seen.
  WriteFile(kStatusFile,
            "<?xml version=\"1.0\"?>\n<CommandStatusList>"
            "<CommandStatus StateID=\"0\" CommandID=\"c1\" Feature=\"AV\" Name=\"ScanNow_Custom\" Command=\"" +
                std::string("&lt;Command Id=&quot;c1&quot; Feature=&quot;AV&quot; Name=&quot;ScanNow_Custom&quot;&gt;&lt;Arg/&gt;&lt;/Command&gt;") +
                "\" SeqNum=\"9\"/>"
                "<CommandStatus StateID=\"0\" CommandID=\"c2\" Feature=\"XX\" Name=\"Anything\"/>"
                "<CommandStatus StateID=\"1\" CommandID=\"c3\" Feature=\"AV\" Name=\"ApOn\"/>"
                "</CommandStatusList>\n",
            0644);
  const pid_t pid = StartOrbd();
  std::vector<std::string> arrivals;
  for (const std::string& line : Calls())
    if (line.rfind("ScanBroker Arrival", 0) == 0) arrivals.push_back(line);
  // Only c1 is handed over; c2 and c3 are settled without a call to the plug-in.
  ASSERT_EQ(arrivals.size(), 1u) << ReadFile(kCalls);
  EXPECT_THAT(arrivals[0], ::testing::StartsWith("ScanBroker Arrival command=" + command +
                                                 " id=c1 feature=AV name=ScanNow_Custom user=null arrive="));
  EXPECT_THAT(arrivals[0], ::testing::EndsWith(" begin=0 last=0 state=0 percent=0 sub=0 desc= estimated=0"));
  const std::string saved = ReadFile(kStatusFile);
  // State 0 has become 1 for c1. Below, c2 goes from 0 to 4 with substate 1, and c3 from 1 to 6
  // with substate 2.
  EXPECT_THAT(saved, HasSubstr("<CommandStatus StateID=\"1\" SubStateID=\"0\" EstimatedDuration=\"0\" PercentComplete=\"0\" CommandID=\"c1\""));
  // An attribute that was in the file before must still be there after the rewrite.
  EXPECT_THAT(saved, HasSubstr("SeqNum=\"9\""));
  EXPECT_THAT(saved, HasSubstr("<CommandStatus StateID=\"4\" SubStateID=\"1\" EstimatedDuration=\"0\" PercentComplete=\"0\" CommandID=\"c2\""));
  EXPECT_THAT(saved, HasSubstr("<CommandStatus StateID=\"6\" SubStateID=\"2\" EstimatedDuration=\"0\" PercentComplete=\"0\" CommandID=\"c3\""));
  struct stat st;
  // lstat looks at the path itself, so a symbolic link there would show its own mode. Saving has
  // turned 0644 into 0600.
  ASSERT_EQ(lstat(kStatusFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  StopOrbd(pid);
}

TEST(OrbdCommands, AStateReportSurvivesSigkill) {
  Prepare({"ScanBroker"});
  // Tells the plug-in what to report: state 3, substate 0 and the description that must turn up in
  // the file.
  Control("ScanBroker", "report=3,0,scan finished\n");
  WriteFile(kStatusFile, "<CommandStatusList><CommandStatus StateID=\"0\" CommandID=\"c1\" Feature=\"AV\" "
                         "Name=\"ScanNow_Custom\" Command=\"x\"/></CommandStatusList>");
  const pid_t pid = StartOrbd();
  // Waits until the plug-in has noted its report; killed earlier, the daemon might have had
  // nothing to save.
  ASSERT_TRUE(WaitUntil([] { return CallSeen("ScanBroker Reported c1 state=3 sub=0"); })) << ReadFile(kCalls);
  // SIGKILL cannot be caught, so no shutdown code runs. Whatever the file holds afterwards was
  // written when the report came in.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }));
  const std::string saved = ReadFile(kStatusFile);
  EXPECT_THAT(saved, HasSubstr("StateID=\"3\" SubStateID=\"0\" EstimatedDuration=\"7\" PercentComplete=\"50\" "
                               "CommandID=\"c1\" SubStateDesc=\"scan finished\""));
}
