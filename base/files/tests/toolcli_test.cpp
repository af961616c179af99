/*
 * Checks how an input path is classified before a tool reads it, and how a definitions set is
 * written as text. The probe test builds one real node of each kind in a scratch directory and
 * runs a table of paths against the expected outcome.
 */
#include "base/files/toolcli.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "testkit/scratchdir.h"
#include "testkit/process.h"

namespace {

using kor::cli::InputKind;
using kor::cli::ProbeInput;

TEST(ToolCli, ProbeInputTellsEachCauseApart) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "file", "x");
  // Nothing ever opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link names itself, so resolving it ends in ELOOP.
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir / "socket";
  // The size must be strictly smaller: copy adds no terminator, and the zeroed structure supplies
  // it.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // Binding alone creates the socket node in the file system; no listener is needed.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path;
    InputKind kind;
    bool ok;
    bool special;
    std::string cause;
  };
  const Case cases[] = {
      {dir / "file", InputKind::kFile, true, false, ""},
      {dir / "missing", InputKind::kFile, false, false, "No such file or directory"},
      {dir / "sub", InputKind::kFile, false, false, "Is a directory"},
      {dir / "sub", InputKind::kFileOrDirectory, true, false, ""},
      {dir / "file", InputKind::kDirectory, false, false, "Not a directory"},
      {dir / "loop", InputKind::kFile, false, false, "Too many levels of symbolic links"},
      {dir / "fifo", InputKind::kFile, false, true, "not a regular file (a FIFO)"},
      {dir / "socket", InputKind::kFileOrDirectory, false, true, "not a regular file (a socket)"},
      {"/dev/zero", InputKind::kFile, false, true, "not a regular file (a character device)"},
  };
  for (const Case& c : cases) {
    const kor::cli::Input in = ProbeInput(c.path, c.kind);
    EXPECT_EQ(in.ok, c.ok) << c.path;
    EXPECT_EQ(in.special, c.special) << c.path;
    EXPECT_EQ(in.cause, c.cause) << c.path;
  }
  close(s);
}

TEST(ToolCli, DefinitionsSetShownOneWay) {
  EXPECT_EQ(kor::cli::DefinitionsSetText(2010, 3, 15, 7), "20100315.007 (2010-03-15 revision 7)");
  // 2010-03-15 revision 7 packed as the engine reports it.
  EXPECT_EQ(kor::cli::DefinitionsSetText((12u << 18) | (3u << 14) | (15u << 9) | 7u),
            "20100315.007 (2010-03-15 revision 7)");
}

}  // namespace
