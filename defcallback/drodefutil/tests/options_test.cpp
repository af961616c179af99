// drodefutil's option scanner and the client's argument words.
#include <gtest/gtest.h>

#include <vector>

#include "defcallback/drodefutil/commands.h"
#include "defcallback/drodefutil/launcher.h"
#include "defcallback/drodefutil/options.h"

namespace drodefutil {
namespace {

// Puts a program name at index 0, since the parser takes an argument array laid out as main
// receives it. The vector is taken by value, so the insertion leaves the caller's table alone, and
// the array has no closing null pointer: the count alone bounds it.
ParseResult ParseWordsT(std::vector<const char*> words, CommandLine* line) {
  words.insert(words.begin(), "drodefutil");
  return ParseCommandLine(static_cast<int>(words.size()), words.data(), line);
}

// Pins which words are refused and with which text. A value glued to its option, as in "-gX", is
// refused, and "-a" followed by "-n" counts as having no value. With "-l", the words -P and -V are
// refused without -L, while "-l" alone passes.
TEST(DrodefutilOptions, ScannerCases) {
  struct Case {
    std::vector<const char*> words;
    bool ok;
    const char* error;  // checked when not ok
  } const cases[] = {
      {{}, false, "drodefutil: Arguments required. See --help.\n"},
      {{"-a"}, false, "drodefutil: required option missing for '-a'. See --help.\n"},
      {{"-a", "-n", "X"}, false, "drodefutil: required option missing for '-a'. See --help.\n"},
      {{"-g", "-n", "X"}, false, "drodefutil: required option missing for '-g'. See --help.\n"},
      {{"-gX"}, false, "type drodefutil -h for full parameter list.\n"},
      {{"--newest=X"}, false, "type drodefutil -h for full parameter list.\n"},
      {{"-a", "x", "-j", "y"}, false, "type drodefutil -h for full parameter list.\n"},
      {{"-l", "-P", "p", "-V", "v"}, false, "drodefutil: Arguments required. See --help.\n"},
      {{"-l", "-P", "p", "-V", "v", "-L", "l"}, true, ""},
      {{"-l", "-P", "p", "-V", "v", "-L", "l", "stray"}, false, "type drodefutil -h for full parameter list.\n"},
      {{"-l"}, true, ""},
      {{"-l", "word"}, true, ""},
      {{"-h"}, true, ""},
  };
  for (const Case& c : cases) {
    // A new CommandLine for each case keeps flags set by one row out of the next.
    CommandLine line;
    ParseResult r = ParseWordsT(c.words, &line);
    std::string joined;
    for (const char* w : c.words) joined += std::string(w) + " ";
    EXPECT_EQ(r.ok, c.ok) << joined;
    if (!c.ok) {
      EXPECT_EQ(r.error, c.error) << joined;
    }
  }
}

// One CommandLine serves all the parses here, so the test also requires ParseCommandLine to clear
// old state: hasContentType is true after the first parse and must be false after "-g First -n
// Second".
TEST(DrodefutilOptions, ValuesAndContentType) {
  CommandLine line;
  ASSERT_TRUE(ParseWordsT({"-a", "yes", "-n", "App", "virusdefs"}, &line).ok);
  EXPECT_TRUE(line.authenticate);
  EXPECT_TRUE(line.newest);
  EXPECT_EQ(line.appId, "App");
  EXPECT_TRUE(line.hasContentType);
  EXPECT_EQ(line.contentType, "virusdefs");

  // An unknown option word is the content type.
  ASSERT_TRUE(ParseWordsT({"-n", "App", "--bogus"}, &line).ok);
  EXPECT_EQ(line.contentType, "--bogus");

  // -g and -n share the AppId slot: the last one wins.
  ASSERT_TRUE(ParseWordsT({"-g", "First", "-n", "Second"}, &line).ok);
  EXPECT_TRUE(line.getCurrent && line.newest);
  EXPECT_EQ(line.appId, "Second");
  EXPECT_FALSE(line.hasContentType);

  // -r takes the next word as its (unused) value; the type is the one after.
  ASSERT_TRUE(ParseWordsT({"-r", "virusdefs"}, &line).ok);
  EXPECT_FALSE(line.hasContentType);
  ASSERT_TRUE(ParseWordsT({"-r", "x", "virusdefs"}, &line).ok);
  EXPECT_EQ(line.contentType, "virusdefs");

  ASSERT_TRUE(ParseWordsT({"-l", "one word"}, &line).ok);
  EXPECT_TRUE(line.hasTidefetchArgument);
  EXPECT_EQ(line.tidefetchArgument, "one word");
  // The value of -j begins with a dash and is still taken as a value, unlike the "-n" after "-a"
  // in the scanner cases.
  ASSERT_TRUE(ParseWordsT({"-j", "-Xmx64m -Dk=v", "-m", "Prod"}, &line).ok);
  EXPECT_TRUE(line.mdefs && line.hasJavaOptions);
  EXPECT_EQ(line.javaOptions, "-Xmx64m -Dk=v");
}

TEST(DrodefutilLauncher, ClientWords) {
  EXPECT_EQ(SplitWords("  -Xmx64m\t-Dk=v  "), (std::vector<std::string>{"-Xmx64m", "-Dk=v"}));
  EXPECT_TRUE(SplitWords(" \t ").empty());
  // The text "$(touch x)" must come out as one unchanged element, neither split nor expanded. The
  // three strings of the entry land after -v, -t and -z.
  std::vector<std::string> micro = MicroArguments("-Xmx64m", "$(touch x)", {{"MicroDefsB.Jan", "HubDefs", "0"}});
  EXPECT_EQ(micro, (std::vector<std::string>{"-Xmx64m", "Tidefetch", "[", "-p", "$(touch x)", "-v", "MicroDefsB.Jan",
                                             "-l", "KorAllLanguages", "-t", "HubDefs", "-z", "0", "]"}));
  EXPECT_EQ(FullArguments("", "2024013101", true),
            (std::vector<std::string>{"Tidefetch", "-d", "[", "-p", "Quellor1.5", "Definitions", "Linux", "-v", "1.0",
                                      "-l", "English", "-z", "2024013101", "-t", "VirusDef", "]"}));
  // The expected index is 1, not 0: with the last argument false, one word stands before the split
  // Java options.
  EXPECT_EQ(FullArguments("a b", "2024013101", false)[1], "a");
  EXPECT_EQ(FindJava(nullptr), "");
  EXPECT_EQ(FindJava("::/nonexistent:"), "");
}

// The number packs year since 2000, month, day and revision: 15 * 10000000 + 6 * 100000 + 15 *
// 1000 + 3 = 150615003. A part out of range gives 0; revision 1000, for instance, would otherwise
// carry into the day.
TEST(DrodefutilCommands, VersionNumbersAndTexts) {
  EXPECT_EQ(DefinitionsVersionNumber(2015, 6, 15, 3), 150615003L);
  EXPECT_EQ(DefinitionsVersionNumber(1999, 6, 15, 3), 0L);
  EXPECT_EQ(DefinitionsVersionNumber(2015, 13, 15, 3), 0L);
  EXPECT_EQ(DefinitionsVersionNumber(2015, 6, 32, 3), 0L);
  EXPECT_EQ(DefinitionsVersionNumber(2015, 6, 15, 1000), 0L);
  EXPECT_STREQ(ResultText(9), "Problem with Tidefetch");
  EXPECT_EQ(ResultText(21), nullptr);
  EXPECT_EQ(ResultText(0), nullptr);
}

}  // namespace
}  // namespace drodefutil
