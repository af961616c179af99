// The ZIP engine through dectool: what it extracts equals what unzip (or
// bsdtar, 7zz) extracts for every method, hostile names stay inside the
// output directory, the public corpus never hangs, and bombs end within
// the limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {


std::string Dectool() { return testkit::ProgramPath("dectool"); }
std::string Cfg() { return std::string(KOR_DECOMPOSER_SOURCE) + "/dec3.cfg"; }
std::string MkZip() { return std::string(KOR_DECOMPOSER_SOURCE) + "/engines/zip/tests/mkzip.py"; }

// The shell's command -v exits 0 only when it finds the program, so this works for tools that have
// no harmless option to run. The name goes into the shell line unquoted and must be a plain word.
bool Have(const std::string& program) { return testkit::Run({"sh", "-c", "command -v " + program}).status == 0; }

// KOR_CORPUS wins whenever it is set, even if nothing is there, and the last fallback is returned
// unchecked too. Callers therefore probe for a particular archive under the result before they
// rely on it.
std::string Corpus() {
  const char* env = getenv("KOR_CORPUS");
  if (env) return env;
  // Beside the project; a work tree one level further down looks one up.
  std::string beside = std::string(KOR_DECOMPOSER_SOURCE) + "/../../shared/corpus";
  if (testkit::FileExists(beside)) return beside;
  return std::string(KOR_DECOMPOSER_SOURCE) + "/../../../shared/corpus";
}

// A text file, a larger file that compresses and a random one. The noise
// is the same every run: about one random file in a thousand opens with
// bytes the typer takes for text, and the walks expect r.bin untyped.
void MakeSources(const std::string& dir) {
  // ASSERT_EQ needs a function that returns void, which is why this helper hands nothing back. The
  // sizes differ on purpose: a.txt has 6 bytes, b.txt 1,288,895 (the numbers 1 to 200000, one a
  // line) and r.bin 300,000.
  ASSERT_EQ(testkit::Run({"sh", "-c",
                 "cd '" + dir + "' && mkdir -p src && printf 'hello\\n' > src/a.txt && seq 1 200000 > src/b.txt"
                 " && python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(36).randbytes(300000))'"
                 " > src/r.bin"})
                .status,
            0);
}

// diff -r exits 0 only when both trees hold the same names with the same bytes, so a member
// missing or added on either side fails as well as a changed one. EXPECT lets a loop of cases go
// on to the next archive.
void ExpectSameTree(const std::string& ours, const std::string& theirs) {
  auto diff = testkit::Run({"diff", "-r", ours, theirs});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

// Runs dectool's extract into a directory of its own and returns the result unjudged, so each test
// decides which status it wants. The extra arguments go before -o and the archive, flags and
// values as separate strings.
testkit::RunResult Extract(const std::string& zip, const std::string& out, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {Dectool(), "extract", "--cfg", Cfg()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-o", out, zip});
  // The result is not looked at: a directory that exists already is simply used again, and any
  // other failure shows in what dectool reports.
  mkdir(out.c_str(), 0700);
  return testkit::Run(args);
}

// Packs the same src tree twelve ways (levels 0 to 9, bzip2, password), extracts each archive with
// dectool and with unzip, and compares the two trees. The reference is another program's output,
// not src itself.
TEST(ZipEngineTest, ExtractEqualsUnzipForEveryLevelBzip2AndPassword) {
  testkit::ScratchDir dir;
  MakeSources(dir.path());
  struct Case {
    // Also the stem of the archive and of both output directories, so it must be unique: zip adds
    // to an archive that exists, and a second case of the same name would mix with the first.
    std::string name;
    std::vector<std::string> zipArgs;
    // Arguments for dectool, while zipArgs go to zip and unzipArgs to unzip. The three tools take
    // a password differently, so the lists can't be shared.
    std::vector<std::string> ours;
    std::vector<std::string> unzipArgs;
  };
  std::vector<Case> cases;
  for (int level = 0; level <= 9; ++level) cases.push_back({"l" + std::to_string(level), {"-" + std::to_string(level)}, {}, {}});
  cases.push_back({"bz", {"-Z", "bzip2"}, {}, {}});
  // One password per encrypted member: the scripted sink hands each once.
  cases.push_back({"pw", {"-P", "s3cret"}, {"--password", "s3cret", "--password", "s3cret", "--password", "s3cret"},
                   {"-P", "s3cret"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = dir / (c.name + ".zip");
    // Packing from inside src keeps the scratch path out of the member names, so both extractions
    // put a.txt directly under their output directory.
    std::string line = "cd '" + dir.path() + "/src' && zip -q -r";
    // Each argument is wrapped in single quotes for the shell, so none of them may contain one.
    for (const auto& a : c.zipArgs) line += " '" + a + "'";
    line += " '" + zip + "' .";
    ASSERT_EQ(testkit::Run({"sh", "-c", line}).status, 0);
    auto r = Extract(zip, dir / (c.name + ".ours"), c.ours);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> unzip = {"unzip", "-q"};
    unzip.insert(unzip.end(), c.unzipArgs.begin(), c.unzipArgs.end());
    unzip.insert(unzip.end(), {"-d", dir / (c.name + ".unzip"), zip});
    ASSERT_EQ(testkit::Run(unzip).status, 0);
    ExpectSameTree(dir / (c.name + ".ours"), dir / (c.name + ".unzip"));
  }
}

// One encrypted member followed by a clear one, walked without a password and with too many wrong
// ones. Both times the first must be reported and the second still scanned.
TEST(ZipEngineTest, WrongPasswordsAreReportedAndCleanMembersStillScanned) {
  testkit::ScratchDir dir;
  MakeSources(dir.path());
  std::string zip = dir / "mixed.zip";
  // The second zip call adds to the archive the first one made. Only a.txt gets the password, and
  // it comes first, so reaching b.txt proves that the walk went on after the failure.
  ASSERT_EQ(testkit::Run({"sh", "-c", "cd '" + dir.path() + "/src' && zip -q -P right '" + zip + "' a.txt && zip -q '" + zip +
                                 "' b.txt"})
                .status,
            0);
  // Without a password, and with three wrong ones, the member is reported
  // and the clear member after it is still walked.
  for (std::vector<std::string> passwords :
       {std::vector<std::string>{}, {"--password", "w1", "--password", "w2", "--password", "w3", "--password", "right"}}) {
    // The second list ends with the correct password on purpose. ProcessEntry asks again after
    // each wrong one until kMaxPasswordTries is reached; w1, w2 and w3 use up the tries, so
    // "right" must never open the member.
    std::vector<std::string> args = {Dectool(), "walk", "--cfg", Cfg()};
    args.insert(args.end(), passwords.begin(), passwords.end());
    args.push_back(zip);
    auto r = testkit::Run(args);
    // Both lists end in the same code: ProcessEntry reports DECERR_CHILD_DECRYPT when no password
    // is given and also when the tries run out.
    EXPECT_NE(r.out.find("name=a.txt child error 0x8004022a"), std::string::npos) << r.out;
    size_t clear = r.out.find("name=b.txt engine=- type=");
    ASSERT_NE(clear, std::string::npos) << r.out;
    // The search starts at b.txt's own entry, so a result printed earlier for another member can't
    // satisfy it.
    EXPECT_NE(r.out.find("action=0 result=0", clear), std::string::npos) << r.out;
  }
}

// Methods the zip program is not used for here, each with its own source and reference reader. The
// Deflate64 and shrink parts run only where 7zz or the corpus is present; the LZMA part always
// runs.
TEST(ZipEngineTest, Deflate64LzmaAndShrinkEqualTheirReferences) {
  testkit::ScratchDir dir;
  MakeSources(dir.path());
  if (Have("7zz")) {
    std::string zip = dir / "d64.zip";
    ASSERT_EQ(testkit::Run({"sh", "-c", "cd '" + dir.path() + "/src' && 7zz a -bd -tzip -mm=Deflate64 '" + zip + "' . >/dev/null"}).status, 0);
    ASSERT_EQ(Extract(zip, dir / "d64.ours").status, 0);
    ASSERT_EQ(testkit::Run({"unzip", "-q", "-d", dir / "d64.unzip", zip}).status, 0);
    ExpectSameTree(dir / "d64.ours", dir / "d64.unzip");
  }
  std::string lzma = dir / "lzma.zip";
  ASSERT_EQ(testkit::Run({"python3", MkZip(), "lzma", lzma, dir / "src/b.txt"}).status, 0);
  auto r = Extract(lzma, dir / "lzma.ours");
  ASSERT_EQ(r.status, 0) << r.out;
  // bsdtar's -C changes into a directory that must exist already, so it is made first, unlike
  // unzip's -d, which creates its own.
  mkdir((dir / "lzma.ref").c_str(), 0700);
  auto ref = Have("bsdtar") ? testkit::Run({"bsdtar", "-x", "-C", dir / "lzma.ref", "-f", lzma})
                            : testkit::Run({"python3", "-m", "zipfile", "-e", lzma, dir / "lzma.ref"});
  ASSERT_EQ(ref.status, 0) << ref.err;
  ExpectSameTree(dir / "lzma.ours", dir / "lzma.ref");

  std::string shrunk = Corpus() + "/zip/commons-compress/SHRUNK.ZIP";
  if (testkit::FileExists(shrunk)) {
    ASSERT_EQ(Extract(shrunk, dir / "shrunk.ours").status, 0);
    ASSERT_EQ(testkit::Run({"unzip", "-q", "-d", dir / "shrunk.unzip", shrunk}).status, 0);
    ExpectSameTree(dir / "shrunk.ours", dir / "shrunk.unzip");
  }
}

// Imploded archives from our encoder, and from the corpus where present, must extract as unzip
// extracts them. A damaged one at the end must still name its member.
TEST(ZipEngineTest, ImplodedMembersEqualUnzip) {
  testkit::ScratchDir dir;
  MakeSources(dir.path());
  std::vector<std::string> zips;
  // Our encoder for every flag pair (dictionary 4 or 8 KiB, two or three
  // trees), each first accepted by unzip.
  for (int flags : {0, 2, 4, 6}) {
    // Flag value 2 selects the 8 KiB dictionary and 4 the third tree, so 0 is 4 KiB with two trees
    // and 6 is 8 KiB with three. The order matters: the damaged archive below is made from
    // zips[3], the one with flags 6.
    std::string zip = dir / ("i" + std::to_string(flags) + ".zip");
    ASSERT_EQ(testkit::Run({"python3", MkZip(), "implode", zip, std::to_string(flags), "a.txt=" + dir / "src/a.txt",
                            "b.txt=" + dir / "src/b.txt", "r.bin=" + dir / "src/r.bin"},
                           "", std::chrono::seconds(120))
                  .status,
              0);
    // unzip tests the archive without writing anything. A failure here points at the encoder,
    // before the engine is tried at all.
    ASSERT_EQ(testkit::Run({"unzip", "-tqq", zip}).status, 0) << zip;
    zips.push_back(zip);
  }
  std::string corpus = Corpus() + "/zip/commons-compress/";
  if (testkit::FileExists(corpus + "moby-imploded.zip")) {
    for (const char* name : {"imploding-4Kdict-2trees.zip", "imploding-8Kdict-3trees.zip", "lorem-ipsum-implode.zip",
                             "moby-imploded.zip"}) {
      zips.push_back(corpus + name);
    }
  } else {
    std::cout << "[ NOTE ] corpus not found at " << Corpus() << ": our encoder's archives only\n";
  }
  for (size_t i = 0; i < zips.size(); ++i) {
    SCOPED_TRACE(zips[i]);
    std::string ours = dir / ("o" + std::to_string(i)), theirs = dir / ("u" + std::to_string(i));
    auto r = Extract(zips[i], ours);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(testkit::Run({"unzip", "-qq", "-d", theirs, zips[i]}).status, 0);
    ExpectSameTree(ours, theirs);
  }
  // A member cut short ends with a code of its own at once.
  std::string cut = dir / "cut.zip";
  // Finds the first r.bin, the name in the local header, and zeroes 3,900 bytes from 100 bytes
  // past its end (4000 - 100). The slice is replaced by one of equal length, so the offsets in the
  // directory still hold.
  ASSERT_EQ(testkit::Run({"python3", "-c",
                          "import sys; d = bytearray(open(sys.argv[1], 'rb').read()); n = d.find(b'r.bin'); "
                          "d[n + 5 + 100:n + 5 + 4000] = bytes(3900); open(sys.argv[2], 'wb').write(d)",
                          zips[3], cut})
                .status,
            0);
  auto walk = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), cut});
  EXPECT_NE(walk.out.find("name=r.bin"), std::string::npos) << walk.out;
  // Only this one code is ruled out; the test does not pin down which code the member ends with.
  EXPECT_EQ(walk.out.find("0x80040222"), std::string::npos) << walk.out;
}

// 7zz is both packer and reference here, so the whole test is skipped without it. After the
// comparisons come a shortened member, an empty one and the corpus's crash files.
TEST(ZipEngineTest, PpmdMembersEqualSevenZip) {
  if (!Have("7zz")) GTEST_SKIP() << "7zz (7zip) is not installed";
  testkit::ScratchDir dir;
  MakeSources(dir.path());
  std::vector<std::string> zips;
  // Orders, memory sizes, and the two ways of going on when the model is
  // full (-mx=9 cuts off, the others restart; 1 MB fills at once).
  for (const char* options : {"-mo=2", "-mo=6", "-mo=16", "-mmem=1m", "-mmem=64m", "-mx=9 -mmem=1m", "-mx=9"}) {
    std::string zip = dir / ("p" + std::to_string(zips.size()) + ".zip");
    // The options are left unquoted so that the shell splits "-mx=9 -mmem=1m" into two arguments.
    ASSERT_EQ(testkit::Run({"sh", "-c", "cd '" + dir.path() + "/src' && 7zz a -bd -tzip -mm=PPMd " + options + " '" +
                                            zip + "' . >/dev/null"})
                  .status,
              0);
    zips.push_back(zip);
  }
  std::string corpus = Corpus() + "/zip/libarchive/test_read_format_zip_";
  if (testkit::FileExists(corpus + "ppmd8.zipx")) {
    zips.push_back(corpus + "ppmd8.zipx");
    zips.push_back(corpus + "ppmd8_multi.zipx");
  } else {
    std::cout << "[ NOTE ] corpus not found at " << Corpus() << ": 7zz's archives only\n";
  }
  for (size_t i = 0; i < zips.size(); ++i) {
    SCOPED_TRACE(zips[i]);
    std::string ours = dir / ("o" + std::to_string(i)), theirs = dir / ("s" + std::to_string(i));
    auto r = Extract(zips[i], ours);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(testkit::Run({"7zz", "x", "-bd", "-o" + theirs, zips[i]}).status, 0);
    ExpectSameTree(ours, theirs);
  }

  // Damaged members end with a code at once: the corpus's crash files, one
  // cut short inside its stream, and parameter word 0x0000 is an empty member.
  std::string cut = dir / "cut.zip", empty = dir / "empty.zip";
  // The script steps through local and central headers to b.txt and halves its packed size in
  // both, so the two records agree and no byte moves. It then builds e.txt by hand: method 98, two
  // zero bytes packed, none unpacked. Its directory starts at 37, which is 30 for the header, 5
  // for the name and 2 for the data.
  ASSERT_EQ(testkit::Run({"python3", "-c",
                          "import sys, struct\n"
                          "d = bytearray(open(sys.argv[1], 'rb').read())\n"
                          "for sig, at in ((b'PK\\3\\4', 18), (b'PK\\1\\2', 20)):\n"
                          "  n = d.find(sig)\n"
                          "  while d[n + (30 if sig == b'PK\\3\\4' else 46):][:5] != b'b.txt': n = d.find(sig, n + 4)\n"
                          "  size = struct.unpack_from('<I', d, n + at)[0]; struct.pack_into('<I', d, n + at, size // 2)\n"
                          "open(sys.argv[2], 'wb').write(d)\n"
                          "name, data = b'e.txt', b'\\0\\0'\n"
                          "lh = struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0, 98, 0, 0x21, 0, 2, 0, 5, 0) + name + data\n"
                          "cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 63, 63, 0, 98, 0, 0x21, 0, 2, 0, 5, 0, 0, 0,"
                          " 0, 0, 0) + name\n"
                          "ed = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), len(lh), 0)\n"
                          "open(sys.argv[3], 'wb').write(lh + cd + ed)",
                          zips[1], cut, empty})
                .status,
            0);
  // Listing reads only the directory, so unzip can vouch for the layout without having to decode
  // method 98.
  ASSERT_EQ(testkit::Run({"unzip", "-l", empty}).status, 0) << "a well-formed archive";
  auto r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), empty});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("name=e.txt engine=- type=0 action=0 result=0"), std::string::npos) << r.out;
  // The member cut to half its bytes ends with a code; the others are read.
  auto w = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), cut}, "", std::chrono::seconds(20));
  // A member that fails is not a failed walk: the status stays 0 and the member's own line carries
  // the code.
  EXPECT_EQ(w.status, 0) << w.out << w.err;
  EXPECT_NE(w.out.find("name=b.txt child error 0x80040228"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("name=r.bin engine=- type=0 action=0 result=0\n"), std::string::npos) << w.out;
  // The failed member's temporary file must go too. ProcessEntry leaves early in that case, and
  // its guard does the removal.
  EXPECT_NE(w.out.find("memory files left 0, temporary files left 0"), std::string::npos) << w.out;
  // The corpus's crash files (no directory) end at once.
  if (testkit::FileExists(corpus + "ppmd8_crash_1.zipx")) {
    for (const char* name : {"ppmd8_crash_1.zipx", "ppmd8_crash_2.zipx"}) {
      auto r2 = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), corpus + name}, "", std::chrono::seconds(20));
      // Whether such a file opens as a container is left open, so both statuses pass. What counts
      // is that the run ends in time and leaves nothing behind.
      EXPECT_TRUE(r2.status == 0 || r2.status == 1) << r2.status << r2.out << r2.err;
      EXPECT_NE(r2.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r2.out;
    }
  }
}

// A member that fails says why on its walk line, in the ZIP library's
// words: damaged bzip2 data, and damaged deflate data that the CRC check
// (EnforceCRC) tells; the next member is walked without a cause of its own.
TEST(ZipEngineTest, AFailedMemberNamesItsCause) {
  testkit::ScratchDir dir;
  // With a 30-byte local header and a 5-byte name, a.txt's data starts at offset 35. The damage at
  // 50 is thus 15 bytes into the bzip2 stream, and that at 40 is 5 bytes into the deflate stream;
  // both headers stay whole.
  auto made = testkit::Run(
      {"python3", "-c",
       "import io, sys, zipfile\n"
       "for name, method, at in (('bz', zipfile.ZIP_BZIP2, 50), ('df', zipfile.ZIP_DEFLATED, 40)):\n"
       "    b = io.BytesIO()\n"
       "    with zipfile.ZipFile(b, 'w', method) as z:\n"
       "        z.writestr('a.txt', 'hello world ' * 1000)\n"
       "        z.writestr('b.txt', 'second')\n"
       "    d = bytearray(b.getvalue())\n"
       "    d[at:at + 20] = bytes(20) if name == 'bz' else b'\\xff' * 20\n"
       "    open(sys.argv[1] + '/' + name + '.zip', 'wb').write(d)\n",
       dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Row {
    const char* file;
    const char* cause;
  } rows[] = {{"bz.zip", "(DecompressBZip2 had a stream error.)"},
              {"df.zip", "(The member's CRC does not match its data)"}};
  for (const Row& row : rows) {
    // Decompose reads option 1001 into enforceCrc and hands it to CZipFile. The df.zip row depends
    // on it, since its expected cause is the CRC message.
    auto r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), "--opt", "1001=1", dir / row.file});
    EXPECT_NE(r.out.find(std::string("name=a.txt child error 0x80040228(DECERR_CHILD_EXTRACT) ") + row.cause),
              std::string::npos)
        << row.file << r.out;
    // The line break is part of the expected text: a cause carried over from a.txt would stand
    // between result=0 and the end of the line and break the match.
    EXPECT_NE(r.out.find("depth=1 name=b.txt engine=- type=0 action=0 result=0\n"), std::string::npos) << r.out;
  }
}

TEST(ZipEngineTest, HostileNamesStayInsideTheOutputDirectory) {
  testkit::ScratchDir dir;
  std::string zip = dir / "names.zip";
  ASSERT_EQ(testkit::Run({"python3", MkZip(), "names", zip}).status, 0);
  auto r = Extract(zip, dir / "out");
  ASSERT_EQ(r.status, 0) << r.out;
  // This path lies beside the output directory, where a member named like ../x would land if its
  // name were followed.
  EXPECT_FALSE(testkit::FileExists(dir / "x"));
  auto listing = testkit::Run({"find", dir / "out", "-type", "f"});
  // find prints one path a line, so the count is the number of files written. Exactly three must
  // lie inside, so a member that was dropped also fails the test.
  EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'), 3) << listing.out;
  // The real file is there already, so its contents and not its presence tell whether a member was
  // written over it.
  EXPECT_NE(testkit::ReadFile("/etc/passwd"), "not the real one\n");
}

// Walks archives from other projects, some malformed, and checks that each run ends and that the
// number of members reported agrees with zipinfo's list.
TEST(ZipEngineTest, CorpusArchivesEndAndAccountForEveryMember) {
  std::string base = Corpus() + "/zip";
  if (!testkit::FileExists(base + "/libarchive/test_read_format_zip.zip")) GTEST_SKIP() << "no corpus at " << base;
  std::vector<std::string> files;
  for (std::string name : {"zip64a.zip", "zip64b.zip", "7075_utf8_paths.zip", "length_at_end.zip",
                           "traditional_encryption_data.zip", "encryption_partially.zip", "malformed1.zip",
                           "with_invalid_traditional_eocd.zip", "bz2_hang.zip", "lzma_stream_end.zipx",
                           "zipx_lzma_oom.zipx", "sfx"}) {
    files.push_back(base + "/libarchive/test_read_format_zip_" + name);
  }
  for (int i : {1, 2, 3, 4, 5, 6, 8}) files.push_back(base + "/libarchive/test_compat_zip_" + std::to_string(i) + ".zip");
  for (std::string name : {"SHRUNK.ZIP", "lorem-ipsum-deflate64.zip", "bla-stored-dd.zip", "mixed.zip"}) {
    files.push_back(base + "/commons-compress/" + name);
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    // The password is given twice because the scripted sink hands each one out once; a single one
    // would serve only the first encrypted member.
    auto r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), "--password", "12345678", "--password", "12345678", f}, "",
                 std::chrono::seconds(60));
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    // Names ending in a slash are left out of the count because EnumerateEntries passes over
    // directories without reporting them. If zipinfo can't read the archive, the count is 0, which
    // the check below accepts.
    auto listed = testkit::Run({"sh", "-c", "zipinfo -1 '" + f + "' 2>/dev/null | grep -vc '/$'"});
    int members = 0;
    for (size_t p = r.out.find("depth=1 "); p != std::string::npos; p = r.out.find("depth=1 ", p + 1)) ++members;
    int expected = atoi(listed.out.c_str());
    // Every member zipinfo lists is scanned or reported with its code.
    // A container that does not open is reported as a whole; one the
    // identification does not type as ZIP is not walked.
    bool walked = r.out.find("depth=0 name=" + f + " engine=CZipEngine") != std::string::npos;
    // The count is compared only if the container's own line has no error code. The first
    // "result=0x" must come after the first line break; if there is none, find returns npos, the
    // largest value, and the test holds as well.
    if (walked && r.out.find("result=0x", r.out.find("depth=0 ")) > r.out.find('\n')) {
      EXPECT_TRUE(members == expected || expected == 0) << r.out;
    }
  }
}

// Four kinds of bomb: one huge member, a huge one before a small one, many members over the same
// data, and archives within archives. Each must end by the limit meant for it.
TEST(ZipEngineTest, BombsEndWithinTheLimits) {
  testkit::ScratchDir dir;
  std::string zeros = dir / "zeros.zip";
  // 1ll << 30 is 1,073,741,824 bytes of zeros, well over the 419,430,400 bytes (400 MiB) allowed
  // in the first walk.
  ASSERT_EQ(testkit::Run({"python3", MkZip(), "zeros", zeros, std::to_string(1ll << 30)}, "", std::chrono::seconds(120)).status, 0);
  // A member larger than the walk's whole budget (here the on-access one)
  // is passed over unread; without a budget the ratio test refuses it
  // (that member alone: the walk goes on).
  auto r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), "--max-bytes", "419430400", zeros});
  EXPECT_NE(r.out.find("name=zeros.bin child error 0x8004022e"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos);
  r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), "--opt", "1030=1", "--opt", "1049=0", "--max-bytes", "0", zeros});
  // This code comes from the ratio test in EnumerateEntries, which compares the sizes the archive
  // states before anything is extracted.
  EXPECT_NE(r.out.find("name=zeros.bin child error 0x80040230"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result 0 action 0"), std::string::npos) << r.out;
  // A member after it is walked.
  const std::string padded = dir / "padded.zip";
  // 40,000,000 zeros pass the engine's default threshold of 30,000,000 bytes, and deflate shrinks
  // them far beyond its default ratio of 14. next.txt has 15 bytes, so the threshold alone keeps
  // it clear of the test.
  ASSERT_EQ(testkit::Run({"python3", "-c",
                          "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                          "  z.writestr('a.bin', bytes(40000000)); z.writestr('next.txt', 'after the zeros')",
                          padded})
                .status,
            0);
  r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), "--opt", "1030=1", "--opt", "1049=0", padded});
  EXPECT_NE(r.out.find("name=a.bin child error 0x80040230"), std::string::npos) << r.out;
  // Shows that the loop goes on to the next entry after a ratio report when the host's answer
  // allows it.
  EXPECT_NE(r.out.find("depth=1 name=next.txt engine=-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos);

  std::string overlap = dir / "overlap.zip";
  ASSERT_EQ(testkit::Run({"python3", MkZip(), "overlap", overlap, "200", "20000000"}).status, 0);
  r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), overlap});
  size_t reported = 0;
  for (size_t p = r.out.find("child error 0x80040223"); p != std::string::npos;
       p = r.out.find("child error 0x80040223", p + 1)) {
    ++reported;
  }
  // Of the 200 members, m0000 is extracted and takes the data range; the 199 others overlap it and
  // are each reported.
  EXPECT_EQ(reported, 199u) << r.out;
  EXPECT_NE(r.out.find("name=m0000 engine=- type=0 action=0 result=0"), std::string::npos);

  std::string nested = dir / "nested.zip";
  ASSERT_EQ(testkit::Run({"python3", MkZip(), "nested", nested, "16", "5", "payload"}).status, 0);
  r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), "--max-depth", "3", nested});
  // Reaching the depth limit is no error: the walk ends with status 0 and simply has no line for
  // depth 4.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("depth=4"), std::string::npos);
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos);
}

}  // namespace
