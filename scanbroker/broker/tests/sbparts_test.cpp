// The scan broker's pieces that need no daemon: command parameters and the
// rules that read them, the status document, the tray reply handlers fed
// frame by frame, the text helpers and the forwarding tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/service/ipcclient.h"
#include "scanbroker/broker/commands/sbcommands.h"
#include "scanbroker/broker/commands/xpathvalues.h"
#include "scanbroker/broker/plugin/eventforwarder.h"
#include "scanbroker/broker/plugin/texthelpers.h"
#include "scanbroker/broker/tray/avstate.h"
#include "scanbroker/broker/tray/trayreplies.h"
#include "testkit/process.h"

namespace {

// Values go between the quotes unescaped, so a test must not pass a quote, an ampersand or an
// angle bracket unless it wants broken XML. An empty vector yields a well-formed command with an
// empty ParamList.
std::string ParamsT(const std::string& key, const std::vector<std::string>& values) {
  std::string xml = "<Command><UnknownContent><ParamList>";
  for (const std::string& v : values) xml += "<param key=\"" + key + "\" value=\"" + v + "\"/>";
  return xml + "</ParamList></UnknownContent></Command>";
}

TEST(SbParameters, XPathValuesInDocumentOrder) {
  std::vector<std::string> values;
  // The empty middle value must come back as an entry of its own, so a caller can count parameters
  // by the size of the vector.
  EXPECT_TRUE(sb::GetXPathValues(ParamsT("vbin_id", {"1", "", "255"}).c_str(), sb::kVbinIdXPath, &values));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "", "255"}));
  values.clear();
  // Both calls below return false, and only parsed tells them apart: false for XML that can't be
  // read, true for a readable command without the parameter. The flag holds the opposite value
  // before each call, so each one has to write it.
  bool parsed = true;
  EXPECT_FALSE(sb::GetXPathValues("<Command><oops", sb::kVbinIdXPath, &values, &parsed));
  EXPECT_FALSE(parsed);
  EXPECT_FALSE(sb::GetXPathValues(ParamsT("other", {"1"}).c_str(), sb::kVbinIdXPath, &values, &parsed));
  EXPECT_TRUE(parsed);
}

TEST(SbParameters, QuarantineIdsArePlainDecimalsWithinThirtyTwoBits) {
  // The accepted range is 1 to 4294967295. 4294967296 is one past it and would wrap to 0 in 32
  // bits. A leading blank or plus sign, which strtoul would let through, is refused like trailing
  // text. For refused texts the id column isn't compared.
  struct Case {
    const char* text;
    bool ok;
    uint32_t id;
  } cases[] = {{"1", true, 1},           {"255", true, 255},     {"4294967295", true, 0xFFFFFFFFu},
               {"0", false, 0},          {"-1", false, 0},       {"99999999999", false, 0},
               {"4294967296", false, 0}, {"abc", false, 0},      {" 7", false, 0},
               {"+7", false, 0},         {"", false, 0},         {"7x", false, 0}};
  for (const Case& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(sb::ParseVbinId(c.text, &id), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
  // Two counts are kept. ids() stops growing at kMaxVbinIds, and repeated ids aren't merged, while
  // requested() counts each call, including the refused "-1": 5000 + 1 = 5001.
  CQuarantineCommand command("DeleteQuarantine", "q", 0, 0);
  for (int i = 0; i < 5000; ++i) command.AddVbinId("1");
  command.AddVbinId("-1");
  EXPECT_EQ(command.ids().size(), sb::kMaxVbinIds);
  EXPECT_EQ(command.requested(), 5001u);
}

// An empty return value is ambiguous by itself: it comes both from a command that names no scan
// and from empty text. Callers have to look at the flag first, since two guids or XML that is cut
// off clear it and must not be taken as a request to cancel everything.
TEST(SbParameters, CancelTargetNeedsOneReadableGuid) {
  bool valid = false;
  EXPECT_EQ(sb::CancelTarget(ParamsT("command_guid", {"G-1"}).c_str(), &valid), "G-1");
  EXPECT_TRUE(valid);
  EXPECT_EQ(sb::CancelTarget(ParamsT("other", {"x"}).c_str(), &valid), "");
  EXPECT_TRUE(valid);  // no parameter: every scan
  EXPECT_EQ(sb::CancelTarget("", &valid), "");
  EXPECT_TRUE(valid);
  sb::CancelTarget(ParamsT("command_guid", {"G-1", "G-2"}).c_str(), &valid);
  EXPECT_FALSE(valid);
  sb::CancelTarget("<Command><UnknownContent>", &valid);
  EXPECT_FALSE(valid);
}

TEST(SbQuarantine, RemovesOnlyRegularFilesOfARootDirectory) {
  char made[] = "/tmp/sbquarXXXXXX";
  // mkdtemp writes the final name over the X characters, which is why the path is a writable array
  // and not a pointer to a literal.
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  const std::string quarantine = dir + "/Quarantine";
  testkit::MakeDirs(quarantine, 0700);
  testkit::MakeDirs(dir + "/elsewhere", 0700);
  // An id maps to a file name of eight uppercase hex digits, so 255 is 000000FF.VBN. The last two
  // files are what refused ids would hit if they were cut to 32 bits: -1 becomes FFFFFFFF, and
  // 99999999999 (0x174876E7FF) becomes 4876E7FF.
  for (const char* name : {"00000001.VBN", "000000FF.VBN", "FFFFFFFF.VBN", "4876E7FF.VBN"})
    testkit::WriteFile(quarantine + "/" + name, "item");
  testkit::WriteFile(dir + "/elsewhere/00000002.VBN", "outside");
  // Ids 2 and 3 are valid numbers, but their names lead to a symlink and a directory, so they must
  // fail on the file type and not on parsing.
  ASSERT_EQ(symlink((dir + "/elsewhere/00000002.VBN").c_str(), (quarantine + "/00000002.VBN").c_str()), 0);
  mkdir((quarantine + "/00000003.VBN").c_str(), 0700);

  CQuarantineCommand command("DeleteQuarantine", "q", 0, 0);
  for (const char* id : {"1", "0", "255", "-1", "99999999999", "abc", "2", "3"}) command.AddVbinId(id);
  // Of the eight ids only 1 and 255 both parse and name a regular file, hence 2.
  EXPECT_EQ(command.DeleteFiles(quarantine), 2u);
  EXPECT_FALSE(testkit::FileExists(quarantine + "/00000001.VBN"));
  EXPECT_FALSE(testkit::FileExists(quarantine + "/000000FF.VBN"));
  EXPECT_TRUE(testkit::FileExists(quarantine + "/FFFFFFFF.VBN"));
  EXPECT_TRUE(testkit::FileExists(quarantine + "/4876E7FF.VBN"));
  EXPECT_TRUE(testkit::FileExists(dir + "/elsewhere/00000002.VBN"));

  // The directory swapped for a link: nothing is removed at its target.
  testkit::WriteFile(dir + "/elsewhere/00000001.VBN", "target");
  // The real directory is moved aside so that the link can take over its exact path. The target
  // holds a regular 00000001.VBN, so the link in the directory's place is what has to stop the
  // removal.
  ASSERT_EQ(rename(quarantine.c_str(), (dir + "/old").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), quarantine.c_str()), 0);
  CQuarantineCommand again("DeleteQuarantine", "q2", 0, 0);
  again.AddVbinId("1");
  EXPECT_EQ(again.DeleteFiles(quarantine), 0u);
  EXPECT_TRUE(testkit::FileExists(dir + "/elsewhere/00000001.VBN"));
  // Writable by others: refused as well.
  unlink(quarantine.c_str());
  ASSERT_EQ(rename((dir + "/old").c_str(), quarantine.c_str()), 0);
  chmod(quarantine.c_str(), 0777);
  EXPECT_EQ(again.DeleteFiles(quarantine), 0u);
  testkit::Run({"rm", "-rf", dir});
}

// The last two date bytes, 0x78 and 0x9A, are there to show that they don't reach the document: it
// prints the first six as ABCDEF123456. The two times stay unset and are expected as twelve zeros.
AvStateInfo RunningInfoT() {
  AvStateInfo info;
  info.running = true;
  info.protectionCode = 1;
  info.patternFileRevision = 3;
  info.usingPattern = 1;
  info.patternFileSequence = 77;
  const uint8_t date[8] = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A};
  memcpy(info.patternFileDate, date, 8);
  info.worstInfectionType = 9999;
  info.productVersion = 140970;
  return info;
}

// Drops the return code, so the cases where nothing is written call BuildAvStateDocument directly.
// With changes false the whole document is built, with true only what differs.
std::string DocT(CVelOpStateCollector* collector, bool changes) {
  std::string text;
  BuildAvStateDocument(&text, collector, changes);
  return text;
}

// Each collect is followed by one build, so every expected text is the difference from the step
// before. The steps share one collector and can't be reordered or dropped alone.
TEST(SbAvState, CompleteDocumentThenOnlyChanges) {
  CVelOpStateCollector collector;
  AvStateInfo info = RunningInfoT();
  collector.CollectFrom(&info);
  EXPECT_EQ(DocT(&collector, false),
            "<avstate version=\"1.0\"><WDNScanRunning>1</WDNScanRunning><OnOff>1</OnOff>"
            "<PatternFileRevision>3</PatternFileRevision><UsingPattern>1</UsingPattern>"
            "<PatternFileSequence>77</PatternFileSequence><PatternFileDate>ABCDEF123456</PatternFileDate>"
            "<TimeOfLastVirus>000000000000</TimeOfLastVirus><TimeOfLastScan>000000000000</TimeOfLastScan>"
            "<WorstInfectionType>9999</WorstInfectionType><VelProductVersion>140970</VelProductVersion>"
            "<DecAbiVer></DecAbiVer></avstate>");
  collector.CollectFrom(&info);
  std::string none;
  // A return of 1 means there was nothing to write, and the text stays empty, without even an
  // empty avstate element. The missing collector at the end gives the same code.
  EXPECT_EQ(BuildAvStateDocument(&none, &collector, true), 1);
  EXPECT_EQ(none, "");

  info.timeOfLastScan[0] = 0x37;
  collector.CollectFrom(&info);
  EXPECT_EQ(DocT(&collector, true), "<avstate version=\"1.0\"><TimeOfLastScan>370000000000</TimeOfLastScan></avstate>");

  // The four pattern fields travel as a group: only the sequence goes from 77 to 78, yet revision,
  // usage and date are sent with it. The scan time from the previous step isn't sent again.
  info.patternFileSequence = 78;
  collector.CollectFrom(&info);
  EXPECT_EQ(DocT(&collector, true),
            "<avstate version=\"1.0\"><PatternFileRevision>3</PatternFileRevision><UsingPattern>1</UsingPattern>"
            "<PatternFileSequence>78</PatternFileSequence><PatternFileDate>ABCDEF123456</PatternFileDate></avstate>");

  // The daemon stops: only its running flag and code; back with the same
  // definitions: the pattern group is not repeated.
  AvStateInfo stopped;
  // The other fields of this snapshot keep their defaults, which differ from the last pattern
  // values. They must neither be reported now nor replace the remembered ones, or the next step
  // would send the whole group again.
  stopped.protectionCode = 4;
  collector.CollectFrom(&stopped);
  EXPECT_EQ(DocT(&collector, true), "<avstate version=\"1.0\"><WDNScanRunning>0</WDNScanRunning><OnOff>4</OnOff></avstate>");
  collector.CollectFrom(&info);
  EXPECT_EQ(DocT(&collector, true), "<avstate version=\"1.0\"><WDNScanRunning>1</WDNScanRunning><OnOff>1</OnOff></avstate>");
  EXPECT_EQ(BuildAvStateDocument(&none, nullptr, false), 1);
}

// Frames fed to a processor carrying both reply handlers.
std::string FrameT(uint16_t version, uint32_t service, uint32_t requestId, const std::vector<uint32_t>& words,
                   size_t extra = 0) {
  // The words go in big-endian, followed by extra zero bytes that let a test make payloads that
  // are too long or end inside a word.
  std::string payload(words.size() * 4 + extra, '\0');
  for (size_t i = 0; i < words.size(); ++i) WriteBe32(reinterpret_cast<uint8_t*>(&payload[i * 4]), words[i]);
  // The 20-byte header holds the version at offset 2, the service at 4, the request id at 12 and
  // the payload length at 16, all big-endian. The length leaves out the header: four words plus 8
  // extra bytes give 24.
  uint8_t header[20] = {};
  header[2] = static_cast<uint8_t>(version >> 8);
  header[3] = static_cast<uint8_t>(version);
  WriteBe32(header + 4, service);
  WriteBe32(header + 12, requestId);
  WriteBe32(header + 16, static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<char*>(header), 20) + payload;
}

// The tests hand frames straight to OnDataReceived, so Read never supplies data, and Write reports
// the full length as sent so that no write looks partial.
class NullTransportT : public MessageTransport {
 public:
  int32_t Read(uint8_t*, int32_t, int32_t*) override { return 0; }
  int32_t Write(const uint8_t*, int32_t length, int32_t*) override { return length; }
  void WakeUp() override {}
};

TEST(SbTrayReplies, CommandScanReplyTakesOnlyTwentyByteReplies) {
  NullTransportT transport;
  MessageProcessor processor(&transport);
  CCommandScanListenerMessageService handler(nullptr);
  processor.RegisterService(&handler);
  auto feed = [&](const std::string& frame) {
    processor.OnDataReceived(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int32_t>(frame.size()));
  };
  // The first three frames each miss on one point: length, version or first word. The handler must
  // stay unreplied after them, with result still at kTrayUnreachable, the value a caller sees when
  // no answer came.
  feed(FrameT(0, 2, 1, {15, 0, 9, 4}, 4 + 4));    // 24 bytes: ignored
  feed(FrameT(1, 2, 1, {15, 0, 9, 4, 3}));        // other version
  feed(FrameT(0, 2, 1, {7, 0, 9, 4, 3}));         // not a command scan reply
  EXPECT_FALSE(handler.replied);
  EXPECT_EQ(handler.result, sb::kTrayUnreachable);
  // Five words make the required 20 bytes. After the kind come result, scan id, scan status and
  // scanned files, here 0, 9, 4 and 3.
  feed(FrameT(0, 2, 1, {13, 0, 9, 4, 3}));        // 13 counts although 14 was sent
  EXPECT_TRUE(handler.replied);
  EXPECT_EQ(handler.result, 0u);
  EXPECT_EQ(handler.scanId, 9u);
  EXPECT_EQ(handler.scanStatus, 4u);
  EXPECT_EQ(handler.scannedFiles, 3u);
}

TEST(SbTrayReplies, StatusReplyNeedsItsStateWord) {
  NullTransportT transport;
  MessageProcessor processor(&transport);
  EverGuardStatusListenerMessageService handler(nullptr);
  processor.RegisterService(&handler);
  auto feed = [&](const std::string& frame) {
    processor.OnDataReceived(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int32_t>(frame.size()));
  };
  std::string shortFrame = FrameT(0, 2, 1, {}, 3);
  feed(shortFrame);                      // 3-byte payload
  // The kind word is complete, but the payload ends after 6 of the 8 bytes needed to hold the
  // state word as well.
  feed(FrameT(0, 2, 1, {2}, 2));         // kind 2 with 2 bytes after it
  feed(FrameT(0, 2, 1, {3, 1, 1}));      // a notification
  EXPECT_FALSE(handler.replied);
  // The state is the second word, 3. The words after it don't prevent the reply from being taken.
  feed(FrameT(0, 2, 1, {2, 3, 1, 0, 1}));
  EXPECT_TRUE(handler.replied);
  EXPECT_EQ(handler.protectionState, 3u);
}

TEST(SbText, HelpersKeepToTheirSizes) {
  uint32_t value = 0;
  // Parsing stops at the first character that isn't a digit and still succeeds. On overflow the
  // call fails but stores the largest signed 32-bit value, so the output can't serve as a sign of
  // failure. A negative number is stored wrapped: -5 becomes 4294967291.
  EXPECT_EQ(sb::ParseDecimal("42abc", &value), 0);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(sb::ParseDecimal("99999999999", &value), sb::kSbFail);
  EXPECT_EQ(value, 2147483647u);
  EXPECT_EQ(sb::ParseDecimal("-5", &value), 0);
  EXPECT_EQ(value, static_cast<uint32_t>(-5));

  char buffer[8];
  uint32_t size = 0;
  // A null buffer with size 0 asks for the space needed, terminator included: 5 + 1 = 6 for
  // "hello".
  EXPECT_EQ(sb::CopyTextOut(nullptr, &size, "hello"), 0);
  EXPECT_EQ(size, 6u);
  size = 5;
  EXPECT_EQ(sb::CopyTextOut(buffer, &size, "hello"), sb::kSbInsufficientBuffer);
  // A buffer that is too small leaves size as it was, so the needed length has to be asked for
  // with the null-buffer call.
  EXPECT_EQ(size, 5u);
  size = 6;
  EXPECT_EQ(sb::CopyTextOut(buffer, &size, "hello"), 0);
  EXPECT_STREQ(buffer, "hello");
  size = 3;
  EXPECT_EQ(sb::CopyTextOut(nullptr, &size, "hello"), sb::kSbInvalidArg);
  // CopyStringOut follows other rules: size 0 is a query even with a real buffer, and the 4 it
  // returns feeds the next call directly. A size that is too small gives kSbInvalidArg here, not
  // kSbInsufficientBuffer.
  size = 0;
  EXPECT_EQ(sb::CopyStringOut(buffer, &size, "abc"), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(sb::CopyStringOut(buffer, &size, "abc"), 0);
  EXPECT_STREQ(buffer, "abc");
  size = 3;
  EXPECT_EQ(sb::CopyStringOut(buffer, &size, "abc"), sb::kSbInvalidArg);
  std::string out;
  EXPECT_EQ(sb::TextToString(&out, nullptr), sb::kSbInvalidArg);
  EXPECT_EQ(sb::TextToString(&out, "plain"), 0);
  EXPECT_EQ(out, "plain");
}

TEST(SbForwarding, EventTables) {
  EXPECT_TRUE(sb::IsAlwaysForwardedEvent(5));
  // The two tables are separate: 43 is forwarded by default without being in the always-forwarded
  // set. 44 and 45 mark the upper edge of the default range.
  EXPECT_FALSE(sb::IsAlwaysForwardedEvent(43));
  EXPECT_TRUE(sb::IsForwardedByDefault(43));
  EXPECT_TRUE(sb::IsForwardedByDefault(44));
  EXPECT_FALSE(sb::IsForwardedByDefault(45));
  EXPECT_EQ(sb::EventCategory(10005), 1u);
  bool enabled = false;
  EXPECT_EQ(sb::GetForwardingEnabled(nullptr), sb::kSbInvalidArg);
  EXPECT_EQ(sb::SetForwardingEnabled(false), 0);
  EXPECT_EQ(sb::GetForwardingEnabled(&enabled), 0);
  EXPECT_FALSE(enabled);
  // The switch is kept outside this test, so it's turned on again for whatever runs later in the
  // same process.
  sb::SetForwardingEnabled(true);
}

}  // namespace
