// Engine 48 through dectool: members equal what `7zz x` extracts for every
// main method under every filter, solid or not, in memory and through a
// temporary file; the public corpus's archives extract or end with their
// codes; options, limits and hostile headers end with their codes quickly
// and leave no temporary file behind.
#include <gtest/gtest.h>

#include <chrono>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

const std::string kPatch = kSource + "/engines/sevenzip/tests/patch7z.py";

class SevenZipEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("7zz")) GTEST_SKIP() << "7zz (Debian package 7zip) is not installed";
    // Text, noise, a program, an empty file and a nested directory: one
    // solid folder of about 300 KB with the default settings. The noise
    // and the times are fixed, so every run builds the same archives: 7zz
    // itself fails to find the end header of one zeroed-start archive in
    // some seventy, depending on the bytes packed before it.
    ASSERT_EQ(Shell("mkdir -p src/dir/sub; seq 1 20000 > src/numbers; "
                    "python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(48).randbytes(50000))' "
                    "> src/noise; head -c 120000 /bin/ls > src/ls.bin; echo small > src/small; : > src/empty; "
                    "echo inner > src/dir/sub/inner.txt; find src -exec touch -h -d @1700000000 {} +",
                    dir.path())
                  .status,
              0);
  }
  // Every file `7zz x` gives is among the members dectool extracts, and
  // no member failed.
  void ExpectSameAs7zz(const std::string& archive, const std::vector<std::string>& extra = {}) {
    const std::string tag = std::to_string(++count_);
    auto r = Shell("mkdir -p ours" + tag + " theirs" + tag + " && 7zz x -bd -otheirs" + tag + " '" + archive +
                       "' >/dev/null && find theirs" + tag + " -type f | wc -l",
                   dir.path());
    ASSERT_EQ(r.status, 0) << archive;
    EXPECT_NE(r.out, "0\n") << archive;
    std::vector<std::string> args{"extract"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", dir / ("ours" + tag + "/x"), archive});
    auto ours = Dectool(args);
    EXPECT_EQ(ours.out.find("child error"), std::string::npos) << archive << ours.out;
    EXPECT_NE(ours.out.find("temporary files left 0"), std::string::npos) << archive << ours.out;
    // Both sides summed once: one md5sum per side, not one per file.
    auto check = Shell("cd theirs" + tag + " && find ../ours" + tag + " -type f -exec md5sum {} + > ../ours" + tag +
                           ".sums; find . -type f -exec md5sum {} + | "
                           "awk 'NR == FNR { have[$1]; next } !($1 in have) { print \"missing \" $2 }' ../ours" +
                           tag + ".sums -",
                       dir.path());
    EXPECT_EQ(check.out, "") << archive;
  }
  std::string Make(const std::string& name, const std::string& switches) {
    auto r = Shell("cd src && 7zz a -bd -t7z " + switches + " ../" + name + " . >/dev/null", dir.path());
    EXPECT_EQ(r.status, 0) << switches;
    return dir / name;
  }
  std::string Walk(const std::vector<std::string>& args, double* seconds = nullptr) {
    std::vector<std::string> full{"walk"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = Dectool(full);
    if (seconds) *seconds = r.cpuSeconds;  // CPU time: a busy machine does not stretch it
    return r.out;
  }
  testkit::ScratchDir dir;
  int count_ = 0;
};

TEST_F(SevenZipEngine, EveryMethodAndFilterEqual7zz) {
  // Each main method solid and not, each filter over a main method in
  // turn, and BCJ2 over each main method.
  const char* methods[] = {"Copy", "LZMA", "LZMA2", "PPMd", "Deflate", "BZip2"};
  const char* filters[] = {"BCJ", "ARM", "ARMT", "PPC", "IA64", "SPARC", "Delta:4"};
  int n = 0;
  for (const char* method : methods) {
    const std::string m = method;
    ExpectSameAs7zz(Make("n" + std::to_string(++n) + ".7z", "-m0=" + m + " -ms=off"));
    ExpectSameAs7zz(Make("n" + std::to_string(++n) + ".7z", "-m0=" + m));
    ExpectSameAs7zz(Make("n" + std::to_string(++n) + ".7z", "-m0=BCJ2 -m1=" + m +
                                                                " -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3"));
  }
  for (size_t i = 0; i < sizeof filters / sizeof filters[0]; ++i) {
    ExpectSameAs7zz(Make("f" + std::to_string(i) + ".7z",
                         std::string("-m0=") + filters[i] + " -m1=" + methods[(i + 1) % 6]));
  }
}

TEST_F(SevenZipEngine, LargeFoldersThroughATemporaryFile) {
  // Option 1042 at 1 MiB puts a 1.3 MB folder into temporary-file mode:
  // main coders, filters, BCJ2 and the CRC tests all run on files.
  ASSERT_EQ(Shell("seq 1 150000 > src/more", dir.path()).status, 0);
  int n = 0;
  for (const char* switches : {"-m0=LZMA2", "-m0=PPMd", "-m0=Deflate", "-m0=BZip2", "-m0=Copy", "-m0=BCJ -m1=LZMA",
                               "-m0=ARM -m1=Copy", "-m0=Delta:2 -m1=PPMd", "-m0=SPARC -m1=LZMA2",
                               "-m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3"}) {
    const std::string archive = Make("t" + std::to_string(++n) + ".7z", switches);
    ExpectSameAs7zz(archive, {"--opt", "1042=1", "--opt", "1001=1"});
    ExpectSameAs7zz(archive, {"--opt", "1001=1"});
  }
  // Not solid: every folder is one item's bytes, decoded straight into the
  // item's file (filters converted there, CRCs tested there); in memory
  // mode the 1.3 MB one without a filter is.
  for (const char* switches : {"-m0=LZMA2", "-m0=Copy", "-m0=BCJ -m1=LZMA", "-m0=Delta:2 -m1=PPMd",
                               "-m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3"}) {
    const std::string archive = Make("s" + std::to_string(++n) + ".7z", std::string("-ms=off ") + switches);
    ExpectSameAs7zz(archive, {"--opt", "1042=1", "--opt", "1001=1"});
    ExpectSameAs7zz(archive, {"--opt", "1001=1"});
  }
}

TEST_F(SevenZipEngine, SolidFoldersDecodedItemByItem) {
  // A solid LZMA or LZMA2 folder past the allowance is decoded as its items
  // are asked for, each straight into its own file; an item past a
  // megabyte goes by pieces. With the CRC tests on, that item is copied out
  // of the folder decoded whole instead, the small ones still as they come.
  ASSERT_EQ(Shell("seq 1 300000 > src/big && seq 1 150000 > src/more", dir.path()).status, 0);
  int n = 0;
  for (const char* method : {"-m0=LZMA2", "-m0=LZMA"}) {
    const std::string archive = Make("c" + std::to_string(++n) + ".7z", method);
    for (const char* crc : {"1001=0", "1001=1"}) ExpectSameAs7zz(archive, {"--opt", "1042=1", "--opt", crc});
  }
  // Damage inside the second item's bytes: the first item, before it, is
  // handed out whole; the damaged one and those after it fail. Decoded
  // whole (in memory), the folder fails for every item.
  ASSERT_EQ(Shell("mkdir dmg && seq 1 1000 > dmg/a_first && head -c 1500000 /dev/urandom | base64 > dmg/b_noise && "
                  "echo tail > dmg/c_last && cd dmg && 7zz a -bd -mhc=off -m0=LZMA2 ../dmg.7z a_first b_noise c_last "
                  ">/dev/null && cd .. && printf '\\377\\377\\377\\377\\377\\377\\377\\377' | "
                  "dd of=dmg.7z bs=1 seek=1000000 conv=notrunc 2>/dev/null",
                  dir.path())
                .status,
            0);
  const std::string temp = Walk({"--opt", "1042=1", dir / "dmg.7z"});
  EXPECT_NE(temp.find("depth=1 name=a_first engine="), std::string::npos) << temp;
  EXPECT_NE(temp.find("name=b_noise child error 0x80040228"), std::string::npos) << temp;
  EXPECT_NE(temp.find("name=c_last child error 0x80040228"), std::string::npos) << temp;
  EXPECT_NE(temp.find("temporary files left 0"), std::string::npos) << temp;
  const std::string memory = Walk({dir / "dmg.7z"});
  EXPECT_NE(memory.find("name=a_first child error 0x80040228"), std::string::npos) << memory;
}

TEST_F(SevenZipEngine, AWrongItemCrcFailsThatItemOnly) {
  // A solid folder whose item "numbers" has a wrong stored CRC: with the
  // CRC tests on, that item alone fails, in memory and through a
  // temporary file (read once there when no filter watches the file
  // calls, opened per item when the trace's filter does), and without
  // them it passes.
  ASSERT_EQ(Shell("seq 1 150000 > src/more && cd src && 7zz a -bd -mhc=off -m0=LZMA2 ../c.7z . >/dev/null && cd .. && "
                  "python3 " + kPatch + " c.7z bad.7z file-crc src/numbers",
                  dir.path())
                .status,
            0);
  for (const char* mode : {"1042=0", "1042=1"}) {
    const std::string walk = Walk({"--opt", "1001=1", "--opt", mode, dir / "bad.7z"});
    EXPECT_NE(walk.find("depth=1 name=numbers child error 0x80040228"), std::string::npos) << mode << walk;
    EXPECT_NE(walk.find("depth=1 name=more engine="), std::string::npos) << mode << walk;
    EXPECT_EQ(walk.find("child error", walk.find("child error") + 1), std::string::npos) << mode << walk;
    EXPECT_NE(walk.find("temporary files left 0"), std::string::npos) << mode << walk;
    const std::string trace = Dectool({"trace", "--opt", "1001=1", "--opt", mode, dir / "bad.7z"}).out;
    EXPECT_NE(trace.find("/bad.7z name=numbers error=0x80040228"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("OnChildError", trace.find("OnChildError") + 1), std::string::npos) << mode << trace;
    const std::string unchecked = Walk({"--opt", "1001=0", "--opt", mode, dir / "bad.7z"});
    EXPECT_EQ(unchecked.find("child error"), std::string::npos) << mode << unchecked;
  }
}

TEST_F(SevenZipEngine, EmptyFilesDirectoriesAndOffsets) {
  // Only directories: the container is walked and has no child.
  ASSERT_EQ(Shell("mkdir -p d/a/b d/c && cd d && 7zz a -bd ../dirs.7z . >/dev/null", dir.path()).status, 0);
  std::string out = Walk({dir / "dirs.7z"});
  EXPECT_NE(out.find("dirs.7z engine=C7zEngine type=48 action=0 result=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("depth=1"), std::string::npos) << out;
  // An empty file is an empty child.
  out = Walk({Make("e.7z", "-m0=LZMA2")});
  EXPECT_NE(out.find("depth=1 name=empty engine=- type=0 action=0 result=0"), std::string::npos) << out;
  EXPECT_NE(out.find("depth=1 name=dir/sub/inner.txt"), std::string::npos) << out;
  // Behind the start of a program (the marker the typer finds).
  ASSERT_EQ(Shell("head -c 600 /bin/true > sfx.bin && cat e.7z >> sfx.bin", dir.path()).status, 0);
  out = Walk({dir / "sfx.bin"});
  EXPECT_NE(out.find("depth=1 name=dir/sub/inner.txt engine=- type=0 action=0 result=0"), std::string::npos) << out;
  // A signature whose header lies beyond the file's end is left to the
  // other engines.
  ASSERT_EQ(Shell("python3 -c \"import struct,sys; sys.stdout.buffer.write(b'7z\\xbc\\xaf\\x27\\x1c\\0\\4' + "
                  "struct.pack('<IQQI', 0, 0, 1000, 0) + bytes(40))\" > fake.7z",
                  dir.path())
                .status,
            0);
  out = Walk({dir / "fake.7z"});
  EXPECT_EQ(out.find("C7zEngine"), std::string::npos) << out;
}

TEST_F(SevenZipEngine, OptionsLimitsAndEncryption) {
  const std::string archive = Make("o.7z", "-m0=LZMA2");
  struct Row {
    std::vector<std::string> args;
    std::string expect;
  } rows[] = {
      {{"--opt", "1042=10241", archive}, "result 0x8004026e"},
      {{"--opt", "1042=10240", archive}, "depth=1 name=small engine=- type=0 action=0 result=0"},
  };
  for (const Row& row : rows) {
    const std::string out = Walk(row.args);
    EXPECT_NE(out.find(row.expect), std::string::npos) << out;
  }
  // The size limit: 1000 bytes pass, 1001 do not. Fixed noise: about one
  // random kilobyte in two thousand is taken for text, and k1000 is
  // expected untyped.
  ASSERT_EQ(Shell("mkdir lim && python3 -c 'import random, sys; r = random.Random(38); "
                  "open(\"lim/k1000\", \"wb\").write(r.randbytes(1000)); "
                  "open(\"lim/k1001\", \"wb\").write(r.randbytes(1001))' && "
                  "cd lim && 7zz a -bd ../lim.7z . >/dev/null",
                  dir.path())
                .status,
            0);
  std::string out = Walk({"--max-extract", "1000", dir / "lim.7z"});
  EXPECT_NE(out.find("depth=1 name=k1000 engine=- type=0 action=0 result=0"), std::string::npos) << out;
  EXPECT_NE(out.find("name=k1001 child error 0x8004022e"), std::string::npos) << out;
  // 30,000,000 zeros in a few kilobytes: refused before decoding, the
  // item alone.
  ASSERT_EQ(Shell("mkdir z && head -c 30000000 /dev/zero > z/zeros && cd z && 7zz a -bd ../zeros.7z . >/dev/null",
                  dir.path())
                .status,
            0);
  out = Walk({"--opt", "1030=1", "--opt", "1049=0", dir / "zeros.7z"});
  EXPECT_NE(out.find("name=zeros child error 0x80040230"), std::string::npos) << out;
  EXPECT_NE(out.find("result 0 action"), std::string::npos) << out;
  out = Walk({"--opt", "1030=0", dir / "zeros.7z"});
  EXPECT_NE(out.find("depth=1 name=zeros engine=- type=0 action=0 result=0"), std::string::npos) << out;
  // Encrypted data and an encrypted header.
  ASSERT_EQ(Shell("cd src && 7zz a -bd -pkey ../enc.7z small >/dev/null && 7zz a -bd -pkey -mhe=on ../head.7z small "
                  ">/dev/null",
                  dir.path())
                .status,
            0);
  out = Walk({dir / "enc.7z"});
  EXPECT_NE(out.find("name=small child error 0x8004022a"), std::string::npos) << out;
  out = Walk({dir / "head.7z"});
  EXPECT_NE(out.find("engine=C7zEngine type=48 action=0 result=0x8004022a"), std::string::npos) << out;
}

TEST_F(SevenZipEngine, AnItemPastTheRatioHidesNoLaterItem) {
  // One solid folder: 40 MB of zeros, then a ZIP and a text. The zeros
  // pass the ratio and are not handed out; the folder is decoded through
  // them (in memory, and item by item through the cursor) to the items
  // after them, and those bytes count against the walk's budget as
  // written ones do.
  ASSERT_EQ(Shell("mkdir p && head -c 40000000 /dev/zero > p/a_zeros && echo payload > p/inner.txt && "
                  "cd p && zip -q inner.zip inner.txt && rm inner.txt && echo tail > z_last.txt && "
                  "7zz a -bd -ms=on -m0=LZMA2 ../padded.7z a_zeros inner.zip z_last.txt >/dev/null",
                  dir.path())
                .status,
            0);
  for (const char* mode : {"1042=0", "1042=1"}) {
    std::string out = Walk({"--opt", "1030=1", "--opt", "1049=0", "--opt", mode, dir / "padded.7z"});
    EXPECT_NE(out.find("name=a_zeros child error 0x80040230"), std::string::npos) << mode << out;
    EXPECT_NE(out.find("depth=2 name=inner.txt engine=- type=0 action=0 result=0"), std::string::npos) << mode << out;
    EXPECT_NE(out.find("depth=1 name=z_last.txt engine="), std::string::npos) << mode << out;
    EXPECT_NE(out.find("result 0 action 0"), std::string::npos) << mode << out;
    // 30 MB of budget: the 40 MB decoded on the way end the walk there.
    out = Walk({"--opt", "1030=1", "--opt", "1049=0", "--opt", mode, "--max-bytes", "30000000", dir / "padded.7z"});
    EXPECT_NE(out.find("result 0x80040231"), std::string::npos) << mode << out;
    EXPECT_EQ(out.find("name=inner.txt"), std::string::npos) << mode << out;
    EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << mode << out;
  }
}

// One solid folder of 94 KB: 420 MiB (600 MiB) of zeros, then a ZIP. The
// zeros' declared size passes the byte budget and is passed over; the ZIP
// behind it asks for all of it at once, far past the bomb multiple of the
// file's size: the walk ends as a bomb whatever budget it also passes, in
// memory and through a temporary file, and dectool fails.
TEST_F(SevenZipEngine, ASolidItemPastTheBombMultipleEndsAsABombFirst) {
  ASSERT_EQ(Shell("echo payload > inner.txt && zip -q inner.zip inner.txt && for n in 420 600; do "
                  "truncate -s ${n}M a_zeros$n && 7zz a -bd -mx1 -ms=64g solid$n.7z a_zeros$n inner.zip >/dev/null && "
                  "rm a_zeros$n && 7zz l solid$n.7z | grep -A1 a_zeros | grep -q inner.zip && 7zz l -slt solid$n.7z | grep -qx 'Blocks = 1'; done",
                  dir.path())
                .status,
            0);
  for (const char* file : {"solid420.7z", "solid600.7z"}) {
    for (const char* mode : {"1042=0", "1042=1"}) {
      for (const char* budget : {"419430400", "0"}) {
        auto r = Dectool({"walk", "--opt", mode, "--max-bytes", budget, dir / file});
        EXPECT_NE(r.out.find("result 0x80040235(DECERR_WALK_BOMB)"), std::string::npos) << file << mode << r.out;
        EXPECT_NE(r.status, 0) << file << " " << mode << " " << budget;
        EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
      }
    }
  }
}

TEST_F(SevenZipEngine, HostileHeadersEndQuickly) {
  ASSERT_EQ(Shell("mkdir h && echo hello > h/a.txt && echo world > h/b.txt && cd h && "
                  "7zz a -bd -mhc=off -m0=PPMd ../ppmd.7z a.txt b.txt >/dev/null && "
                  "7zz a -bd -mhc=off -m0=LZMA ../lzma.7z a.txt b.txt >/dev/null && cd .. && "
                  "python3 " + kPatch + " ppmd.7z ppmdmem.7z ppmd-mem FFFFFFDB && "
                  "python3 " + kPatch + " lzma.7z dict.7z lzma-dict FFFFFFFF && "
                  "python3 " + kPatch + " lzma.7z files.7z num-files 4294967296 && "
                  "python3 " + kPatch + " lzma.7z folders.7z num-folders 4294967296 && "
                  "python3 " + kPatch + " lzma.7z unpack.7z unpack-size 4294967296",
                  dir.path())
                .status,
            0);
  struct Row {
    const char* file;
    const char* expect;
  } rows[] = {
      // A pool beyond the PPMd budget is refused, not allocated.
      {"ppmdmem.7z", "name=a.txt child error 0x80040228"},
      // A 4 GiB dictionary over 6 bytes takes only what they need.
      {"dict.7z", "depth=1 name=b.txt engine=- type=0 action=0 result=0"},
      // Counts beyond the header's bytes: not an archive.
      {"files.7z", "files.7z engine=- type=48 action=0 result=0"},
      {"folders.7z", "folders.7z engine=- type=48 action=0 result=0"},
      // A 4 GiB folder of small items: no buffer of that size is taken.
      {"unpack.7z", "name=a.txt child error 0x80040228"},
  };
  for (const Row& row : rows) {
    double seconds = 0;
    const std::string out = Walk({dir / row.file}, &seconds);
    EXPECT_NE(out.find(row.expect), std::string::npos) << row.file << out;
    EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << row.file << out;
    EXPECT_LT(seconds, 2.0) << row.file;
  }
}

TEST_F(SevenZipEngine, AStartHeaderOfZerosIsReadFromTheHeaderAtTheEnd) {
  // A writer that died before it filled in the start header leaves zeros
  // there; 7zz finds the header in the file's last bytes and extracts
  // every member (with a warning), so the members are walked too, encoded
  // header or plain, and the archive is marked.
  const std::string zero =
      "python3 -c \"import sys; b=bytearray(open(sys.argv[1],'rb').read()); b[8:32]=bytes(24); "
      "open(sys.argv[2],'wb').write(b)\" ";
  for (const char* switches : {"-m0=LZMA2", "-m0=LZMA2 -mhc=off"}) {
    Make("whole.7z", switches);
    ASSERT_EQ(Shell(zero + "whole.7z zeroed.7z && rm whole.7z", dir.path()).status, 0);
    ExpectSameAs7zz(dir / "zeroed.7z");
    const std::string out = Walk({dir / "zeroed.7z"});
    EXPECT_NE(out.find("zeroed.7z engine=C7zEngine type=48 action=0 result=0"), std::string::npos) << out;
    EXPECT_NE(out.find("depth=1 name=dir/sub/inner.txt engine=- type=0 action=0 result=0"), std::string::npos)
        << switches << out;
  }
  // Zeros and nothing behind them: the empty archive it claims to be.
  ASSERT_EQ(Shell("python3 -c \"import sys; sys.stdout.buffer.write(b'7z\\xbc\\xaf\\x27\\x1c\\0\\4' + bytes(24))\" "
                  "> bare.7z",
                  dir.path())
                .status,
            0);
  const std::string bare = Walk({dir / "bare.7z"});
  EXPECT_NE(bare.find("bare.7z engine=C7zEngine type=48 action=0 result=0"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("depth=1"), std::string::npos) << bare;
}

TEST_F(SevenZipEngine, CorpusArchives) {
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "the public corpus is missing (set KOR_CORPUS)";
  const std::string lib = corpus + "/7z/libarchive/test_read_format_7zip_";
  for (const char* f : {"bcj2_copy_lzma.7z", "bcj2_lzma1_2.7z", "bcj2_lzma2_2.7z", "bcj_bzip2.7z", "bcj_deflate.7z",
                        "bcj_lzma2.7z", "copy_2.7z", "deflate_powerpc.7z", "delta4_lzma1.7z", "delta_lzma2.7z",
                        "lzma1_lzma2.7z", "lzma2_arm.7z", "lzma2_sparc.7z", "packinfo_digests.7z", "ppmd.7z",
                        "ppmd_small_block.7z", "symbolic_name.7z", "empty_file.7z"}) {
    ExpectSameAs7zz(lib + f);
  }
  ExpectSameAs7zz(corpus + "/7z/commons-compress/bla.deflate.7z");
  struct Row {
    std::string file, expect;
  } rows[] = {
      {lib + "encryption.7z", "child error 0x8004022a"},
      {lib + "encryption_header.7z", "result=0x8004022a"},
      {lib + "zstd.7z", "child error 0x80040222"},
      {lib + "lzma2_arm64.7z", "child error 0x80040222"},
      {lib + "bcj2_lzma2_1.7z", "child error 0x80040222"},
      {lib + "sfx_boundary_pe.exe", "engine=C7zEngine type=48 action=0 result=0"},
      {lib + "entries_oom.7z", "action=0 result=0"},
      {lib + "folders_oom.7z", "action=0 result=0"},
      {lib + "malformed_numfiles_oom.7z", "action=0 result=0"},
      {corpus + "/7z/commons-compress/bla-nonames.7z", "result=0x80040228"},
  };
  for (const Row& row : rows) {
    double seconds = 0;
    const std::string out = Walk({row.file}, &seconds);
    EXPECT_NE(out.find(row.expect), std::string::npos) << row.file << out;
    EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << row.file << out;
    EXPECT_LT(seconds, 2.0) << row.file;
  }
}

}  // namespace

TEST_F(SevenZipEngine, DamagedBcj2MainStreamEndsWithADataError) {
  // BCJ2's main stream is decoded as BCJ2 takes it: damage inside it ends
  // the member with a data error, in memory and in temporary-file mode.
  ASSERT_EQ(Shell("seq 1 150000 > src/more", dir.path()).status, 0);
  for (const char* main : {"LZMA", "LZMA2"}) {
    const std::string archive = Make(std::string("d") + main + ".7z", std::string("-m0=BCJ2 -m1=") + main +
                                                                     " -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3");
    ASSERT_EQ(Shell("printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of='" + archive +
                        "' bs=1 seek=20000 conv=notrunc 2>/dev/null",
                    dir.path())
                  .status,
              0);
    for (bool temp : {false, true}) {
      std::vector<std::string> args{"--opt", "1001=1"};
      if (temp) args.insert(args.end(), {"--opt", "1042=1"});
      args.push_back(archive);
      const std::string out = Walk(args);
      EXPECT_NE(out.find("child error 0x80040228"), std::string::npos) << main << " " << temp << out;
      EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << out;
    }
  }
}
