// The RAR engine through dectool over archives written by rarwrite and the
// public corpus: extraction, the entry errors and limits, the host's answers
// and hostile inputs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/sanitizers.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kCfg = std::string(KOR_DECOMPOSER_SOURCE) + "/dec3.cfg";
const char kClean[] = "memory files left 0, temporary files left 0\n";

std::string Corpus() {
  const char* env = getenv("KOR_CORPUS");
  return env && *env ? env : std::string(KOR_DECOMPOSER_SOURCE) + "/../../shared/corpus";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void RarWrite(std::vector<std::string> args) {
  args.insert(args.begin(), testkit::ProgramPath("rarwrite"));
  auto r = testkit::Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

testkit::RunResult Dectool(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--cfg", kCfg});
  args.insert(args.begin(), testkit::ProgramPath("dectool"));
  return testkit::Run(args, "", std::chrono::seconds(120));
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RarEngineTest, StoredArchivesOfEveryFormatExtract) {
  testkit::ScratchDir dir;
  std::string big(300000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  std::ofstream(dir / "big.bin", std::ios::binary) << big;
  for (std::string format : {"14", "15", "50"}) {
    std::string archive = dir / ("s" + format + ".rar");
    RarWrite({"--format", format, archive, "a.txt=:first", "big.bin=" + (dir / "big.bin"), "empty=:"});
    std::string out = dir / ("out" + format);
    auto r = Dectool({"extract", "-o", out, archive});
    ASSERT_EQ(r.status, 0) << format << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "engine=CRAREngine")) << r.out;
    EXPECT_TRUE(Has(r.out, "extracted 3\n")) << r.out;
    EXPECT_TRUE(Has(r.out, kClean)) << r.out;
    EXPECT_EQ(Read(out + "/a.txt"), "first");
    EXPECT_EQ(Read(out + "/big.bin"), big);
    EXPECT_TRUE(Exists(out + "/empty"));
  }
}

TEST(RarEngineTest, NamesAreUtf8) {
  testkit::ScratchDir dir;
  for (std::string format : {"15", "50"}) {
    std::string archive = dir / ("n" + format + ".rar");
    RarWrite({"--format", format, archive, "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC.txt=:x", "dir\\sub.txt=:y"});
    auto r = Dectool({"trace", archive});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "name=d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC.txt item=0 charset=10")) << r.out;
    // RAR 1.5 to 4.x separators become "/"; a 5.0 Windows name keeps none.
    EXPECT_TRUE(Has(r.out, format == "15" ? "name=dir/sub.txt" : "name=dir_sub.txt")) << r.out;
  }
}

TEST(RarEngineTest, EntryErrorsAndTheNextEntry) {
  testkit::ScratchDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> write;  // rarwrite arguments after the archive name
    std::vector<std::string> options;
    std::vector<std::string> want;
    std::vector<std::string> never;
  };
  const std::vector<Case> cases = {
      {"crc", {"--bad-crc", "bad=:xxxx", "--plain", "good=:ok"}, {},
       {"depth=1 name=bad child error 0x80040228", "depth=1 name=good engine=- type=0 action=0 result=0"}, {}},
      {"encrypted", {"--encrypt", "secret=:xxxxxxxxxxxxxxxx", "--plain", "open=:ok"}, {},
       {"name=secret child error 0x8004022a", "depth=1 name=open engine=-"}, {}},
      {"split-after", {"--split-after", "first=:part"}, {}, {"name=first child error 0x8004022b"}, {}},
      {"split-before", {"--split-before", "first=:part"}, {}, {"name=first child error 0x8004022c"}, {}},
      {"limit", {"big=:0123456789", "small=:0123"}, {"--max-extract", "5"},
       {"name=big child error 0x8004022e", "depth=1 name=small engine=-"}, {}},
      {"exactly-at-limit", {"five=:01234"}, {"--max-extract", "5"}, {"depth=1 name=five engine=-"}, {"child error"}},
      // Past the ratio by its declared sizes: passed over, and the walk
      // goes on.
      {"ratio-precheck", {"--unpacked", "40000000", "--packed", "4", "big=:xxxx", "--plain", "next=:ok"},
       {"--opt", "1030=1", "--opt", "1049=0", "--opt", "1031=14", "--opt", "1035=30000000"},
       {"name=big child error 0x80040230", "depth=1 name=next engine=-"}, {"depth=1 name=big engine"}},
      {"unsupported-method", {"--method", "3", "--format", "15", "m=:xxxx", "--plain", "next=:ok"}, {},
       {"name=m child error 0x80040228", "depth=1 name=next engine=-"}, {}},
      // A 4 GB window is never made for a short entry; for a long one it
      // passes the window cap and fails for want of memory.
      {"dictionary-4gb-short", {"--method", "1", "--dict-bits", "15", "huge=:xxxx", "--plain", "next=:ok"}, {},
       {"name=huge child error 0x80040228", "depth=1 name=next engine=-"}, {}},
      // Without the walk's budget, which would pass these members over
      // unread.
      {"dictionary-4gb", {"--method", "1", "--dict-bits", "15", "--unpacked", "8589934592", "huge=:xxxx", "--plain", "next=:ok"},
       {"--opt", "1030=0", "--max-bytes", "0"}, {"name=huge child error 0x80040250", "depth=1 name=next engine=-"}, {}},
      {"huge-size", {"--unpacked", "9223372036854775807", "h=:xx", "--plain", "next=:ok"},
       {"--opt", "1030=0", "--max-bytes", "0"},
       {"depth=1 name=h engine=-", "depth=1 name=next engine=-"}, {}},
  };
  for (const Case& c : cases) {
    std::string archive = dir / (c.name + ".rar");
    std::vector<std::string> w{archive};
    w.insert(w.end(), c.write.begin(), c.write.end());
    RarWrite(w);
    std::vector<std::string> args{"walk"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(archive);
    auto r = Dectool(args);
    for (const std::string& want : c.want) EXPECT_TRUE(Has(r.out, want)) << c.name << ":\n" << r.out;
    for (const std::string& never : c.never) EXPECT_FALSE(Has(r.out, never)) << c.name << ":\n" << r.out;
    EXPECT_TRUE(Has(r.out, kClean)) << c.name << ":\n" << r.out;
  }
}

TEST(RarEngineTest, LoneVolumePartsOpenNoOtherFile) {
  testkit::ScratchDir dir;
  std::string archive = dir / "vol.part1.rar";
  RarWrite({"--volume", archive, "--split-after", "first=:part"});
  auto r = Dectool({"trace", archive});
  EXPECT_TRUE(Has(r.out, "error=0x8004022b")) << r.out;
  // Only the volume itself is opened: never a next volume.
  for (size_t p = r.out.find("dec_fopen " + dir.path()); p != std::string::npos;
       p = r.out.find("dec_fopen " + dir.path(), p + 1)) {
    EXPECT_EQ(r.out.compare(p, 10 + archive.size() + 1, "dec_fopen " + archive + " "), 0) << r.out.substr(p, 80);
  }
}

TEST(RarEngineTest, EncryptedHeadersEndTheContainer) {
  testkit::ScratchDir dir;
  for (std::string format : {"15", "50"}) {
    std::string archive = dir / ("h" + format + ".rar");
    RarWrite({"--format", format, "--encrypted-headers", archive, "a=:x"});
    auto r = Dectool({"trace", archive});
    EXPECT_TRUE(Has(r.out, "result 0x8004022a")) << r.out;
    EXPECT_TRUE(Has(r.out, "OnPasswordNeeded")) << r.out;
    EXPECT_FALSE(Has(r.out, "OnContainerEnd")) << r.out;
  }
}

TEST(RarEngineTest, NotRarIsMalformedOnlyWhenAsked) {
  testkit::ScratchDir dir;
  // Typed as RAR by its marker, but no RAR 5.0 marker (its eighth byte is
  // not 0).
  std::ofstream(dir / "later.rar", std::ios::binary) << std::string("Rar!\x1A\x07\x01\x05", 8) << std::string(64, '\0');
  auto r = Dectool({"walk", "--opt", "1027=0", dir / "later.rar"});
  EXPECT_TRUE(Has(r.out, "result 0 action 0")) << r.out;
  EXPECT_FALSE(Has(r.out, "CRAREngine")) << r.out;
  r = Dectool({"walk", "--opt", "1027=1", "--opt", "1041=0", dir / "later.rar"});
  EXPECT_TRUE(Has(r.out, "0x80040223")) << r.out;
}

TEST(RarEngineTest, HostAnswers) {
  testkit::ScratchDir dir;
  std::string archive = dir / "a.rar";
  RarWrite({archive, "a=:x", "b=:y"});
  std::ofstream(dir / "new") << "new";
  auto r = Dectool({"rebuild", "--delete", "a", "-o", dir / "out", archive});
  EXPECT_TRUE(Has(r.out, "result 0 action 3")) << r.out;
  r = Dectool({"rebuild", "--replace", "a=" + (dir / "new"), "-o", dir / "out", archive});
  EXPECT_TRUE(Has(r.out, "0x8004025c")) << r.out;
  EXPECT_TRUE(Has(r.out, kClean)) << r.out;
}

TEST(RarEngineTest, DeclinedSolidMemberLeavesLaterOnesIntact) {
  std::string file = Corpus() + "/rar/libarchive/test_read_format_rar5_multiple_files_solid.rar";
  if (!Exists(file)) GTEST_SKIP() << "corpus not found (set KOR_CORPUS)";
  testkit::ScratchDir dir;
  auto all = Dectool({"extract", "-o", dir / "all", file});
  ASSERT_TRUE(Has(all.out, "extracted 4")) << all.out;
  auto r = Dectool({"extract", "--decline", "test1.bin", "-o", dir / "some", file});
  EXPECT_TRUE(Has(r.out, "extracted 3")) << r.out;
  EXPECT_FALSE(Has(r.out, "child error")) << r.out;
  for (const char* name : {"test2.bin", "test3.bin", "test4.bin"}) {
    EXPECT_EQ(Read(dir / (std::string("some/") + name)), Read(dir / (std::string("all/") + name))) << name;
  }
  // Stopped by the limit inside the stream, the entries after it fail.
  r = Dectool({"walk", "--max-extract", "1000", file});
  EXPECT_TRUE(Has(r.out, "name=test1.bin child error 0x8004022e")) << r.out;
  EXPECT_TRUE(Has(r.out, "name=test2.bin child error 0x80040228")) << r.out;
}

// Corpus members equal what bsdtar reads from the same archives.
TEST(RarEngineTest, CorpusRar5MatchesBsdtar) {
  std::string base = Corpus() + "/rar";
  if (!Exists(base)) GTEST_SKIP() << "corpus not found (set KOR_CORPUS)";
  if (testkit::Run({"sh", "-c", "command -v bsdtar"}).status != 0) GTEST_SKIP() << "bsdtar missing";
  testkit::ScratchDir dir;
  int n = 0;
  for (const char* name : {"libarchive/test_read_format_rar5_compressed.rar", "libarchive/test_read_format_rar5_stored.rar",
                           "libarchive/test_read_format_rar5_blake2.rar", "libarchive/test_read_format_rar5_arm.rar",
                           "libarchive/test_read_format_rar5_multiple_files_solid.rar",
                           "libarchive/test_read_format_rar5_solid.rar", "libarchive/test_read_format_rar5_win32.rar",
                           "rar-test-files/testfile.rar5.rar", "rar-test-files/testfile.rar5.solid.rar"}) {
    std::string file = base + "/" + name;
    std::string out = dir / ("o" + std::to_string(n));
    std::string ref = dir / ("r" + std::to_string(n++));
    auto r = Dectool({"extract", "-o", out, file});
    ASSERT_EQ(r.status, 0) << name << "\n" << r.out;
    ASSERT_EQ(mkdir(ref.c_str(), 0700), 0);
    testkit::Run({"bsdtar", "-xf", file, "-C", ref});
    // Each of our members beside bsdtar's file of the same name, if any.
    std::map<std::string, std::string> theirs;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ref)) {
      if (e.is_regular_file()) theirs.emplace(e.path().filename().string(), e.path().string());
    }
    size_t compared = 0;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      auto it = theirs.find(e.path().filename().string());
      if (!e.is_regular_file() || it == theirs.end()) continue;
      EXPECT_EQ(Read(e.path()), Read(it->second)) << name << ": " << e.path();
      ++compared;
    }
    EXPECT_GT(compared, 0u) << name;
    EXPECT_TRUE(Has(r.out, kClean)) << name;
  }
}

// The same files packed by RAR 3 and 5 (plain, solid, recovery record,
// locked, authenticity, behind a Windows self-extractor stub found by its
// start offset): every member equals its source file.
TEST(RarEngineTest, CorpusMembersEqualTheirSources) {
  std::string base = Corpus() + "/rar/rar-test-files";
  if (!Exists(base + "/sources")) GTEST_SKIP() << "corpus not found (set KOR_CORPUS)";
  testkit::ScratchDir dir;
  int n = 0;
  for (const char* v : {"rar3", "rar5"}) {
    // The comic-book and self-extractor samples hold two members, the others one.
    for (const char* kind : {".rar", ".solid.cbr", ".rr.rar", ".locked.rar", ".wincon.sfx.exe", ".av.rar"}) {
      std::string name = std::string("testfile.") + v + kind;
      if (!Exists(base + "/" + name)) continue;  // authenticity samples exist for RAR 3 only
      std::string out = dir / ("o" + std::to_string(n++));
      auto r = Dectool({"extract", "-o", out, base + "/" + name});
      ASSERT_EQ(r.status, 0) << name << "\n" << r.out;
      EXPECT_FALSE(Has(r.out, "child error")) << name << "\n" << r.out;
      size_t same = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        std::string source = base + "/sources/" + e.path().filename().string();
        EXPECT_TRUE(Exists(source) && Read(e.path()) == Read(source)) << name << ": " << e.path();
        ++same;
      }
      EXPECT_EQ(same, Has(kind, "cbr") || Has(kind, "sfx") ? 2u : 1u) << name << "\n" << r.out;
      EXPECT_TRUE(Has(r.out, kClean)) << name;
    }
  }
  EXPECT_EQ(n, 11);
}

// RAR 1.5, 2.0 and 2.9 archives of the corpus: every member extracts and passes its
// stored CRC-32 (the engine checks it; a mismatch is an entry error).
TEST(RarEngineTest, CorpusRar29MembersPassTheirChecksums) {
  std::string base = Corpus() + "/rar";
  if (!Exists(base)) GTEST_SKIP() << "corpus not found (set KOR_CORPUS)";
  struct Case {
    const char* file;
    int members;
  };
  testkit::ScratchDir dir;
  for (const Case& c : {Case{"rarfile/rar3-solid.rar", 2}, Case{"rarfile/rar3-subdirs.rar", 4},
                        Case{"rarfile/rar3-versions.rar", 3}, Case{"rarfile/rar3-comment-plain.rar", 2},
                        Case{"rarfile/rar2-unix-owner.rar", 1}, Case{"rarfile/rar15-comment.rar", 2},
                        Case{"rarfile/rar15-comment-lock.rar", 2}, Case{"rarfile/rar202-comment-nopsw.rar", 2},
                        Case{"libarchive/test_read_format_rar.rar", 3},
                        Case{"libarchive/test_read_format_rar_compress_normal.rar", 4},
                        Case{"libarchive/test_read_format_rar_filter.rar", 1},
                        Case{"libarchive/test_read_format_rar_binary_data.rar", 2},
                        Case{"libarchive/test_read_format_rar_multi_lzss_blocks.rar", 1},
                        Case{"libarchive/test_read_format_rar3_lowdist_reset.rar", 1},
                        // PPM blocks (order and pool from the stream) turning into LZ blocks.
                        Case{"libarchive/test_read_format_rar_ppmd_lzss_conversion.rar", 1}}) {
    // Without the bomb bound: the PPM test file inflates past it.
    auto r = Dectool({"walk", "--opt", "1030=0", "--opt", "1049=0", base + "/" + c.file});
    EXPECT_FALSE(Has(r.out, "child error")) << c.file << "\n" << r.out;
    size_t found = 0;
    for (size_t p = r.out.find("depth=1 "); p != std::string::npos; p = r.out.find("depth=1 ", p + 1)) ++found;
    EXPECT_EQ(found, size_t(c.members)) << c.file << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, kClean)) << c.file;
  }
}

// Encrypted corpus archives: with the right passwords every member passes
// its checksum (the RAR 2.0 cipher, RAR 2.9 AES, RAR 5.0 AES with check value and keyed
// BLAKE2sp); without, each encrypted member reports 0x8004022a and the
// next one follows; a wrong password is asked again and then reported.
TEST(RarEngineTest, EncryptedMembersWithAndWithoutPasswords) {
  std::string base = Corpus() + "/rar";
  if (!Exists(base)) GTEST_SKIP() << "corpus not found (set KOR_CORPUS)";
  struct Case {
    const char* file;
    std::vector<std::string> passwords;
    std::vector<std::string> expect;  // per member: "" passes, else the reported code
  };
  const std::string p = "password";
  const std::vector<Case> cases = {
      {"libarchive/test_read_format_rar4_encrypted.rar", {p, p, p, "password2"}, {"", "", "", ""}},
      {"libarchive/test_read_format_rar5_encrypted.rar", {p, p, p, "password2"}, {"", "", "", ""}},
      {"libarchive/test_read_format_rar4_solid_encrypted.rar", {p}, {"", "", "", ""}},
      {"libarchive/test_read_format_rar5_solid_encrypted.rar", {p}, {"", "", "", ""}},
      {"libarchive/test_read_format_rar_encryption_data.rar", {"12345678", "12345678"}, {"", ""}},
      {"rarfile/rar5-psw-blake.rar", {p, p}, {"", ""}},
      {"rarfile/rar202-comment-psw.rar", {p, p}, {"", ""}},  // the RAR 2.0 block cipher
      {"rarfile/rar202-comment-psw.rar", {"wrong", "wrong", "wrong", p}, {"0x8004022a", ""}},
      {"libarchive/test_read_format_rar5_encrypted.rar", {}, {"", "0x8004022a", "", "0x8004022a"}},
      {"libarchive/test_read_format_rar4_encrypted.rar", {}, {"", "0x8004022a", "", "0x8004022a"}},
      {"rarfile/rar5-psw.rar", {"wrong", "wrong", "wrong"}, {"0x8004022a", "0x8004022a"}},
      // Enciphered headers (RAR 2.9 and 5.0): the password opens the names.
      {"libarchive/test_read_format_rar_encryption_header.rar", {"12345678"}, {"", ""}},
      {"libarchive/test_read_format_rar4_solid_encrypted_filenames.rar", {p}, {"", "", "", ""}},
      {"libarchive/test_read_format_rar5_encrypted_filenames.rar", {p}, {"", "", "", ""}},
      {"rarfile/rar3-comment-hpsw.rar", {"wrong", p}, {"", ""}},
      {"rarfile/rar5-hpsw.rar", {"wrong", p}, {"", ""}},
      {"libarchive/test_read_format_rar4_encrypted.rar", {"wrong", "wrong", "wrong", p, "password2"},
       {"", "0x8004022a", "", ""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"walk"};
    for (const std::string& pw : c.passwords) args.insert(args.end(), {"--password", pw});
    args.push_back(base + "/" + c.file);
    auto r = Dectool(args);
    std::vector<std::string> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("depth=1 ", 0) != 0) continue;
      size_t at = line.find("child error ");
      got.push_back(at == std::string::npos ? "" : line.substr(at + 12, 10));
    }
    EXPECT_EQ(got, c.expect) << c.file << " with " << c.passwords.size() << " passwords\n" << r.out;
    EXPECT_FALSE(Has(r.out, "result 0x")) << c.file << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, kClean)) << c.file;
  }
}

// Enciphered headers without a password, or with three wrong ones, end
// the container with 0x8004022a.
TEST(RarEngineTest, EncipheredHeadersWithoutTheirPassword) {
  std::string base = Corpus() + "/rar";
  if (!Exists(base)) GTEST_SKIP() << "corpus not found (set KOR_CORPUS)";
  for (const char* file : {"rarfile/rar3-comment-hpsw.rar", "rarfile/rar5-hpsw.rar"}) {
    for (int wrong : {0, 3}) {
      std::vector<std::string> args{"walk"};
      for (int i = 0; i < wrong; ++i) args.insert(args.end(), {"--password", "wrong" + std::to_string(i)});
      args.insert(args.end(), {"--password", "password", base + "/" + file});
      if (wrong == 0) args.erase(args.end() - 3, args.end() - 1);
      auto r = Dectool(args);
      EXPECT_TRUE(Has(r.out, "result 0x8004022a")) << file << "\n" << r.out;
      EXPECT_FALSE(Has(r.out, "depth=1 ")) << file << "\n" << r.out;
      EXPECT_TRUE(Has(r.out, kClean)) << file;
    }
  }
}

// Hostile inputs end with a code, quickly, in bounded memory, leaving no
// file behind.
TEST(RarEngineTest, HostileInputsEndCleanly) {
  std::vector<std::string> files;
  testkit::ScratchDir dir;
  std::string lib = Corpus() + "/rar/libarchive";
  if (Exists(lib)) {
    for (const char* name : {"ppmd_use_after_free", "ppmd_use_after_free2", "invalid1", "overflow",
                             "unbound_staticdata", "endarc_huge", "symlink_huge", "newsub_huge"}) {
      files.push_back(lib + "/test_read_format_rar_" + name + ".rar");
    }
    for (const char* name : {"bad_tables", "decode_number_out_of_bounds_read", "distance_overflow",
                             "invalid_dict_reference", "leftshift1", "leftshift2", "readtables_overflow",
                             "truncated_huff", "window_buf_and_size_desync", "different_winsize_on_merge",
                             "block_size_is_too_small", "bytes_remaining_underflow", "loop_bug",
                             "unpacked_size_exceeds_declared", "arm_filter_on_window_boundary"}) {
      files.push_back(lib + "/test_read_format_rar5_" + name + ".rar");
    }
  }
  RarWrite({dir / "vint4.rar", "--vint4", "a=:x"});
  RarWrite({dir / "nameless.rar", "--format", "14", "=:x"});
  std::vector<std::string> chain{dir / "chain.rar", "--solid", "--method", "1", "--unpacked", "4294967296"};
  for (int i = 0; i < 1000; ++i) chain.push_back("g" + std::to_string(i) + "=:garbage bytes");
  RarWrite(chain);
  // Hand-built compressed streams: a filter program that never ends (its
  // run stops when the instruction budget is spent and the block is written
  // as the machine left it), one filter record past the 8,192 allowed and a
  // 5.0 filter over 2^32-1 bytes (each of these two fails with its own
  // code); and the delta filter over 2^32-1 channels. Every one ends within
  // the CPU limit below and the member after it is read.
  for (const char* kind : {"vm-loop", "filters-8193", "filter50-4g"}) {
    std::string file = dir / (std::string(kind) + ".rar");
    RarWrite({file, "--stream", kind, "bad=:x", "--plain", "next=:ok"});
    files.push_back(file);
  }
  // The control: the same kind of stream with a filter that only returns
  // extracts whole, so the hostile ones fail for what they hold.
  RarWrite({dir / "vm-ret.rar", "--stream", "vm-ret", "good=:x"});
  auto control = Dectool({"extract", "-o", dir / "control", dir / "vm-ret.rar"});
  EXPECT_EQ(control.status, 0) << control.out << control.err;
  EXPECT_EQ(testkit::ReadFile(dir / "control/good"), std::string(64, 'A')) << control.out;
  // The standard delta filter asked for 2^32-1 channels runs one per byte.
  RarWrite({dir / "delta-r0.rar", "--stream", "delta-r0", "d=:x"});
  auto delta = Dectool({"extract", "-o", dir / "delta", dir / "delta-r0.rar"});
  EXPECT_EQ(delta.status, 0) << delta.out << delta.err;
  EXPECT_EQ(testkit::ReadFile(dir / "delta/d"), std::string(16, char(0xBF)) + std::string(48, 'A')) << delta.out;
  files.push_back(dir / "delta-r0.rar");
  files.insert(files.end(), {dir / "vint4.rar", dir / "chain.rar"});
  const std::string limit = testkit::kUnderSanitizer ? "" : "ulimit -v 2000000; ";
  for (const std::string& file : files) {
    auto r = testkit::Run({"sh", "-c",
                           limit + "exec '" + testkit::ProgramPath("dectool") + "' walk --cfg '" + kCfg + "' '" +
                               file + "'"});
    EXPECT_LT(r.cpuSeconds, 2.0) << file;  // CPU time: a busy machine does not stretch it
    EXPECT_LT(r.status, 2) << file << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, kClean)) << file << "\n" << r.out;
    const std::string base = file.substr(file.rfind('/') + 1);
    if (base == "filters-8193.rar" || base == "filter50-4g.rar") {
      EXPECT_TRUE(Has(r.out, "name=bad child error 0x80040228")) << file << "\n" << r.out;
    }
    if (base == "vm-loop.rar") {
      EXPECT_TRUE(Has(r.out, "depth=1 name=bad engine=-")) << file << "\n" << r.out;
    }
    if (base == "vm-loop.rar" || base == "filters-8193.rar" || base == "filter50-4g.rar") {
      EXPECT_TRUE(Has(r.out, "depth=1 name=next engine=-")) << file << "\n" << r.out;
    }
  }
}

}  // namespace
