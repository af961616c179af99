// Every program an administrator runs, as the administrator runs it: --help,
// --version and an unknown option, and for each program that takes a file
// or a directory a missing one, one of the wrong kind and an unreadable one
// (run as nobody). Each run's status and first line of standard error are
// checked against the program's own documented behaviour where it has one,
// else against the conventions our tools share; the inputs stay as they
// were and nothing new appears beside them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using testkit::ProgramPath;
using testkit::RunResult;

constexpr char kVersion[] = "14.2.770.0000";

// The tools that follow the shared conventions: the administrator's, then
// the stand-ins' and the test writers'.
const char* const kConventionTools[] = {"vetool",  "quartool", "dutool",  "trayctl",  "kologtool", "korpolicy",
                                        "cvetool", "sblogctl", "mdtool",  "tfcred",   "cxtool",    "lzhx",
                                        "dectool", "drotool",  "mkdefs",  "mdwrite",  "rarwrite",  "tfxctl",
                                        "tfxsim",  "mgmtsrv",  "korsandbox"};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

RunResult RunProgram(const std::string& name, const std::vector<std::string>& args, bool asNobody = false) {
  std::vector<std::string> argv;
  if (asNobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(ProgramPath(name));
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv, "", std::chrono::seconds(60));
}

// Every file below `dir` with its bytes (directories as a marker).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    files[path] = entry.is_directory() ? "<dir>" : testkit::ReadFile(path);
  }
  return files;
}

TEST(ProgramsE2E, ConventionToolsAnswerHelpVersionAndUnknownOptions) {
  for (const char* tool : kConventionTools) {
    const std::string name = tool;
    RunResult help = RunProgram(name, {"--help"});
    EXPECT_EQ(help.status, 0) << name;
    EXPECT_EQ(help.err, "") << name;
    EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << name << ": " << help.out;
    EXPECT_NE(help.out.find("Exit status"), std::string::npos) << name << ": the usage names the exit codes";

    RunResult version = RunProgram(name, {"--version"});
    EXPECT_EQ(version.status, 0) << name;
    EXPECT_EQ(version.out, name + " (Korvalis) " + kVersion + "\n") << name;

    RunResult unknown = RunProgram(name, {"--frobnicate"});
    EXPECT_EQ(unknown.status, 2) << name;
    EXPECT_EQ(FirstLine(unknown.err), name + ": unrecognized option '--frobnicate'") << name;
    EXPECT_NE(unknown.err.find("usage: " + name + " "), std::string::npos) << name << ": the usage follows";
    EXPECT_EQ(unknown.out, "") << name;
  }
  // The daemons answer the two GNU options too; their own usage text (the
  // one -h prints on standard error) goes to standard output, and an
  // unknown option keeps their status 1.
  for (const std::string name : {"wardend", "korcfgd", "orbd"}) {
    RunResult help = RunProgram(name, {"--help"});
    EXPECT_EQ(help.status, 0) << name;
    EXPECT_EQ(help.err, "") << name;
    EXPECT_EQ(help.out.rfind("usage: " + name + " [-Fchwx] ", 0), 0u) << name << ": " << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << name << ": " << help.out;

    RunResult version = RunProgram(name, {"--version"});
    EXPECT_EQ(version.status, 0) << name;
    EXPECT_EQ(version.out, name + " (Korvalis) " + kVersion + "\n") << name;

    RunResult unknown = RunProgram(name, {"--frobnicate"});
    EXPECT_EQ(unknown.status, 1) << name;
    EXPECT_EQ(FirstLine(unknown.err), ProgramPath(name) + ": unrecognized option '--frobnicate'") << name;
    EXPECT_EQ(unknown.out, "") << name;
  }
}

// The programs whose command line their design fixes keep it.
TEST(ProgramsE2E, ProgramsWithAFixedCommandLineKeepIt) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string stdoutStart;  // "" for nothing on standard output
    std::string stderrFirst;  // the first line of standard error, or its end after "...";
  };
  const std::string veltfwrap = ProgramPath("veltfwrap");
  const Case cases[] = {
      {"korcfg", {"--help"}, 0, "Usage: korcfg [OPTIONS] <COMMAND>", ""},
      {"korcfg", {"--version"}, 0, std::string("korcfg (Korvalis) ") + kVersion, ""},
      {"koregctl", {"--version"}, 0, std::string("koregctl (Korvalis) ") + kVersion, ""},
      {"koregd", {"--version"}, 0, std::string("koregd (Korvalis) ") + kVersion, ""},
      {"korcfg", {"--frobnicate"}, 1, "Usage: korcfg", "Invalid parameter or command"},
      {"korcfgpop", {"--help"}, 0, ProgramPath("korcfgpop") + ": Settings population utility", ""},
      {"korcfgpop", {"--version"}, 0, std::string("korcfgpop (Korvalis) ") + kVersion, ""},
      {"veltfwrap", {"--help"}, 1, "", veltfwrap + ": unrecognized option '--help'"},
      {"veltfwrap", {"-x"}, 1, "", veltfwrap + ": invalid option -- 'x'"},
      {"drodefutil", {"--help"}, 0, "drodefutil version:  4.21.1.5", ""},
      {"drodefutil", {"--version"}, 0, "", "drodefutil version:  4.21.1.5 \t"},
      {"drodefutil", {"--frobnicate"}, 255, "", "type drodefutil -h for full parameter list."},
      {"veltfwrap", {"extra"}, 1, "", "veltfwrap: cannot reach orbd on its socket Korvalis-OrbIPC: "},
      {"korcfg", {"list", "-k", "Some\\Key"}, 1, "", "Error: Korvalis configuration service unavailable"},
      {"wardend", {"-h"}, 0, "", "usage: wardend [-Fchwx] [-f log-facility] [-k signal] [-l severity] "},
      {"korcfgd", {"-h"}, 0, "", "usage: korcfgd [-Fchwx] [-f log-facility] [-k signal] [-l severity] "},
      {"orbd", {"-h"}, 0, "", "usage: orbd [-Fchwx] [-f log-facility] [-k signal] [-l severity] "},
      {"wardend", {"-y"}, 1, "", ProgramPath("wardend") + ": invalid option -- 'y'"},
      {"korcfgd", {"-y"}, 1, "", ProgramPath("korcfgd") + ": invalid option -- 'y'"},
      {"orbd", {"-y"}, 1, "", ProgramPath("orbd") + ": invalid option -- 'y'"},
  };
  for (const Case& c : cases) {
    const std::string what = c.program + " " + c.args[0];
    RunResult r = RunProgram(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    if (c.stdoutStart.empty())
      EXPECT_EQ(r.out, "") << what;
    else
      EXPECT_EQ(r.out.rfind(c.stdoutStart, 0), 0u) << what << ": " << r.out;
    if (c.stderrFirst.empty())
      EXPECT_EQ(r.err, "") << what;
    else
      EXPECT_EQ(FirstLine(r.err).rfind(c.stderrFirst, 0), 0u) << what << ": " << r.err;
  }
}

// Missing, of the wrong kind, unreadable: each named with its cause in words
// and a failing status, nothing changed or made.
TEST(ProgramsE2E, FileOperandsThatCannotBeReadAreNamedWithTheirCause) {
  testkit::ScratchDir scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const std::string dir = scratch / "inputs";
  testkit::MakeDirs(dir, 0755);
  const std::string file = dir + "/plain.txt";
  testkit::WriteFile(file, "not what any of them reads\n", 0644);
  const std::string closedFile = dir + "/closed.bin";
  testkit::WriteFile(closedFile, "secret\n", 0600);
  const std::string closedDir = dir + "/closed";
  testkit::MakeDirs(closedDir, 0700);
  testkit::WriteFile(closedDir + "/inside", "x", 0600);
  const std::string missing = dir + "/missing";
  const std::string out = dir + "/out";

  // {} stands for the operand; kind: the program reads a file (f), a
  // directory (d) or either (b); the status of a failure and the cause's
  // prefix.
  struct Tool {
    std::string program;
    std::vector<std::string> args;
    char kind;
    int status;
    std::string prefix;  // before the path in the first line of standard error
    std::string suffix;  // between the path and the cause
  };
  const std::vector<Tool> tools = {
      {"vetool", {"scan", "{}"}, 'f', 2, "vetool: ", ": "},
      {"quartool", {"--home", "{}", "list"}, 'd', 1, "quartool: ", ": "},
      {"dutool", {"check", "{}"}, 'd', 1, "dutool: ", ": "},
      {"trayctl", {"scan", "{}", "--wait"}, 'b', 2, "trayctl: ", ": "},
      {"kologtool", {"dump", "{}"}, 'f', 1, "kologtool: ", ": "},
      {"kologtool", {"info", "{}"}, 'f', 1, "kologtool: ", ": "},
      {"korpolicy", {"keymap", "{}"}, 'f', 1, "korpolicy: ", ": "},
      {"cvetool", {"xml", "check", "kolink", "{}"}, 'f', 1, "cvetool: ", ": "},
      {"sblogctl", {"drain", "{}"}, 'd', 1, "sblogctl: ", ": "},
      {"sblogctl", {"state", "{}"}, 'f', 1, "sblogctl: ", ": "},
      {"mdtool", {"crc", "{}"}, 'f', 1, "mdtool: ", ": "},
      {"cxtool", {"dump", "{}"}, 'f', 1, "cxtool: ", ": "},
      {"lzhx", {"{}", out}, 'f', 2, "lzhx: ", ": "},
      {"dectool", {"walk", "{}"}, 'f', 1, "dectool: ", ": "},
      {"dectool", {"extract", "-o", out, "{}"}, 'f', 1, "dectool: ", ": "},
      {"dectool", {"rebuild", "-o", out, "{}"}, 'f', 1, "dectool: ", ": "},
      {"dectool", {"type", "{}"}, 'f', 1, "dectool: ", ": "},
      {"dectool", {"ident", "{}"}, 'f', 1, "dectool: ", ": "},
      {"dectool", {"cfg", "dump", "{}"}, 'f', 1, "dectool: ", ": "},
      {"korcfgpop", {"{}"}, 'f', 255, "Error opening input file ", ": "},
  };
  const auto before = Snapshot(dir);
  for (const Tool& t : tools) {
    // The wrong kind: a directory for a file, a plain file for a directory.
    const std::string wrong = t.kind == 'f' ? closedDir : file;
    const std::string closed = t.kind == 'd' ? closedDir : closedFile;
    const std::string wrongCause = t.kind == 'f' ? "Is a directory" : "Not a directory";
    struct Run {
      std::string operand;
      bool asNobody;
      std::string cause;
      std::string numbered;  // korcfgpop's form: the number, then the words
    };
    const Run runs[] = {
        {missing, false, "No such file or directory", "2 (No such file or directory)"},
        {wrong, false, wrongCause, t.kind == 'f' ? "21 (Is a directory)" : ""},
        {closed, true, "Permission denied", "13 (Permission denied)"},
    };
    for (const Run& run : runs) {
      if (t.program == "korcfgpop" && run.numbered.empty()) continue;
      if (t.kind == 'b' && run.operand == wrong) continue;
      std::vector<std::string> args;
      for (const std::string& a : t.args) args.push_back(a == "{}" ? run.operand : a);
      const std::string what = t.program + " " + t.args[0] + " " + run.operand + (run.asNobody ? " (nobody)" : "");
      RunResult r = RunProgram(t.program, args, run.asNobody);
      EXPECT_EQ(r.status, t.status) << what << ": " << r.err;
      const std::string cause = t.program == "korcfgpop" ? run.numbered : run.cause;
      EXPECT_EQ(FirstLine(r.err), t.prefix + run.operand + t.suffix + cause) << what << ": " << r.err;
      EXPECT_EQ(Snapshot(dir), before) << what << ": an input changed or something was made";
    }
  }
  // korcfgpop never opened the settings database.
  EXPECT_FALSE(testkit::FileExists("/etc/korvalis/bex/QVREGDB.DAT"));
}

// FIFOs, sockets and devices are skipped with a message, never read.
TEST(ProgramsE2E, SpecialFilesAreSkippedWithoutBlocking) {
  testkit::ScratchDir scratch;
  const std::string fifo = scratch / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& special : {fifo, std::string("/dev/zero")}) {
    RunResult r = RunProgram("vetool", {"scan", special});
    EXPECT_EQ(FirstLine(r.err), "vetool: " + special + ": skipped: not a regular file (" +
                                    (special == fifo ? "a FIFO" : "a character device") + ")")
        << r.err;
    EXPECT_LT(r.cpuSeconds, 30.0);
    RunResult d = RunProgram("dectool", {"walk", special});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "dectool: " + special + ": skipped: not a regular file (" +
                         (special == fifo ? "a FIFO" : "a character device") + ")\n");
  }
  RunResult k = RunProgram("kologtool", {"dump", fifo});
  EXPECT_EQ(k.status, 1);
  EXPECT_EQ(k.err, "kologtool: " + fifo + ": not a regular file (a FIFO)\n");
}

// The commands that only read leave what they read byte for byte as it was.
TEST(ProgramsE2E, ReadingCommandsLeaveTheirInputsAsTheyWere) {
  testkit::ScratchDir scratch;
  const std::string log = scratch / "syslog.log";
  ASSERT_EQ(RunProgram("kologtool", {"write", log, "--count", "50", "--seed", "3"}).status, 0);
  const std::string logs = scratch / "Logs";
  testkit::MakeDirs(logs, 0755);
  std::string line = "380001010000,5";
  for (int i = 2; i < 64; ++i) line += i == 6 ? ",EICAR" : i == 7 ? ",/srv/eicar.com" : ",";
  testkit::WriteFile(logs + "/01012026.log", line + "\n");
  ASSERT_EQ(RunProgram("sblogctl", {"drain", logs, "--now", "1767268800", "--commit"}).status, 0);
  testkit::WriteFile(logs + "/01012026.log", line + "\n" + line + "\n");
  const std::string profile = scratch / "profile.xml";
  testkit::WriteFile(profile, "<Profile><LinuxTFPolicy Description=\"x\"/></Profile>");
  const std::string plain = scratch / "plain.bin";
  testkit::WriteFile(plain, std::string("some bytes\0and more", 19));

  const auto before = Snapshot(scratch.path());
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"kologtool", {"dump", log}},
      {"kologtool", {"info", log}},
      {"sblogctl", {"drain", logs, "--now", "1767268800"}},
      {"sblogctl", {"state", logs + "/serialize.dat"}},
      {"korpolicy", {"keymap", profile}},
      {"mdtool", {"crc", plain}},
      {"vetool", {"scan", plain}},
      {"trayctl", {"scan", plain}},
  };
  for (const auto& [program, args] : runs) {
    RunResult r = RunProgram(program, args);
    EXPECT_EQ(Snapshot(scratch.path()), before) << program << " " << args[0] << ": " << r.err;
  }
}

}  // namespace
