// Technology extensions and their extension log files.
#include <sys/stat.h>
#include <unistd.h>

#include "eventlog/circularlogfile.h"
#include "eventlog/techext.h"
#include "eventlog/tests/kologtest.h"
#include "testkit/scratchdir.h"

namespace kor::kolog {
namespace {

using test::CaptureLog;
using test::kNoon;
using test::ReadAll;
using test::TestClock;
using test::WriteAll;

class Extension : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  void Open(uint32_t secMaxSize = 0) {
    log_ = std::make_unique<CKoLog>((dir_ / "syslog.log").c_str(), (dir_ / "seclog.log").c_str(), &debug_, 0);
    if (secMaxSize) {
      ASSERT_EQ(log_->SetMaxLogSize(secMaxSize, 1), 0);
    }
    const char* names[] = {"ScanBroker"};
    std::string directory = dir_.path() + "/";
    ASSERT_EQ(log_->CreateTechnologyExtensions(names, 1, directory.c_str()), 0);
    ITechnologyExtensionMap* map = nullptr;
    ASSERT_EQ(log_->GetTechnologyExtensionMap(&map), 0);
    ITechnologyExtension* ext = nullptr;
    ASSERT_EQ(map->FindExtension("ScanBroker", &ext), TECH_EXT_OK);
    ext_ = static_cast<CTechnologyExtension*>(ext);
  }
  void Close() {
    if (!log_) return;
    log_->ReleaseTechnologyExtensions();
    log_.reset();
    ext_ = nullptr;
  }
  void Reopen() {
    Close();
    Open();
  }
  std::string path() const { return dir_ / "ScanBroker.log"; }
  int Add(const std::string& data, uint64_t t1 = 1, uint64_t t2 = 2) {
    return log_->AddTechnologyExtensionEvent("ScanBroker", t1, t2, 5, static_cast<uint32_t>(data.size()), data.data());
  }
  std::string Read(uint64_t index, int* rc = nullptr) {
    std::vector<char> buffer(70000);
    uint64_t size = buffer.size();
    int r = ext_->ReadRecord(index, buffer.data(), &size);
    if (rc) *rc = r;
    if (r != 0) return "";
    EXPECT_EQ(buffer[size], '\0');
    return std::string(buffer.data(), size);
  }
  static std::string Data(int i) { return "event " + std::to_string(i) + std::string(static_cast<size_t>(i % 7), '.'); }

  testkit::ScratchDir dir_;
  CaptureLog debug_;
  std::unique_ptr<CKoLog> log_;
  CTechnologyExtension* ext_ = nullptr;
};

TEST_F(Extension, TheFirstEventWritesTheHeaderAndTheRecordAt55) {
  TestClock clock(kNoon);
  Close();
  Open(4096);
  EXPECT_TRUE(ext_->IsOpen());
  EXPECT_STREQ(ext_->GetName(), "ScanBroker");
  EXPECT_EQ(ext_->fileName(), dir_.path() + "/ScanBroker.log");
  EXPECT_EQ(ReadAll(path()), "");
  EXPECT_EQ(ext_->GetRecordCount(), -1);
  ASSERT_EQ(Add("abc", 0, 0), 0);
  ASSERT_EQ(Add("xyz", 0x11, 0x22), 0);
  std::string t;
  AppendHex(&t, kNoon, 16);
  std::string first = "00000049\t" + t + "\t" + t + "\t" + t + "\t00000005\tabc\r\n";
  std::string second = "00000049\t" + t + "\t0000000000000011\t0000000000000022\t00000005\txyz\r\n";
  std::string header = "00001000\t00000f6c\t00000002\tffffffff\t00000001\t0000001e\r\n";
  ASSERT_EQ(header.size(), 55u);
  EXPECT_EQ(ReadAll(path()), header + first + second);
  EXPECT_EQ(ext_->log()->entries()[0].offset, 55u);
  EXPECT_EQ(Read(0), first);
  EXPECT_EQ(ext_->GetRecordCount(), 0);
}

TEST_F(Extension, ReadsReturnTheirCodes) {
  int rc = 0;
  Read(0, &rc);
  EXPECT_EQ(rc, TECH_EXT_EMPTY);
  ASSERT_EQ(Add("12345"), 0);
  uint64_t size = 77;
  std::vector<char> buffer(100);
  // The line is 76 bytes: a buffer of 76 is too small, 77 is enough.
  size = 76;
  EXPECT_EQ(ext_->ReadRecord(0, buffer.data(), &size), ERR_KL_NOTENOUGHSPACE);
  EXPECT_EQ(ext_->ReadRecord(1, buffer.data(), &size), ERR_KL_INDEX);
  EXPECT_EQ(ext_->ReadRecord(0, nullptr, &size), ERR_KL_BADARG);
  size = 77;
  EXPECT_EQ(ext_->ReadRecord(0, buffer.data(), &size), 0);
  EXPECT_EQ(size, 76u);
  size = 77;
  EXPECT_EQ(ext_->ReadRecord(0, buffer.data(), &size), TECH_EXT_EMPTY);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Add("x", 1, 1), 0);
  EXPECT_EQ(log_->AddTechnologyExtensionEvent("ScanBroker", 1, 1, 1, 4, nullptr), ERR_KL_NULLARG);
}

TEST_F(Extension, AFullQueueRefusesEventsUntilRecordsAreRead) {
  Close();
  Open(2000);
  int added = 0;
  int rc;
  while ((rc = Add(Data(added))) == 0) ++added;
  EXPECT_EQ(rc, ERR_KL_NOTENOUGHSPACE);
  ASSERT_GT(added, 10);
  uint64_t records = 0, bytes = 0;
  ASSERT_TRUE(ext_->GetRecordRange(0, &records, &bytes));
  EXPECT_EQ(records, static_cast<uint64_t>(added));
  for (int i = 0; i < added / 2; ++i) EXPECT_NE(Read(static_cast<uint64_t>(i)).find(Data(i)), std::string::npos);
  // The next event wraps to the data start.
  ASSERT_EQ(Add("wrapped"), 0);
  EXPECT_EQ(ext_->log()->entries()[0].offset, 55u);
  EXPECT_EQ(ext_->log()->header().lastWritten, 0);
  std::string file = ReadAll(path());
  EXPECT_EQ(file.substr(55, 8), "0000004d");
  // Unread records survive a reopen, and the new one follows them.
  Reopen();
  ASSERT_TRUE(ext_->GetRecordRange(0, &records, &bytes));
  EXPECT_EQ(records, static_cast<uint64_t>(added - added / 2 + 1));
  EXPECT_EQ(ext_->GetRecordCount(), added / 2 - 1);
  for (int i = added / 2; i < added; ++i) EXPECT_NE(Read(static_cast<uint64_t>(i)).find(Data(i)), std::string::npos);
  EXPECT_NE(Read(0).find("wrapped"), std::string::npos);
  ASSERT_TRUE(ext_->GetRecordRange(0, &records, &bytes));
  EXPECT_EQ(records, 0u);
}

TEST_F(Extension, WhenTheLastEntryWasReadTheRangeCountsTheWrappedOnes) {
  Close();
  Open(1000);
  int added = 0;
  while (Add(Data(added)) == 0) ++added;
  for (int i = 0; i < added; ++i) Read(static_cast<uint64_t>(i));
  ASSERT_EQ(Add("a"), 0);
  ASSERT_EQ(Add("b"), 0);
  uint64_t records = 0, bytes = 0;
  ASSERT_TRUE(ext_->GetRecordRange(0, &records, &bytes));
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(bytes, 72u * 2);
  Reopen();
  ASSERT_TRUE(ext_->GetRecordRange(0, &records, &bytes));
  EXPECT_EQ(records, 2u);
}

TEST_F(Extension, DataHoldingCrLfReadsBackAfterAReopen) {
  const std::string odd[] = {"a\r\nb", "\r\n\r\n", std::string("\0\r\n\t ", 5), "\r"};
  for (const std::string& data : odd) ASSERT_EQ(Add(data), 0);
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) lines.push_back(ReadAll(path()).substr(ext_->log()->entries()[i].offset,
                                                                     ext_->log()->entries()[i].length));
  Reopen();
  ASSERT_EQ(ext_->log()->entries().size(), 4u);
  for (int i = 0; i < 4; ++i) {
    std::string line = Read(static_cast<uint64_t>(i));
    EXPECT_EQ(line, lines[i]);
    EXPECT_EQ(line.substr(69, odd[i].size()), odd[i]);
  }
}

TEST_F(Extension, ADamagedHeaderLeavesAnEmptyQueue) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Add(Data(i)), 0);
  Close();
  std::string body = ReadAll(path()).substr(55);
  const std::pair<const char*, std::string> cases[] = {
      {"unreadable", "header?\r\n"},
      {"more entries than the file holds", "00080000\t0007ff00\t00000900\tffffffff\t00000002\t0000001e\r\n"},
      {"last read outside the entries", "00080000\t0007ff00\t00000003\t00000003\t00000002\t0000001e\r\n"},
      {"last written outside the entries", "00080000\t0007ff00\t00000003\tffffffff\t00000007\t0000001e\r\n"},
      {"free bytes above the maximum", "00080000\t00090000\t00000003\tffffffff\t00000002\t0000001e\r\n"},
      {"maximum size 0", "00000000\t00000000\t00000003\tffffffff\t00000002\t0000001e\r\n"},
      {"maximum size above 2^31", "80000001\t00000000\t00000003\tffffffff\t00000002\t0000001e\r\n"},
  };
  for (const auto& [name, header] : cases) {
    SCOPED_TRACE(name);
    WriteAll(path(), header + body);
    Open();
    EXPECT_TRUE(ext_->IsOpen());
    EXPECT_TRUE(ext_->log()->entries().empty());
    EXPECT_EQ(ext_->GetRecordCount(), -1);
    int rc = 0;
    Read(0, &rc);
    EXPECT_EQ(rc, TECH_EXT_EMPTY);
    // The first event rewrites the header and starts at 55.
    ASSERT_EQ(Add("fresh"), 0);
    EXPECT_EQ(ext_->log()->entries()[0].offset, 55u);
    Close();
    Open();
    EXPECT_NE(Read(0).find("fresh"), std::string::npos);
    Close();
  }
  Open();
}

TEST_F(Extension, UnknownTechnologiesAndMissingMapsAreRefused) {
  EXPECT_EQ(log_->AddTechnologyExtensionEvent("Unknown", 1, 1, 1, 1, "x"), TECH_EXT_NOT_FOUND);
  EXPECT_EQ(log_->AddTechnologyExtensionEvent("scanbroker", 1, 1, 1, 1, "x"), TECH_EXT_NOT_FOUND);
  log_->ReleaseTechnologyExtensions();
  ext_ = nullptr;
  EXPECT_EQ(log_->AddTechnologyExtensionEvent("ScanBroker", 1, 1, 1, 1, "x"), ERR_KL_NOEXTMAP);
  ITechnologyExtensionMap* map = nullptr;
  EXPECT_EQ(log_->GetTechnologyExtensionMap(&map), ERR_KL_NOEXTMAP);
  EXPECT_TRUE(debug_.Has("Tech Extension Map pointer is NULL"));
  EXPECT_EQ(log_->GetTechnologyExtensionMap(nullptr), ERR_KL_NOEXTMAP);
  EXPECT_TRUE(debug_.Has("Invalid address to get Tech Extension map"));
  CKoLog fresh(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(fresh.AddTechnologyExtensionEvent("ScanBroker", 1, 1, 1, 1, "x"), ERR_KL_NOEXTMAP);
}

TEST_F(Extension, TheMapIsOrderedExactAndRefusesDuplicates) {
  Close();
  log_ = std::make_unique<CKoLog>(nullptr, nullptr, &debug_, 0);
  std::string directory = dir_.path() + "/";
  const char* names[] = {"beta", "Alpha", "alpha", "beta", "gamma"};
  EXPECT_EQ(log_->CreateTechnologyExtensions(names, 5, directory.c_str()), ERR_KL_EXTENSION);
  EXPECT_TRUE(debug_.Has("err: failed to add tech extension beta to the map"));
  ITechnologyExtensionMap* map = nullptr;
  ASSERT_EQ(log_->GetTechnologyExtensionMap(&map), 0);
  ASSERT_EQ(map->GetCount(), 3);
  const char* order[] = {"Alpha", "alpha", "beta"};
  for (int i = 0; i < 3; ++i) {
    ITechnologyExtension* ext = nullptr;
    ASSERT_EQ(map->GetExtensionAt(i, &ext), TECH_EXT_OK);
    EXPECT_STREQ(ext->GetName(), order[i]);
  }
  ITechnologyExtension* ext = nullptr;
  EXPECT_EQ(map->GetExtensionAt(3, &ext), TECH_EXT_NOT_FOUND);
  EXPECT_EQ(map->GetExtensionAt(0, nullptr), TECH_EXT_BAD_ARG);
  EXPECT_EQ(map->FindExtension("ALPHA", &ext), TECH_EXT_NOT_FOUND);
  EXPECT_EQ(map->FindExtension(nullptr, &ext), TECH_EXT_BAD_ARG);
  EXPECT_EQ(map->AddExtension("x", nullptr), TECH_EXT_BAD_ARG);
  EXPECT_EQ(access((dir_ / "gamma.log").c_str(), F_OK), -1);
  log_->ReleaseTechnologyExtensions();
}

TEST_F(Extension, NamesThatAreNotOneFileNameGetNoFile) {
  CTechnologyExtension empty("", "x.log", log_.get(), nullptr);
  EXPECT_EQ(empty.GetName(), nullptr);
  EXPECT_FALSE(empty.IsOpen());
  EXPECT_EQ(empty.AddEvent(1, 1, 1, 1, "x"), TECH_EXT_NOT_OPEN);
  EXPECT_EQ(empty.SetName(std::string(4097, 'n').c_str()), TECH_EXT_NAME_TOO_LONG);
  EXPECT_EQ(empty.SetName(nullptr), TECH_EXT_EMPTY_NAME);
  for (const char* name : {"../evil", "a/b", ".", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(empty.SetFileName(name, nullptr), TECH_EXT_BAD_ARG);
    std::string file = dir_.path() + "/" + name + ".log";
    CTechnologyExtension ext(name, file.c_str(), log_.get(), nullptr);
    EXPECT_FALSE(ext.IsOpen());
    uint64_t r, b;
    EXPECT_FALSE(ext.GetRecordRange(0, &r, &b));
  }
  EXPECT_EQ(access((dir_.path() + "/../evil.log").c_str(), F_OK), -1);
  EXPECT_EQ(empty.SetFileName("name", ""), TECH_EXT_OK);
  EXPECT_EQ(empty.SetFileName("", ""), TECH_EXT_BAD_ARG);
}

TEST_F(Extension, ALinkAtTheExtensionPathIsRefused) {
  Close();
  unlink(path().c_str());
  std::string target = dir_ / "target";
  WriteAll(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
  Open();
  EXPECT_FALSE(ext_->IsOpen());
  EXPECT_EQ(Add("x"), TECH_EXT_NOT_OPEN);
  Close();
  EXPECT_EQ(ReadAll(target), "precious");
}

// A wrap leaves the unread records in front of the lines of the read entries
// it drops, and a writer killed while appending leaves a whole line the
// header never counted, or part of one, behind the last entry. None of them
// may become an entry when the log is opened again.
TEST(ExtensionLogFile, LinesBehindTheLastEntryNeverBecomeEntries) {
  const std::string stale = "0000004b\t0000000000000001\t0000000000000001\t0000000000000001\t00000005\tstale\r\n";
  const struct {
    const char* name;
    std::string planted;
  } cases[] = {
      {"nothing planted", ""},
      {"an uncounted whole line", stale},
      {"a line cut short", stale.substr(0, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScratchDir dir;
    KlFile file;
    ASSERT_EQ(file.OpenPath(dir / "ScanBroker.log", true), KlFile::Open::kCreated);
    // Lines of 171 bytes (71 + 100 data bytes) in a log of 1000 bytes.
    auto data = [](const std::string& tag) { return tag + std::string(100 - tag.size(), '.'); };
    auto add = [](CircularLogFile& log, const std::string& bytes) {
      return log.AddEvent(1, 2, 5, static_cast<uint32_t>(bytes.size()), bytes.data());
    };
    auto read = [](CircularLogFile& log, uint64_t index) {
      std::vector<char> buffer(2048);
      uint64_t size = buffer.size();
      if (log.ReadRecord(index, buffer.data(), &size) != 0) return std::string("(refused)");
      return std::string(buffer.data(), size);
    };
    {
      CircularLogFile log(&file, 30, 1000, nullptr);
      for (int i = 0; i < 5; ++i) ASSERT_EQ(add(log, data("A" + std::to_string(i))), 0);
      ASSERT_EQ(add(log, ""), 0);  // ends at 981, 19 bytes short of the maximum
      for (uint64_t i = 0; i < 6; ++i) ASSERT_NE(read(log, i), "(refused)");
    }
    uint64_t size = 0;
    ASSERT_TRUE(file.Size(&size));
    ASSERT_TRUE(file.WriteAt(size, c.planted.data(), c.planted.size()));
    {
      CircularLogFile log(&file, 30, 1000, nullptr);
      ASSERT_EQ(log.entries().size(), 6u);
      ASSERT_EQ(log.header().lastWritten, 5);
      // Wrap: B0 to B3 from the data start, up to the last read entry.
      for (int i = 0; i < 4; ++i) ASSERT_EQ(add(log, data("B" + std::to_string(i))), 0);
      ASSERT_EQ(add(log, data("full")), ERR_KL_NOTENOUGHSPACE);
      EXPECT_EQ(read(log, 0).find(data("B0")), 69u);
      EXPECT_EQ(read(log, 1).find(data("B1")), 69u);
      // B4 takes A4's place; C0 wraps again and drops the short line at 910.
      ASSERT_EQ(add(log, data("B4")), 0);
      ASSERT_EQ(add(log, data("C0")), 0);
      ASSERT_EQ(log.header().lastWritten, 0);
      ASSERT_EQ(log.header().lastRead, 1);
    }
    CircularLogFile log(&file, 30, 1000, nullptr);
    ASSERT_EQ(log.entries().size(), 5u);
    EXPECT_EQ(read(log, 2).find(data("B2")), 69u);
    EXPECT_EQ(read(log, 3).find(data("B3")), 69u);
    EXPECT_EQ(read(log, 4).find(data("B4")), 69u);
    EXPECT_EQ(read(log, 0).find(data("C0")), 69u);
    EXPECT_EQ(ReadAll(dir / "ScanBroker.log").find("stale"), std::string::npos);
  }
}

TEST(EncodeHex, StopsAtTheLineEndAndNeedsRoom) {
  CTechnologyExtension ext("t", "", nullptr, nullptr);
  const unsigned char bytes[] = {0x41, 0x42, 0x0d, 0x0a};
  char out[8] = {};
  uint64_t outSize = 4, length = 4;
  EXPECT_EQ(ext.EncodeHex(out, &outSize, bytes, &length), 0);
  EXPECT_EQ(outSize, 4u);
  EXPECT_EQ(std::string(out, 4), "4142");
  outSize = 3;
  EXPECT_EQ(ext.EncodeHex(out, &outSize, bytes, &length), ERR_KL_NOMEMORY);
  const unsigned char tail[] = {0xff, 0x00, 0x0a};
  outSize = 8;
  length = 3;
  EXPECT_EQ(ext.EncodeHex(out, &outSize, tail, &length), 0);
  EXPECT_EQ(std::string(out, outSize), "ff00");
  length = 0;
  EXPECT_EQ(ext.EncodeHex(out, &outSize, tail, &length), 0);
  EXPECT_EQ(outSize, 0u);
  EXPECT_EQ(ext.EncodeHex(nullptr, &outSize, tail, &length), TECH_EXT_BAD_ARG);
}

}  // namespace
}  // namespace kor::kolog
