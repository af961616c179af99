// The system and security log files through the log object: golden files
// built from the documented layout, placement, damage at opening, limits.
#include <sys/stat.h>
#include <unistd.h>

#include "eventlog/logfile.h"
#include "eventlog/tests/kologtest.h"
#include "testkit/scratchdir.h"

namespace kor::kolog {
namespace {

using test::CaptureLog;
using test::kNoon;
using test::ReadAll;
using test::TestClock;
using test::WriteAll;

// Deletes a CKoLog through its interface pointer, which the language allows only if IKoLog has a
// virtual destructor.
struct LogDeleter {
  void operator()(IKoLog* log) const { delete log; }
};
using LogPtr = std::unique_ptr<IKoLog, LogDeleter>;

// Each test gets a scratch directory of its own. The logs are locals of the test bodies, so they
// are destroyed before debug_, to which they hold a pointer.
class SysLog : public ::testing::Test {
 protected:
  // Uses the same two paths each time, so a second call after log.reset() reopens what the first
  // object left on disk. Log index 0 is the system log and index 1 the security log.
  LogPtr Open(int autoReset = 0) {
    return LogPtr(new CKoLog(sys().c_str(), sec().c_str(), &debug_, autoReset));
  }
  std::string sys() const { return dir_ / "syslog.log"; }
  std::string sec() const { return dir_ / "seclog.log"; }
  // A record of exactly `length` bytes (text only).
  static int WriteLength(IKoLog* log, uint32_t length, uint32_t id = 1) {
    std::string text(length - kRecordFixedSize, 'x');
    return log->WriteSystemEvent(id, 0, nullptr, 0, text.c_str(), nullptr, 0);
  }
  // The last argument but one is the number of the newest record. The first number kept follows
  // from it as last - count + 1, so an empty log with last 0 starts at 1.
  static std::string Header(uint32_t index, uint32_t maxSize, uint32_t gap, uint32_t count, uint32_t oldest,
                            uint64_t last, uint32_t age = 30) {
    return FormatLogHeader(LogHeader{index, maxSize, gap, count, oldest, last, age});
  }
  // The length field counts the whole line including its closing CR LF, so a 100-byte record
  // starts with 00000064.
  static std::string Line(uint32_t length) {
    // A record line as WriteLength writes it at kNoon.
    std::string out;
    AppendHex(&out, length, 8);
    out += "\t";
    AppendHex(&out, kNoon, 16);
    out += "\t00000001\t00000000\t00000000\t00000000\t" + std::string(length - kRecordFixedSize, 'x') + "\t\t\r\n";
    return out;
  }

  testkit::ScratchDir dir_;
  CaptureLog debug_;
};

TEST_F(SysLog, AFreshLogIsItsHeaderAndItsFirstRecordGoesTo72) {
  TestClock clock(kNoon);
  auto log = Open();
  EXPECT_EQ(ReadAll(sys()), Header(0, 0x80000, 0, 0, 0, 0));
  EXPECT_EQ(ReadAll(sec()), Header(1, 0x80000, 0, 0, 0, 0));
  EXPECT_EQ(ReadAll(sys()).size(), 72u);
  uint64_t first = 0;
  EXPECT_EQ(log->GetFirstRecordNumber(0, &first), 0);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(log->GetMaxLogSize(1), 0x80000u);
  EXPECT_EQ(log->GetMaxLogAge(1), 30u);

  // The data holds CR, LF and a tab, the same bytes that separate fields and records. They can be
  // stored unchanged because the record carries its data length; in text and source, tabs are
  // dropped instead.
  const char data[] = {1, '\r', '\n', '\t'};
  ASSERT_EQ(log->WriteSystemEvent(0x12070301, 2, "or\tbd", 3, "hello\tworld", data, 4), 0);
  std::string line = "00000056\t" + std::string("") ;
  std::string expected = Header(0, 0x80000, 0, 1, 0, 1);
  std::string rec;
  // 66 fixed bytes, 10 of "helloworld", 4 of "orbd" and 4 of data make 84, written as 00000054.
  // The lengths are those after the tabs were removed.
  AppendHex(&rec, 66 + 10 + 4 + 4, 8);
  rec += "\t";
  AppendHex(&rec, kNoon, 16);
  rec += "\t12070301\t00000002\t00000003\t00000004\thelloworld\torbd\t";
  rec.append(data, 4);
  rec += "\r\n";
  EXPECT_EQ(ReadAll(sys()), expected + rec);

  auto out = std::make_unique<KoLogEventRecord>();
  ASSERT_EQ(log->ReadRecord(1, out.get()), 0);
  EXPECT_EQ(out->time, kNoon);
  EXPECT_EQ(out->eventId, 0x12070301u);
  EXPECT_EQ(out->category, 2u);
  EXPECT_EQ(out->severity, 3u);
  EXPECT_STREQ(out->text, "helloworld");
  EXPECT_STREQ(out->source, "orbd");
  ASSERT_EQ(out->dataLength, 4u);
  EXPECT_EQ(memcmp(out->data, data, 4), 0);
  // Numbers start at 1 and only one record exists, so both neighbours are out of range.
  EXPECT_EQ(log->ReadRecord(0, out.get()), ERR_KL_INVALID_INDEX);
  EXPECT_EQ(log->ReadRecord(2, out.get()), ERR_KL_INVALID_INDEX);
}

// Placement on a small log of 100-byte records: each case starts from a fresh
// log with the given maximum size and appends records of the given lengths.
struct Placement {
  const char* name;
  uint32_t maxSize;
  // May hold more entries than are kept at the end; the last at.size() of them belong to the kept
  // records.
  std::vector<uint32_t> lengths;
  LogHeader header;         // expected header after the appends
  std::vector<uint32_t> at; // where the kept records start, oldest first
};

// A maximum of 372 leaves room for three 100-byte records, at 72, 172 and 272. The fourth goes
// back to 72 and makes slot 1 the oldest; a fifth of 99 bytes goes to 172 and leaves a gap of 1.
// In the last case the oldest slot is at 272, where 150 bytes would end at 422, past the limit.
// The record goes to 72 instead and overlaps both records there, so it alone remains, with a gap
// of 372 - 222 = 150.
TEST_F(SysLog, PlacesRecordsCircularly) {
  const Placement cases[] = {
      {"exact fit behind the newest", 372, {100, 100, 100}, {0, 372, 0, 3, 0, 3, 30}, {72, 172, 272}},
      {"second record replaces the only one and fills to the end", 222, {100, 100}, {0, 222, 50, 1, 0, 2, 30}, {72}},
      {"wrap replaces the first slot", 372, {100, 100, 100, 100}, {0, 372, 0, 3, 1, 4, 30}, {172, 272, 72}},
      {"one byte of filler", 372, {100, 100, 100, 100, 99}, {0, 372, 1, 3, 2, 5, 30}, {272, 72, 172}},
      {"shorter record leaves a gap", 372, {100, 100, 100, 100, 70}, {0, 372, 30, 3, 2, 5, 30}, {272, 72, 172}},
      {"record past the end gives up the older slots", 372, {100, 100, 100, 100, 100, 150},
       {0, 372, 150, 1, 0, 6, 30}, {72}},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left its log here, and opening it would carry over its records and limits.
    unlink(sys().c_str());
    TestClock clock(kNoon);
    auto log = Open();
    ASSERT_EQ(log->SetMaxLogSize(c.maxSize, 0), 0);
    for (uint32_t length : c.lengths) ASSERT_EQ(WriteLength(log.get(), length), 0);
    auto* file = &static_cast<CKoLog*>(log.get())->log(0);
    // A copy, because the values are still needed after log.reset() has destroyed the object that
    // file points into.
    const LogHeader h = file->header();
    EXPECT_EQ(h.maxSize, c.header.maxSize);
    EXPECT_EQ(h.gap, c.header.gap);
    EXPECT_EQ(h.count, c.header.count);
    EXPECT_EQ(h.oldest, c.header.oldest);
    EXPECT_EQ(h.last, c.header.last);
    std::string bytes = ReadAll(sys());
    EXPECT_LE(bytes.size(), c.maxSize);
    EXPECT_EQ(bytes.substr(0, 72), FormatLogHeader(c.header));
    // Reopening finds the same records, and they read back.
    log.reset();
    // The old object is released first; a plain assignment would construct the new one while the
    // old one was still alive.
    log = Open();
    EXPECT_FALSE(debug_.Has("corrupted"));
    uint64_t first = 0;
    log->GetFirstRecordNumber(0, &first);
    auto out = std::make_unique<KoLogEventRecord>();
    for (size_t k = 0; k < c.at.size(); ++k) {
      uint64_t number = first + k;
      ASSERT_EQ(log->ReadRecord(number, out.get()), 0) << number;
      // Turns age order into slot order. With oldest 1 and count 3, k = 0, 1, 2 gives slots 1, 2,
      // 0, which start at 172, 272 and 72 in the wrapped case.
      uint32_t slot = static_cast<uint32_t>((k + h.oldest) % h.count);
      EXPECT_EQ(static_cast<CKoLog*>(log.get())->log(0).slots()[slot].start, c.at[k]);
      // Skips the lengths of replaced records: with five appends and three kept, k = 0 refers to
      // the third length.
      EXPECT_EQ(bytes.substr(c.at[k], 8), Line(c.lengths[c.lengths.size() - c.at.size() + k]).substr(0, 8));
    }
    EXPECT_EQ(log->ReadRecord(first - 1, out.get()), ERR_KL_INVALID_INDEX);
    EXPECT_EQ(log->ReadRecord(first + c.at.size(), out.get()), ERR_KL_INVALID_INDEX);
    if (std::string(c.name) == "one byte of filler") {
      // The 99-byte record at 172 ends before offset 271, so the single gap byte is there. It is
      // too short for a CR LF and holds just a tab.
      EXPECT_EQ(bytes[172 + 99], '\t');
    }
    if (std::string(c.name) == "second record replaces the only one and fills to the end") {
      // The gap from 172 to 222 is 50 bytes: 48 tabs and a closing CR LF.
      EXPECT_EQ(bytes.substr(172), std::string(48, '\t') + "\r\n");
    }
  }
}

// 300 - 72 leaves 228 bytes, the longest record this log can ever hold. One byte more is refused
// before anything is replaced, whereas 228 is accepted at the cost of the record already there.
TEST_F(SysLog, RefusesARecordThatCannotFitAndKeepsTheFile) {
  auto log = Open();
  ASSERT_EQ(log->SetMaxLogSize(300, 0), 0);
  ASSERT_EQ(WriteLength(log.get(), 100), 0);
  std::string before = ReadAll(sys());
  EXPECT_EQ(WriteLength(log.get(), 229), ERR_KL_NOTENOUGHSPACE);
  EXPECT_EQ(ReadAll(sys()), before);
  EXPECT_EQ(WriteLength(log.get(), 228), 0);
}

TEST_F(SysLog, RecordNumbersAreNotTakenModulo32Bits) {
  auto log = Open();
  ASSERT_EQ(WriteLength(log.get(), 80), 0);
  auto out = std::make_unique<KoLogEventRecord>();
  EXPECT_EQ(log->ReadRecord(1, out.get()), 0);
  // Cut to 32 bits this number would be 1 and would return the existing record.
  EXPECT_EQ(log->ReadRecord(1 + (1ull << 32), out.get()), ERR_KL_INVALID_INDEX);
}

TEST_F(SysLog, ARecordWith65536DataBytesReadsBack) {
  auto log = Open();
  std::string data(65536, '\0');
  // Because 7 is odd, i * 7 runs through all 256 byte values, so the data includes CR, LF and tabs
  // at many places.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The stated length of 70000 is cut to 65536, the most a record keeps.
  ASSERT_EQ(log->WriteSystemEvent(1, 0, "s", 0, "t", data.data(), 70000), 0);
  auto out = std::make_unique<KoLogEventRecord>();
  ASSERT_EQ(log->ReadRecord(1, out.get()), 0);
  ASSERT_EQ(out->dataLength, 65536u);
  EXPECT_EQ(memcmp(out->data, data.data(), 65536), 0);
  log.reset();
  // Opening has to find the record's end from its lengths, since the data contains what looks like
  // line ends.
  log = Open();
  ASSERT_EQ(log->ReadRecord(1, out.get()), 0);
  EXPECT_EQ(out->dataLength, 65536u);
}

// A source keeps its first 32 characters and a text its first 1024; null pointers read back as
// empty strings.
TEST_F(SysLog, CutsLongFieldsAndStoresNullTextsEmpty) {
  auto log = Open();
  std::string source(40, 's'), text(1100, 't');
  ASSERT_EQ(log->WriteSystemEvent(1, 0, source.c_str(), 0, text.c_str(), nullptr, 0), 0);
  ASSERT_EQ(log->WriteSystemEvent(2, 0, nullptr, 0, nullptr, nullptr, 0), 0);
  auto out = std::make_unique<KoLogEventRecord>();
  ASSERT_EQ(log->ReadRecord(1, out.get()), 0);
  EXPECT_EQ(std::string(out->source), source.substr(0, 32));
  EXPECT_EQ(std::string(out->text), text.substr(0, 1024));
  ASSERT_EQ(log->ReadRecord(2, out.get()), 0);
  EXPECT_STREQ(out->source, "");
  EXPECT_STREQ(out->text, "");
}

TEST_F(SysLog, AnswersItsInterfaceEdges) {
  auto log = Open();
  uint32_t info[10];
  // The ten values take 40 bytes, and a buffer one byte smaller is refused.
  EXPECT_EQ(log->GetLogInfo(info, 39), ERR_KL_FAIL);
  ASSERT_EQ(log->SetLogEnabled(0, 0), 0);
  EXPECT_EQ(log->IsLogEnabled(0), 0);
  // Writing to a disabled log reports success but stores nothing, so callers cannot tell from the
  // result.
  EXPECT_EQ(WriteLength(log.get(), 80), 0);
  EXPECT_EQ(log->GetRecordCount(0), 0u);
  ASSERT_EQ(log->GetLogInfo(info, 40), 0);
  EXPECT_EQ(info[0], 0u);
  log->SetLogEnabled(1, 0);
  EXPECT_EQ(WriteLength(log.get(), 80), 0);
  ASSERT_EQ(log->GetLogInfo(info, 40), 0);
  EXPECT_EQ(info[0], 1u);
  EXPECT_EQ(info[1], 0u);
  // The security log cannot be switched off; the call fails and the log stays enabled.
  EXPECT_EQ(log->SetLogEnabled(0, 1), ERR_KL_BADLOG);
  EXPECT_EQ(log->IsLogEnabled(1), 1);
  EXPECT_EQ(log->SetMaxLogSize(72, 0), ERR_KL_BADSIZE);
  EXPECT_EQ(log->SetMaxLogSize(100, 2), ERR_KL_BADLOG);
  EXPECT_EQ(log->SetMaxLogAge(0, 0), ERR_KL_FAIL);
  EXPECT_EQ(log->SetMaxLogAge(5, 2), ERR_KL_BADLOG);
  // Unlike the other calls with a bad index here, clearing a log that does not exist returns 0.
  EXPECT_EQ(log->ClearLog(5), 0);
  uint64_t first;
  EXPECT_EQ(log->GetFirstRecordNumber(2, &first), ERR_KL_BADLOG);
  EXPECT_EQ(log->ReloadIndex(2), ERR_KL_BADLOG);
  uint32_t size = 0;
  // GetFileSize returns 1 on success and 0 on failure, the reverse of the calls that return 0 or
  // an error code.
  EXPECT_EQ(log->GetFileSize(0, &size), 1);
  EXPECT_EQ(size, ReadAll(sys()).size());
  EXPECT_EQ(log->GetFileSize(2, &size), 0);
  EXPECT_EQ(log->GetMaxLogAge(2), 0u);
  // 73 is the smallest size accepted. It leaves one byte behind the header, so the stored record
  // is dropped and the file shrinks to 72 bytes.
  ASSERT_EQ(log->SetMaxLogSize(73, 0), 0);
  EXPECT_EQ(log->GetRecordCount(0), 0u);
  EXPECT_EQ(ReadAll(sys()).size(), 72u);
}

// Clearing resets the last number to 0, so the next record is number 1 again, while the size of
// 5000 and the age of 12 stay in the header.
TEST_F(SysLog, ClearingStartsTheNumbersAgainAndKeepsTheLimits) {
  auto log = Open();
  ASSERT_EQ(log->SetMaxLogSize(5000, 0), 0);
  ASSERT_EQ(log->SetMaxLogAge(12, 0), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteLength(log.get(), 90), 0);
  ASSERT_EQ(log->ClearLog(0), 0);
  EXPECT_EQ(ReadAll(sys()), Header(0, 5000, 0, 0, 0, 0, 12));
  ASSERT_EQ(WriteLength(log.get(), 90), 0);
  uint64_t first = 0;
  log->GetFirstRecordNumber(0, &first);
  EXPECT_EQ(first, 1u);
  struct stat st;
  ASSERT_EQ(stat(sys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SysLog, ReopeningKeepsRecordsNumbersAndLimits) {
  auto log = Open();
  ASSERT_EQ(log->SetMaxLogSize(2000, 0), 0);
  ASSERT_EQ(log->SetMaxLogAge(9, 0), 0);
  // At most 29 records of 66 bytes or more fit into 2000 bytes, so 60 appends wrap the log and the
  // reopened index has to restore the order from the header.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(test::WriteNext(log.get(), 3), 0);
  auto before = test::CheckRecords(log.get(), 3);
  log.reset();
  log = Open();
  EXPECT_EQ(log->GetMaxLogSize(0), 2000u);
  EXPECT_EQ(log->GetMaxLogAge(0), 9u);
  EXPECT_EQ(test::CheckRecords(log.get(), 3), before);
  EXPECT_EQ(before.back(), 60u);
}

// Damage found at opening: the log is emptied with the message, keeping
// sound limits.
TEST_F(SysLog, ADamagedLogIsClearedAtOpening) {
  struct Damage {
    const char* name;
    // Takes the bytes of a sound log and returns the damaged file.
    std::function<std::string(const std::string&)> edit;
  };
  // The sound file holds three 100-byte records at 72, 172 and 272, so offset 172 is the second
  // length field. With three records the valid oldest slots are 0 to 2, and a gap of 9000 lies far
  // beyond the 372 bytes of the file.
  const Damage cases[] = {
      {"second length not hexadecimal",
       [](const std::string& f) { return f.substr(0, 172) + "zzzzzzzz" + f.substr(180); }},
      {"more records than the file holds",
       [](const std::string& f) { return Header(0, 5000, 0, 40, 0, 3) + f.substr(72); }},
      {"oldest slot not below the count", [](const std::string& f) { return Header(0, 5000, 0, 3, 3, 3) + f.substr(72); }},
      {"gap past the file end", [](const std::string& f) { return Header(0, 5000, 9000, 3, 1, 3) + f.substr(72); }},
      {"maximum size 0", [](const std::string& f) { return Header(0, 0, 0, 3, 0, 3) + f.substr(72); }},
      {"maximum size above 2^31", [](const std::string& f) { return Header(0, 0x80000001u, 0, 3, 0, 3) + f.substr(72); }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(sys().c_str());
    {
      auto log = Open();
      ASSERT_EQ(log->SetMaxLogSize(5000, 0), 0);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteLength(log.get(), 100), 0);
    }
    // The file is read and edited before WriteAll truncates it, since arguments are evaluated
    // before the call. The object that wrote the log was already destroyed at the end of the inner
    // block.
    WriteAll(sys(), c.edit(ReadAll(sys())));
    // A sink for this case alone, as a message left from an earlier case would satisfy the check
    // below.
    CaptureLog debug;
    LogPtr log(new CKoLog(sys().c_str(), sec().c_str(), &debug, 0));
    EXPECT_TRUE(debug.Has("0 kolog ***** kolog: System log is corrupted, deleting contents"));
    EXPECT_EQ(log->GetRecordCount(0), 0u);
    std::string bytes = ReadAll(sys());
    EXPECT_EQ(bytes.size(), 72u);
    uint32_t size = log->GetMaxLogSize(0);
    // A usable limit of 5000 is kept, while one of 0 or above 2^31 gives way to the default of
    // 0x80000; the check accepts either value in each case.
    EXPECT_TRUE(size == 5000 || size == 0x80000) << size;
    EXPECT_EQ(WriteLength(log.get(), 100), 0);
  }
}

// This differs from damage behind a valid header: the file gets a new header without the
// corruption message, and the old bytes must not show up as a record.
TEST_F(SysLog, AnUnreadableHeaderGetsAFreshOne) {
  WriteAll(sys(), "not a header\r\n0000004a\tleft over\r\n");
  auto log = Open();
  EXPECT_FALSE(debug_.Has("corrupted"));
  EXPECT_EQ(log->GetRecordCount(0), 0u);
  std::string bytes = ReadAll(sys());
  EXPECT_EQ(bytes.substr(0, 72), Header(0, 0x80000, 0, 0, 0, 0));
  EXPECT_EQ(WriteLength(log.get(), 80), 0);
  auto out = std::make_unique<KoLogEventRecord>();
  EXPECT_EQ(log->ReadRecord(1, out.get()), 0);
}

// The object can still be constructed, but each call that needs the file reports ERR_KL_NOFILE,
// and GetFileSize reports failure with 0.
TEST_F(SysLog, ALinkAtTheLogPathIsRefused) {
  std::string target = dir_ / "target";
  WriteAll(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), sys().c_str()), 0);
  auto log = Open();
  EXPECT_EQ(WriteLength(log.get(), 80), ERR_KL_NOFILE);
  auto out = std::make_unique<KoLogEventRecord>();
  EXPECT_EQ(log->ReadRecord(1, out.get()), ERR_KL_NOFILE);
  EXPECT_EQ(log->SetMaxLogSize(1000, 0), ERR_KL_NOFILE);
  uint32_t size;
  EXPECT_EQ(log->GetFileSize(0, &size), 0);
  EXPECT_EQ(log->ClearLog(0), ERR_KL_NOFILE);
  // The object is destroyed before the target is compared, so that anything its destructor might
  // write is covered too.
  log.reset();
  EXPECT_EQ(ReadAll(target), "precious");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not show that it is still a
  // link.
  ASSERT_EQ(lstat(sys().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SysLog, AutoResetClearsOnlyADamagedLog) {
  auto log = Open(1);
  ASSERT_EQ(log->SetMaxLogSize(1000, 0), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteLength(log.get(), 100), 0);
  // A record that can never fit keeps the log.
  EXPECT_EQ(WriteLength(log.get(), 990), ERR_KL_NOTENOUGHSPACE);
  EXPECT_EQ(log->GetRecordCount(0), 3u);
  // A log damaged under the object is cleared and the write tried again.
  std::string bytes = ReadAll(sys());
  WriteAll(sys(), bytes.substr(0, 172) + "zzzzzzzz" + bytes.substr(180));
  EXPECT_EQ(log->ReloadIndex(0), 0);
  EXPECT_EQ(WriteLength(log.get(), 100, 9), 0);
  EXPECT_EQ(log->GetRecordCount(0), 1u);
  auto out = std::make_unique<KoLogEventRecord>();
  // Number 1 with event id 9 shows that the old records are gone and that the retried write
  // started the numbering again.
  ASSERT_EQ(log->ReadRecord(1, out.get()), 0);
  EXPECT_EQ(out->eventId, 9u);
}

TEST_F(SysLog, SizeLimitsKeepTheNewestRecordsThatFit) {
  auto log = Open();
  ASSERT_EQ(log->SetMaxLogSize(1500, 0), 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(test::WriteNext(log.get(), 5), 0);
  auto all = test::CheckRecords(log.get(), 5);
  auto& file = static_cast<CKoLog*>(log.get())->log(0);
  ASSERT_NE(file.header().oldest, 0u) << "the log should have wrapped";
  // Lower: the newest records whose lengths fit.
  const auto& slots = file.slots();
  // The slot before the oldest holds the newest record. The subtraction cannot wrap because the
  // check above ruled out oldest 0.
  uint32_t newest = file.header().oldest - 1;
  uint64_t total = 72;
  size_t fit = 0;
  for (uint32_t i = 0; i < slots.size(); ++i) {
    // Walks backwards from the newest slot; adding slots.size() first keeps the unsigned index
    // from going below zero. The total started at 72 for the header, and the loop stops at the
    // first record that does not fit, so the kept numbers have no holes. This count must be taken
    // before the limit changes, as slots belongs to the live log.
    total += slots[(newest + slots.size() - i) % slots.size()].length;
    if (total > 800) break;
    ++fit;
  }
  ASSERT_EQ(log->SetMaxLogSize(800, 0), 0);
  auto kept = test::CheckRecords(log.get(), 5);
  ASSERT_EQ(kept.size(), fit);
  EXPECT_EQ(kept.back(), all.back());
  EXPECT_LE(ReadAll(sys()).size(), 800u);
  EXPECT_EQ(file.header().gap, 0u);
  EXPECT_EQ(file.header().oldest, 0u);
  // Higher: everything stays, rewritten without gap.
  ASSERT_EQ(log->SetMaxLogSize(100000, 0), 0);
  EXPECT_EQ(test::CheckRecords(log.get(), 5), kept);
  EXPECT_EQ(file.header().gap, 0u);
  log.reset();
  log = Open();
  EXPECT_EQ(test::CheckRecords(log.get(), 5), kept);
  EXPECT_EQ(log->GetMaxLogSize(0), 100000u);
}

TEST_F(SysLog, AgeLimitsDropOldRecordsButNotFutureOnes) {
  TestClock clock(kNoon);
  auto log = Open();
  // The records are written 40 days ago, 20 days ago and now. With the default limit of 30 days
  // only the first is too old, and the remaining two keep their numbers, so the first number
  // becomes 2.
  clock.AddDays(-40);
  ASSERT_EQ(WriteLength(log.get(), 80, 1), 0);
  clock.AddDays(20);
  ASSERT_EQ(WriteLength(log.get(), 80, 2), 0);
  clock.AddDays(20);
  ASSERT_EQ(WriteLength(log.get(), 80, 3), 0);
  // The append at "now" found the 40-day-old record and compacted.
  EXPECT_EQ(log->GetRecordCount(0), 2u);
  uint64_t first = 0;
  log->GetFirstRecordNumber(0, &first);
  EXPECT_EQ(first, 2u);
  // Raising the age never removes records; lowering it does.
  ASSERT_EQ(log->SetMaxLogAge(60, 0), 0);
  EXPECT_EQ(log->GetRecordCount(0), 2u);
  // The record from 20 days ago exceeds the new limit of 10, so only the one written now remains.
  ASSERT_EQ(log->SetMaxLogAge(10, 0), 0);
  EXPECT_EQ(log->GetRecordCount(0), 1u);
  // A record dated tomorrow (the clock was set back) has age 0 and stays.
  clock.AddDays(1);
  ASSERT_EQ(WriteLength(log.get(), 80, 4), 0);
  clock.AddDays(-1);
  ASSERT_EQ(WriteLength(log.get(), 80, 5), 0);
  ASSERT_EQ(log->SetMaxLogAge(1, 0), 0);
  // Records 3, 4 and 5 all remain; the one from tomorrow must not turn into a huge age through
  // unsigned subtraction.
  EXPECT_EQ(log->GetRecordCount(0), 3u);
  EXPECT_EQ(AgeInDays(kNoon + 86400ull * kFileTimePerSecond, kNoon), 0u);
  EXPECT_EQ(AgeInDays(kNoon - 1, kNoon), 0u);
  // 13 hours before noon is 23:00 of the previous day, which already counts as one day although
  // fewer than 24 hours have passed.
  EXPECT_EQ(AgeInDays(kNoon - 13 * 3600ull * kFileTimePerSecond, kNoon), 1u);
}

}  // namespace
}  // namespace kor::kolog

namespace kor::kolog {
namespace {

// Only names made of this log's own path and the .kltmp. part are candidates, so the backup and
// the other log's temporary file stay. The link carries a matching name, but whatever happens to
// it, the file it points to must keep its content.
TEST(SysLogLeftovers, OpeningRemovesOnlyTheTemporaryFilesOfAKilledCompaction) {
  testkit::ScratchDir dir;
  std::string log = dir / "syslog.log";
  WriteAll(dir / "syslog.log.kltmp.a1B2c3", "half a compaction");
  WriteAll(dir / "syslog.log.backup", "kept");
  WriteAll(dir / "other.log.kltmp.a1B2c3", "kept");
  WriteAll(dir / "target", "kept");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "syslog.log.kltmp.zzzzzz").c_str()), 0);
  { CKoLog first(log.c_str(), nullptr, nullptr, 0); }
  // The constructor also accepts a null security path and a null debug sink.
  CKoLog again(log.c_str(), nullptr, nullptr, 0);
  EXPECT_EQ(access((dir / "syslog.log.kltmp.a1B2c3").c_str(), F_OK), -1);
  EXPECT_EQ(ReadAll(dir / "syslog.log.backup"), "kept");
  EXPECT_EQ(ReadAll(dir / "other.log.kltmp.a1B2c3"), "kept");
  EXPECT_EQ(ReadAll(dir / "target"), "kept");
}

}  // namespace
}  // namespace kor::kolog
