// Engine 4 through dectool: members equal `cabextract` for gcab's stored
// and MSZIP cabinets and for the public corpus (LZX, Quantum, reserves);
// a malformed header, folder types 15 and 4, a set part, many files over
// one range and the corpus's hostile cabinets end with their codes, each
// quickly and leaving nothing behind.
#include <gtest/gtest.h>

#include <chrono>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

const std::string kMkcab = kSource + "/engines/cab/tests/mkcab.py";

class CabEngine : public ::testing::Test {
 protected:
  // Every file cabextract gives is among the members dectool extracts.
  void ExpectSameAsCabextract(const std::string& cabinet) {
    const std::string tag = std::to_string(++count_);
    auto r = Shell("mkdir -p ours" + tag + " theirs" + tag + "; cd theirs" + tag + " && cabextract -q '" + cabinet +
                       "' >/dev/null 2>&1; find . -type f | wc -l",
                   dir.path());
    ASSERT_EQ(r.status, 0) << cabinet;
    EXPECT_NE(r.out, "0\n") << cabinet;
    Dectool({"extract", "-o", dir / ("ours" + tag + "/x"), cabinet});
    // Both sides summed once: one md5sum per side, not one per file.
    auto check = Shell("cd theirs" + tag + " && find ../ours" + tag + " -type f -exec md5sum {} + > ../ours" + tag +
                           ".sums; find . -type f -exec md5sum {} + | "
                           "awk 'NR == FNR { have[$1]; next } !($1 in have) { print \"missing \" $2 }' ../ours" +
                           tag + ".sums -",
                       dir.path());
    EXPECT_EQ(check.out, "") << cabinet;
  }
  // dectool walk's output and the CPU time it took.
  std::string Walk(const std::string& file, double* seconds, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"walk"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    auto r = Dectool(args);
    *seconds = r.cpuSeconds;  // CPU time: a busy machine does not stretch it
    return r.out;
  }
  testkit::ScratchDir dir;
  int count_ = 0;
};

TEST_F(CabEngine, MembersEqualCabextract) {
  ASSERT_EQ(Shell("seq 1 50000 > numbers; head -c 100000 /dev/urandom > noise; echo small > small; "
                  "gcab -c stored.cab numbers noise small; gcab -c -z mszip.cab numbers noise small",
                  dir.path())
                .status,
            0);
  ExpectSameAsCabextract(dir / "stored.cab");
  ExpectSameAsCabextract(dir / "mszip.cab");
  const std::string corpus = CorpusDir();
  if (corpus.empty()) {
    printf("the public corpus is missing (set KOR_CORPUS): its cabinets are left out\n");
    return;
  }
  for (const char* f : {"libmspack/cabd/mszip_lzx_qtm.cab", "libmspack/cabd/normal_2files_1folder.cab",
                        "libmspack/cabd/normal_2files_2folders.cab", "libmspack/cabd/reserve_HFD.cab",
                        "libmspack/cabd/reserve_-F-.cab", "libarchive/test_read_format_cab_1.cab",
                        "libarchive/test_read_format_cab_2.cab", "libarchive/test_read_format_cab_3.cab",
                        "libarchive/test_read_format_cab_lzx_16bit.cab", "libarchive/test_read_format_cab_lzx_e8.cab",
                        "libarchive/test_read_format_cab_lzx_literal_control.cab"}) {
    ExpectSameAsCabextract(corpus + "/cab/" + f);
  }
}

TEST_F(CabEngine, HostileCabinetsEndWithTheirCodes) {
  ASSERT_EQ(Shell("python3 " + kMkcab + " reserve.cab --reserve 60001; python3 " + kMkcab +
                      " type15.cab --type 15; python3 " + kMkcab + " type4.cab --type 4; python3 " + kMkcab +
                      " many.cab --files 1000 --size 100000000 --mszip; python3 " + kMkcab +
                      " next.cab --flags 2 --size 70000",
                  dir.path())
                .status,
            0);
  struct Row {
    std::string file, expect;
    std::vector<std::string> extra;
  } rows[] = {{"reserve.cab", "result 0x80040223", {}},
              {"type15.cab", "result 0x80040222", {}},
              {"type4.cab", "result 0x80040223", {}},
              // One folder range claimed by 1,000 files: the first is
              // extracted (past the bomb bound, here lifted), the others
              // are refused as malformed.
              {"many.cab", "name=f0999.bin child error 0x80040223", {"--opt", "1049=0", "--opt", "1030=0"}},
              {"many.cab", "name=f0000.bin child error 0x80040230", {"--opt", "1030=1", "--opt", "1049=0"}}};
  for (const Row& row : rows) {
    double seconds = 0;
    const std::string out = Walk(dir / row.file, &seconds, row.extra);
    EXPECT_NE(out.find(row.expect), std::string::npos) << row.file << out;
    const bool firstExtracted = !row.extra.empty() && row.extra.back() == "1030=0";
    EXPECT_EQ(out.find("depth=1 name=f0000.bin engine") != std::string::npos, firstExtracted) << row.file << out;
    EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << row.file << out;
    EXPECT_LT(seconds, 2.0) << row.file;
  }
  const std::string corpus = CorpusDir();
  if (corpus.empty()) return;
  // A part of a set: its files go on into a cabinet that is never opened.
  double seconds = 0;
  std::string out = Walk(corpus + "/cab/libmspack/cabd/multi_basic_pt1.cab", &seconds);
  EXPECT_NE(out.find("child error 0x8004022b"), std::string::npos) << out;
  for (const char* f : {"cve-2010-2800-mszip-infinite-loop.cab", "cve-2014-9556-qtm-infinite-loop.cab",
                        "cve-2014-9732-folders-segfault.cab", "cve-2015-4470-mszip-over-read.cab",
                        "cve-2015-4471-lzx-under-read.cab", "cve-2017-11423-fname-overread.cab",
                        "cve-2018-18584-qtm-max-size-block.cab", "lzx-main-tree-no-lengths.cab",
                        "lzx-premature-matches.cab", "filename-read-violation-1.cab", "hidden-file-beyond-eof.cab"}) {
    out = Walk(corpus + "/cab/libmspack/cabd/" + f, &seconds);
    EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << f << out;
    EXPECT_LT(seconds, 2.0) << f;
  }
}

// The earlier files of a folder that are not handed out (here past the
// size limit) are decoded on the way to a later one: the later files come
// out whole, and what was decoded through counts against the walk's
// budget, so a small cabinet declaring huge earlier files costs at most
// the budget.
TEST_F(CabEngine, FilesDecodedThroughCostTheWalksBudget) {
  ASSERT_EQ(Shell("head -c 60000000 /dev/zero > zeros && echo after the zeros > small && "
                  "head -c 50000 /dev/urandom > noise && gcab -c -z big.cab zeros small noise && mkdir out",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"extract", "--max-extract", "1000000", "-o", dir / "out", dir / "big.cab"});
  EXPECT_NE(r.out.find("name=zeros child error 0x8004022e"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("extracted 2"), std::string::npos) << r.out;
  auto same = Shell("cmp small out/small && cmp noise out/noise", dir.path());
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  double seconds = 0;
  const std::string out = Walk(dir / "big.cab", &seconds, {"--max-extract", "1000000", "--max-bytes", "30000000"});
  EXPECT_NE(out.find("name=small child error 0x80040231"), std::string::npos) << out;
  EXPECT_NE(out.find("result 0x80040231"), std::string::npos) << out;
  EXPECT_EQ(out.find("name=noise"), std::string::npos) << out;
  EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << out;
}

}  // namespace
