// veltfwrap end to end in a private sandbox, against orbstub standing in for
// the management-link daemon's socket; wardend is absent (the tray tests
// run it with updates locked) or replaced by a listener of an ordinary user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/service/msglayer.h"
#include "config/veltfwrap/tfwrapaction.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

const std::string kLog = "/var/tmp/orb.log";

// Gives the logged requests in order. Only lines that end in a newline count, so a half-written
// last line is left out, and a log that does not exist yet means no requests.
std::vector<std::string> Requests() {
  std::vector<std::string> out;
  if (!FileExists(kLog)) return out;
  std::string log = ReadFile(kLog);
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(log.substr(start, end - start));
  return out;
}

// The results are the stub's answers in order, one per request. It returns only once the socket
// listens, so a tool started afterwards finds it; the caller must keep the returned Process for as
// long as the stub is needed.
Process StartOrbstub(const std::string& results) {
  MakeDirs("/var/tmp", 01777);
  Process orb({ProgramPath("orbstub"), "--results", results, "--log", kLog});
  EXPECT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-OrbIPC"); })) << orb.Output();
  return orb;
}

// The stub answers 0 to the start, 16 (still running) to two polls and 5 to the third, which makes
// four requests and exit status 5. The argument "extra" is no option and must be ignored.
TEST(Veltfwrap, PollsUntilTheUpdateEndsAndExitsWithItsResult) {
  Process orb = StartOrbstub("0,16,16,5");
  Process tool({ProgramPath("veltfwrap"), "extra"}, {"KOR_TIME_SCALE=20"});
  EXPECT_EQ(tool.Wait(), 5) << tool.Output();
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  char pid[9];
  snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(tool.pid()));
  const std::string name = "76656c746677726170";  // "veltfwrap"
  // In hex: op 0x2f (47), flag 0 for the start, the tool's pid, name length 9, then the name. The
  // polls differ only in flag 1.
  EXPECT_EQ(requests[0], "request 0000002f00000000" + std::string(pid) + "00000009" + name);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i], "request 0000002f00000001" + std::string(pid) + "00000009" + name);
}

// 22 means neither started nor running, so no poll follows and the log holds a single request.
TEST(Veltfwrap, OtherStartAnswersAreReturnedAtOnce) {
  Process orb = StartOrbstub("22");
  EXPECT_EQ(testkit::Run({ProgramPath("veltfwrap")}).status, 22);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST(Veltfwrap, WithoutTheManagementLinkOrWithAnOptionItExits1) {
  EXPECT_EQ(testkit::Run({ProgramPath("veltfwrap")}).status, 1);
  // The first run had no socket to reach. Now one listens, so the empty log at the end proves that
  // the bad option stopped the tool before it sent anything.
  Process orb = StartOrbstub("0");
  RunResult r = testkit::Run({ProgramPath("veltfwrap"), "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid option -- 'x'"));
  EXPECT_TRUE(Requests().empty());
}

// A tray socket bound by nobody that answers "updates locked" is not the
// scanning daemon: the tool goes on to the management link.
TEST(Veltfwrap, ATraySocketOfAnOrdinaryUserIsIgnored) {
  // The child writes one byte after listen, so the tool cannot run before the false tray socket
  // exists.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<uint8_t> reply(40, 0);
  WriteBe32(&reply[4], 2);
  WriteBe32(&reply[16], 20);
  WriteBe32(&reply[20], 2);
  WriteBe32(&reply[24], 1);
  WriteBe32(&reply[28], 1);
  WriteBe32(&reply[32], 0);  // updates not allowed
  WriteBe32(&reply[36], 1);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user is changed, the process may no longer change its group.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zero byte left at the start makes this an abstract socket name, so no file is created.
    memcpy(a.sun_path + 1, "Korvalis-trayIPC", 16);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) _exit(2);
    if (write(ready[1], "x", 1) != 1) _exit(3);
    for (;;) {
      int client = accept(fd, nullptr, nullptr);
      if (client < 0) _exit(4);
      uint8_t request[24];
      if (read(client, request, sizeof request) > 0) {
        memcpy(&reply[12], &request[12], 4);
        if (write(client, reply.data(), reply.size()) < 0) _exit(5);
      }
      close(client);
    }
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  Process orb = StartOrbstub("7");
  // Had the tool believed the reply, it would have exited with 1 and sent no request; 7 can only
  // come from the stub.
  EXPECT_EQ(testkit::Run({ProgramPath("veltfwrap")}).status, 7);
  EXPECT_EQ(Requests().size(), 1u);
  // The child accepts connections forever, so it has to be killed and then reaped.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(VeltfwrapRequest, TheRecordHoldsOpFlagPidAndName) {
  std::vector<uint8_t> record;
  ASSERT_EQ(CTFWrapAction::BuildRequest(&record, 1), 0);
  // Four words of 4 bytes and the 9 letters of the name, without a zero byte.
  ASSERT_EQ(record.size(), 25u);
  EXPECT_EQ(ReadBe32(&record[0]), 47u);
  EXPECT_EQ(ReadBe32(&record[4]), 1u);
  EXPECT_EQ(ReadBe32(&record[8]), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(ReadBe32(&record[12]), 9u);
  EXPECT_EQ(std::string(record.begin() + 16, record.end()), "veltfwrap");
}

}  // namespace
