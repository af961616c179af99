// The ARJ main header search: a self-extracting stub of 499,990 bytes is
// searched through, one of 500,010 only in identification mode 3.
#include <gtest/gtest.h>

#include "decomposer/engines/arj/arjreader.h"
#include "decomposer/io/tests/iofixture.h"
#include "testkit/process.h"

namespace {

// Each row opens its file afresh and gives it to a new reader, so no search position carries over
// from one row to the next.
class ArjSearch : public IoFixture {};

TEST_F(ArjSearch, TheMainHeaderIsFoundWithinTheLimit) {
  const std::string mkarj = std::string(KOR_DECOMPOSER_SOURCE) + "/engines/arj/tests/mkarj.py";
  // The steps are chained with &&, so a failing tool gives a nonzero status and the assertion
  // below stops the test before a file is opened.
  auto r = testkit::Run({"bash", "-c",
                         "cd '" + scratch.path() + "' && echo hello > h.txt && arj a -y plain.arj h.txt >/dev/null && "
                         "python3 '" + mkarj + "' prefix near.exe 499990 plain.arj && python3 '" + mkarj +
                             "' prefix far.exe 500010 plain.arj"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Row {
    const char* file;
    uint32_t mode;
    // The expected offset, or -1 for no header found; far.exe has two rows that differ only in
    // mode.
    int64_t at;
  } rows[] = {{"near.exe", 0, 499990}, {"far.exe", 0, -1}, {"far.exe", 3, 500010}, {"plain.arj", 0, 0}};
  for (const Row& row : rows) {
    DecFile f = dec_fopen((scratch / row.file).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CArjReader reader(f, row.mode);
    EXPECT_EQ(reader.FindHeader(), row.at) << row.file << " mode " << row.mode;
    ArjItem main;
    if (row.at >= 0) {
      // ReadHeader is given no offset, so it relies on the FindHeader call just made on the same
      // reader.
      EXPECT_EQ(reader.ReadHeader(true, &main), kArjOk) << row.file;
    }
    dec_fclose(f);
  }
}

}  // namespace
