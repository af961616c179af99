// Memory files that stand for bytes a reader lends (a member in its
// archive's read-ahead): read where the bytes lie, never written there,
// copied when something writes the file or the lender takes them back.
#include <cerrno>
#include <cstring>
#include <string>

#include "decomposer/io/iofilter.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

class WatchingFilter : public CIOFilter {};

class LentBytesTest : public IoFixture {
 protected:
  void SetUp() override {
    IoFixture::SetUp();
    // The lender's bytes and the byte after them, which the loan may use.
    lender = Pattern(kSize, 3) + "Z";
    want = lender.substr(0, kSize);
  }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(lender.data()); }
  void Lend(const char* name, DecLoan* loan) {
    ASSERT_EQ(dec_lend_bytes(name, Bytes(), kSize, loan), 0) << name;
    ASSERT_TRUE(loan->Active());
  }

  static constexpr uint32_t kSize = 5000;
  std::string lender, want;
};

TEST_F(LentBytesTest, ReadWhereTheyLieAndGoneWithTheFile) {
  DecLoan loan;
  Lend("mem://lent", &loan);
  EXPECT_EQ(base->LentFiles(), 1u);
  EXPECT_EQ(Get("mem://lent"), want);
  struct stat64 st;
  ASSERT_EQ(dec_stat64("mem://lent", &st), 0);
  EXPECT_EQ(st.st_size, int64_t(kSize));

  DecFile r = dec_fopen("mem://lent", "rb");
  ASSERT_NE(r, nullptr);
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(dec_lent_bytes(r, &p, &n));
  EXPECT_EQ(p, Bytes()) << "no copy";
  EXPECT_EQ(n, kSize);
  ASSERT_EQ(dec_bytes_in_place(r, 100, 10, &p), 10u);
  EXPECT_EQ(p, Bytes() + 100);
  ASSERT_EQ(dec_fread_in_place(r, 8192, &p), size_t(kSize));
  EXPECT_EQ(p, Bytes());
  EXPECT_EQ(p[kSize], 0) << "the zero after the bytes, in the lender's byte";
  EXPECT_NE(dec_feof(r), 0);
  EXPECT_EQ(dec_fwrite("x", 1, 1, r), 0u) << "a reading stream writes nothing";
  EXPECT_EQ(dec_remove("mem://lent"), -1) << "open";
  dec_fclose(r);
  EXPECT_EQ(dec_remove("mem://lent"), 0);
  EXPECT_EQ(base->LentFiles(), 0u);
  EXPECT_EQ(lender.substr(0, kSize), want) << "the lender's bytes untouched";
  dec_end_loan(&loan);
  EXPECT_FALSE(loan.Active());
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(base->SpillCount(), 0u);
}

// Every open that may write copies the bytes first: the lender's stay as
// they are, the file's other streams see what was written.
TEST_F(LentBytesTest, AStreamThatMayWriteWorksOnACopy) {
  for (const char* mode : {"r+b", "ab", "wb", "w+b"}) {
    SCOPED_TRACE(mode);
    DecLoan loan;
    Lend("mem://lent", &loan);
    DecFile r = dec_fopen("mem://lent", "rb");
    ASSERT_NE(r, nullptr);
    DecFile w = dec_fopen("mem://lent", mode);
    ASSERT_NE(w, nullptr);
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    EXPECT_FALSE(dec_lent_bytes(w, &p, &n));
    EXPECT_FALSE(dec_lent_bytes(r, &p, &n)) << "the file's bytes are its own now";
    EXPECT_EQ(base->LentFiles(), 0u);
    ASSERT_EQ(dec_fwrite("XY", 1, 2, w), 2u);
    dec_fclose(w);
    const bool appends = mode[0] == 'a', truncates = mode[0] == 'w';
    const std::string now = truncates ? "XY" : appends ? want + "XY" : "XY" + want.substr(2);
    EXPECT_EQ(Rest(r), now);
    dec_fclose(r);
    EXPECT_EQ(Get("mem://lent"), now);
    EXPECT_EQ(lender, want + "Z");
    dec_end_loan(&loan);
    EXPECT_EQ(Get("mem://lent"), now);
    EXPECT_EQ(dec_remove("mem://lent"), 0);
  }
}

// A file still there when the lender takes its bytes back keeps them: in
// memory of its own, else on disk, else it fails its reads (never reads
// what the lender puts there next).
TEST_F(LentBytesTest, TheLoansEndLeavesAFileStillThereItsBytes) {
  struct Case {
    const char* what;
    uint32_t budget;
    bool diskRefused;
  } cases[] = {{"copied in memory", kDefaultMemoryBudget, false},
               {"copied to disk", 100, false},
               {"nowhere to go", 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecLoan loan;
    Lend("mem://kept", &loan);
    DecFile r = dec_fopen("mem://kept", "rb");
    ASSERT_NE(r, nullptr);
    char first[10];
    ASSERT_EQ(dec_fread(first, 1, sizeof first, r), sizeof first);
    files->SetMemoryBudget(c.budget);
    if (c.diskRefused) files->SetTempDirW(L"/tmp");
    dec_end_loan(&loan);
    files->SetMemoryBudget(kDefaultMemoryBudget);
    memset(lender.data(), 0xEE, lender.size());
    EXPECT_EQ(base->LentFiles(), 0u);
    if (c.diskRefused) {
      EXPECT_EQ(Rest(r), "");
      EXPECT_NE(dec_ferror(r), 0);
    } else {
      EXPECT_EQ(std::string(first, sizeof first) + Rest(r), want);
      EXPECT_EQ(dec_ferror(r), 0);
      EXPECT_EQ(TempFiles().size(), c.budget == 100 ? 1u : 0u);
    }
    dec_fclose(r);
    EXPECT_EQ(dec_remove("mem://kept"), 0);
    EXPECT_TRUE(TempFiles().empty());
    files->SetTempDir(tempDir.c_str());
    lender = want + "Z";
  }
}

// A real file asked for (a spill) holds the bytes; the lender's are never
// touched.
TEST_F(LentBytesTest, ARealFileHoldsTheBytes) {
  DecLoan loan;
  Lend("mem://lent", &loan);
  char real[4096];
  ASSERT_TRUE(files->GetRealFileName("mem://lent", real, sizeof real));
  EXPECT_EQ(ReadDisk(real), want);
  EXPECT_EQ(base->LentFiles(), 0u);
  EXPECT_EQ(Get("mem://lent"), want);
  dec_end_loan(&loan);
  EXPECT_EQ(dec_remove("mem://lent"), 0);
  EXPECT_EQ(lender, want + "Z");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(LentBytesTest, NoLoanWhereItCannotApply) {
  Put("mem://taken", "a");
  files->SetMemFileLimit(kSize - 1);
  DecLoan loan;
  EXPECT_EQ(dec_lend_bytes("mem://big", Bytes(), kSize, &loan), -1) << "past the per-file limit";
  files->SetMemFileLimit(kDefaultMemFileLimit);
  EXPECT_EQ(dec_lend_bytes("mem://taken", Bytes(), kSize, &loan), -1) << "a file of that name";
  EXPECT_EQ(Get("mem://taken"), "a");
  const std::string disk = scratch / "disk";
  EXPECT_EQ(dec_lend_bytes(disk.c_str(), Bytes(), kSize, &loan), -1) << "a path on disk";
  EXPECT_EQ(dec_lend_bytes("mem://empty", Bytes(), 0, &loan), -1) << "no bytes";
  const std::string longName = "mem://" + std::string(100, 'n');
  EXPECT_EQ(dec_lend_bytes(longName.c_str(), Bytes(), kSize, &loan), -1) << "a name the loan cannot keep";
  auto* filter = new WatchingFilter();
  DecAddIOFilter(filter);
  EXPECT_EQ(dec_lend_bytes("mem://watched", Bytes(), kSize, &loan), -1) << "an IO filter";
  DecRemoveIOFilter(filter);
  EXPECT_FALSE(loan.Active());
  EXPECT_EQ(base->LentFiles(), 0u);
  for (const char* name : {"mem://big", "mem://watched", "mem://empty"}) EXPECT_EQ(dec_access(name, F_OK), -1) << name;

  Lend("mem://one", &loan);
  EXPECT_EQ(dec_lend_bytes("mem://two", Bytes(), kSize, &loan), -1) << "one loan at a time";
  dec_end_loan(&loan);
  EXPECT_EQ(dec_remove("mem://one"), 0);
}

}  // namespace
