/*
 * Checks the host identity, debug output, language and stub functions. The ARP parser and the line
 * splitter are called directly with prepared text, while the host name tests compare with what the
 * system reports. The NetBIOS test needs a host name of known length, so it sets one in a child
 * process and passes the verdict back as an exit code.
 */
#include "base/platform/sysinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

using kor::sysinfo_detail::GetMacAddressFrom;
using kor::sysinfo_detail::SplitDebugLines;

namespace {

// Holds a file with the given content for as long as the object lives. The file is closed at once,
// because the code under test opens it by path. If it cannot be created, the path stays empty and
// nothing is unlinked.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char path[] = "/tmp/kor_sysinfo_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
      ssize_t written = write(fd, content.data(), content.size());
      (void)written;
      close(fd);
      path_ = path;
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Letters and blanks only, which is how the parser tells the header from a row.
const char kArpHeader[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

// The device column decides, not the position of the row, and a row with too few columns is passed
// over without ending the search.
TEST(MacAddress, TakesTheAddressOfEth0FromTheArpTable) {
  struct Case {
    const char* name;
    std::string table;
    const char* address;
  };
  const Case cases[] = {
      {"only eth1", std::string(kArpHeader) + "10.0.0.1         0x1         0x2         aa:bb:cc:dd:ee:ff     *        eth1\n", ""},
      {"eth0 second",
       std::string(kArpHeader) + "10.0.0.1         0x1         0x2         aa:bb:cc:dd:ee:ff     *        eth1\n" +
           "10.0.0.2         0x1         0x2         00:11:22:33:44:55     *        eth0\n",
       "00:11:22:33:44:55"},
      {"header only", kArpHeader, ""},
      {"empty file", "", ""},
      {"short line", std::string(kArpHeader) + "10.0.0.9 0x1\n" +
                         "10.0.0.2         0x1         0x2         00:11:22:33:44:56     *        eth0\n",
       "00:11:22:33:44:56"},
  };
  for (const Case& c : cases) {
    TempFile file(c.table);
    char text[kMacAddressTextSize];
    // Old content shows that the buffer is emptied even when no row matches.
    strcpy(text, "junk");
    GetMacAddressFrom(file.path(), text, sizeof(text));
    EXPECT_STREQ(text, c.address) << c.name;
  }
  char text[kMacAddressTextSize] = "junk";
  GetMacAddressFrom("/nonexistent/arp", text, sizeof(text));
  EXPECT_STREQ(text, "");

  // An address longer than the buffer is cut, never overrun.
  TempFile longer(std::string(kArpHeader) + "1.2.3.4 0x1 0x2 " + std::string(200, 'f') + " * eth0\n");
  char small[8];
  memset(small, 'x', sizeof(small));
  // The call is told of 6 of the 8 bytes: five characters and the terminator fill indexes 0 to 5,
  // and index 6 must keep its fill byte.
  GetMacAddressFrom(longer.path(), small, 6);
  EXPECT_STREQ(small, "fffff");
  EXPECT_EQ(small[6], 'x');
}

// An empty first line is kept and later empty lines are dropped, so "" still gives one record. A
// carriage return counts only directly before a line feed.
TEST(DebugOutput, OneRecordPerLine) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\r\n\nb", {"a", "b"}},
      {"", {""}},
      {"\nx", {"", "x"}},
      {"one\ntwo\n", {"one", "two"}},
      {"carriage\rinside", {"carriage\rinside"}},
  };
  for (const Case& c : cases) {
    // Splitting writes into the text, so each literal is copied first. The returned pointers lead
    // into that copy, which must outlive them.
    std::string copy = c.text;
    std::vector<std::string> got;
    for (const char* line : SplitDebugLines(copy.data())) got.emplace_back(line);
    EXPECT_EQ(got, c.lines) << c.text;
  }
  char text[] = "x\ny";
  OutputDebugString(text);
  EXPECT_STREQ(text, "x");  // cut in place
}

TEST(HostIdentity, ComputerNameIsTheHostName) {
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof(expected)), 0);
  char name[256];
  DWORD size = sizeof(name);
  EXPECT_EQ(GetComputerName(name, &size), TRUE);
  EXPECT_STREQ(name, expected);
  EXPECT_EQ(size, strlen(expected));

  char tiny[1] = {'x'};
  size = sizeof(tiny);
  // A single byte holds only the terminator, so any name of one character or more must fail; an
  // empty host name would fit.
  if (strlen(expected) > 0) {
    EXPECT_EQ(GetComputerName(tiny, &size), FALSE);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tiny[0], '\0');
  }
}

TEST(HostIdentity, NetbiosNameIsTheHostNameCutToFifteen) {
  // A private host name for this check only: a new UTS namespace in a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Creating the namespace can be refused for lack of privilege. Code 77 tells the parent to
    // skip the test rather than fail it.
    if (unshare(CLONE_NEWUTS) != 0) _exit(77);
    const char longName[] = "scanner-host-01.example";
    if (sethostname(longName, strlen(longName)) != 0) _exit(78);
    char name[kNetbiosNameSize];
    wchar_t wide[kNetbiosNameSize];
    // "scanner-host-01" has exactly 15 characters, so the cut falls at the dot and the result is
    // 15 plus 1.
    int result = GetNetbiosName(name, wide);
    bool ok = result == 16 && strcmp(name, "scanner-host-01") == 0 && wcscmp(wide, L"scanner-host-01") == 0 &&
              wide[15] == L'\0';
    const char shortName[] = "box";
    sethostname(shortName, strlen(shortName));
    // "box" gives 3 plus 1, and the length is still returned when both buffers are null.
    ok = ok && GetNetbiosName(name, nullptr) == 4 && strcmp(name, "box") == 0 && GetNetbiosName(nullptr, nullptr) == 4;
    // _exit ends the child without running the exit handlers and stream flushes it inherited from
    // the test program.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no UTS namespace available";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostIdentity, DottedAddressText) {
  char text[kInetAddressTextSize];
  struct in_addr address;
  // This address has 15 characters, which with the terminator fills the 16-byte buffer completely.
  ASSERT_EQ(inet_pton(AF_INET, "192.168.100.255", &address), 1);
  EXPECT_EQ(inet_ntoa_r(text, address), text);
  EXPECT_STREQ(text, "192.168.100.255");
}

TEST(Diagnostics, BreakLanguagesAndStubs) {
  testing::internal::CaptureStdout();
  DebugBreak(-3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Break with flag = -3\n");

  EXPECT_EQ(GetDefaultLanguage(), 15u);
  char text[16] = "junk";
  EXPECT_EQ(GetLanguageName(15, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "English");
  strcpy(text, "junk");
  // An unknown language leaves the buffer as it was.
  EXPECT_EQ(GetLanguageName(9, text, sizeof(text)), 1);
  EXPECT_STREQ(text, "junk");
  // Size 4 leaves room for three characters and the terminator.
  EXPECT_EQ(GetLanguageName(15, text, 4), 0);
  EXPECT_STREQ(text, "Eng");

  struct lconv copy;
  CopyLocaleConv(&copy);
  EXPECT_STREQ(copy.decimal_point, localeconv()->decimal_point);

  EXPECT_EQ(SessionCountStub(), 0u);
  EXPECT_EQ(SessionUserStub(0, text, sizeof(text)), 0);
  EXPECT_EQ(SessionMessageStub(0, "hello"), 0);
  LowMemoryHook();
}

}  // namespace
