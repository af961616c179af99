// Set dates, sequence numbers and the requirements of the master content file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "definitions/defutils.h"
#include "definitions/tests/storefixture.h"

namespace {

using deftest::DefsHeader;
using deftest::Installation;
using deftest::Write;

struct Date {
  DuResult result;
  uint16_t year, month, day;
  uint32_t revision;
};

Date ReadDate(CDefUtils& du, const std::string& dir, bool text = false) {
  Date d{};
  // Values that no case expects. A 0 found after a failure was therefore written by GetDefDate and
  // not left over from here.
  d.year = d.month = d.day = 77;
  d.revision = 77;
  d.result = du.GetDefDate(dir.c_str(), &d.year, &d.month, &d.day, &d.revision, text);
  return d;
}

TEST(DefDates, CatalogDate) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  std::string set = inst.scratch / "set";
  std::filesystem::create_directories(set);
  // A valid header with another date: revision 9, month 2, day 2, year 120 counted from 1900, so
  // 2020-02-02. If a bad catalog date fell back to this file, the failing cases would return that
  // date.
  Write(set + "/virscan1.dat", DefsHeader(9, 2, 2, 120));
  // One good date, then a revision of zero, a date of seven digits and one with letters. Each
  // failure has to clear all four outputs as well as give the error.
  struct Case {
    const char* date;
    DuResult result;
    uint16_t year, month, day;
    uint32_t revision;
  } cases[] = {
      {"20240131.003", DU_S_OK, 2024, 1, 31, 3},
      {"20240131.000", DU_E_FILE_FORMAT, 0, 0, 0, 0},
      {"2024013.003", DU_E_FILE_FORMAT, 0, 0, 0, 0},  // no fall-back to the definitions file
      {"2024AB31.003", DU_E_FILE_FORMAT, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Write(set + "/catalog.dat", std::string("[verInfo]\nDate=") + c.date + "\n");
    Date d = ReadDate(du, set);
    EXPECT_EQ(d.result, c.result) << c.date;
    EXPECT_EQ(d.year, c.year) << c.date;
    EXPECT_EQ(d.month, c.month) << c.date;
    EXPECT_EQ(d.day, c.day) << c.date;
    EXPECT_EQ(d.revision, c.revision) << c.date;
  }
}

TEST(DefDates, DefinitionsFileHeader) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  std::string set = inst.scratch / "set";
  std::filesystem::create_directories(set);
  // Unlike the malformed dates in the test above, this value counts as no date at all, so the
  // definitions file is read instead.
  Write(set + "/catalog.dat", "[verInfo]\nDate=KeyMissing\n");
  // The name is in capitals, so the lookup has to ignore case.
  Write(set + "/VIRSCAN1.DAT", DefsHeader(3, 1, 31, 124));
  Date d = ReadDate(du, set);
  EXPECT_EQ(d.result, DU_S_OK);
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 31);
  EXPECT_EQ(d.revision, 3u);
  // Each header breaks one field: year 99 (1999), revision 1000, month 13 and day 0.
  for (const std::string& header : {DefsHeader(3, 1, 31, 99), DefsHeader(1000, 1, 31, 124), DefsHeader(3, 13, 1, 124),
                                    DefsHeader(3, 1, 0, 124)}) {
    Write(set + "/VIRSCAN1.DAT", header);
    d = ReadDate(du, set);
    EXPECT_EQ(d.result, DU_E_FILE_FORMAT);
    EXPECT_EQ(d.year, 0);
  }
  // Too short to hold a header, which is a read error and not a format error.
  Write(set + "/VIRSCAN1.DAT", "short");
  EXPECT_EQ(ReadDate(du, set).result, DU_E_VIRSCAN1_READ);
  // The text flag asks for virscant.dat, which does not exist yet, so the file with the other name
  // is not used in its place.
  EXPECT_EQ(ReadDate(du, set, true).result, DU_E_VIRSCAN1_OPEN);
  Write(set + "/virscant.dat", DefsHeader(5, 6, 7, 125));
  EXPECT_EQ(ReadDate(du, set, true).revision, 5u);
}

// A set in incoming is written by the store's group: a FIFO under the
// definitions file's name, in any case, is not a file to date the set by,
// and does not keep the root reader waiting for a writer.
TEST(DefDates, AFifoIsNoDefinitionsFile) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  std::string set = inst.scratch / "set";
  std::filesystem::create_directories(set);
  Write(set + "/catalog.dat", "[Files]\nvirscan1.dat\n");
  // Both spellings are taken by FIFOs, so neither the exact name nor a search without regard to
  // case can find a regular file.
  ASSERT_EQ(mkfifo((set + "/virscan1.dat").c_str(), 0660), 0);
  ASSERT_EQ(mkfifo((set + "/VIRSCAN1.DAT").c_str(), 0660), 0);
  // Reads the date on another thread, so that a blocked open becomes a test failure after 20
  // seconds and not a hang.
  auto dateWithin = [&] {
    // The launch policy is needed: a deferred task would not start until get, and wait_for would
    // not report it as ready.
    auto read = std::async(std::launch::async, [&] { return ReadDate(du, set); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      for (const char* name : {"/virscan1.dat", "/VIRSCAN1.DAT"}) {
        // Opening the write end lets a blocked reader go on, and closing it gives that reader an
        // end of file. Without this get below would wait for ever. O_NONBLOCK makes the open fail
        // at once when nobody reads, hence the check before close.
        int writer = open((set + name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) close(writer);
      }
      ADD_FAILURE() << "dating the set waits on a FIFO";
    }
    return read.get();
  };
  EXPECT_EQ(dateWithin().result, DU_E_VIRSCAN1_OPEN);
  // A regular file in the other case is still found past the FIFO.
  std::filesystem::remove(set + "/VIRSCAN1.DAT");
  // The FIFO in small letters is still there, so the search has to go on after meeting it.
  Write(set + "/VIRSCAN1.DAT", DefsHeader(3, 1, 31, 124));
  Date d = dateWithin();
  EXPECT_EQ(d.result, DU_S_OK);
  EXPECT_EQ(d.revision, 3u);
}

TEST(DefDates, MinimumSequenceNumber) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  std::string set = inst.AddSet("20240131.003");
  // The date becomes a number from the two-digit year, month, day and three-digit revision:
  // 20240131.003 gives 240131003. A number equal to the minimum is enough.
  EXPECT_TRUE(du.DefsAreAboveMinimumSequenceNumber(set.c_str(), 240131003));
  EXPECT_FALSE(du.DefsAreAboveMinimumSequenceNumber(set.c_str(), 240131004));
  // A set that cannot be dated fails even a minimum of 0, and so does an empty path.
  EXPECT_FALSE(du.DefsAreAboveMinimumSequenceNumber((inst.defs + "/none").c_str(), 0));
  EXPECT_FALSE(du.DefsAreAboveMinimumSequenceNumber("", 0));
}

TEST(DefDates, GenerationIds) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  std::string set = inst.scratch / "set";
  std::filesystem::create_directories(set);
  Write(set + "/catalog.dat", "[verInfo]\nGenerationId=3,5,7\n");
  EXPECT_TRUE(du.DefsCompatibleWithGenerationIdList(set.c_str(), 5));
  EXPECT_TRUE(du.DefsCompatibleWithGenerationIdList(set.c_str(), 7));
  EXPECT_FALSE(du.DefsCompatibleWithGenerationIdList(set.c_str(), 4));
  // 0 is not a valid id in the list, so it does not match even a request for 0.
  Write(set + "/catalog.dat", "[verInfo]\nGenerationId=0\n");
  EXPECT_FALSE(du.DefsCompatibleWithGenerationIdList(set.c_str(), 0));
  // An out-of-range id does not hide the valid ones after it.
  Write(set + "/catalog.dat", "[verInfo]\nGenerationId=99999999999999999999999,5\n");
  EXPECT_TRUE(du.DefsCompatibleWithGenerationIdList(set.c_str(), 5));
  // Without the key the set fits a request for 0 and no other id tried here.
  Write(set + "/catalog.dat", "[verInfo]\nDate=20240131.003\n");
  EXPECT_TRUE(du.DefsCompatibleWithGenerationIdList(set.c_str(), 0));
  EXPECT_FALSE(du.DefsCompatibleWithGenerationIdList(set.c_str(), 1));
}

TEST(DefDates, MasterContentRequirements) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  // Starts at 9 so that the 0 expected after the failed call shows the output was cleared.
  uint32_t id = 9;
  uint64_t minimum = 9;
  EXPECT_FALSE(du.GetRequiredGenerationId(&id));
  EXPECT_EQ(du.m_LastResult, DU_E_MASTERCONTENT_FILE_NOT_FOUND);
  EXPECT_EQ(id, 0u);
  std::string master = inst.base + "/contentmetadata.dat";
  // Each definitions type has its own section. The one for foo has a negative minimum and no
  // generation id, and both are reported as not found.
  Write(master, "[virusdefs]\nRequiredGenerationId=4\nMinimumSequenceNumber=240131003\n[foo]\nMinimumSequenceNumber=-5\n");
  EXPECT_TRUE(du.GetRequiredGenerationId(&id));
  EXPECT_EQ(id, 4u);
  EXPECT_TRUE(du.GetMinimumSequenceNumber(&minimum));
  EXPECT_EQ(minimum, 240131003u);
  // Moves the same object to the foo section, so the values read for virusdefs must not be carried
  // over.
  ASSERT_TRUE(du.InitBase("foo"));
  EXPECT_FALSE(du.GetMinimumSequenceNumber(&minimum));
  EXPECT_EQ(du.m_LastResult, DU_E_MINIMUM_SEQ_NOT_FOUND);
  EXPECT_FALSE(du.GetRequiredGenerationId(&id));
  EXPECT_EQ(du.m_LastResult, DU_E_REQD_GENERATIONID_NOT_FOUND);
}

}  // namespace
