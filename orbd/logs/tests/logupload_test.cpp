// Log upload end to end inside the process: a real event log with a
// "ScanBroker" extension, the log provider the link calls at each
// heartbeat, the packs read by the server-side reader in this folder, and
// the local socket's remaining-log count and export.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/kolog.h"
#include "orbd/ipc/logrequests.h"
#include "orbd/logs/clientlogprovider.h"
#include "orbd/logs/extlogpacker.h"
#include "orbd/logs/syslogpacker.h"
#include "orbd/logs/tests/memextension.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using orb::MemoryPositions;
using orb::PendingExtRecords;

const std::string kReaderScript = std::string(KOR_SOURCE_DIR) + "/orbd/logs/tests/orbpack_reader.py";

// The values all differ, so a swapped or missing field shows up when a packed line is compared.
cve::CVEContext UploadContextT() {
  cve::CVEContext c;
  c.domainId = "DOM";
  c.siteId = "SITE";
  c.serverId = "SRV";
  c.groupId = "GRP";
  c.computerId = "COMP";
  c.agentId = "AGENT";
  c.hardwareKey = "HWKEY-0001";
  c.computerName = "host1";
  return c;
}

// The status starts at -1, so a result that was never filled in does not pass for the reader's
// success, which is 0.
struct ReadPackT {
  int status = -1;
  std::vector<std::string> lines;
  std::string out;
};

// The pack travels through a file because the reader is a separate Python program. The string is
// built from an iterator pair, so zero bytes in the pack survive.
ReadPackT ReadWithServerReaderT(const testkit::ScratchDir& dir, const std::vector<unsigned char>& pack) {
  const std::string path = dir / "pack.bin";
  testkit::WriteFile(path, std::string(pack.begin(), pack.end()));
  testkit::RunResult r = testkit::Run({"python3", kReaderScript, path});
  ReadPackT out;
  out.status = r.status;
  out.out = r.out;
  size_t start = 0;
  // Splits at line feeds and drops a last piece that has none: "a\nb" gives just "a". The whole
  // output stays in `out` for failure messages.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    out.lines.push_back(r.out.substr(start, nl - start));
  return out;
}

// Each test gets its own log files, stored positions and provider. positions_ and pending_ are
// handed to both the provider and the counter in Remaining, so an upload's outcome shows in the
// next count.
class UploadFixtureT : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = KlCreateKoLog((dir_ / "syslog.log").c_str(), (dir_ / "seclog.log").c_str(), nullptr, 1);
    const char* names[] = {"ScanBroker"};
    log_->CreateTechnologyExtensions(names, 1, (dir_.path() + "/").c_str());
    provider_ = std::make_unique<commlink::ClientLogProvider>(log_, &positions_, &pending_);
  }
  void TearDown() override {
    // The provider was given the raw log pointer, so it goes first, then the extensions, then the
    // log that created them.
    provider_.reset();
    log_->ReleaseTechnologyExtensions();
    KlDeleteKoLog(log_);
  }
  // The text is passed as a C string and ends at a zero byte, while the data goes with its size
  // and may contain them. A failed ASSERT leaves this helper, not the test that called it.
  void Event(uint32_t id, const std::string& text, const std::string& data = "") {
    ASSERT_EQ(0, log_->WriteSystemEvent(id, 0, "Orb", 0, text.c_str(), data.data(), uint32_t(data.size())));
  }
  void ExtRecord(const std::string& data) {
    ASSERT_EQ(0, log_->AddTechnologyExtensionEvent("ScanBroker", 0x01D9000000000000ULL, 0x01D9000000000001ULL, 7,
                                                   uint32_t(data.size()), data.data()));
  }
  // The default mask asks for both the system log and the extension log. Each call gives the same
  // upload id, whatever id a test later confirms or refuses.
  std::vector<unsigned char> Logs(unsigned mask = 0xC1, int max = 100) {
    std::string id = "upload-1";
    return provider_->GetLogs(mask, max, context_, id, false);
  }
  // Status and count of the remaining-log request.
  std::pair<uint32_t, uint64_t> Remaining() {
    std::vector<uint8_t> reply;
    // The reply is captured by reference and checked right after Process, so the processor has to
    // send before it returns.
    orb::OrbCountRemainedLogsProcessor counter(
        [&](uint32_t, const std::vector<uint8_t>& p) {
          reply = p;
          return true;
        },
        &positions_, &pending_);
    counter.Process(9, log_);
    EXPECT_EQ(16u, reply.size());
    // EXPECT_EQ does not stop the function, and the reads below reach byte 15. A status of 99
    // makes the caller's comparison fail as well.
    if (reply.size() != 16) return {99, 0};
    // Reads four bytes, most significant first: 00 00 03 EB gives 1003.
    auto be = [&](size_t at) {
      return uint32_t(reply[at]) << 24 | uint32_t(reply[at + 1]) << 16 | uint32_t(reply[at + 2]) << 8 | reply[at + 3];
    };
    EXPECT_EQ(1003u, be(0));
    // The status is at byte 4. The count takes bytes 8 to 15, high half first.
    return {be(4), uint64_t(be(8)) << 32 | be(12)};
  }
  // Numbering need not start at 1, so the last number comes from the first one and the count:
  // first 5 and count 3 give 7.
  uint64_t LastSystemRecord() {
    uint64_t first = 0;
    log_->GetFirstRecordNumber(0, &first);
    return first + log_->GetRecordCount(0) - 1;
  }

  testkit::ScratchDir dir_;
  IKoLog* log_ = nullptr;
  MemoryPositions positions_;
  PendingExtRecords pending_;
  std::unique_ptr<commlink::ClientLogProvider> provider_;
  cve::CVEContext context_ = UploadContextT();
};

// Follows one upload from packing to confirmation, then a second one that may hold just the
// records written since.
TEST_F(UploadFixtureT, PackOfBothLogsIsReadByTheServerAndConfirmedRecordsAreNotSentAgain) {
  EXPECT_EQ(0xE3u, provider_->GetLogTypes());
  EXPECT_EQ(1, provider_->GetLogProviderType());
  Event(0x12070202, "started");
  // Has each character the packer must blank. The closing backquote, CR and LF become three spaces
  // in the expected line.
  Event(0x1207020E, "location `changed`\r\nnow");
  // 500 bytes more than a line carries, so the cut at 2000 can be seen.
  Event(0x12070301, "with data", std::string(2500, '\x5a'));
  ExtRecord("scan one");
  // The expected hexadecimal text ends at "two", because extension data is encoded up to its first
  // CR or LF.
  ExtRecord("scan two\r\ntrailer");
  ExtRecord("scan three");

  std::vector<unsigned char> pack = Logs();
  ASSERT_FALSE(pack.empty());
  ReadPackT read = ReadWithServerReaderT(dir_, pack);
  ASSERT_EQ(0, read.status) << read.out;
  const std::vector<std::string> expected = {
      "flags 0x41", "sys 3", "sysrec " + std::to_string(0x12070202) + " started", "sysrec " + std::to_string(0x1207020E) + " location  changed   now",
      "sysrec " + std::to_string(0x12070301) + " with data", "ext 3", "extrec 7363616e206f6e65", "extrec 7363616e2074776f",
      "extrec 7363616e207468726565"};
  EXPECT_EQ(expected, read.lines);
  // Data beyond 2000 bytes is cut; the location-change event is flagged.
  const std::string text(pack.begin(), pack.end());
  // Two digits for each of the 2000 bytes kept. The backquote searched for after them proves that
  // no further byte was packed.
  std::string hex;
  for (int i = 0; i < 2000; ++i) hex += "5A";
  EXPECT_NE(std::string::npos, text.find("`with data`" + hex + "`0`"));
  EXPECT_NE(std::string::npos, text.find("now``1`````````"));

  // Before the server confirms, nothing is stored; the count still sees all.
  uint64_t stored = 0;
  EXPECT_FALSE(positions_.Read(orb::kKoLinkKey, orb::kSystemEventIdValue, &stored));
  EXPECT_EQ(std::make_pair(0u, uint64_t(6)), Remaining());

  // Confirmation is what writes both positions. The reads above it and below it show the
  // difference.
  provider_->PostingComplete("upload-1");
  ASSERT_TRUE(positions_.Read(orb::kKoLinkKey, orb::kSystemEventIdValue, &stored));
  EXPECT_EQ(LastSystemRecord(), stored);
  ASSERT_TRUE(positions_.Read(orb::kTechExtensionsKey, "ScanBroker", &stored));
  // Extension positions are slot indexes from 0, so three records end at slot 2. The system log's
  // position is a record number instead.
  EXPECT_EQ(2u, stored);
  EXPECT_EQ(std::make_pair(0u, uint64_t(0)), Remaining());
  EXPECT_TRUE(Logs().empty());

  Event(0x12070204, "stopped");
  ExtRecord("scan four");
  EXPECT_EQ(std::make_pair(0u, uint64_t(2)), Remaining());
  read = ReadWithServerReaderT(dir_, Logs());
  ASSERT_EQ(0, read.status) << read.out;
  EXPECT_EQ((std::vector<std::string>{"flags 0x41", "sys 1", "sysrec " + std::to_string(0x12070204) + " stopped", "ext 1",
                                      "extrec 7363616e20666f7572"}),
            read.lines);
}

// A refusal must lose nothing and keep the order: old records come first, and those added since
// follow in the same pack.
TEST_F(UploadFixtureT, RefusedUploadSendsTheSameRecordsFirstNextTime) {
  Event(1, "one");
  Event(2, "two");
  ExtRecord("a");
  ExtRecord("b");
  ReadPackT first = ReadWithServerReaderT(dir_, Logs());
  ASSERT_EQ(0, first.status) << first.out;
  provider_->PostingFailed("upload-1");
  // The server has none of them: all four still count.
  EXPECT_EQ(std::make_pair(0u, uint64_t(4)), Remaining());

  // Added after the refusal, so "c" (63) must come behind "a" (61) and "b" (62).
  ExtRecord("c");
  ReadPackT second = ReadWithServerReaderT(dir_, Logs());
  ASSERT_EQ(0, second.status) << second.out;
  EXPECT_EQ((std::vector<std::string>{"flags 0x41", "sys 2", "sysrec 1 one", "sysrec 2 two", "ext 3", "extrec 61",
                                      "extrec 62", "extrec 63"}),
            second.lines);
  // This id is not the "upload-1" given to GetLogs, yet the checks below expect the upload to
  // count as confirmed.
  provider_->PostingComplete("upload-2");
  EXPECT_TRUE(Logs().empty());
  EXPECT_EQ(std::make_pair(0u, uint64_t(0)), Remaining());
}

// The steps build on each other: the refusal leaves one extension record to resend, and the last
// pack must start with it.
TEST_F(UploadFixtureT, SharesOfASmallMaximumAndMasksThatAskForNothing) {
  for (int i = 0; i < 5; ++i) Event(10 + i, "e");
  for (int i = 0; i < 5; ++i) ExtRecord("x");
  // Bit 1 alone selects neither of the two logs that hold records, so no pack is made.
  EXPECT_TRUE(Logs(0x02).empty());
  // Even with a maximum of 1, each log gets one record, so neither keeps the other out.
  ReadPackT read = ReadWithServerReaderT(dir_, Logs(0xC1, 1));
  ASSERT_EQ(0, read.status) << read.out;
  EXPECT_EQ((std::vector<std::string>{"flags 0x41", "sys 1", "sysrec 10 e", "ext 1", "extrec 78"}), read.lines);
  provider_->PostingFailed("x");
  // Only the system log asked for: bit 0 alone.
  read = ReadWithServerReaderT(dir_, Logs(0x01, 100));
  ASSERT_EQ(0, read.status) << read.out;
  // One line of flags, one "sys 5" line and five records make seven.
  EXPECT_EQ(7u, read.lines.size());
  EXPECT_EQ("flags 0x01", read.lines[0]);
  // Bit 7 alone asks for the extension log; the refused record comes first.
  provider_->PostingComplete("y");
  // Confirming the system-only pack must not drop the refused extension record: it and the four
  // unread ones make five.
  read = ReadWithServerReaderT(dir_, Logs(0x80, 100));
  ASSERT_EQ(0, read.status) << read.out;
  EXPECT_EQ((std::vector<std::string>{"flags 0x40", "ext 5", "extrec 78", "extrec 78", "extrec 78", "extrec 78",
                                      "extrec 78"}),
            read.lines);
}

// Covers a log that was cleared and numbered anew while the old position stayed stored.
TEST_F(UploadFixtureT, StoredNumberOutsideTheLogCountsAndPacksEveryRecord) {
  for (int i = 0; i < 4; ++i) Event(20 + i, "r");
  // 100 lies beyond the last of the four records, so CountToPack moves the position to just before
  // the first one.
  positions_.Write(orb::kKoLinkKey, orb::kSystemEventIdValue, 100);
  // No extension records but an extension: status 0.
  EXPECT_EQ(std::make_pair(0u, uint64_t(4)), Remaining());
  ReadPackT read = ReadWithServerReaderT(dir_, Logs(0x01));
  ASSERT_EQ(0, read.status) << read.out;
  EXPECT_EQ("sys 4", read.lines[1]);
}

TEST_F(UploadFixtureT, ExportStreamsTheWantedRecordsThenItsEnd) {
  struct Sent {
    uint32_t id;
    std::vector<uint8_t> payload;
  };
  std::vector<Sent> sent;
  // The callback copies each payload, so the messages can be examined after Process has returned.
  orb::OrbExportSystemLogProcessor exporter([&](uint32_t id, const std::vector<uint8_t>& p) {
    sent.push_back({id, p});
    return true;
  });
  // Builds the 16-byte body: both limits as 64-bit numbers, most significant byte first. Earlier
  // messages are cleared, so each request is judged alone.
  auto request = [&](uint64_t from, uint64_t to) {
    uint8_t body[16];
    for (int i = 0; i < 8; ++i) {
      body[i] = uint8_t(from >> (56 - 8 * i));
      body[8 + i] = uint8_t(to >> (56 - 8 * i));
    }
    sent.clear();
    exporter.Process(77, body, 16, log_);
  };
  request(0, ~uint64_t(0));
  EXPECT_TRUE(sent.empty());  // an empty log sends nothing at all

  Event(5, "");
  Event(6, "six");
  Event(7, "seven");
  uint64_t first = 0;
  log_->GetFirstRecordNumber(0, &first);
  request(0, ~uint64_t(0));
  // Three records and the end message, all under the request's id 77.
  ASSERT_EQ(4u, sent.size());
  for (const Sent& s : sent) EXPECT_EQ(77u, s.id);
  EXPECT_EQ(33u, sent[0].payload.size());  // empty text: length 0 and one NUL
  EXPECT_EQ(33u + 3, sent[1].payload.size());
  // Byte 3 is the low byte of the leading message number: 38 marks a record, 39 the end.
  EXPECT_EQ(38, sent[0].payload[3]);
  // Byte 11 carries the low byte of the record number, so this comparison needs first + 1 to stay
  // below 256.
  EXPECT_EQ(first + 1, uint64_t(sent[1].payload[11]));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 39}), sent[3].payload);

  // The log has records here, so an end message is still sent, unlike the request on the empty
  // log.
  request(first + 2, first + 1);  // an empty interval: the end alone
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(39, sent[0].payload[3]);
}

// The requested maximum of 20000 is above the number of records, so what limits the first pack is
// the packer's own 9999.
TEST(ExtLogPackerMem, APackHoldsAtMost9999RecordsAndTheRestFollows) {
  // 12000 slots hold all 10050 records without wrapping, so slot numbers match the order of
  // adding.
  orbmem::MemExtension ring("ScanBroker", 12000);
  orbmem::MemKoLog eventLog(&ring);
  for (int i = 0; i < 10050; ++i) ring.Add("0000001c\t01d9000000000000\t01d9000000000000\t0\t00000001\tz\r\n");
  MemoryPositions positions;
  PendingExtRecords pending;
  commlink::ClientLogProvider provider(&eventLog, &positions, &pending);
  const cve::CVEContext context = UploadContextT();
  std::string id = "big";
  std::vector<unsigned char> pack = provider.GetLogs(0xC1, 20000, context, id, false);
  testkit::ScratchDir dir;
  ReadPackT read = ReadWithServerReaderT(dir, pack);
  ASSERT_EQ(0, read.status) << read.out;
  // The system log is empty and adds no line, which puts the extension count right after the
  // flags.
  EXPECT_EQ("ext 9999", read.lines[1]);
  provider.PostingComplete(id);
  uint64_t stored = 0;
  ASSERT_TRUE(positions.Read(orb::kTechExtensionsKey, "ScanBroker", &stored));
  // 9999 records from slot 0 on end at slot 9998. The remaining 51 (10050 - 9999) make up the next
  // pack.
  EXPECT_EQ(9998u, stored);
  read = ReadWithServerReaderT(dir, provider.GetLogs(0xC1, 20000, context, id, false));
  ASSERT_EQ(0, read.status) << read.out;
  EXPECT_EQ("ext 51", read.lines[1]);
}

TEST(ExtLogPackerMem, UnusableRecordsAreSkippedAndTheRingWraps) {
  orbmem::MemExtension ring("scanbroker", 3);
  orbmem::MemKoLog eventLog(&ring);
  const cve::CVEContext context = UploadContextT();
  std::string raw, line;
  // The data itself contains a tab, so the packer must split at the first five tabs and leave
  // later ones alone. "da\tta" then encodes as 6461097461, without the CR LF.
  ring.Add("00000010\t01d9000000000000\t0\t0\t00000002\tda\tta\r\n");
  ASSERT_EQ(orb::ExtEventOutcome::Built, orb::PackEvent(&ring, 0, context, &raw, &line));
  // Time 0x01d9000000000000 as milliseconds since 1970; data from its fifth tab on.
  EXPECT_EQ("DOM\tSITE\tSRV\tGRP\tCOMP\t00000010\t" + std::to_string(0x01d9000000000000ULL / 10000 - 11644473600000ULL) +
                "\t" + std::to_string(0ULL - 11644473600000ULL) + "\t" + std::to_string(0ULL - 11644473600000ULL) +
                "\t00000002\t6461097461\r\n",
            line);
  // Goes into slot 1 and has no tabs to split at, so it can be read but not packed.
  ring.Add("not a record");
  // Slot 3 is tried while slot 1 is still unread. Once slot 1 is read the ring is empty, and it
  // would answer that before looking at the index.
  EXPECT_EQ(orb::ExtEventOutcome::BeyondLast, orb::PackEvent(&ring, 3, context, &raw, &line));
  EXPECT_EQ(orb::ExtEventOutcome::Unusable, orb::PackEvent(&ring, 1, context, &raw, &line));
  // Reading slot 1 moved the read position to the write position, so the ring reports itself empty
  // and packing stops.
  EXPECT_EQ(orb::ExtEventOutcome::Stop, orb::PackEvent(&ring, 2, context, &raw, &line));
  EXPECT_EQ(&ring, orb::GetScanBrokerExtLog(&eventLog));
}

}  // namespace
