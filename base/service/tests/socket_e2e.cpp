// TCP through the socket layer on the sandbox's private loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/service/socket.h"

namespace {

timeval Ms(long ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

TEST(SocketE2E, TcpOnLoopback) {
  // The network namespace is ours alone: any port is free.
  constexpr int kPort = 47011;
  int listener = SocketListen(kPort, "127.0.0.1", false);
  ASSERT_GE(listener, 0) << strerror(errno);
  timeval t = Ms(5000);
  int client = SocketConnect("localhost", kPort, &t, false);
  ASSERT_GE(client, 0) << strerror(errno);
  ASSERT_EQ(SocketWaitReadable(listener, &t), 0);
  int served = SocketAccept(listener);
  ASSERT_GE(served, 0);

  EXPECT_EQ(SocketSendAll(client, "over tcp", 8, &t, MSG_NOSIGNAL), 8);
  char buffer[8];
  EXPECT_EQ(SocketReceiveAll(served, buffer, 8, &t, 0), 8);
  EXPECT_EQ(std::string(buffer, 8), "over tcp");

  SocketClose(client, true);
  EXPECT_EQ(SocketReceiveAll(served, buffer, 1, &t, 0), kSocketClosed);
  SocketClose(served, false);
  SocketClose(listener, false);

  // Nobody listens any more: the connection is refused, not reported as made.
  errno = 0;
  EXPECT_EQ(SocketConnect("127.0.0.1", kPort, &t, false), kSocketError);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SocketE2E, ResolveHostAddress) {
  EXPECT_EQ(ResolveHostAddress("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(ResolveHostAddress("localhost"), htonl(0x7F000001));
  errno = 0;
  EXPECT_EQ(ResolveHostAddress("no-such-host.invalid"), INADDR_NONE);
  EXPECT_EQ(errno, ENODATA);
  errno = 0;
  timeval t = Ms(1000);
  EXPECT_EQ(SocketConnect("no-such-host.invalid", 80, &t, false), kSocketError);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(SocketListen(80, "no-such-host.invalid", false), kSocketError);
}

}  // namespace
