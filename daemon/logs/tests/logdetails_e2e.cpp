// Host details from the product key's settings, and flat event copies with
// their key handles, against korcfgd.
#include "daemon/logs/logdetails.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/platform/sysinfo.h"
#include "daemon/logs/tests/custominfo_types.h"
#include "daemon/logs/tests/eventtest.h"

namespace {

class LogDetails : public evtest::EventService {
 protected:
  void SetUp() override {
    // Starts the service and opens product_, so it has to run before the settings are written.
    evtest::EventService::SetUp();
    evtest::SetString(product_, "DomainName", "corp");
    evtest::SetString(product_, "Parent", "server1");
    evtest::SetString(product_, "ClientGroup", "lab");
    // The last byte is above 0x7f, so the expected text ending in FF also shows that bytes are not
    // sign-extended when they are turned into hex.
    const std::string guid("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\xff", 16);
    evtest::SetBinary(product_, "DomainGUID", guid);
    block_.size = kEventBlockSize;
    block_.event = 5;
    block_.category = 1;
    block_.source = 1;
  }

  EventBlock block_{};
};

TEST_F(LogDetails, AddsWhatIsMissingAndTakesExactlyThatBack) {
  char group[] = "own-group";
  // A field that is already filled is left alone and its mask bit stays clear. That keeps
  // FreeLogDetails away from this array, which was never allocated.
  block_.logText33 = group;
  debug[0] = 0x200003;
  DWORD mask = 0;
  ASSERT_EQ(GetLogDetails(&block_, &mask), 0u);
  EXPECT_EQ(mask & (kDetailDomain | kDetailParent | kDetailProductVersion | kDetailDomainGuid),
            kDetailDomain | kDetailParent | kDetailProductVersion | kDetailDomainGuid);
  EXPECT_EQ(mask & kDetailClientGroup, 0u);
  EXPECT_STREQ(block_.logText35, "corp");
  EXPECT_STREQ(block_.logText31, "server1");
  EXPECT_STREQ(block_.logText33, "own-group");
  EXPECT_STREQ(block_.logText38, "14.2.770.0000");
  EXPECT_STREQ(block_.logText55, "0102030405060708090A0B0C0D0E0FFF");
  char mac[kMacAddressTextSize];
  GetMacAddress(mac, sizeof mac);
  // A host may have no address to report, so the expected bit follows what GetMacAddress finds
  // here.
  EXPECT_EQ((mask & kDetailMacAddress) != 0, mac[0] != '\0');
  EXPECT_NE(evtest::DebugOutput().find("Added Domain GUID to the event block: 0102"), std::string::npos);

  // The mask is the only record of which fields were added, so the caller has to keep it and pass
  // it back unchanged.
  ASSERT_EQ(FreeLogDetails(&block_, mask), 0u);
  EXPECT_EQ(block_.logText35, nullptr);
  EXPECT_EQ(block_.logText31, nullptr);
  EXPECT_EQ(block_.logText38, nullptr);
  EXPECT_EQ(block_.logText55, nullptr);
  EXPECT_EQ(block_.logText37, nullptr);
  // Compares the pointer, not the text: the field still refers to the caller's own array.
  EXPECT_EQ(block_.logText33, group);
}

TEST_F(LogDetails, RemoteEventsGetOnlyDomainAndGuid) {
  // The component is in the low half: 0x65 is 101.
  block_.source = 0x00030065;  // component 101
  DWORD mask = 0;
  ASSERT_EQ(GetLogDetails(&block_, &mask), 0u);
  // The whole mask is compared, so any further detail added to the event would fail here.
  EXPECT_EQ(mask, kDetailDomain | kDetailDomainGuid);
  FreeLogDetails(&block_, mask);

  block_.source = 1;
  // With the source back at 1, this flag alone is enough to limit the details in the same way.
  block_.flags = kEventFlagRemote;
  ASSERT_EQ(GetLogDetails(&block_, &mask), 0u);
  EXPECT_EQ(mask, kDetailDomain | kDetailDomainGuid);
  FreeLogDetails(&block_, mask);
}

TEST_F(LogDetails, SpecialEventsCarryTheParentAsEventData) {
  block_.event = 71;
  evtest::SetBinary(product_, "DomainGUID", std::string(16, '\0'));
  DWORD mask = 0;
  ASSERT_EQ(GetLogDetails(&block_, &mask), 0u);
  EXPECT_EQ(mask & (kDetailParent | kDetailProductVersion | kDetailDomainGuid), 0u);
  // For event 71 the parent goes to logText17 instead of logText31, and kDetailParent stays clear.
  EXPECT_STREQ(block_.logText17, "server1");
  EXPECT_EQ(block_.logText55, nullptr);
  FreeLogDetails(&block_, mask);
}

TEST_F(LogDetails, Refusals) {
  DWORD mask = 0;
  EXPECT_EQ(GetLogDetails(nullptr, &mask), 0x2000000bu);
  EXPECT_EQ(GetLogDetails(&block_, nullptr), 0x2000000bu);
  EXPECT_EQ(FreeLogDetails(nullptr, 1), 0x2000000bu);
}

// Does not use the EventService fixture, so no set-up has stored a product key in hMainKey.
TEST(LogDetailsNoKey, MissingProductKey) {
  EventBlock b{};
  // Starts with bits set to show that a failure clears the mask; a later FreeLogDetails with it
  // then has nothing to take back.
  DWORD mask = 7;
  EXPECT_EQ(GetLogDetails(&b, &mask), 0x20000025u);
  EXPECT_EQ(mask, 0u);
}

class FlatCopies : public evtest::EventService {};

TEST_F(FlatCopies, TheCopyOwnsWhatItPointsTo) {
  HKEY k0 = evtest::CreateKey("\\Test\\Dup\\0");
  HKEY k1 = evtest::CreateKey("\\Test\\Dup\\1");
  HKEY k2 = evtest::CreateKey("\\Test\\Dup\\2");
  unsigned char detail[kEventDetailSize];
  std::memset(detail, 7, sizeof detail);
  const int liveBefore = NoteInfo::live;
  // Comes from new because FreeEventBlock deletes it with the block further down.
  auto* note = new NoteInfo();
  note->name = "shared?";

  EventBlock b{};
  b.size = kEventBlockSize;
  b.event = 5;
  b.description = const_cast<char*>("/x/y");
  b.logText59 = const_cast<char*>("field59");
  b.detail = detail;
  b.customInfo = note;
  b.optionKeys[0] = k0;
  b.optionKeys[1] = k1;
  b.optionKeys[2] = k2;
  // Working pointers such as this one and messageText are not taken over; the copy has null for
  // both.
  b.scanContext = &b;
  b.messageText = static_cast<char*>(std::malloc(kEventMessageTextSize));
  b.ipAddress = 0x0100007f;
  b.logValue28 = 28;

  EventBlock* copy = nullptr;
  ASSERT_EQ(DuplicateEventBlock(&b, &copy), 0u);
  EXPECT_EQ(copy->block, copy);
  EXPECT_NE(copy->description, b.description);
  EXPECT_STREQ(copy->description, "/x/y");
  EXPECT_NE(copy->logText59, b.logText59);
  EXPECT_STREQ(copy->logText59, "field59");
  EXPECT_NE(copy->detail, static_cast<void*>(detail));
  EXPECT_EQ(static_cast<unsigned char*>(copy->detail)[kEventDetailSize - 1], 7);
  // The source block has no sid, so this one was added during the copying.
  ASSERT_NE(copy->sid, nullptr);  // the service's own identity, in text form
  EXPECT_EQ(copy->sid->marker, kSidTextForm);
  EXPECT_NE(copy->optionKeys[0], k0);
  EXPECT_NE(copy->optionKeys[1], k1);
  // Only slots 0 and 1 get handles of their own. Slot 2 is passed on as it is, so both blocks name
  // the same key.
  EXPECT_EQ(copy->optionKeys[2], k2);
  EXPECT_EQ(copy->scanContext, nullptr);
  EXPECT_EQ(copy->messageText, nullptr);
  EXPECT_EQ(copy->ipAddress, b.ipAddress);
  EXPECT_EQ(copy->logValue28, 28u);
  ASSERT_NE(copy->customInfo, nullptr);
  EXPECT_NE(copy->customInfo, note);
  // Two more than before: note itself and the copy's clone of it.
  EXPECT_EQ(NoteInfo::live, liveBefore + 2);

  // Freeing either block leaves the other whole.
  b.optionKeys[2] = 0;
  // FreeEventBlock releases the block's memory too, and b is on the stack, so a byte copy from
  // malloc goes in its place. It holds the same handles and pointers, so k0 and note are gone for
  // b as well after this call.
  FreeEventBlock(static_cast<EventBlock*>(std::memcpy(std::malloc(sizeof b), &b, sizeof b)));
  EXPECT_FALSE(evtest::KeyOpen(k0));
  // Read after note was deleted, which shows that the clone shares nothing with it.
  EXPECT_EQ(static_cast<NoteInfo*>(copy->customInfo)->name, "shared?");
  // Saved now, because copy can no longer be read after it is freed.
  const HKEY c0 = copy->optionKeys[0];
  copy->messageText = static_cast<char*>(std::malloc(kEventMessageTextSize));
  FreeEventBlock(copy);
  EXPECT_FALSE(evtest::KeyOpen(c0));
  // The copy still named k2 in slot 2 when it was freed, so FreeEventBlock does not close that
  // slot's key.
  EXPECT_TRUE(evtest::KeyOpen(k2));
  EXPECT_EQ(NoteInfo::live, liveBefore);
}

}  // namespace
