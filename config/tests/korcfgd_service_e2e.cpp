// End-to-end tests of korcfgd: the real program with its fixed paths, each
// case in its own sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/tests/korcfgd_client.h"
#include "testkit/process.h"
#include "testkit/sysloglistener.h"

using namespace testkit;
using namespace korcfgd_test;
using regproto::kRootHandle;

namespace {

const std::string kServiceDbDir = "/etc/korvalis/bex/";
const std::string kDatabase = kServiceDbDir + "QVREGDB.DAT";
const std::string kPidFile = "/var/run/korvalis/korcfgd.pid";
const std::string kReportFile = "/var/log/korvalis/korcfgd_report.log";
const std::string kDumpFile = "/var/log/korvalis/korcfgd.dump";

std::string Korcfgd() { return ProgramPath("korcfgd"); }

// Looks at the abstract name alone, so it is also true when some other process holds that name.
// Cases with such a holder must connect to find out whether the service is up.
bool Listening() { return AbstractSocketListening(regproto::kSocketName); }

// korcfgd in the foreground, logging to standard error as well.
Process StartForeground(const std::vector<std::string>& env = {}, bool waitListening = true) {
  MakeDirs(kServiceDbDir, 0700);
  Process p({Korcfgd(), "-F", "-c"}, env);
  if (waitListening) {
    // EXPECT is used because the ASSERT macros return without a value and don't compile in a
    // function returning a Process. Callers pass waitListening as false when another process holds
    // the name or when the service is meant to fail.
    EXPECT_TRUE(WaitUntil([&] { return Listening(); }, 20s)) << p.Output();
  }
  return p;
}

// A clean stop is part of what each caller tests: SIGTERM must lead to exit status 0 within 20
// seconds, and the service's output is shown if it doesn't.
void StopAndWait(Process& p) {
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(20s), 0) << p.Output();
}

// Connects and takes a cookie, the state the later requests start from. The cookie request counts
// as one in the service's report.
Reply Connected(RawClient& c) {
  EXPECT_TRUE(c.Connect());
  Reply r = c.GetCookie();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status(), 0u);
  return r;
}

// Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(KorcfgdService, ListensChecksAndStops) {
  Process p = StartForeground();
  EXPECT_TRUE(WaitUntil([&] {
    return p.Output().find("listening on local socket (abstract): kor_config_ipc") != std::string::npos;
  }));
  RunResult check = testkit::Run({Korcfgd(), "-k", "check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find("korcfgd is running"), std::string::npos);

  // SIGHUP must leave the service running; its default action would end the process, and
  // StopAndWait would then find no clean exit.
  ASSERT_TRUE(p.Signal(SIGHUP));
  EXPECT_TRUE(WaitUntil([&] { return p.Output().find("reload settings not implemented") != std::string::npos; }));
  StopAndWait(p);
  EXPECT_TRUE(FileExists(kDatabase)) << "a new database is written at exit";
  check = testkit::Run({Korcfgd(), "-k", "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("korcfgd is not running"), std::string::npos);
}

TEST(KorcfgdService, AnswersAreByteExact) {
  Process p = StartForeground();
  RawClient c;
  Connected(c);
  // Handles are given out one after another, from a point drawn at start.
  uint32_t handle = 0, first = 0;
  for (int i = 1; i <= 0x123; ++i) {
    Reply r = c.CreateKey(kRootHandle, "Key" + std::to_string(i));
    ASSERT_EQ(r.status(), 0u);
    // Numbers are consecutive except where the next one would be 0, 0x80000002 or 0xFFFFFFFF,
    // which are never given out. Since the start is drawn at random, the run of 291 keys may cross
    // one of them, and the comparison is skipped there.
    if (i > 1 && handle + 1 != 0 && handle + 1 != 0x80000002u && handle + 1 != 0xFFFFFFFFu) {
      ASSERT_EQ(r.Word(1), handle + 1);
    }
    handle = r.Word(1);
    if (i == 1) first = handle;
  }
  // Written out byte by byte instead of with RequestWriter, so that a mistake shared by writer and
  // service cannot hide. The handle follows high byte first: 0x01020304 would add 1, 2, 3, 4.
  std::vector<uint8_t> payload = {0, 0, 0, 0x0f, 0, 0, 0, 4};
  for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(handle >> shift));
  std::vector<uint8_t> frame = FrameBytes(1, 0, 0xA1B2C3D4, payload, 0x55667788);
  ASSERT_TRUE(c.SendBytes(frame));
  Reply r = c.ReadReply();
  ASSERT_TRUE(r.ok);
  // The whole 20-byte header can be compared because request and answer both carry 8 + 4 = 12
  // payload bytes, so even the length in its last word is equal.
  std::vector<uint8_t> expectedHeader(frame.begin(), frame.begin() + 20);
  EXPECT_EQ(r.header, expectedHeader) << "the answer repeats the request's header";
  EXPECT_EQ(r.op, 15u);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 0}));

  struct Refusal {
    const char* what;
    std::vector<uint8_t> frame;
    uint32_t code;
  };
  auto head = [](uint32_t op, uint32_t length, size_t actual) {
    std::vector<uint8_t> p(8 + actual, 0);
    regproto::PutWord(p.data(), op);
    regproto::PutWord(p.data() + 4, length);
    return p;
  };
  // Each frame breaks one rule. The 10241 row stays within the largest payload, 10240 + 8 bytes,
  // so that its announced length alone is wrong; the short name announces 50 bytes and sends none.
  const Refusal refusals[] = {
      {"service id 2", FrameBytes(2, 0, 7, head(15, 4, 4)), 1001},
      {"version 1", FrameBytes(1, 1, 7, head(15, 4, 4)), 1002},
      {"op 25", FrameBytes(1, 0, 7, head(25, 0, 0)), 1004},
      {"op 5", FrameBytes(1, 0, 7, head(5, 0, 0)), 1004},
      {"op 19", FrameBytes(1, 0, 7, head(19, 0, 0)), 1006},
      {"data length 10241", FrameBytes(1, 0, 7, head(16, 10241, 10240)), 1003},
      {"no payload", FrameBytes(1, 0, 7, {}), 1005},
      {"short name", FrameBytes(1, 0, 7, regproto::RequestWriter().Word(1).Word(50).Payload(13)), 1005},
  };
  for (const Refusal& f : refusals) {
    Reply a = c.Exchange(f.frame);
    ASSERT_TRUE(a.ok) << f.what;
    EXPECT_EQ(a.op, f.code) << f.what;
    EXPECT_TRUE(a.data.empty()) << f.what;
    // Bytes 16 to 19 hold the payload length. A refusal is a bare 8-byte head, so this word may
    // differ from the request's, while the 16 bytes before it must come back unchanged.
    EXPECT_EQ(regproto::GetWord(&a.header[16]), 8u) << f.what;
    EXPECT_EQ(std::vector<uint8_t>(a.header.begin(), a.header.begin() + 16),
              std::vector<uint8_t>(f.frame.begin(), f.frame.begin() + 16))
        << f.what;
  }
  // The service refusal is logged with op 0 although the frame held 15, because the opcode is not
  // reported for a foreign service. Output arrives through another process, hence the wait.
  EXPECT_TRUE(WaitUntil([&] {
    return p.Output().find("cannot process message (op: 0), reason: service not available") != std::string::npos &&
           p.Output().find("cannot process message (op: 25), reason: illegal opcode") != std::string::npos;
  })) << p.Output();
  // The connection survives every refusal.
  EXPECT_EQ(c.CloseKey(first).status(), 0u);
  StopAndWait(p);
}

TEST(KorcfgdService, KeysAndValues) {
  Process p = StartForeground();
  RawClient c;
  Connected(c);
  Reply k = c.CreateKey(kRootHandle, "Software\\Korvalis\\Common");
  ASSERT_EQ(k.status(), 0u);
  uint32_t common = k.Word(1);
  // Opened in another case on purpose: key names match without regard to it, and the handle leads
  // to the parent of "Common".
  uint32_t parent = c.OpenKey(kRootHandle, "software\\KORVALIS").Word(1);
  ASSERT_NE(parent, 0xFFFFFFFFu);

  EXPECT_EQ(c.SetValue(common, "Name", 1, std::string("abc", 3)).status(), 0u);
  EXPECT_EQ(c.ValueOf(common, "name"), std::string("abc\0", 4)) << "strings gain their NUL";
  // Value bytes travel as they are, low byte first here, though the protocol's own words go high
  // byte first.
  EXPECT_EQ(c.SetValue(common, "Count", 4, std::string("\x2a\0\0\0", 4)).status(), 0u);
  EXPECT_EQ(c.SetValue(common, "Empty", 3, "").status(), 0u);
  EXPECT_EQ(c.ValueOf(common, "Empty"), std::string(1, '\0')) << "L = 0 stores one NUL byte";

  // A value bigger than the client's buffer: 234 with the length and zeros.
  Reply small = c.QueryValue(common, "Count", 2);
  EXPECT_EQ(small.status(), 234u);
  EXPECT_EQ(small.Word(3), 4u);
  // Four words, then as many bytes as the value has, not as many as the buffer of 2 could take.
  EXPECT_EQ(small.data.size(), 16u + 4);

  // Enumeration of keys: "Common" needs 7 bytes.
  Reply e4 = c.EnumKey(parent, 0, 4);
  // With a buffer of 4 the answer is the status alone; the needed length is not told, unlike for a
  // value query. A buffer of 7 fits exactly, NUL included.
  EXPECT_EQ(e4.status(), 234u);
  EXPECT_EQ(e4.data.size(), 4u);
  Reply e7 = c.EnumKey(parent, 0, 7);
  EXPECT_EQ(e7.status(), 0u);
  EXPECT_EQ(e7.Word(1), 7u);
  EXPECT_EQ(std::string(e7.data.begin() + 8, e7.data.end()), std::string("Common\0", 7));
  EXPECT_EQ(c.EnumKey(parent, 1, 64).status(), 259u);

  // Enumeration of values: name then data directly after it.
  Reply v = c.EnumValue(common, 1, 64, 64);
  ASSERT_EQ(v.status(), 0u);
  EXPECT_EQ(v.Word(1), 6u);  // "Count" and its NUL
  EXPECT_EQ(v.Word(2), 4u);
  EXPECT_EQ(v.Word(4), 4u);
  EXPECT_EQ(std::string(v.data.begin() + 20, v.data.end()), std::string("Count\0\x2a\0\0\0", 10));
  EXPECT_EQ(c.EnumValue(common, 3, 64, 64).status(), 259u);

  // Reading a value ignores the case of its name, as "name" did above, but deleting it does not.
  EXPECT_EQ(c.DeleteValue(common, "name").status(), 2u) << "value names are deleted exactly";
  EXPECT_EQ(c.DeleteValue(common, "Name").status(), 0u);
  EXPECT_EQ(c.ValueOf(common, "Name"), "<status 2>");
  // "Software" still has a key below it and is refused with 1020. "Common" has none and can be
  // deleted, even with its handle open and values left in it.
  EXPECT_EQ(c.DeleteKey(kRootHandle, "Software").status(), 1020u);
  EXPECT_EQ(c.DeleteKey(parent, "Common").status(), 0u);
  EXPECT_EQ(c.EnumKey(parent, 0, 64).status(), 259u);

  EXPECT_EQ(c.ValueOf(0x7777, "x"), "<status 1010>") << "a handle never given out";
  Reply n = c.Notify(0x7777, false);
  EXPECT_EQ(n.status(), 6u);
  EXPECT_EQ(n.Word(1), 0xFFFFFFFFu);
  // Asking twice must not make a second semaphore, so the two answers are compared with each other
  // and not with a fixed number.
  Reply n1 = c.Notify(parent, true), n2 = c.Notify(parent, true);
  EXPECT_EQ(n1.status(), 0u);
  EXPECT_EQ(n1.Word(1), n2.Word(1)) << "the same semaphore for the same key and flag";
  EXPECT_EQ(c.CloseKey(parent).status(), 0u);
  EXPECT_EQ(c.CloseKey(parent).status(), 1010u);
  StopAndWait(p);
}

TEST(KorcfgdService, NonRootClientIsDisconnectedBeforeAnyReply) {
  Process p = StartForeground();
  // The client is a separate script because it has to run under another user id. An abstract name
  // is compared over its full length, so the script pads it with NULs to 108 bytes to match the
  // service's. The frame is a valid close request, 20 bytes of header and 12 of payload; a reset
  // or broken pipe counts as closed, since the disconnect may come before or after the send.
  const char* script =
      "import socket,struct\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.settimeout(10)\n"
      "name=b'\\0kor_config_ipc'\n"
      "s.connect(name+b'\\0'*(108-len(name)))\n"
      "try:\n"
      "  s.sendall(struct.pack('>HHIIII',0,0,1,0,1,12)+struct.pack('>III',15,4,0x80000002))\n"
      "  d=s.recv(100)\n"
      "except (ConnectionResetError,BrokenPipeError):\n"
      "  d=b''\n"
      "print('closed' if d==b'' else 'answered')\n";
  RunResult r = testkit::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "closed\n");
  EXPECT_TRUE(WaitUntil([&] { return p.Output().find("access denied to proces") != std::string::npos; }))
      << p.Output();
  // Root clients are still served.
  RawClient c;
  Connected(c);
  StopAndWait(p);
}

TEST(KorcfgdService, HandlesBelongToTheProcessThatOpenedThem) {
  Process p = StartForeground();
  RawClient mine;
  Connected(mine);
  uint32_t own = mine.CreateKey(kRootHandle, "Mine").Word(1);

  // Another process opens a key and keeps its connection.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  // Handles are owned by process id, so a second connection from this process would prove nothing.
  // One pipe brings the child's handle here, the other holds the child back until the attempts on
  // that handle are over.
  pid_t child = fork();
  if (child == 0) {
    RawClient other;
    other.Connect();
    other.GetCookie();
    uint32_t h = other.CreateKey(kRootHandle, "Theirs").Word(1);
    other.SetValue(h, "Secret", 1, "s");
    // The result is kept just to satisfy the compiler's unused-result check; the parent checks its
    // own read instead.
    ssize_t ignored = write(toParent[1], &h, sizeof h);
    char go;
    ignored = read(toChild[0], &go, 1);
    // Its handle still works for itself afterwards.
    _exit(other.ValueOf(h, "Secret") == std::string("s\0", 2) ? 0 : 1);
    (void)ignored;
  }
  uint32_t theirs = 0;
  ASSERT_EQ(read(toParent[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  EXPECT_EQ(mine.ValueOf(theirs, "Secret"), "<status 1010>");
  EXPECT_EQ(mine.SetValue(theirs, "Secret", 1, "x").status(), 1010u);
  EXPECT_EQ(mine.CloseKey(theirs).status(), 1010u);
  EXPECT_EQ(mine.Notify(theirs, false).status(), 6u);
  EXPECT_EQ(mine.SetValue(own, "v", 1, "x").status(), 0u);
  // Lets the child read its value again. Its exit status 0 shows that the refused set to "x" and
  // the refused close changed nothing for the owner.
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  StopAndWait(p);
}

TEST(KorcfgdService, ReportDumpAndSaveAsDaemon) {
  MakeDirs(kServiceDbDir, 0700);
  // Files of these names in the working directory belong to nothing of the
  // service; starting with a new database leaves them alone.
  const std::string work = "/var/log/korvalis/work/";
  MakeDirs(work);
  for (const char* name : {"qvregdp.dat", "qvregdp.bak", "qvregdp.sav"}) WriteFile(work + name, "keep");
  RunResult start = testkit::Run({Korcfgd(), "-s", work});
  ASSERT_EQ(start.status, 0) << start.err;
  // Both signs are awaited: the socket for the client below, and the pid file for the signals.
  ASSERT_TRUE(WaitUntil([] { return Listening() && ReadPid(kPidFile) > 1; }));
  pid_t pid = ReadPid(kPidFile);
  for (const char* name : {"qvregdp.dat", "qvregdp.bak", "qvregdp.sav"})
    EXPECT_EQ(ReadFile(work + name), "keep") << name;

  RawClient c;
  Connected(c);
  uint32_t key = c.CreateKey(kRootHandle, "Report").Word(1);
  EXPECT_EQ(c.SetValue(key, "v", 4, std::string(4, '\1')).status(), 0u);

  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  // The last line is awaited because the file can be seen half written. The expected 3 requests
  // are the cookie, the create and the set.
  ASSERT_TRUE(WaitUntil([] { return ReadFile(kReportFile).find("***** end report *****") != std::string::npos; }));
  std::string report = ReadFile(kReportFile);
  for (const char* line : {"requests received: 3\n", "responses sent:    3\n", "current open handles: 1\n",
                           "total subscribers:   1\n", "current subscribers: 1\n", "----- Session Data -----\n",
                           "current sessions: 1\n", "total sessions: 1\n", "Ssn ID  Sock    Bytes In"})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;

  // SIGUSR2 switches the dump on and off in turn. The first switch must be seen before the second
  // signal is sent, because two pending signals of one kind merge into one and the dump would stay
  // on.
  ASSERT_EQ(kill(pid, SIGUSR2), 0);
  ASSERT_TRUE(WaitUntil([] { return ReadFile(kDumpFile).find("data dump enabled") != std::string::npos; }));
  ASSERT_EQ(kill(pid, SIGUSR2), 0);
  ASSERT_TRUE(WaitUntil([] { return ReadFile(kDumpFile).find("data dump disabled") != std::string::npos; }));
  std::vector<std::string> lines = Lines(ReadFile(kDumpFile));
  // No request arrives between the two signals, so the dump holds its opening and closing lines
  // alone.
  ASSERT_EQ(lines.size(), 2u) << ReadFile(kDumpFile);
  EXPECT_EQ(lines[0].rfind("***** korcfgd data dump enabled: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("***** korcfgd data dump disabled: ", 0), 0u);

  c.Close();
  // Up to here the settings live in the service's memory; the file first appears when SIGTERM ends
  // it.
  EXPECT_FALSE(FileExists(kDatabase));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 20s));
  EXPECT_TRUE(FileExists(kDatabase));
  EXPECT_FALSE(FileExists(kPidFile));

  // The saved database comes back with the next start.
  Process again = StartForeground();
  RawClient d;
  Connected(d);
  uint32_t back = d.OpenKey(kRootHandle, "Report").Word(1);
  EXPECT_EQ(d.ValueOf(back, "v"), std::string(4, '\1'));
  StopAndWait(again);
}

TEST(KorcfgdService, SignalsWakeTheServiceAtOnce) {
  // The real 15-second wait: every report must come long before it ends.
  Process p = StartForeground();
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(p.Signal(SIGUSR1));
    auto counted = [&] {
      std::string out = p.Output();
      int n = 0;
      for (size_t at = out.find("***** end report *****"); at != std::string::npos;
           at = out.find("***** end report *****", at + 1))
        ++n;
      // Equality, not "at least", so that a signal answered by two reports fails too. Each round
      // waits for its report before the next signal, which keeps signals from merging.
      return n == i;
    };
    // Well inside the idle wait, with room for a loaded machine.
    ASSERT_TRUE(WaitUntil(counted, 10s)) << "report " << i << " waited for the idle wake-up";
  }
  StopAndWait(p);
}

TEST(KorcfgdService, ReportRequestedAsSoonAsThePidFileAppears) {
  MakeDirs(kServiceDbDir, 0700);
  ASSERT_EQ(testkit::Run({Korcfgd()}).status, 0);
  ASSERT_TRUE(WaitUntil([] { return ReadPid(kPidFile) > 1; }));
  pid_t pid = ReadPid(kPidFile);
  // Without a handler SIGUSR1 ends a process, so the service must have installed its own before
  // the pid file tells others where to send it.
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  auto reported = [] { return ReadFile(kReportFile).find("***** end report *****") != std::string::npos; };
  // Stops at whichever comes first, the report or the death of the service; the next line tells
  // which, without waiting out the time limit.
  WaitUntil([&] { return reported() || !ProcessAlive(pid); });
  ASSERT_TRUE(ProcessAlive(pid)) << "an early report request ended the service";
  EXPECT_TRUE(WaitUntil(reported));
  EXPECT_TRUE(WaitUntil([] { return Listening(); }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 20s));
}

TEST(KorcfgdService, SavesWhileBusy) {
  // 180 s become 1.8 s and the 15-s wait 150 ms; the client never leaves the
  // service idle for that long.
  Process p = StartForeground({"KOR_TIME_SCALE=100"});
  RawClient c;
  Connected(c);
  uint32_t key = c.CreateKey(kRootHandle, "Busy").Word(1);
  int n = 0;
  bool saved = WaitUntil([&] {
    // Each round stores a new number and rests 20 ms, far below the scaled idle wait of 150 ms. A
    // save made just on idle wake-ups would never come, so the file must appear through the busy
    // path.
    c.SetValue(key, "n", 4, std::to_string(++n));
    usleep(20000);
    return FileExists(kDatabase);
  }, 15s);
  EXPECT_TRUE(saved) << "no save while requests keep arriving";
  StopAndWait(p);
}

TEST(KorcfgdService, DamagedDatabaseIsSetAsideAndTheSavedCopyLoaded) {
  {
    Process p = StartForeground();
    RawClient c;
    Connected(c);
    uint32_t key = c.CreateKey(kRootHandle, "Kept").Word(1);
    ASSERT_EQ(c.SetValue(key, "v", 1, "value").status(), 0u);
    StopAndWait(p);
  }
  {
    // Loading it cleanly keeps a copy as QVREGDB.SAV.
    Process p = StartForeground();
    StopAndWait(p);
    ASSERT_TRUE(FileExists(kServiceDbDir + "QVREGDB.SAV"));
  }
  std::string file = ReadFile(kDatabase);
  ASSERT_GT(file.size(), 8u);
  // Byte 7 is the last byte of the word after the four-letter mark, so the file stays whole in
  // length and is refused for its contents.
  file[7] = 2;  // format version 2
  WriteFile(kDatabase, file, 0600);

  Process p = StartForeground();
  RawClient c;
  Connected(c);
  uint32_t key = c.OpenKey(kRootHandle, "Kept").Word(1);
  EXPECT_EQ(c.ValueOf(key, "v"), std::string("value\0", 6));
  // The full contents are compared, so the service must move the damaged file as it is, not
  // rewrite it.
  EXPECT_EQ(ReadFile(kServiceDbDir + "QVREGDB.000"), file) << "the damaged file is kept under a numbered name";
  StopAndWait(p);
}

TEST(KorcfgdService, UnusableDatabaseEndsWithAFailure) {
  MakeDirs(kServiceDbDir, 0700);
  WriteFile(kDatabase, "QVRG\0\0\0\2 not a database", 0600);  // damaged, and no saved copy
  Process p({Korcfgd(), "-F", "-c"});
  EXPECT_EQ(p.Wait(20s), 1) << p.Output();
  EXPECT_NE(p.Output().find("could not open or restore database"), std::string::npos) << p.Output();
  EXPECT_FALSE(Listening());

  // Started as a daemon, the start command says so itself.
  WriteFile(kDatabase, "QVRG\0\0\0\2 not a database", 0600);
  RunResult r = testkit::Run({Korcfgd()});
  EXPECT_EQ(r.status, 1);
  // The complete text is compared, which fixes the order in which the copies are tried: the
  // database, then .SAV, then .BAK, each with its own cause, and the summary last.
  EXPECT_EQ(r.err, "korcfgd: cannot open the settings database " + kDatabase +
                       ":\n"
                       "korcfgd: settings file " + kDatabase + " refused: it is shorter than its header\n"
                       "korcfgd: settings file " + kServiceDbDir + "QVREGDB.SAV refused: it does not exist\n"
                       "korcfgd: settings file " + kServiceDbDir + "QVREGDB.BAK refused: it does not exist\n"
                       "korcfgd: could not open or restore database: no good copy of it; the files are left as "
                       "they are\n");
  EXPECT_FALSE(FileExists(kPidFile));
  EXPECT_FALSE(Listening());
}

// Every copy of the database damaged (a bit flipped, a file cut short):
// korcfgd names each file with its cause on the start command's standard
// error and in its log, does not start, and moves nothing however often it
// is started; with one copy good again it loads that copy and says so.
TEST(KorcfgdService, EveryDamagedCopyIsNamedAndNoneIsTakenForSettings) {
  // The listener is set up before the service starts, so that messages from its first moments are
  // not lost.
  testkit::SyslogListener syslog;
  ASSERT_TRUE(syslog.ok());
  // Two runs are needed to get the copies. The second start loads the database with "first" and
  // keeps that as .SAV, and the second stop then writes "second" into the database itself.
  for (const char* marker : {"first", "second"}) {
    Process p = StartForeground();
    RawClient c;
    Connected(c);
    uint32_t key = c.CreateKey(kRootHandle, "Kept").Word(1);
    ASSERT_EQ(c.SetValue(key, "v", 1, marker).status(), 0u);
    StopAndWait(p);
  }
  const std::string sav = kServiceDbDir + "QVREGDB.SAV", bak = kServiceDbDir + "QVREGDB.BAK";
  const std::string goodSaved = ReadFile(sav);
  ASSERT_FALSE(goodSaved.empty());
  ASSERT_TRUE(FileExists(bak));
  std::string database = ReadFile(kDatabase);
  database[database.size() / 3] ^= 0x10;
  WriteFile(kDatabase, database, 0600);
  // Cutting the file in half gives another cause than the flipped bits do, so the messages below
  // can be told apart by file.
  WriteFile(sav, goodSaved.substr(0, goodSaved.size() / 2), 0600);
  std::string backup = ReadFile(bak);
  backup[100] ^= 1;
  WriteFile(bak, backup, 0600);

  const std::string checksum = "its checksum does not match its contents (the file was changed or damaged)";
  // Repeated because a start that moved a file aside would change what the next one finds; each
  // round must meet the same three files and give the same messages.
  for (int attempt = 0; attempt < 3; ++attempt) {
    RunResult r = testkit::Run({Korcfgd()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("settings file " + kDatabase + " refused: " + checksum), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("settings file " + sav + " refused: its value table is cut off"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("settings file " + bak + " refused: " + checksum), std::string::npos) << r.err;
    EXPECT_FALSE(Listening());
    EXPECT_FALSE(FileExists(kServiceDbDir + "QVREGDB.000")) << "a failed start set a file aside";
    EXPECT_EQ(ReadFile(kDatabase), database);
  }
  EXPECT_NE(syslog.WaitFor("settings file " + kDatabase + " refused: " + checksum), "");
  EXPECT_NE(syslog.WaitFor("could not open or restore database"), "");

  // One good copy: loaded in the database's place, and said.
  WriteFile(sav, goodSaved, 0600);
  RunResult r = testkit::Run({Korcfgd()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("korcfgd: loaded the newest good copy " + sav + " in place of the settings database"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("korcfgd: the damaged settings database is kept as " + kServiceDbDir + "QVREGDB.000"),
            std::string::npos)
      << r.err;
  EXPECT_NE(syslog.WaitFor("loaded the newest good copy " + sav), "");
  {
    RawClient c;
    Connected(c);
    // The value is "first", not "second": the saved copy is one run older than the damaged
    // database.
    EXPECT_EQ(c.ValueOf(c.OpenKey(kRootHandle, "Kept").Word(1), "v"), std::string("first\0", 6));
  }
  EXPECT_EQ(ReadFile(kServiceDbDir + "QVREGDB.000"), database);
  EXPECT_EQ(testkit::Run({Korcfgd(), "-k", "shutdown"}).status, 0);
  EXPECT_TRUE(WaitUntil([] { return !Listening(); }, 20s));
}

// One flipped bit in the only copy is damage, not a changed setting: a
// program path "korvalis_antivirus" that became "korvalis_antivyrus" is
// refused, and korcfgd does not start.
TEST(KorcfgdService, OneFlippedBitInTheOnlyCopyIsDetected) {
  {
    Process p = StartForeground();
    RawClient c;
    Connected(c);
    uint32_t key = c.CreateKey(kRootHandle, "Paths").Word(1);
    ASSERT_EQ(c.SetValue(key, "Program", 1, "/opt/Korvalis/korvalis_antivirus").status(), 0u);
    StopAndWait(p);
  }
  // With the copies gone there is nothing to fall back on, so the start must fail instead of
  // recovering.
  std::remove((kServiceDbDir + "QVREGDB.SAV").c_str());
  std::remove((kServiceDbDir + "QVREGDB.BAK").c_str());
  std::string file = ReadFile(kDatabase);
  size_t at = file.find("antivirus");
  ASSERT_NE(at, std::string::npos);
  // Offset 5 in "antivirus" is the second 'i'. 0x69 with bit 0x10 flipped is 0x79, still a
  // readable letter, so the checksum has to catch it.
  file[at + 5] ^= 0x10;  // 'i' -> 'y'
  ASSERT_NE(file.find("antivyrus"), std::string::npos);
  WriteFile(kDatabase, file, 0600);
  Process p({Korcfgd(), "-F"});
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Output().find("settings file " + kDatabase +
                            " refused: its checksum does not match its contents (the file was changed or damaged)"),
            std::string::npos)
      << p.Output();
  EXPECT_FALSE(Listening());
  // The refused file keeps its contents and its name, ready for someone to look at.
  EXPECT_EQ(ReadFile(kDatabase), file);
}

// A runtime directory others may write is refused, and the refusal says
// why on standard error (foreground and daemon) and in the log.
TEST(KorcfgdService, ARuntimeDirectoryOthersMayWriteIsRefusedAndNamed) {
  testkit::SyslogListener syslog;
  ASSERT_TRUE(syslog.ok());
  MakeDirs(kServiceDbDir, 0700);
  MakeDirs("/run/korvalis", 0755);
  // The mode is set by chmod because the process's umask may clear bits from the mode given when a
  // directory is made.
  ASSERT_EQ(chmod("/run/korvalis", 0777), 0);
  const std::string cause = "the runtime directory /run/korvalis may be written by others (mode 0777)";
  Process p({Korcfgd(), "-F"});
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Output().find(cause), std::string::npos) << p.Output();
  RunResult r = testkit::Run({Korcfgd()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
  EXPECT_NE(syslog.WaitFor(cause), "");
  EXPECT_FALSE(Listening());
  // With the mode put right the same start command succeeds, which shows that the directory was
  // the sole obstacle.
  ASSERT_EQ(chmod("/run/korvalis", 0755), 0);

  // A second instance refused is in the log as well.
  ASSERT_EQ(testkit::Run({Korcfgd()}).status, 0);
  r = testkit::Run({Korcfgd()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korcfgd is already running\n");
  EXPECT_NE(syslog.WaitFor("korcfgd is already running (pid file " + kPidFile + ")"), "");
  EXPECT_EQ(testkit::Run({Korcfgd(), "-k", "shutdown"}).status, 0);
  EXPECT_TRUE(WaitUntil([] { return !Listening(); }, 20s));
}

// The socket file is the service's own: a user holding the abstract name
// beside it keeps no one from the service, a socket file left behind is
// replaced, and only a live korcfgd on the file stops another.
TEST(KorcfgdService, OnlyALiveServiceOnTheSocketFileKeepsAnotherFromStarting) {
  const std::string path = "/run/korvalis/" + std::string(regproto::kSocketName);
  // Binds a socket of the given kind and returns its descriptor, which the caller must close.
  // Without listen the name is taken but a connection to it is refused.
  auto holder = [](const sockaddr_un& addr, socklen_t length, bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), length), 0) << strerror(errno);
    if (listening) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
    return fd;
  };
  sockaddr_un abstract{};
  abstract.sun_family = AF_UNIX;
  // The first byte of sun_path stays 0, which makes the name abstract. The whole structure is
  // passed as the address, so the zeros after the name belong to it as well.
  memcpy(abstract.sun_path + 1, regproto::kSocketName, strlen(regproto::kSocketName));
  sockaddr_un file{};
  file.sun_family = AF_UNIX;
  memcpy(file.sun_path, path.data(), path.size());
  const int squatter = holder(abstract, sizeof abstract, true);
  // Closing a bound socket doesn't remove its file, which leaves a path that exists but answers
  // nobody.
  close(holder(file, sizeof file, false));  // a leftover nobody listens on
  {
    // Waiting for the abstract name would be pointless, since the squatter already listens on it;
    // the client tries the service itself until it gets through.
    Process p = StartForeground({}, false);
    RawClient c;
    ASSERT_TRUE(WaitUntil([&] { return c.Connect(); }, 20s)) << p.Output();
    Connected(c);
    EXPECT_TRUE(WaitUntil([&] {
      return p.Output().find("abstract name kor_config_ipc not bound: Address already in use") != std::string::npos;
    })) << p.Output();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "root's alone";
    StopAndWait(p);
  }
  // Someone listening on the file: the start command says who it must be.
  ASSERT_EQ(unlink(path.c_str()), 0);
  const int live = holder(file, sizeof file, true);
  RunResult r = testkit::Run({Korcfgd()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korcfgd: unable to create server socket " + path +
                       ": Address already in use (another korcfgd serves it)\n");
  // A start that fails must not leave a pid file, or later commands would take the service for
  // running.
  EXPECT_FALSE(FileExists(kPidFile));
  close(live);
  // Not a socket: not the service's to remove.
  ASSERT_EQ(unlink(path.c_str()), 0);
  WriteFile(path, "data", 0600);
  // This start is expected to fail, so there is nothing to wait for but its exit status. The
  // regular file has to survive, and the bind error names it.
  Process p = StartForeground({}, false);
  EXPECT_EQ(p.Wait(20s), 1) << p.Output();
  EXPECT_NE(p.Output().find("unable to create server socket " + path + ": File exists"), std::string::npos)
      << p.Output();
  close(squatter);
}

// The start command returns once the service answers: a client run right
// after it is served, every time.
TEST(KorcfgdService, ClientServedAsSoonAsTheStartCommandReturns) {
  MakeDirs(kServiceDbDir, 0700);
  const std::string korcfg = ProgramPath("korcfg");
  // A gap between the start command's return and the first accepted client would show now and
  // then, so twenty rounds are run, and no wait stands between start and client.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RunResult start = testkit::Run({Korcfgd()});
    ASSERT_EQ(start.status, 0) << start.err;
    const pid_t pid = ReadPid(kPidFile);
    ASSERT_GT(pid, 1) << "the pid file is written before the start command returns";
    const std::string n = std::to_string(i);
    RunResult add = testkit::Run({korcfg, "add", "-k", "Starts", "-v", "N", "-d", n, "-t", "reg_dword"});
    EXPECT_EQ(add.status, 0) << add.out << add.err;
    RunResult list = testkit::Run({korcfg, "list", "-k", "Starts", "-v", "N"});
    EXPECT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_EQ(list.out, "Starts\\N\t" + n + "\tREG_DWORD\n");
    ASSERT_EQ(testkit::Run({Korcfgd(), "-k", "shutdown"}).status, 0);
    // Both the process and its pid file must be gone, or the next round's start could meet the old
    // instance and be refused.
    ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(pid) && !FileExists(kPidFile); }, 20s));
  }
}

TEST(KorcfgdService, FirstStartMakesTheDatabaseDirectory) {
  ASSERT_FALSE(testkit::FileExists(kServiceDbDir));
  // Started directly, because StartForeground would make the directory itself and hide the step
  // under test.
  Process p({Korcfgd(), "-F", "-c"});
  ASSERT_TRUE(WaitUntil([&] { return Listening(); }, 20s)) << p.Output();
  StopAndWait(p);
  EXPECT_TRUE(testkit::FileExists(kDatabase)) << p.Output();
}
