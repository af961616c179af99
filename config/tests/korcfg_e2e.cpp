// korcfg against the real korcfgd: its command line, the add, list and
// delete commands with their texts and exit statuses, and the framework's
// check of the scanning daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "config/korcfg/action.h"
#include "config/tests/servicefixture.h"

namespace {

using testkit::RunResult;

// Runs the korcfg program itself for each step, so the tests see just its output and exit status.
// State carries over from one call to the next through the service, which makes the order of the
// steps within a test matter.
class Korcfg : public ServiceTest {
 protected:
  static RunResult K(const std::vector<std::string>& args) { return Tool("korcfg", args); }
  // The help text serves as the reference that the command line cases compare their stdout with.
  static std::string Usage() {
    RunResult r = K({"-h"});
    EXPECT_EQ(r.status, 0);
    return r.out;
  }
};

TEST_F(Korcfg, CommandLine) {
  const std::string usage = Usage();
  EXPECT_EQ(usage.rfind("Usage: korcfg [OPTIONS] <COMMAND>\nOptions are:\n", 0), 0u);
  EXPECT_TRUE(usage.ends_with("  delete\n    -k | --key <key name>\n    [-v | --value <value name>]\n\n")) << usage;
  // Each case prints the full usage on stdout. Leaving out the command gives the error text but
  // status 0, whereas an unknown option before the command gives 1. With -h first, the command
  // after it is not reported as an error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 0, "Invalid parameter or command\n"},
      {{"-r", "-q"}, 0, "Invalid parameter or command\n"},
      {{"-x", "list", "-k", "K"}, 1, "Invalid parameter or command\n"},
      {{"-h", "add"}, 0, ""},
  };
  for (const Case& c : cases) {
    RunResult r = K(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, usage);
  }
  // After the command word, -h is the hive option and -r unknown.
  EXPECT_EQ(K({"ADD", "-h", "HKCU", "-k", "K"}).status, 0);
  // Just a part of stderr is compared, since getopt puts the program's name in front of its
  // message.
  RunResult r = K({"-Q", "LIST", "-r", "-k", "K"});
  EXPECT_EQ(r.status, 1);  // K holds no values
  EXPECT_NE(r.err.find("invalid option"), std::string::npos);
}

TEST_F(Korcfg, AddListAndDelete) {
  EXPECT_EQ(K({"add", "-k", "Software\\A", "-v", "N", "-d", "42", "-t", "reg_dword"}).status, 0);
  RunResult r = K({"list", "-k", "Software\\A", "-v", "N"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Software\\A\\N\t42\tREG_DWORD\n");

  // The whole text has to be an unsigned decimal number: trailing letters and a minus sign are
  // both refused. Two lines come out, first the cause and then the command that failed.
  for (const char* bad : {"4a", "-1"}) {
    r = K({"add", "-k", "Software\\A", "-v", "N", "-d", bad, "-t", "REG_DWORD"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid value for REG_DWORD\nFailed to add value\n");
  }
  // A number too large for 32 bits is accepted, and the listing below shows it as 2147483647, the
  // largest signed 32-bit value.
  EXPECT_EQ(K({"add", "-k", "K", "-v", "Big", "-d", "99999999999", "-t", "REG_DWORD"}).status, 0);
  // Two whole pairs and one odd digit: the listing below shows 0A0B, so the last digit is not
  // stored.
  EXPECT_EQ(K({"add", "-k", "K", "-v", "Bin", "-d", "0A0b1", "-t", "REG_BINARY"}).status, 0);
  EXPECT_EQ(K({"add", "-k", "K", "-v", "Str", "-d", "some text", "-t", "REG_SZ"}).status, 0);
  // A single digit holds no whole pair, so there are no bytes to store and the value is refused.
  r = K({"add", "-k", "K", "-v", "One", "-d", "1", "-t", "REG_BINARY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to determine the size of One\nFailed to add value\n");
  // Naming a value without -t is an error, although a key alone can be added without a type.
  r = K({"add", "-k", "K", "-v", "N"});
  EXPECT_EQ(r.err, "Bad type specified\nFailed to add value\n");
  // These three values go in through the registry API to give the listing data that the add
  // command is not used for here: a DWORD above the signed range, a type it can name but not
  // display, and type 9, which it cannot name. For the last one the type column and its tab are
  // left out.
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "K", &k), 0);
  const DWORD all = 0xFFFFFFFF;
  ASSERT_EQ(RegSetValueExUtf8(k, "Max", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&all), 4), 0);
  ASSERT_EQ(RegSetValueExUtf8(k, "Exp", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>("%x%"), 4), 0);
  ASSERT_EQ(RegSetValueExUtf8(k, "Odd", 0, 9, reinterpret_cast<const BYTE*>("z"), 1), 0);
  // Values are listed in the order they were created. One and N are missing because their add
  // commands failed above.
  r = K({"list", "-k", "K"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "K\\Big\t2147483647\tREG_DWORD\n"
            "K\\Bin\t0A0B\tREG_BINARY\n"
            "K\\Str\tsome text\tREG_SZ\n"
            "K\\Max\t4294967295\tREG_DWORD\n"
            "K\\Exp\t(Unable to display data)\tREG_EXPAND_SZ\n"
            "K\\Odd\t(Unable to display data)\n");

  // The first delete succeeds and the repeat fails, so deleting a missing value is an error and
  // not a silent success.
  EXPECT_EQ(K({"delete", "-k", "K", "-v", "Big"}).status, 0);
  r = K({"delete", "-k", "K", "-v", "Big"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to delete value Big: no such value\nFailed to delete value\n");
  // A key with subkeys cannot be deleted, so the subkey has to go first. Software\A still holds
  // the value N at that point, which does not stop its deletion. The error names just the last
  // part of the path, A.
  EXPECT_EQ(K({"add", "-k", "Software\\A\\B"}).status, 0);
  r = K({"delete", "-k", "Software\\A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to delete key A: the key has subkeys\nFailed to delete key\n");
  EXPECT_EQ(K({"delete", "-k", "Software\\A\\B"}).status, 0);
  EXPECT_EQ(K({"delete", "-k", "Software\\A"}).status, 0);
  // -q silences both streams, so the exit status is the one sign of the failure.
  r = K({"-q", "delete", "-k", "Software\\A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
  // A key or value that is not there: the listing says which and why.
  r = K({"list", "-k", "Software\\A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unable to open key Software\\A: no such key\n");
  r = K({"list", "-k", "Software\\A", "-v", "N"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to open key Software\\A: no such key\n");
  r = K({"list", "-k", "K", "-v", "Gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to query value Gone: no such value\n");
  r = K({"-q", "list", "-k", "Software\\A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(Korcfg, ListingOrder) {
  EXPECT_EQ(K({"add", "-k", "A", "-v", "a", "-d", "1", "-t", "REG_DWORD"}).status, 0);
  EXPECT_EQ(K({"add", "-k", "A\\B", "-v", "b", "-d", "2", "-t", "REG_DWORD"}).status, 0);
  EXPECT_EQ(K({"add", "-k", "A\\B\\C", "-v", "c", "-d", "3", "-t", "REG_DWORD"}).status, 0);
  // With -r the deepest key comes first: each subkey's values are followed by its own bracketed
  // header, and the values of the listed key come last. That key gets no header itself.
  RunResult r = K({"-r", "list", "-k", "A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "A\\B\\C\\c\t3\tREG_DWORD\n[A\\B\\C]\n"
            "A\\B\\b\t2\tREG_DWORD\n[A\\B]\n"
            "A\\a\t1\tREG_DWORD\n");
  // Without -r the direct subkey appears as a header alone, ahead of the values; A\B\C is not
  // reached.
  r = K({"list", "-k", "A"});
  EXPECT_EQ(r.out, "[A\\B]\nA\\a\t1\tREG_DWORD\n");
  // Without -k the value lands on the root. "*" lists the root, and as the root's name is empty,
  // the printed paths start with a backslash.
  EXPECT_EQ(K({"add", "-v", "top", "-d", "x", "-t", "REG_SZ"}).status, 0);
  r = K({"-r", "list", "-k", "*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\\A\\B\\C\\c\t3\tREG_DWORD\n[\\A\\B\\C]\n"
            "\\A\\B\\b\t2\tREG_DWORD\n[\\A\\B]\n"
            "\\A\\a\t1\tREG_DWORD\n[\\A]\n"
            "\\top\tx\tREG_SZ\n");
  // Only subkeys: the headers, and status 1.
  EXPECT_EQ(K({"delete", "-k", "A", "-v", "a"}).status, 0);
  r = K({"list", "-k", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[A\\B]\n");
}

TEST_F(Korcfg, RefusalsAndAnUnreachableService) {
  // Drops to user and group 65534 and clears the extra groups, which needs the test itself to run
  // as root. The service is still up here, so the failure comes from the caller's rights and not
  // from the connection.
  RunResult r = testkit::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              testkit::ProgramPath("korcfg"), "list", "-k", "*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "You do not have access rights to run this command. Switch to superuser, and try again.\n");
  StopService();
  // The "unavailable" line appears twice for add, once before the key's error and once before the
  // command's. The list command below prints it once.
  r = K({"add", "-k", "K"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Korvalis configuration service unavailable\nUnable to create key K: the configuration service korcfgd does not answer\n"
            "Error: Korvalis configuration service unavailable\nFailed to create key\n");
  r = K({"list", "-k", "K"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Korvalis configuration service unavailable\n"
            "Unable to open key K: the configuration service korcfgd does not answer\n");
}

// The framework's daemon check: "<VEL Directory>/wardend -k check".
class Probe : public CAction {
 public:
  int Run() override { return 0; }
  bool ParseOptions(int, char**) override { return true; }
};

// Calls CheckScanDaemon inside the test process, not through the korcfg program, and points it at
// a small script in place of the daemon.
class DaemonCheck : public ServiceTest {
 protected:
  // Puts a script named wardend into dir and makes the registry setting point there. The script
  // ignores its arguments and just exits with status, so that number alone decides what a run
  // reports.
  void Program(const std::string& dir, int status, mode_t dirMode = 0755) {
    testkit::MakeDirs(dir, 0755);
    // Sets the mode exactly; one given when a directory is created is reduced by the umask, and
    // 0777 would usually lose its write bits for others.
    chmod(dir.c_str(), dirMode);
    testkit::WriteFile(dir + "/wardend", "#!/bin/sh\nexit " + std::to_string(status) + "\n", 0755);
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &key), 0);
    ASSERT_EQ(RegSetValueExUtf8(key, "VEL Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                                static_cast<DWORD>(dir.size() + 1)),
              0);
    RegCloseKey(key);
  }
  // Joins both streams, so an empty result means that nothing was printed on either.
  std::string Check() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    probe_.CheckScanDaemon();
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  }

  Probe probe_;
};

const char kUnknown[] =
    "Unable to determine status of scanning daemon\n *** This command may not function correctly or may be delayed\n";

// Exit status 0 gives silence and 1 the malfunction text. The script in the 0777 directory would
// exit with 0 as well, so getting kUnknown there shows that its answer was not used.
TEST_F(DaemonCheck, RunsOnlyAProgramRootAloneControls) {
  EXPECT_EQ(Check(), kUnknown);  // no setting
  Program("/opt/kortest/running", 0);
  EXPECT_EQ(Check(), "");
  Program("/opt/kortest/stopped", 1);
  EXPECT_EQ(Check(), "Scan engine is malfunctioning.\n");
  // A directory anyone may write to could hold anyone's program.
  Program("/opt/kortest/open", 0, 0777);
  EXPECT_EQ(Check(), kUnknown);
  // The open directory is still set, so this silence comes from the verbose switch and not from a
  // good status.
  probe_.SetVerbose(false);
  EXPECT_EQ(Check(), "");
}

// The commented line is skipped, leading blanks are allowed, and the value starts after the first
// "=", so "/a=b" keeps its own. A missing file gives an empty string. The test writes to /etc and
// therefore needs root.
TEST(ReadBaseDir, FirstUncommentedSetting) {
  testkit::WriteFile("/etc/Korvalis.conf", "#BaseDir=/x\nBaseDir=/opt/base\n");
  EXPECT_EQ(CAction::ReadBaseDir(), "/opt/base");
  testkit::WriteFile("/etc/Korvalis.conf", "  BaseDir=/a=b\n");
  EXPECT_EQ(CAction::ReadBaseDir(), "/a=b");
  unlink("/etc/Korvalis.conf");
  EXPECT_EQ(CAction::ReadBaseDir(), "");
}

}  // namespace
