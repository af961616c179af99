// veltfwrap end to end in a private sandbox, against the real orbd with the
// test plug-in "TFMan" answering update requests from its scripted list;
// wardend is absent or replaced by a listener of an ordinary user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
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
#include "orbd/tests/orbtest.h"

using namespace orbtest;
using ::testing::HasSubstr;

namespace {

// The update requests TFMan received, as "code pid name result".
std::vector<std::string> Requests() {
  std::vector<std::string> out;
  // The prefix "TFMan Update " is 13 characters long, so substr(13) leaves just the "code=...
  // result=..." part that the tests compare.
  for (const std::string& line : Calls())
    if (line.rfind("TFMan Update ", 0) == 0) out.push_back(line.substr(13));
  return out;
}

// The result list has to be in place before orbd starts, hence Prepare, Control, then StartOrbd.
// Each update request uses up the next result in the list. The caller passes the returned pid to
// StopOrbd.
pid_t StartWithResults(const std::string& results) {
  Prepare({"TFMan"});
  Control("TFMan", "update=" + results + "\n");
  return StartOrbd();
}

TEST(Veltfwrap, PollsUntilTheUpdateEndsAndExitsWithItsResult) {
  // The first 0 answers the start request (code=0). Each 16 makes the tool ask again with code=1,
  // and 5 ends the polling and becomes the exit status: four results, four requests.
  const pid_t orb = StartWithResults("0,16,16,5");
  // Started as a Process rather than through Run because the requests are checked against the
  // tool's own pid.
  Process tool({ProgramPath("veltfwrap"), "extra"}, {"KOR_TIME_SCALE=20"});
  EXPECT_EQ(tool.Wait(), 5) << tool.Output();
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string pid = std::to_string(tool.pid());
  EXPECT_EQ(requests[0], "code=0 pid=" + pid + " name=veltfwrap result=0");
  EXPECT_EQ(requests[1], "code=1 pid=" + pid + " name=veltfwrap result=16");
  EXPECT_EQ(requests[3], "code=1 pid=" + pid + " name=veltfwrap result=5");
  EXPECT_EQ(tool.Output(), "veltfwrap: the update failed (result 5)\n");
  StopOrbd(orb);
}

// Each outcome in words: success on standard output, a failure with its
// cause on standard error.
TEST(Veltfwrap, SaysWhatTheResultMeans) {
  // The cases share this one list and must run in order. Success takes 0,0 (start, then poll), the
  // next two take 0,1 and 0,2, and the last takes only 19, because a start answer other than 0
  // ends the run without a poll.
  const pid_t orb = StartWithResults("0,0,0,1,0,2,19");
  struct Case {
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {0, "veltfwrap: the update ran and succeeded\n", ""},
      {1, "",
       "veltfwrap: the update failed (result 1): no update server answered, or what it offered could not be "
       "installed (the update client's log says which)\n"},
      {2, "", "veltfwrap: the update failed (result 2): orbd's update plug-in does not know the product's directory\n"},
      {19, "", "veltfwrap: orbd did not answer the update request (result 19)\n"},
  };
  for (const Case& c : cases) {
    RunResult r = testkit::Run({ProgramPath("veltfwrap")}, "", std::chrono::seconds(60), {"KOR_TIME_SCALE=20"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  StopOrbd(orb);
}

TEST(Veltfwrap, OtherStartAnswersAreReturnedAtOnce) {
  const pid_t orb = StartWithResults("22");
  RunResult r = testkit::Run({ProgramPath("veltfwrap")});
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(r.err, "veltfwrap: orbd has no update plug-in to run the update (result 22)\n");
  // A single request shows that the tool did not go on to poll after the 22.
  EXPECT_EQ(Requests().size(), 1u);
  StopOrbd(orb);
}

TEST(Veltfwrap, WithoutTheManagementLinkOrWithAnOptionItExits1) {
  // Run before orbd is started, so the connection itself fails.
  RunResult r = testkit::Run({ProgramPath("veltfwrap")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "veltfwrap: cannot reach orbd on its socket Korvalis-OrbIPC: the management-link daemon is not running "
            "(result 1)\n");
  // With orbd now running, exit status 1 can only come from the option, and the empty request list
  // shows that nothing was sent.
  const pid_t orb = StartWithResults("0");
  r = testkit::Run({ProgramPath("veltfwrap"), "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid option -- 'x'"));
  EXPECT_TRUE(Requests().empty());
  StopOrbd(orb);
}

TEST(Veltfwrap, AnOrdinaryUserIsRefusedWithAClearMessage) {
  // The scripted 0 would be recorded if the request got through, so the empty list below proves
  // that the refusal comes before the plug-in.
  const pid_t orb = StartWithResults("0");
  RunResult r = testkit::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ProgramPath("veltfwrap")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "veltfwrap: orbd refused the update request: only root may request updates\n");
  EXPECT_TRUE(Requests().empty());
  StopOrbd(orb);
}

// A tray socket bound by nobody that answers "updates locked" is not the
// scanning daemon: the tool goes on to the management link.
TEST(Veltfwrap, ATraySocketOfAnOrdinaryUserIsIgnored) {
  // The child writes a byte here once it is listening, so the tool cannot run before the socket
  // exists.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<uint8_t> reply(40, 0);
  WriteBe32(&reply[4], 2);
  // 20 is the number of bytes that follow this word: the reply's 40 less the first 20.
  WriteBe32(&reply[16], 20);
  WriteBe32(&reply[20], 2);
  WriteBe32(&reply[24], 1);
  WriteBe32(&reply[28], 1);
  WriteBe32(&reply[32], 0);  // updates not allowed
  WriteBe32(&reply[36], 1);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // groups. Both precede bind and listen, so the socket belongs to the ordinary user.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying from the second byte leaves a leading zero, which makes this an abstract socket name
    // with no file behind it.
    memcpy(a.sun_path + 1, "Korvalis-trayIPC", 16);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) _exit(2);
    if (write(ready[1], "x", 1) != 1) _exit(3);
    for (;;) {
      int client = accept(fd, nullptr, nullptr);
      if (client < 0) _exit(4);
      uint8_t request[24];
      if (read(client, request, sizeof request) > 0) {
        // Echoes the request's bytes 12 to 15, so the reply carries the same value there as the
        // request it answers.
        memcpy(&reply[12], &request[12], 4);
        if (write(client, reply.data(), reply.size()) < 0) _exit(5);
      }
      close(client);
    }
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const pid_t orb = StartWithResults("7");
  // 7 appears only in orbd's list, so this exit status shows that the answer came over the
  // management link.
  EXPECT_EQ(testkit::Run({ProgramPath("veltfwrap")}).status, 7);
  EXPECT_EQ(Requests().size(), 1u);
  StopOrbd(orb);
  // The child accepts in an endless loop, so it has to be killed, then reaped.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(VeltfwrapRequest, TheRecordHoldsOpFlagPidAndName) {
  std::vector<uint8_t> record;
  ASSERT_EQ(CTFWrapAction::BuildRequest(&record, 1), 0);
  // Four big-endian 32-bit words make 16 bytes, and the 9 letters of "veltfwrap" follow without a
  // terminating zero: 25.
  ASSERT_EQ(record.size(), 25u);
  EXPECT_EQ(ReadBe32(&record[0]), 47u);
  EXPECT_EQ(ReadBe32(&record[4]), 1u);
  EXPECT_EQ(ReadBe32(&record[8]), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(ReadBe32(&record[12]), 9u);
  EXPECT_EQ(std::string(record.begin() + 16, record.end()), "veltfwrap");
}

}  // namespace
