// lzhx on public archives of every method the reader takes: its members
// equal what lhasa extracts wherever lhasa knows the method, and every
// member's CRC-16 equals its header's (the only check for "-lh2-" and
// "-lh3-", which lhasa cannot extract); the output limit of lzhx.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

// Looks for the corpus in order: KOR_CORPUS is taken as given, without a check that it exists,
// then the first of two directories relative to the source root that does. An empty result makes
// the tests skip instead of fail.
std::string CorpusT() {
  if (const char* env = getenv("KOR_CORPUS")) return env;
  struct stat st {};
  for (const char* up : {"/../shared/corpus", "/../../shared/corpus"}) {
    const std::string path = std::string(KOR_SOURCE_ROOT) + up;
    if (stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

// The cast to unsigned char matters for bytes above 0x7F: tolower is undefined for the negative
// values a signed char would give.
std::string Lower(const std::filesystem::path& name) {
  std::string s = name.string();
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ReadT(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each row is extracted by lzhx and, where possible, by lhasa, and the files are paired by
// lower-cased name. Rows marked false rest on lzhx's own report, which says ok only for a member
// whose CRC-16 matched.
TEST(LzhxTest, MembersEqualLhasaAndTheirCrc) {
  const std::string corpus = CorpusT();
  if (corpus.empty()) GTEST_SKIP() << "the public corpus is missing (set KOR_CORPUS)";
  const std::string root = corpus + "/lha/lhasa/";
  testkit::ScratchDir dir;
  struct Row {
    std::string file;
    bool lhasa;  // lhasa extracts its method
  } rows[] = {
      {"lharc113/lh1.lzh", true},          {"lharc113/long.lzh", true},         {"lha213/lh0.lzh", true},
      {"lha213/lh5.lzh", true},            {"lha213/lh5_long.lzh", true},       {"morphos_lha_2717/h0_lh0.lzh", true},
      {"morphos_lha_2717/h1_lh0.lzh", true}, {"morphos_lha_2717/h2_lh0.lzh", true}, {"morphos_lha_2717/h0_lh5.lzh", true},
      {"morphos_lha_2717/h1_lh5.lzh", true}, {"morphos_lha_2717/h2_lh5.lzh", true}, {"larc333/lz4.lzs", true},
      {"larc333/lz5.lzs", true},           {"larc333/long.lzs", true},          {"generated/lzs/lzs.lzs", true},
      {"generated/lzs/long.lzs", true},    {"unlha32/lh2.lzh", false},          {"unlha32/lh3.lzh", false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // The reader takes only .lzh names: the LArc archives are renamed.
    const std::string archive = dir / ("a" + std::to_string(index) + ".lzh");
    const std::string ours = dir / ("ours" + std::to_string(index));
    const std::string theirs = dir / ("theirs" + std::to_string(index));
    // Advanced before the `continue` below, so that a row without lhasa still leaves fresh names
    // to the next one; copy_file throws when its target exists.
    ++index;
    std::filesystem::copy_file(root + row.file, archive);
    auto r = testkit::Run({testkit::ProgramPath("lzhx"), archive, ours});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    // An archive without any named member would also exit with 0 and print no "failed", so one "
    // ok" line is required as well.
    EXPECT_NE(r.out.find(" ok\n"), std::string::npos) << r.out;
    if (!row.lhasa) continue;
    auto x = testkit::Run({"lhasa", "xqw=" + theirs, archive});
    ASSERT_EQ(x.status, 0) << x.err;
    // lhasa writes MS-DOS names in lower case: names match in any case.
    std::map<std::string, std::string> ourFiles;
    for (const auto& entry : std::filesystem::directory_iterator(ours)) ourFiles[Lower(entry.path().filename())] = entry.path();
    int compared = 0;
    // Recursive because lhasa may make directories from member names, while lzhx keeps only the
    // last component; only file names are compared.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(theirs)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = Lower(entry.path().filename());
      // Checked before the lookup below, as operator[] would insert an empty path for an unknown
      // name.
      ASSERT_TRUE(ourFiles.count(name)) << name;
      // Compared inside EXPECT_TRUE so that a mismatch does not print whole file contents.
      EXPECT_TRUE(ReadT(entry.path().string()) == ReadT(ourFiles[name])) << name;
      ++compared;
    }
    // Without this the row would pass when lhasa wrote no regular file and the loop compared
    // nothing.
    EXPECT_GT(compared, 0);
  }
}

TEST(LzhxTest, MaxBytesRefusesALargerMember) {
  const std::string corpus = CorpusT();
  if (corpus.empty()) GTEST_SKIP() << "the public corpus is missing (set KOR_CORPUS)";
  testkit::ScratchDir dir;
  std::filesystem::copy_file(corpus + "/lha/lhasa/lha213/lh5.lzh", dir / "a.lzh");
  auto r = testkit::Run({testkit::ProgramPath("lzhx"), dir / "a.lzh", dir / "out", "--max-bytes", "100"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("failed"), std::string::npos) << r.out;
  // lzhx makes the directory before the first member, so it exists though the member failed. The
  // -A is needed to see a leftover ".lzhx-member", the dot name each member is first written to.
  auto listing = testkit::Run({"sh", "-c", "ls -A '" + (dir / "out") + "' | wc -l"});
  EXPECT_EQ(listing.out, "0\n");
  // A missing directory operand is a usage error, status 2, as opposed to the 1 of a failed
  // member.
  EXPECT_EQ(testkit::Run({testkit::ProgramPath("lzhx"), dir / "a.lzh"}).status, 2);
}

}  // namespace
