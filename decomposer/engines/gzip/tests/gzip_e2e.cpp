// Engine 7 through dectool: members extracted as `gzip -dc` gives them
// (gzip of every header form, several members, trailing bytes, compress of
// 9 to 16 bits and without block mode, LZH from public archives, jlha and a
// literal-only writer), LZH streams cut or damaged, member names, damaged
// and refused heads, the size limit, a TAR inside walked only once its
// member is decoded whole, and the rebuild after the host's answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kSource = KOR_DECOMPOSER_SOURCE;
const std::string kCfg = kSource + "/dec3.cfg";
const std::string kMkgz = kSource + "/engines/gzip/tests/mkgz.py";

// The public corpus: KOR_CORPUS, else shared/corpus beside the project
// (or beside the folder of work trees); empty when absent.
std::string Corpus() {
  if (const char* env = getenv("KOR_CORPUS")) return env;
  struct stat st {};
  for (const char* up : {"/../../shared/corpus", "/../../../shared/corpus"}) {
    const std::string path = kSource + up;
    if (stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

testkit::RunResult Dectool(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--cfg", kCfg});
  args.insert(args.begin(), testkit::ProgramPath("dectool"));
  return testkit::Run(args, "", std::chrono::seconds(120));
}

testkit::RunResult Sh(const std::string& script, const std::string& dir) {
  return testkit::Run({"bash", "-c", "set -e; cd '" + dir + "'; " + script}, "", std::chrono::seconds(120));
}

// The one member dectool extracts, or "<none>".
std::string Extracted(const std::string& dir, const std::string& file, std::string* name = nullptr) {
  const std::string out = dir + "/out-" + file;
  // Depth 1: the member itself, not what a tar member holds.
  auto r = Dectool({"extract", "--max-depth", "1", "-o", out, dir + "/" + file});
  auto listing = testkit::Run({"ls", out});
  std::string member = listing.out.substr(0, listing.out.find('\n'));
  if (name) *name = member;
  return member.empty() ? "<none>" : Read(out + "/" + member);
}

class GzipEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Sh("seq 1 40000 > data.txt; python3 '" + kMkgz + "' headers .", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testkit::ScratchDir dir;
};

TEST_F(GzipEngineTest, MembersAsGzipGivesThem) {
  auto made = Sh(
      "gzip -1 -c data.txt > fast.gz; gzip -9 -n -c data.txt > best-n.gz; "
      "cp data.txt report.doc; gzip -N -c report.doc > stored-name.gz; "
      "cat fast.gz best-n.gz > two.gz; cat fast.gz > garbage.gz; printf 'trailing bytes' >> garbage.gz; "
      "for b in 10 11 12 13 14 15 16; do compress -b $b -c data.txt > b$b.Z; done; "
      "python3 '" + kMkgz + "' lzw data.txt noblock.Z; python3 '" + kMkgz + "' lzw data.txt noblock9.Z 9; "
      "python3 '" + kMkgz + "' lzh data.txt literal.lzh",
      dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> files{"fast.gz",  "best-n.gz", "stored-name.gz", "two.gz",     "garbage.gz",
                                 "extra.gz", "comment.gz", "hcrc.gz",       "all.gz",     "longname.gz",
                                 "noblock9.Z", "b10.Z",   "b11.Z",          "b12.Z",      "b13.Z",
                                 "b14.Z",    "b15.Z",     "b16.Z",          "noblock.Z",  "literal.lzh"};
  const std::string corpus = Corpus();
  if (!corpus.empty()) {
    for (int level = 0; level < 3; ++level) {
      const std::string lha = corpus + "/lha/libarchive/test_read_format_lha_header" + std::to_string(level) + ".lzh";
      auto r = testkit::Run({"python3", kMkgz, "strip", lha, dir / ("lh5-" + std::to_string(level) + ".lzh")});
      ASSERT_EQ(r.status, 0) << r.err;
      files.push_back("lh5-" + std::to_string(level) + ".lzh");
    }
    ASSERT_EQ(Sh("cp '" + corpus + "/tar/libarchive/test_compat_gzip_1.tgz' compat.tgz; cp '" + corpus +
                     "/gzip/commons-compress/bla.tar.Z' bla.tar.Z",
                 dir.path())
                  .status,
              0);
    files.push_back("compat.tgz");
    files.push_back("bla.tar.Z");
  } else {
    printf("the public corpus is missing (set KOR_CORPUS): its LZH, tgz and .Z files are left out\n");
  }
  for (const std::string& f : files) {
    // gzip -dc is the reference (it warns, status 2, about trailing
    // bytes); for .Z files ncompress's own decoder, as gzip 1.12 refuses
    // 9-bit codes.
    const bool z = f.size() > 2 && f.compare(f.size() - 2, 2, ".Z") == 0 && f != "bla.tar.Z";
    // The .Z files made here hold data.txt, the reference for them: gzip
    // 1.12 refuses 9-bit codes, and ncompress's own 9-bit output is
    // unreadable to both, so 9 bits come from the test writer.
    auto reference = Sh(z ? "cat data.txt" : "gzip -dc < '" + f + "' 2>/dev/null || [ $? = 2 ]", dir.path());
    ASSERT_EQ(reference.status, 0) << f;
    EXPECT_FALSE(reference.out.empty()) << f;
    std::string member;
    EXPECT_TRUE(Extracted(dir.path(), f, &member) == reference.out) << f << " as " << member;
  }
  // The multi-member file holds the data twice.
  EXPECT_EQ(Extracted(dir.path(), "two.gz"), Read(dir / "data.txt") + Read(dir / "data.txt"));
}

// A .Z decoder copies each code's string from where it last wrote it while
// that is near, and gathers it from the code table once it is far behind:
// words from one vocabulary over megabytes keep the full table's early codes
// in use long after they were last written; zeros are strings made of the
// code being defined.
TEST_F(GzipEngineTest, LzwStringsNearAndFarAreExact) {
  auto made = Sh(
      "python3 -c \"import random; random.seed(5); "
      "w = [''.join(random.choice('abcdefghij') for _ in range(random.randint(2, 9))) for _ in range(3000)]; "
      "print('\\n'.join(' '.join(random.choices(w, k=10)) for _ in range(60000)))\" > words.txt; "
      "compress -c words.txt > words.Z; head -c 300000 /dev/zero > zeros.txt; compress -c zeros.txt > zeros.Z",
      dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_GT(Read(dir / "words.txt").size(), 3000000u);
  EXPECT_TRUE(Extracted(dir.path(), "words.Z") == Read(dir / "words.txt"));
  EXPECT_TRUE(Extracted(dir.path(), "zeros.Z") == Read(dir / "zeros.txt"));
}

// LZH of jlha's making, over several blocks: words with random bytes
// (matches near and far), and runs and short periods (copies that overlap
// the bytes they write). A stream cut short reads zero bits past its end:
// its block still runs to its count, and a cut inside the tables is an
// error; damage in the tables is an error, damage in the codes is not.
TEST_F(GzipEngineTest, LzhMatchesCutsAndDamage) {
  if (Sh("command -v jlha", dir.path()).status != 0) GTEST_SKIP() << "jlha is missing (scripts/install.sh)";
  auto made = Sh(
      "python3 -c \"import random; random.seed(9); "
      "w = [bytes(random.choice(b'abcdefghijklmnop') for _ in range(random.randint(2, 9))) for _ in range(2000)]; "
      "open('words.txt', 'wb').write(b''.join(b' '.join(random.choices(w, k=12)) + b'\\n' + random.randbytes(8) "
      "for _ in range(8000))); "
      "open('runs.txt', 'wb').write(b''.join(bytes([random.randint(0, 255)]) * random.randint(1, 300) + "
      "b'ab' * random.randint(1, 200) + b'0123456789ab' * random.randint(1, 40) + "
      "random.randbytes(random.randint(0, 20)) for _ in range(3000)))\"; "
      "for f in words runs; do jlha a2o5 $f.lha $f.txt > /dev/null; python3 '" + kMkgz + "' strip $f.lha $f.lzh; done; "
      "n=$(stat -c %s words.lzh); head -c 20 words.lzh > cut-table.lzh; head -c 3000 words.lzh > cut-data.lzh; "
      "head -c $((n - 1)) words.lzh > cut-last.lzh; cp words.lzh bad-table.lzh; cp words.lzh bad-data.lzh; "
      "printf '\\377\\377' | dd of=bad-table.lzh bs=1 seek=6 conv=notrunc 2> /dev/null; "
      "printf '\\000' | dd of=bad-data.lzh bs=1 seek=$((n / 2)) conv=notrunc 2> /dev/null",
      dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string words = Read(dir / "words.txt");
  ASSERT_GT(words.size(), 600000u);
  EXPECT_TRUE(Extracted(dir.path(), "words.lzh") == words);
  EXPECT_TRUE(Extracted(dir.path(), "runs.lzh") == Read(dir / "runs.txt"));

  struct Row {
    std::string file, error;  // error: the child error, "" for none
  } rows[] = {{"cut-table.lzh", "0x80040228"},
              {"bad-table.lzh", "0x80040228"},
              {"cut-data.lzh", ""},
              {"cut-last.lzh", ""},
              {"bad-data.lzh", ""}};
  for (const Row& row : rows) {
    auto r = Dectool({"walk", dir / row.file});
    const size_t error = r.out.find("child error ");
    EXPECT_EQ(error == std::string::npos ? "" : r.out.substr(error + 12, 10), row.error) << row.file << "\n" << r.out;
    EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << row.file;
  }
  // What a cut or damaged stream delivers: the bytes before the cut, then
  // its block's count of symbols; all blocks, one symbol decoded wrong.
  const std::string cut = Extracted(dir.path(), "cut-data.lzh");
  EXPECT_GT(cut.size(), 4096u);
  EXPECT_LT(cut.size(), 100000u);
  EXPECT_EQ(cut.substr(0, 4096), words.substr(0, 4096));
  const std::string last = Extracted(dir.path(), "cut-last.lzh");
  EXPECT_EQ(last.size(), words.size());
  EXPECT_EQ(last.substr(0, words.size() - 64), words.substr(0, words.size() - 64));
  const std::string damaged = Extracted(dir.path(), "bad-data.lzh");
  EXPECT_EQ(damaged.size(), words.size());
  EXPECT_NE(damaged, words);
  // The size limit stops within the first blocks.
  auto limited = Dectool({"walk", "--max-extract", "20000", dir / "words.lzh"});
  EXPECT_NE(limited.out.find("child error 0x8004022e"), std::string::npos) << limited.out;
}

TEST_F(GzipEngineTest, MemberNames) {
  struct Row {
    std::string container, member;
  } rows[] = {
      {"archive.tar.gz", "archive.tar"}, {"backup.TGZ", "backup.tar"}, {"data.Z", "data"}, {"file-gz", "file"},
      {"quiz", "qui"},                   {"notes", "notes"},           {"x.taz", "x.tar"}, {"stored-name.gz", "report.doc"},
  };
  ASSERT_EQ(Sh("for f in archive.tar.gz backup.TGZ file-gz quiz notes x.taz; do gzip -n -c data.txt > $f; done; "
               "compress -c data.txt > data.Z; cp data.txt report.doc; gzip -N -c report.doc > stored-name.gz; "
               "mkdir -p dir; gzip -n -c data.txt > dir/.gz",
               dir.path())
                .status,
            0);
  for (const Row& row : rows) {
    auto r = Dectool({"walk", dir / row.container});
    const std::string member = row.member == "report.doc" ? row.member : dir / row.member;
    EXPECT_NE(r.out.find("depth=1 name=" + member + " "), std::string::npos) << row.container << "\n" << r.out;
  }
  // ".gz" right behind a slash is no suffix: only the final "z" goes.
  auto r = Dectool({"walk", dir / "dir/.gz"});
  EXPECT_NE(r.out.find("depth=1 name=" + dir / "dir/.g "), std::string::npos) << r.out;
}

TEST_F(GzipEngineTest, DamageAndRefusal) {
  ASSERT_EQ(Sh("python3 '" + kMkgz + "' bad .; gzip -c data.txt | head -c 30000 > cut.gz", dir.path()).status, 0);
  struct Row {
    std::string file, expect;
  } rows[] = {
      {"flags20.gz", "child error 0x80040228"},
      {"method7.gz", "child error 0x80040228"},
      {"code300.Z", "child error 0x80040228"},
      {"count25.lzh", "child error 0x80040228"},
      // Not of the family (pack) or not typed as it (a .Z header of 8 or
      // 17 bits): no engine claims them.
      {"pack.z", "depth=0 name=" + dir / "pack.z" + " engine=- type=0"},
      {"b8.Z", "depth=0 name=" + dir / "b8.Z" + " engine=- type=0"},
      {"b17.Z", "depth=0 name=" + dir / "b17.Z" + " engine=- type=0"},
  };
  for (const Row& row : rows) {
    auto r = Dectool({"walk", dir / row.file});
    EXPECT_NE(r.out.find(row.expect), std::string::npos) << row.file << "\n" << r.out;
    EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << row.file;
  }
  // A cut gzip file delivers what it decoded.
  auto reference = Sh("gzip -dc < cut.gz 2>/dev/null || true", dir.path());
  EXPECT_EQ(Extracted(dir.path(), "cut.gz"), reference.out);
  EXPECT_GT(reference.out.size(), 50000u);
  // Zeros past the ratio limit (14) stop once the threshold is passed.
  ASSERT_EQ(Sh("head -c 100000000 /dev/zero > zeros; gzip -c zeros > zeros.gz; compress -c zeros > zeros.Z", dir.path())
                .status,
            0);
  for (const char* f : {"zeros.gz", "zeros.Z"}) {
    auto r = Dectool({"walk", "--opt", "1030=1", "--opt", "1049=0", "--opt", "1035=1000000", dir / f});
    EXPECT_NE(r.out.find("child error 0x80040230"), std::string::npos) << f << "\n" << r.out;
    EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << f;
  }
  // A size limit of 1000 stops after the first block.
  ASSERT_EQ(Sh("gzip -c data.txt > big.gz", dir.path()).status, 0);
  auto r = Dectool({"walk", "--max-extract", "1000", dir / "big.gz"});
  EXPECT_NE(r.out.find("child error 0x8004022e"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos);
  // 200,000 good bytes, then a block of the reserved type: the limits are
  // tested block by block up to the damage, wherever it falls in what one
  // read of the stream inflates.
  ASSERT_EQ(Sh("python3 -c \"import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, -15); "
               "data = b''.join(b'%d\\n' % i for i in range(40000))[:200000]; "
               "sys.stdout.buffer.write(b'\\x1f\\x8b\\x08\\0\\0\\0\\0\\0\\0\\x03' + c.compress(data) + "
               "c.flush(zlib.Z_FULL_FLUSH) + b'\\x07' + bytes(64))\" > damaged.gz",
               dir.path())
                .status,
            0);
  for (const auto& [limit, expect] : {std::pair{"50000", "child error 0x8004022e"},
                                      std::pair{"300000", "child error 0x80040228"},
                                      std::pair{"0", "child error 0x80040228"}}) {
    r = Dectool({"walk", "--max-extract", limit, dir / "damaged.gz"});
    EXPECT_NE(r.out.find(expect), std::string::npos) << limit << "\n" << r.out;
  }
}

// A TAR inside a gzip member is walked only once the member is decoded
// to its end: damage after the TAR's last block or a size limit passed
// inside it gives the member's error and none of the TAR's members; a cut
// stream gives the TAR what was decoded; a ZIP appended to the TAR, found
// by the member's end, is walked beside it.
TEST_F(GzipEngineTest, TarInsideIsWalkedOnceWhollyDecoded) {
  ASSERT_EQ(Sh("mkdir d; for i in 1 2 3; do seq 1 $((i * 30000)) > d/f$i.txt; done; "
               "tar -cf a.tar d/f1.txt d/f2.txt d/f3.txt; gzip -n -c a.tar > a.tar.gz; "
               "head -c 40000 a.tar.gz > cut.tar.gz; "
               "python3 -c \"import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, -15); "
               "data = open('a.tar', 'rb').read(); "
               "sys.stdout.buffer.write(b'\\x1f\\x8b\\x08\\0\\0\\0\\0\\0\\0\\x03' + c.compress(data) + "
               "c.flush(zlib.Z_FULL_FLUSH) + b'\\x07' + bytes(64))\" > damaged.tar.gz; "
               "python3 -c \"import zipfile; z = zipfile.ZipFile('z.zip', 'w'); "
               "z.writestr('inzip.txt', 'from the zip\\n' * 100); z.close()\"; "
               "cat a.tar z.zip | gzip -n -c > tz.tar.gz",
               dir.path())
                .status,
            0);
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> expect, absent;
  } rows[] = {
      {{dir / "a.tar.gz"}, {"name=d/f1.txt engine=-", "name=d/f3.txt engine=-"}, {"error"}},
      {{dir / "damaged.tar.gz"}, {"/damaged.tar child error 0x80040228"}, {"d/f", "CTAREngine"}},
      {{"--max-extract", "300000", dir / "a.tar.gz"}, {"/a.tar child error 0x8004022e"}, {"d/f", "CTAREngine"}},
      {{dir / "cut.tar.gz"}, {"engine=CTAREngine", "name=d/f1.txt child error 0x80040228"}, {"d/f2", "d/f3"}},
      {{dir / "tz.tar.gz"}, {"/tz.tar engine=CZipEngine", "name=inzip.txt engine=-", "name=d/f3.txt engine=-"}, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"walk"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = Dectool(args);
    const std::string& file = row.args.back();
    for (const std::string& e : row.expect)
      EXPECT_NE(r.out.find(e), std::string::npos) << file << ": " << e << "\n" << r.out;
    for (const std::string& a : row.absent)
      EXPECT_EQ(r.out.find(a), std::string::npos) << file << ": " << a << "\n" << r.out;
    EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << file;
  }
}

TEST_F(GzipEngineTest, RebuildAfterTheHostsAnswers) {
  ASSERT_EQ(Sh("echo 'the replacement' > repl.txt; gzip -n -c data.txt > x.gz; compress -c data.txt > x.Z; "
               "python3 '" + kMkgz + "' lzh data.txt lzh-z; cp data.txt report.doc; gzip -N -c report.doc > s.gz",
               dir.path())
                .status,
            0);
  struct Row {
    std::string container, member, stored;  // stored: the header's stored name, "" for none
  } rows[] = {{"x.gz", dir / "x", ""},
              {"x.Z", dir / "x", ""},
              {"lzh-z", dir / "lzh", ""},
              {"s.gz", "report.doc", "report.doc"}};
  for (const Row& row : rows) {
    const std::string out = dir / ("rebuilt-" + row.container + ".gz");
    auto r = Dectool({"rebuild", "--replace", row.member + "=" + dir / "repl.txt", "-o", out, dir / row.container});
    ASSERT_EQ(r.status, 0) << row.container << r.err;
    EXPECT_NE(r.out.find("result 0 action 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.out;
    auto check = Sh("gzip -t '" + out + "' && gzip -dc '" + out + "'", dir.path());
    EXPECT_EQ(check.status, 0) << row.container;
    EXPECT_TRUE(check.out == "the replacement\n") << row.container << ": " << check.out.size() << " bytes";
    // The stored name: byte 3 holds FNAME, the name follows the 10 bytes.
    const std::string bytes = Read(out);
    ASSERT_GT(bytes.size(), 10u);
    const bool named = (bytes[3] & 0x08) != 0;
    EXPECT_EQ(named ? std::string(bytes.c_str() + 10) : "", row.stored) << row.container;
  }
  // A member changed in place is written back as it stands.
  auto changed = Dectool({"rebuild", "--change", dir / "x", "-o", dir / "changed.gz", dir / "x.Z"});
  EXPECT_NE(changed.out.find("result 0 action 2"), std::string::npos) << changed.out;
  EXPECT_EQ(Sh("gzip -dc changed.gz | cmp - data.txt", dir.path()).status, 0);
  // A delete of the member deletes the container.
  auto r = Dectool({"rebuild", "--delete", dir / "x", "-o", dir / "deleted.gz", dir / "x.gz"});
  EXPECT_NE(r.out.find("action 3"), std::string::npos) << r.out;
  // A container that may only be deleted refuses a change and a
  // replacement, and is deleted with its member.
  struct Refusal {
    std::vector<std::string> script;
    std::string expect;
  } refusals[] = {{{"--change", dir / "x"}, "0x8004025b"},
                  {{"--replace", dir / "x" + "=" + dir / "repl.txt"}, "0x8004025c"},
                  {{"--delete", dir / "x"}, "result 0 action 3"}};
  for (const Refusal& row : refusals) {
    std::vector<std::string> args{"rebuild", "--delete-only"};
    args.insert(args.end(), row.script.begin(), row.script.end());
    args.insert(args.end(), {"-o", dir / "refused.gz", dir / "x.gz"});
    auto refused = Dectool(args);
    EXPECT_NE(refused.out.find(row.expect), std::string::npos) << row.script[0] << "\n" << refused.out;
    EXPECT_NE(refused.out.find("memory files left 0, temporary files left 0"), std::string::npos) << refused.out;
  }
}

}  // namespace
