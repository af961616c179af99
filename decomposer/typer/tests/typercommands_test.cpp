// The typer's commands: the built-in image written out and its statistics,
// the content-type list, image files loaded with their failure chains, and
// files typed from their first 1,024 bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decomposer/typer/builtin/builtinimage.h"
#include "decomposer/typer/typercommands.h"
#include "testkit/scratchdir.h"

using namespace DecTyper;

namespace {

// Keeps the two streams apart, because the tests compare normal output and error text separately.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs one of the two commands against in-memory streams. The arguments are taken by value because
// argv needs writable, zero-terminated text that lives until the call returns. No program name is
// put in front, so the first real argument is argv[0].
Outcome Call(bool typer, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  FILE* out = open_memstream(&outText, &outSize);
  FILE* err = open_memstream(&errText, &errSize);
  int status = typer ? RunTyperCommand(int(argv.size()), argv.data(), out, err)
                     : RunTypeCommand(int(argv.size()), argv.data(), out, err);
  // Closing flushes the streams and settles the buffer pointers and sizes, so both must be closed
  // before the text is read.
  fclose(out);
  fclose(err);
  Outcome r{status, std::string(outText, outSize), std::string(errText, errSize)};
  // The buffers that open_memstream allocates belong to the caller.
  free(outText);
  free(errText);
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// command opens the file.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

}  // namespace

TEST(TyperCommandsTest, StatsAndList) {
  Outcome stats = Call(true, {"stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  // The layout numbers depend on each other: 75 records of 28 bytes from 76 end at the rule table,
  // 2176; 6 nodes of 1028 bytes from 7025 end at 13193; 72 words of 4 bytes from there end at
  // 13481, where the big-endian header starts.
  EXPECT_EQ(stats.out,
            "size 24685\nversion 1\ntypes 75\nrules 75\npatterns 103\nrange checks 17\n"
            "nodes 6 (data offsets 0, 4, 25, 44, 20, 14)\ncandidate words 72\n"
            "little-endian header 24\nbig-endian header 13481\n"
            "content-type table 76\nrule table 2176\npattern table 3676\nrange-check table 4500\n"
            "pattern pool 4772 (579 bytes)\nname pool 5351 (1674 bytes)\nindex nodes 7025\ncandidate lists 13193\n");
  Outcome list = Call(true, {"list"});
  ASSERT_EQ(list.status, 0);
  std::vector<std::string> lines;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // There are fewer lines than the 75 types in the statistics, because a content type held by
  // several records is listed once.
  ASSERT_EQ(lines.size(), 38u);
  EXPECT_EQ(lines.front(), "audio/mp3");
  EXPECT_EQ(lines[14], "audio/x-wav");
  EXPECT_EQ(lines.back(), "application/x-director");
  // Status 2 marks a call with an unknown command or without its argument; a load that was tried
  // and failed gives 1.
  EXPECT_EQ(Call(true, {"nothing"}).status, 2);
  EXPECT_EQ(Call(true, {"load"}).status, 2);
}

TEST(TyperCommandsTest, DumpedImageLoadsAndDamagedOnesFail) {
  testkit::ScratchDir scratch;
  std::string image = scratch / "builtin.ktd";
  ASSERT_EQ(Call(true, {"dump-image", image}).status, 0);
  std::string bytes = ReadFile(image);
  ASSERT_EQ(bytes.size(), 24685u);
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(kBuiltinTyperImage), kBuiltinTyperImageSize));
  Outcome loaded = Call(true, {"load", image});
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.out, "loaded " + image + ": 75 content types\n");

  // One byte is replaced at offset `at`. The expected chain puts the cause first and the failed
  // load after the bar. In the table offset case the byte is the top one of a little-endian word,
  // so the offset becomes at least 0x7F000000, far past 24685 bytes.
  struct Case {
    const char* what;
    size_t at;
    char byte;
    const char* chain;
  } cases[] = {
      {"signature", 0, 'k',
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_BAD_FILE,[T_ID12]|"
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_LOAD_FAILED,[T_ID12]\n"},
      {"content-type table offset", 24 + 3, '\x7f',
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_BAD_FILE,[T_ID12]|"
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_LOAD_FAILED,[T_ID12]\n"},
      {"version 0", 8, '\0',
       "Name=TyperStatus,Type=STATUS_WARNING,Code=TYPER_STATUS_DEF_OLD_VERSION,[T_ID12]|"
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_LOAD_FAILED,[T_ID12]\n"},
  };
  for (const Case& c : cases) {
    std::string damaged = bytes;
    damaged[c.at] = c.byte;
    std::string path = scratch / "damaged.ktd";
    WriteFile(path, damaged);
    Outcome r = Call(true, {"load", path});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.chain) << c.what;
  }
  // A missing file fails before any definitions are read, so the data status stands alone without
  // a typer status behind it.
  Outcome missing = Call(true, {"load", scratch / "none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Name=DataStatus,Type=STATUS_ERROR,Code=DATA_STATUS_FILE_NOT_FOUND\n");
}

TEST(TyperCommandsTest, TypesFilesFromTheirHeads) {
  testkit::ScratchDir scratch;
  // Data with zero bytes inside is built with an explicit length, since a plain literal would end
  // at the first zero.
  struct File {
    const char* name;
    std::string data;
    const char* answer;
  } files[] = {
      {"wave", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(4000, 'x'), "audio/x-wav, application/ani"},
      {"empty", "", "unknown/unknown"},
      {"zip", std::string("PK\3\4", 4), "unknown/unknown"},
      {"gif", "GIF89a" + std::string(2000, '\0'), "image/gif"},
      // An S3M mark past the first 1,024 bytes is not seen.
      {"late", std::string(2000, '\0'), "unknown/unknown"},
  };
  std::vector<std::string> args;
  std::string expected;
  for (const File& f : files) {
    std::string path = scratch / f.name;
    WriteFile(path, f.data);
    args.push_back(path);
    expected += path + ": " + f.answer + "\n";
  }
  Outcome r = Call(false, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // An unreadable file makes the status 1 but does not stop the run: the file after it is still
  // typed. The gif is left over from the loop above.
  Outcome missing = Call(false, {scratch / "none", scratch / "gif"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, scratch / "gif" + ": image/gif\n");
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
}
