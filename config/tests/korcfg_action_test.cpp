// The command framework's output rules and utilities.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/korcfg/action.h"
#include "config/korcfg/regaction.h"

namespace {

// The two overrides do nothing; they make a CAction that can be created, so the tests can call the
// base class's output methods directly.
class Probe : public CAction {
 public:
  int Run() override { return 0; }
  bool ParseOptions(int, char**) override { return true; }
};

struct Output {
  std::string out, err;
};

// Runs body with both streams captured and returns what each received. The tests set errno inside
// body, right before the call under test, because starting a capture does file work that may
// change errno itself.
template <typename F>
Output Capture(F body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

TEST(CAction, ErrorsCarryTheErrnoOfTheFailureUnlessQuiet) {
  Probe p;
  Output o = Capture([&] {
    errno = 13;
    p.PrintError("failed");
    // With errno at zero the same call prints its text alone, without an "Error" line.
    errno = 0;
    p.PrintError("plain");
  });
  EXPECT_EQ(o.err, "failed\nError 13: " + std::string(strerror(13)) + "\nplain\n");
  EXPECT_EQ(o.out, "");

  // Level 2 goes to stdout and level 3 to stderr. A null text also drops the ": " separator, while
  // a null first string keeps it.
  o = Capture([&] {
    p.Log(2, "db", nullptr);
    p.Log(2, "db", "x");
    errno = 0;
    p.Log(3, nullptr, "e");
  });
  EXPECT_EQ(o.out, "db\ndb: x\n");
  EXPECT_EQ(o.err, ": e\n");

  p.SetVerbose(false);
  o = Capture([&] {
    errno = 13;
    p.PrintError("failed");
    p.PrintMessage("m");
    p.Log(1, "db", "x");
  });
  EXPECT_EQ(o.out + o.err, "");
}

TEST(CAction, Utilities) {
  EXPECT_EQ(CAction::EscapeText(nullptr), "");
  // The tab becomes octal \011, the space and the backslash get a backslash in front, and 0xc8
  // becomes \310 (3*64 + 1*8 + 0 = 200). 0x7f passes through unchanged.
  EXPECT_EQ(CAction::EscapeText("a\tb c\\\x7f\xc8"), "a\\011b\\ c\\\\\x7f\\310");
  const struct option table[] = {{"hive", required_argument, nullptr, 'h'}, {"key", required_argument, nullptr, 'k'},
                                 {"value", required_argument, nullptr, 'v'}, {"data", required_argument, nullptr, 'd'},
                                 {"type", required_argument, nullptr, 't'}, {"opt", optional_argument, nullptr, 'o'},
                                 {"flag", no_argument, nullptr, 'f'},        {nullptr, 0, nullptr, 0}};
  EXPECT_EQ(CAction::BuildShortOptions(table), "h:k:v:d:t:o::f");
  const struct option none[] = {{nullptr, 0, nullptr, 0}};
  EXPECT_EQ(CAction::BuildShortOptions(none), "");
  int v = 3;
  // The new value comes second and the expected one third: v is 3, not 4, so nothing is stored and
  // the result is 0.
  EXPECT_EQ(CompareAndSet(&v, 9, 4), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(CompareAndSet(&v, 9, 3), 1);
  EXPECT_EQ(v, 9);
}

TEST(CRegAction, HexAndTypeNames) {
  const BYTE bytes[] = {0x00, 0xFF, 0x0a};
  EXPECT_EQ(CRegAction::BinaryToHex(bytes, 3), "00FF0A");
  BYTE out[4] = {};
  size_t count = 4;
  // count goes in as the room in bytes and comes out as the number of whole pairs in the text.
  // "0A0b1" has two, and the odd last digit is ignored.
  CRegAction::ParseHexData("0A0b1", out, &count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x0B);
  // The result is still 2, the pairs in the text, though one byte was written: out[1] keeps 0x0B
  // from the call before. A count above the room passed in thus means the data was cut.
  count = 1;  // room for one pair only
  CRegAction::ParseHexData("1122", out, &count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[1], 0x0B);
  EXPECT_EQ(CRegAction::TypeNameToCode("reg_dword"), DWORD(REG_DWORD));
  EXPECT_EQ(CRegAction::TypeNameToCode("REG_SZ"), DWORD(REG_SZ));
  EXPECT_EQ(CRegAction::TypeNameToCode("Reg_Binary"), DWORD(REG_BINARY));
  EXPECT_EQ(CRegAction::TypeNameToCode("REG_EXPAND_SZ"), 0u);
}

}  // namespace
