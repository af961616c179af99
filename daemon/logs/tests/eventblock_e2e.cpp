// The event block wrapper's key handles, which live in korcfgd.
#include "daemon/logs/eventblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "daemon/logs/tests/custominfo_types.h"
#include "daemon/logs/tests/eventtest.h"

namespace {

// The comparison covers every byte, padding included, so the reference block is filled with
// memset; initialization alone need not clear the padding.
bool AllZeroAfterSize(const EventBlock& b) {
  EventBlock zero;
  std::memset(&zero, 0, sizeof zero);
  zero.size = kEventBlockSize;
  return std::memcmp(&b, &zero, sizeof b) == 0;
}

class EventBlockKeys : public evtest::EventService {};

TEST_F(EventBlockKeys, KeySlotsCloseOnlyOwnedKeys) {
  HKEY a = evtest::CreateKey("\\Test\\Slots\\A");
  HKEY b = evtest::CreateKey("\\Test\\Slots\\B");
  HKEY c = evtest::CreateKey("\\Test\\Slots\\C");
  HKEY borrowed = evtest::CreateKey("\\Test\\Slots\\Borrowed");
  {
    // The inner scope runs the wrapper's destructor before the checks on b and borrowed that
    // follow it.
    CEventBlockWrapper w;
    // The second argument says whether the key is not owned. With false the wrapper takes the
    // handle over and closes it when it is replaced or the wrapper goes away; with true it only
    // remembers it.
    w.SetKey0(a, false);
    w.SetKey0(b, false);  // replaces an owned key: a is closed
    EXPECT_FALSE(evtest::KeyOpen(a));
    w.SetKey1(borrowed, true);
    w.SetKey1(0, false);  // replaces a borrowed key: it stays open
    EXPECT_TRUE(evtest::KeyOpen(borrowed));

    w.SetKey(3, c, false);  // no such slot: the key is closed, nothing stored
    EXPECT_FALSE(evtest::KeyOpen(c));
    HKEY k = 1;
    // Both variables start with values that GetKey has to overwrite, as it does even for a slot
    // that does not exist.
    bool notOwned = true;
    w.GetKey(3, &k, &notOwned);
    EXPECT_EQ(k, 0u);
    EXPECT_FALSE(notOwned);

    w.SetKey2(borrowed, true);
    w.GetKey2(&k, &notOwned);
    EXPECT_EQ(k, borrowed);
    EXPECT_TRUE(notOwned);
  }
  EXPECT_FALSE(evtest::KeyOpen(b));        // owned: closed by the destructor
  EXPECT_TRUE(evtest::KeyOpen(borrowed));  // borrowed: left open
  RegCloseKey(borrowed);
}

TEST_F(EventBlockKeys, CopiesOwnEverything) {
  HKEY options = evtest::CreateKey("\\Test\\Copy\\Options");
  Sid sid{};
  sid.marker = kSidTextForm;
  std::strcpy(sid.text, "alice\x01host");
  unsigned char detail[kEventDetailSize];
  std::memset(detail, 0x5a, sizeof detail);
  NoteInfo note;
  note.name = "n";

  EventBlock stack{};
  stack.size = kEventBlockSize;
  char description[] = "/srv/file";
  char virus[] = "EICAR";
  stack.description = description;
  stack.virusName = virus;
  stack.sid = &sid;
  stack.detail = detail;
  stack.customInfo = &note;
  stack.optionKeys[0] = options;
  // The link points at the source block itself. The wrapper's copy holds null instead, so nothing
  // in it leads back to a block that may be gone first.
  stack.producerLink = &stack;
  stack.firstAction = 5;
  std::strcpy(stack.logText15, "vir");

  // Taken after note was made, so each copy of it adds one: one copy after the first wrapper, two
  // while both wrappers live, and one again after the reset.
  const int liveBefore = NoteInfo::live;
  auto first = std::make_unique<CEventBlockWrapper>(stack);
  const EventBlock& f = first->Block();
  EXPECT_NE(f.description, description);
  EXPECT_STREQ(f.description, "/srv/file");
  EXPECT_NE(f.sid, &sid);
  EXPECT_STREQ(f.sid->text, "alice\x01host");
  EXPECT_NE(f.detail, static_cast<void*>(detail));
  EXPECT_EQ(std::memcmp(f.detail, detail, kEventDetailSize), 0);
  EXPECT_NE(f.optionKeys[0], 0u);
  // A handle of the wrapper's own, so closing it leaves options open for its owner.
  EXPECT_NE(f.optionKeys[0], options);
  EXPECT_EQ(f.producerLink, nullptr);
  EXPECT_EQ(f.firstAction, 5u);
  EXPECT_STREQ(f.logText15, "vir");
  ASSERT_NE(f.customInfo, nullptr);
  EXPECT_NE(f.customInfo, &note);
  EXPECT_EQ(NoteInfo::live, liveBefore + 1);

  // The stack's buffers change; the wrapper's copy does not.
  description[1] = 'X';
  detail[0] = 0;

  CEventBlockWrapper second(*first);
  EXPECT_NE(second.Block().description, f.description);
  EXPECT_NE(second.Block().optionKeys[0], f.optionKeys[0]);
  EXPECT_NE(second.Block().customInfo, f.customInfo);
  // Saved before the reset, because f refers to the block inside the wrapper that is about to be
  // destroyed.
  const HKEY firstKey = f.optionKeys[0];
  first.reset();
  EXPECT_FALSE(evtest::KeyOpen(firstKey));
  EXPECT_TRUE(evtest::KeyOpen(second.Block().optionKeys[0]));
  EXPECT_TRUE(evtest::KeyOpen(options));
  EXPECT_STREQ(second.Block().description, "/srv/file");
  // Still the old byte, although detail[0] was set to 0 above: second was copied from the first
  // wrapper's buffer, not from the stack's.
  EXPECT_EQ(static_cast<const unsigned char*>(second.Block().detail)[0], 0x5a);
  EXPECT_EQ(static_cast<NoteInfo*>(second.Block().customInfo)->name, "n");
  EXPECT_EQ(NoteInfo::live, liveBefore + 1);
  RegCloseKey(options);
}

// A key or custom information that cannot be duplicated becomes zero or null in the copy, and the
// other fields are still taken over.
TEST_F(EventBlockKeys, AssignDropsWhatCannotBeCopied) {
  StrayInfo stray;
  EventBlock stack{};
  stack.size = kEventBlockSize;
  stack.optionKeys[0] = 0x7fff0000;  // not an open handle
  stack.customInfo = &stray;         // type without a factory
  char text[] = "kept";
  stack.logText59 = text;
  CEventBlockWrapper w(stack);
  EXPECT_EQ(w.Block().optionKeys[0], 0u);
  // Keeping the source's pointer would make the wrapper delete an object that lives on this test's
  // stack.
  EXPECT_EQ(w.Block().customInfo, nullptr);
  EXPECT_STREQ(w.Block().logText59, "kept");
}

TEST_F(EventBlockKeys, ClearAndResetReleaseKeysAndCustomInformation) {
  const int liveBefore = NoteInfo::live;
  HKEY owned = evtest::CreateKey("\\Test\\Clear\\Owned");
  HKEY borrowed = evtest::CreateKey("\\Test\\Clear\\Borrowed");
  CEventBlockWrapper w;
  w.SetDescription("/x");
  // The wrapper owns what is stored here, so it has to come from new; the live count shows that
  // Clear deletes it.
  w.Block().customInfo = new NoteInfo();
  w.SetKey0(owned, false);
  w.SetKey1(borrowed, true);
  w.Block().actionTaken = 3;
  // Texts and plain values such as actionTaken survive this call. The borrowed key is forgotten,
  // not closed: its slot reads 0 while the handle stays open.
  w.Clear(true);
  EXPECT_FALSE(evtest::KeyOpen(owned));
  EXPECT_TRUE(evtest::KeyOpen(borrowed));
  EXPECT_EQ(NoteInfo::live, liveBefore);
  EXPECT_EQ(w.Block().optionKeys[1], 0u);
  EXPECT_STREQ(w.Block().description, "/x");
  EXPECT_EQ(w.Block().actionTaken, 3u);

  HKEY again = evtest::CreateKey("\\Test\\Clear\\Again");
  w.SetKey2(again, false);
  w.Block().customInfo = new NoteInfo();
  // Goes further than Clear(true): description and actionTaken, which were kept above, are dropped
  // too, and only the size remains.
  w.Reset();
  EXPECT_FALSE(evtest::KeyOpen(again));
  EXPECT_EQ(NoteInfo::live, liveBefore);
  EXPECT_TRUE(AllZeroAfterSize(w.Block()));
  RegCloseKey(borrowed);
}

}  // namespace
