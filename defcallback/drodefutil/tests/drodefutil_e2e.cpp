// drodefutil as an administrator runs it, on a real store: the help page and
// versions, install, register, show, unregister, restore and check, and the
// two updates through the Java update client's stand-in (first on PATH): a
// micro-definitions package that mdwrite made from set A to set B, and a full
// set. The client is started without a shell: product names and Java options
// reach it as words, never as command text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testkit/defsets.h"
#include "testkit/installed.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// Must agree with the BaseDir that SetUp writes into both configuration files.
const std::string kDefs = "/opt/Korvalis/virusdefs";
const std::string kControl = "/run/jtf.conf";
const std::string kRecord = "/run/jtf.record";

// The words the stand-in was called with, after its own path, and its
// other record lines, of the last call.
struct ClientCall {
  std::vector<std::string> words;
  // For jtfDebug the tests tell "(unset)", a variable the client did not have, from "", a variable
  // set to nothing.
  std::string parent, classPath, drodefsDir, hubDir, curDir, jtfDebug;
};

// Reads the record line by line and starts afresh at each "call" line, so only the last call
// remains. A record file that does not exist gives an empty ClientCall.
ClientCall LastCall() {
  ClientCall call;
  std::ifstream in(kRecord);
  bool first = true;
  for (std::string line; std::getline(in, line);) {
    if (line == "call") {
      call = ClientCall{};
      first = true;
      continue;
    }
    // Stores the rest of the line when it starts with key and leaves the target alone otherwise:
    // "argv=-p" gives "-p".
    auto take = [&](const char* key, std::string* into) {
      if (line.rfind(key, 0) != 0) return false;
      *into = line.substr(std::strlen(key));
      return true;
    };
    std::string word;
    if (take("argv=", &word)) {
      // The first argv line is the client's own path, which is dropped, so words[0] is the first
      // real argument.
      if (!first) call.words.push_back(word);
      first = false;
    } else if (!take("parent=", &call.parent) && !take("CLASSPATH=", &call.classPath) &&
               !take("DRODEFSDIR=", &call.drodefsDir) && !take("HUBDELTADIR=", &call.hubDir) &&
               !take("CURDELTADIR=", &call.curDir)) {
      take("JTFDEBUG=", &call.jtfDebug);
    }
  }
  return call;
}

// Runs the real program against real system paths under /etc, /opt and /run, and creates a group
// when it is missing. It therefore needs administrator rights and a machine whose store may be
// changed. SetUp writes the configuration and installs the product; the tests then make their own
// sets under /run and call the tool as a separate process.
class Drodefutil : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    // groupadd fails for a group that exists, so it is called only when the lookup finds none.
    if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
      ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
    }
    MakeDirs("/etc/korvalis", 0755);
    // This file gives SetUpClassPath the base directory; the one below is what the tool's
    // utilities object is made on.
    WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    // Mode 0600 matters: the case run as another user expects this file to refuse it with
    // "Permission denied" and status 5.
    WriteFile("/etc/korvalis/defutils.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n", 0600);
    // The patch library and what it loads: the product as its packages
    // install it.
    std::string installError;
    ASSERT_TRUE(InstallProduct(&installError)) << installError;
    // Set A is the baseline for the other dates: DateMonthsAgo(1, 2) serves as a newer set,
    // DateMonthsAgo(2, 1) as an older one.
    dateA_ = DateMonthsAgo(1, 1);
  }

  static RunResult Tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {ProgramPath("drodefutil")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = {"PATH=" KOR_JTF_DIR ":/usr/bin:/bin", "JTF_STANDIN=" + kControl};
    environment.insert(environment.end(), env.begin(), env.end());
    return testkit::Run(argv, "", std::chrono::seconds(120), environment);
  }

  // A failed ASSERT in this helper returns from the helper only; the calling test goes on, though
  // it is marked as failed.
  static void MakeSet(const std::string& dir, const std::string& date, const std::vector<std::string>& options = {}) {
    RunResult made = MakeSignedDefs(dir, date, 1, options);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  void InstallA() {
    MakeSet("/run/A", dateA_);
    RunResult r = Tool({"-i", "/run/A"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The set's directory is named by its date and a three-digit revision, here 1.
    ASSERT_EQ(StoreCurDefs(kDefs), dateA_ + ".001");
  }

  std::string dateA_;
};

TEST_F(Drodefutil, HelpVersionsAndUsageErrors) {
  RunResult r = Tool({"-h"});
  EXPECT_EQ(r.status, 0);
  // The whole page is compared, trailing blanks and tabs included, so a change to the help text
  // has to be made here as well.
  EXPECT_EQ(r.out,
            "drodefutil version:  4.21.1.5 \tCopyright (C) Korvalis. All rights reserved.\n"
            "drodefutil\n"
            "\t-a/--authenticate   \n"
            "\t\t  To enable defs authentication, when used with another option.\n"
            "\t-h/--help   \n"
            "\t\t  To print this help page: the summary of all command line options.\n"
            "\t-g/--getcurrentdefs <AppId> [Content Type]    \t\n"
            "\t\t  To print information about the definitions in use by this <AppId>.\n"
            "\t-i/--install <srcdir> [Content Type] \n"
            "\t\t  To install definitions from <srcdir> to a shared def directory.\n"
            "\t-l/--tidefetch [-P product -V version -L language]     \n"
            "\t\t  To update definitions from internet.\n"
            "\t-n/--newest\t<AppId> [Content Type]      \t\n"
            "\t\t  To register AppId with the newest (or newly installed) definition set.\n"
            "\t-u/--uninstall\t<AppId> [Content Type] \n"
            "\t\t  To decrement usage count and remove unused definitions.\n"
            "\t-m/--mdefs <product_name> [Content Type] \n"
            "\t\t  To download microdefs package for this product_name. \n"
            "\t-r/--restorelastdefs [Content Type]      \n"
            "\t\t  To restore the last definitions to be the latest. \n"
            "\t-lv/--libversion        \n"
            "\t\t  To print defutils version number.\n"
            "\t-v/--version        \n"
            "\t\t  To print this tool's version number and copyright to stdout.\n"
            "\t--versiononly \n"
            "\t\t  To print this tool's version number to stdout.\n"
            "\t-c/--checkdefs <definitions path>    \t\n"
            "\t\t  To authenticate definitions.\n"
            "\t-j/--jtfargs <Java command line options>   \n"
            "\t\t  Additional java command line options, when used with --mdefs option.\n");
  for (const char* option : {"--versiononly", "-lv"}) {
    r = Tool({option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, "4.21.1.5\n") << option;
  }
  // main answers -lv before it looks at -h, so the version alone is printed and no help page.
  r = Tool({"-lv", "-h"});
  EXPECT_EQ(r.out, "4.21.1.5\n");
  r = Tool({"-v"});
  EXPECT_EQ(r.status, 0);
  // The version line is expected on standard error, which is where main writes it.
  EXPECT_THAT(r.err, HasSubstr("drodefutil version:  4.21.1.5 \t"));
  r = Tool({});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, ProgramPath("drodefutil") + ": Arguments required. See --help.\n");
  // "-n" is an option and so cannot be the AppId of "-g"; the error names the option left without
  // a value.
  r = Tool({"-g", "-n", "X"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, ProgramPath("drodefutil") + ": required option missing for '-g'. See --help.\n");
  // -a takes "yes" as its value but is no command, so the line asks for nothing and gets the usage
  // hint.
  r = Tool({"-a", "yes"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "type drodefutil -h for full parameter list.\n");
  // "-P" becomes the argument of -l, so the line is not a plain one and needs all three product
  // words; -L is missing.
  r = Tool({"-l", "-P", "p", "-V", "v"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.err, HasSubstr("Arguments required"));
}

TEST_F(Drodefutil, InstallRegisterShowCheckAndRestore) {
  InstallA();
  const std::string setA = kDefs + "/" + dateA_ + ".001";
  RunResult r = Tool({"-n", "MyApp"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Tool({"-g", "MyApp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, setA + "\n");
  // "MyApp" is the value of -n, and "nosuchtype" stops the scan and becomes the content type.
  r = Tool({"-n", "MyApp", "nosuchtype"});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.err, "Command failed: The specified content type could not be found.\n");
  r = Tool({"-u", "MyApp"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Tool({"-g", "MyApp"});
  // The same question succeeded before -u, so result 4 shows that the registration is gone.
  EXPECT_EQ(r.status, 4);

  r = Tool({"-c", "/run/A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The definitions in /run/A are authentic.\n");
  fs::copy("/run/A", "/run/tampered");
  {
    // Opening for both reading and writing keeps the file's content; only the byte at offset 40 is
    // replaced and the size stays the same. The check must therefore notice changed content, not a
    // changed length.
    std::fstream f("/run/tampered/virscan1.dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x7f');
  }
  r = Tool({"-c", "/run/tampered"});
  EXPECT_EQ(r.status, 19);
  EXPECT_EQ(r.err, "Command failed: Definitions are not authentic.\n");
  r = Tool({"-r"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A set older than the newest one, dropped into the store's incoming
// directory, is refused on the way of an install: named on standard error,
// its files gone, the new set installed over the set in use.
TEST_F(Drodefutil, AnOlderSetInIncomingIsRefusedOnTheWay) {
  InstallA();
  // This has to follow InstallA: the set is refused because it is older than set A, the newest one
  // at that time.
  MakeSet(kDefs + "/incoming", DateMonthsAgo(2, 1));
  // Newer than set A, so the install itself must succeed although the incoming set was refused.
  const std::string dateB = DateMonthsAgo(1, 2);
  MakeSet("/run/B", dateB);
  RunResult r = Tool({"-i", "/run/B"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Builds the form the report uses: "20240301" becomes "20240301.001 (2024-03-01 revision 1)".
  const auto text = [](const std::string& date) {
    return date + ".001 (" + date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + " revision 1)";
  };
  // The text comes from OnIncomingSetRefused in the launcher. Comparing all of standard error also
  // shows that a successful install prints nothing else there.
  EXPECT_EQ(r.err, "drodefutil: refused the definitions set " + text(DateMonthsAgo(2, 1)) +
                       " in the incoming directory: not newer than the newest set " + text(dateA_) + "\n");
  EXPECT_FALSE(fs::exists(kDefs + "/incoming/virscan1.dat"));
  EXPECT_EQ(StoreCurDefs(kDefs), dateB + ".001");
}

// A path -c, -i or -g cannot use: the result's text, then the path and the
// cause, on one line; the documented status; nothing installed.
TEST_F(Drodefutil, PathsThatCannotBeUsedAreNamedWithTheirCause) {
  InstallA();
  // The later -g cases need a registered application; otherwise they would stop at "not
  // registered" and never reach the set's directory.
  ASSERT_EQ(Tool({"-n", "MyApp"}).status, 0);
  const std::string setA = kDefs + "/" + dateA_ + ".001";
  // A rename cannot cross file systems, so the set is parked beside the store and not under /run.
  const std::string aside = kDefs + "/../setA-aside";  // on the store's file system
  MakeDirs("/run/in", 0755);
  WriteFile("/run/in/plain", "not a set\n", 0644);
  MakeDirs("/run/in/empty", 0755);
  MakeSet("/run/in/closed", DateMonthsAgo(1, 9));
  // The set inside is complete, so the closed directory alone makes these cases fail.
  ASSERT_EQ(chmod("/run/in/closed", 0700), 0);
  const std::string check = "Command failed: Failure in authenticating definitions: ";
  const std::string copy = "Command failed: Failure in copying the definitions: ";
  const std::string location = "Command failed: Failure in getting the location of current definitions: ";
  const std::string usage = kDefs + "/usage.dat";
  struct Case {
    std::vector<std::string> args;
    bool asNobody;
    int status;
    std::string err;
    std::function<void()> before;  // changes the store for this case
  };
  // The rows cover three stages: a source or checked path that cannot be used, a registration or
  // set that cannot be found, and a configuration file that cannot be read. Each expected text
  // ends with the cause and a full stop, as FailureLine builds it.
  const Case cases[] = {
      {{"-c", "/run/in/missing"}, false, 18, check + "/run/in/missing: No such file or directory.\n", nullptr},
      {{"-c", "/run/in/plain"}, false, 18, check + "/run/in/plain: Not a directory.\n", nullptr},
      {{"-c", "/run/in/closed"}, true, 18, check + "/run/in/closed: Permission denied.\n", nullptr},
      {{"-i", "/run/in/missing"}, false, 11, copy + "/run/in/missing: No such file or directory.\n", nullptr},
      {{"-i", "/run/in/plain"}, false, 11, copy + "/run/in/plain: Not a directory.\n", nullptr},
      {{"-i", "/run/in/closed"}, true, 11, copy + "/run/in/closed: Permission denied.\n", nullptr},
      {{"-i", "/run/in/empty"}, false, 11,
       copy + "/run/in/empty: holds no definitions files (virscan1.dat, virscant.dat, hub.scr, cur.scr).\n", nullptr},
      {{"-g", "Other"}, false, 4, location + "Other is not registered in " + usage + ".\n", nullptr},
      {{"-g", "MyApp"}, false, 4, location + setA + ": No such file or directory.\n",
       [&] { fs::rename(setA, aside); }},
      {{"-g", "MyApp"}, false, 4, location + setA + ": Not a directory.\n",
       [&] {
         // The directory has to leave first, since a plain file cannot be written under a name a
         // directory still holds.
         fs::rename(setA, aside);
         WriteFile(setA, "a file where the set was\n");
       }},
      {{"-g", "MyApp"}, true, 5,
       "Command failed: Failure in initializing the application: /etc/korvalis/defutils.conf: Permission denied.\n",
       nullptr},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + " " + c.args[1] + (c.asNobody ? " (nobody)" : "");
    if (c.before) c.before();
    std::vector<std::string> argv;
    // Root is not held back by permission bits, so the "Permission denied" cases need a process
    // with another user and group and no extra groups.
    if (c.asNobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(ProgramPath("drodefutil"));
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // These commands never start the client, so the search path and control file that Tool passes
    // are not needed.
    RunResult r = testkit::Run(argv, "", std::chrono::seconds(60));
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.out, "") << what;
    // The parked set exists only when the case moved it. fs::remove deletes the plain file put in
    // its place and does nothing when the name is free; the rename then restores the set for the
    // next case.
    if (fs::exists(aside)) {
      fs::remove(setA);
      fs::rename(aside, setA);
    }
    // Checked after each case: a failing command must leave set A as the current one.
    EXPECT_EQ(StoreCurDefs(kDefs), dateA_ + ".001") << what;
  }
}

TEST_F(Drodefutil, MicroDefinitionsThroughTheClient) {
  // "command -v" is built into the shell, hence the sh -c. The skip leaves the whole test, not
  // just the loop.
  for (const char* tool : {"xdelta3", "bsdiff"})
    if (testkit::Run({"sh", "-c", std::string("command -v ") + tool}).status != 0) GTEST_SKIP() << tool << " is missing";
  InstallA();
  const std::string dateB = DateMonthsAgo(1, 2);
  MakeSet("/run/B", dateB);
  RunResult written = testkit::Run({ProgramPath("mdwrite"), "--engine", "mixed", "--hub", "/run/A", "/run/B", "/run/pkg"});
  ASSERT_EQ(written.status, 0) << written.err;
  // The first two product groups carry this version, which ends in the month of the installed set
  // A, not of the new set B.
  const std::string moniker = "MicroDefsB." + MonthAbbrev(dateA_);
  const std::string seqA = DefsSequence(dateA_);

  // The client fails, or is not found: nothing is applied.
  WriteFile(kControl, "record=" + kRecord + "\nhub=/run/pkg\nstatus=1\n");
  RunResult r = Tool({"-m", "Prod"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Command failed: Problem with Tidefetch.\n");
  EXPECT_EQ(StoreCurDefs(kDefs), dateA_ + ".001");
  // With no java on the path FindJava returns "" and MicroDownload gives 9 without starting
  // anything.
  r = Tool({"-m", "Prod"}, {"PATH=/nonexistent"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(StoreCurDefs(kDefs), dateA_ + ".001");

  // Product and Java options are words; nothing of them runs.
  fs::remove("/tmp/pwned");
  // Without a "hub=" line the client delivers no package, and status=1 makes it fail after
  // recording the call, so the words can be examined while the store stays as it was.
  WriteFile(kControl, "record=" + kRecord + "\nstatus=1\n");
  r = Tool({"-j", "-Xmx64m -Dk=v", "-m", "$(touch /tmp/pwned)"});
  EXPECT_EQ(r.status, 9);
  // A shell would have run the command in the product name and created this file.
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  ClientCall call = LastCall();
  // Guards the indexing below, which reaches word 5.
  ASSERT_GE(call.words.size(), 6u);
  EXPECT_EQ(call.words[0], "-Xmx64m");
  EXPECT_EQ(call.words[1], "-Dk=v");
  EXPECT_EQ(call.words[2], "Tidefetch");
  // Two Java options, "Tidefetch", "[" and "-p" take places 0 to 4. The product follows at 5 as
  // one word although it contains a space, while the Java options were split at theirs.
  EXPECT_EQ(call.words[5], "$(touch /tmp/pwned)");

  // The client brings the package: B is built, checked and integrated.
  WriteFile(kControl, "record=" + kRecord + "\nhub=/run/pkg\n");
  r = Tool({"-m", "Prod"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(StoreCurDefs(kDefs), dateB + ".001");
  // diff ends with 0 only when both trees are the same, so the set built from the package must
  // equal the original B file by file.
  EXPECT_EQ(testkit::Run({"diff", "-r", kDefs + "/" + dateB + ".001", "/run/B"}).status, 0);
  call = LastCall();
  // The client's parent is the tool itself, which shows that no shell stands between them.
  EXPECT_EQ(call.parent, "drodefutil");
  EXPECT_EQ(call.classPath, "/opt/Korvalis/Tidefetch/jtf.jar");
  EXPECT_THAT(call.hubDir, HasSubstr(kDefs + "/"));
  EXPECT_THAT(call.curDir, HasSubstr(kDefs + "/"));
  // Three groups of twelve words follow "Tidefetch". They differ in version and type, while the
  // number in each is the sequence of set A, the set installed before the update.
  const std::vector<std::string> expected = {
      "Tidefetch", "[", "-p", "Prod", "-v", moniker, "-l", "KorAllLanguages", "-t", "HubDefs", "-z", seqA, "]",
      "[", "-p", "Prod", "-v", moniker, "-l", "KorAllLanguages", "-t", "CurDefs", "-z", seqA, "]",
      "[", "-p", "Prod", "-v", "MicroDefsB.CurDefs", "-l", "KorAllLanguages", "-t", "CurDefs", "-z", seqA, "]"};
  EXPECT_EQ(call.words, expected);
}

TEST_F(Drodefutil, FullUpdateThroughTheClient) {
  InstallA();
  const std::string dateC = DateMonthsAgo(1, 3);
  MakeSet("/run/C", dateC);
  WriteFile(kControl, "record=" + kRecord + "\ndrodefs=/run/C\n");
  RunResult r = Tool({"-l"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(StoreCurDefs(kDefs), dateC + ".001");
  ClientCall call = LastCall();
  EXPECT_EQ(call.parent, "drodefutil");
  EXPECT_THAT(call.drodefsDir, HasSubstr(kDefs + "/"));
  // JTFDEBUG is not set for this call, which is also why the expected words contain no "-d".
  EXPECT_EQ(call.jtfDebug, "(unset)");
  // The product name arrives as three words because FullArguments splits it. The date is that of
  // set A with revision "01", since NewestDateText reads the store before the client brings set C.
  const std::vector<std::string> expected = {"Tidefetch", "[", "-p", "Quellor1.5", "Definitions", "Linux", "-v",
                                             "1.0", "-l", "English", "-z", dateA_ + "01", "-t", "VirusDef", "]"};
  EXPECT_EQ(call.words, expected);

  // Unsigned definitions are never installed, -a or not.
  RunResult made = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--unsigned", "--date", DateMonthsAgo(1, 4), "/run/D"});
  ASSERT_EQ(made.status, 0) << made.err;
  WriteFile(kControl, "record=" + kRecord + "\ndrodefs=/run/D\n");
  // JTFDEBUG is set but empty. FullUpdate asks only whether the variable exists, so "-d" is still
  // added.
  r = Tool({"-l", "extra"}, {"JTFDEBUG="});
  // The client succeeded, so the result is not 9; the post-step refuses the unsigned set and gives
  // 3.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Command failed: Failure in post processing of definitions during update.\n");
  EXPECT_EQ(StoreCurDefs(kDefs), dateC + ".001");
  call = LastCall();
  ASSERT_GE(call.words.size(), 4u);
  // The argument of -l comes straight after "Tidefetch" and before "-d" and the bracketed group.
  EXPECT_EQ(call.words[1], "extra");
  EXPECT_EQ(call.words[2], "-d");
  EXPECT_EQ(call.words[3], "[");
  EXPECT_EQ(call.jtfDebug, "");
}

}  // namespace
