// The guard-file reader: case folding, comments, repeated keys and sections,
// malformed and over-long lines.
#include "definitions/iniparser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "definitions/tests/storefixture.h"

namespace {

using defcompat::IniParser;

TEST(IniParser, ReadsGuardFilesAsTheirGrammarSays) {
  deftest::ScratchDir dir;
  std::string file = dir / "defs.grd";
  deftest::Write(file,
                 "top=before any header\n"
                 "[File-Virscan1.DAT]\n"
                 "SHA256 = AbCd=EF # trailing comment\n"
                 "Size=12; also a comment\n"
                 "   # indented comment\n"
                 "Size=13\n"
                 "[broken\n"
                 "=no key\n"
                 "[ FILE-VIRSCAN1.DAT ]\n"
                 "Extra=later\n"
                 "SHA256=second\n"
                 "[Long]\n" +
                     std::string(5000, 'x') + "=1\nAfter=the long line\n"
                 "[Empty]\n"
                 "key=\n"
                 "[]\n"
                 "last=no line end");
  IniParser parser(file);
  ASSERT_TRUE(parser.Load());
  struct Case {
    const char* section;
    const char* key;
    const char* value;  // null: missing
  };
  const Case cases[] = {
      {"file-virscan1.dat", "sha256", "AbCd=EF"},
      {"FILE-virscan1.dat", "SHA256", "AbCd=EF"},  // first value wins, also over a later header
      {"file-virscan1.dat", "size", "12"},
      {"file-virscan1.dat", "extra", "later"},
      {"long", "after", "the long line"},
      {"empty", "key", ""},
      {"", "last", "no line end"},
      {"file-virscan1.dat", "top", nullptr},
      {"broken", "extra", nullptr},
      {"missing", "key", nullptr},
  };
  for (const Case& c : cases) {
    std::string value = "unchanged";
    bool found = parser.GetValue(c.section, c.key, &value);
    EXPECT_EQ(found, c.value != nullptr) << c.section << "/" << c.key;
    EXPECT_EQ(value, c.value != nullptr ? c.value : "unchanged") << c.section << "/" << c.key;
  }
  EXPECT_EQ(parser.GetSectionNames(), (std::vector<std::string>{"", "empty", "file-virscan1.dat", "long"}));
  std::vector<std::string> values;
  EXPECT_EQ(parser.GetValues("file-virscan1.dat", "size", &values), 1u);
  EXPECT_EQ(parser.GetValues("nope", "size", &values), 0u);

  // A second file adds to what is there; a missing one changes nothing.
  std::string more = dir / "defs1.grd";
  deftest::Write(more, "[Other]\nk=v\n");
  parser.SetFileName(more);
  ASSERT_TRUE(parser.Load());
  parser.SetFileName(dir / "absent.grd");
  EXPECT_FALSE(parser.Load());
  EXPECT_EQ(parser.GetSectionNames().size(), 5u);
}

// A guard file read without its signature is still one the set's writers
// may have replaced: a link or a FIFO in its place is not loaded, and a FIFO
// does not keep the load waiting for a writer.
TEST(IniParser, LoadsOnlyRegularFiles) {
  deftest::ScratchDir dir;
  std::string file = dir / "real.grd";
  deftest::Write(file, "[File-a]\nSHA256=00\n");
  ASSERT_EQ(symlink(file.c_str(), (dir / "link.grd").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.grd").c_str(), 0600), 0);
  for (const char* name : {"link.grd", "fifo.grd"}) {
    std::string path = dir / name;
    auto load = std::async(std::launch::async, [path] {
      IniParser parser(path);
      return parser.Load();
    });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Unblock the reader so the test ends, then fail.
      int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
      ADD_FAILURE() << name << ": the load waits on a FIFO";
    }
    EXPECT_FALSE(load.get()) << name;
  }
  IniParser parser(file);
  EXPECT_TRUE(parser.Load());
}

TEST(IniParser, LineKinds) {
  struct Case {
    std::string line;
    IniParser::LineKind kind;
  };
  const Case cases[] = {
      {"", IniParser::kEmptyLine},          {"#x", IniParser::kCommentLine},
      {";x", IniParser::kCommentLine},      {"  ; x", IniParser::kEmptyLine},
      {"[a", IniParser::kBadLine},          {"=v", IniParser::kBadLine},
      {"noequals", IniParser::kBadLine},    {"[ A b ]", IniParser::kSectionLine},
      {"K = V", IniParser::kEntryLine},     {std::string(4097, 'a'), IniParser::kBadLine},
  };
  for (Case c : cases) {
    std::string section, key, value;
    EXPECT_EQ(IniParser::ParseLine(c.line, &section, &key, &value), c.kind) << c.line.substr(0, 20);
  }
  std::string header = "[ A b ]", section, key, value;
  IniParser::ParseLine(header, &section, &key, &value);
  EXPECT_EQ(section, "a b");
}

}  // namespace
