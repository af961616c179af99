/*
 * Checks the parts of the event block wrapper that need no registry key: the empty start, text
 * setters that keep copies, and assignment from texts the wrapper itself holds.
 */
#include "daemon/logs/eventblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "daemon/logs/tests/custominfo_types.h"

namespace {

bool AllZeroAfterSize(const EventBlock& b) {
  EventBlock zero;
  std::memset(&zero, 0, sizeof zero);
  zero.size = kEventBlockSize;
  return std::memcmp(&b, &zero, sizeof b) == 0;
}

TEST(EventBlockWrapper, DefaultIsEmpty) {
  CEventBlockWrapper w;
  EXPECT_EQ(w.Block().size, 312u);
  EXPECT_TRUE(AllZeroAfterSize(w.Block()));
}

TEST(EventBlockWrapper, TextSettersCopyAndDistinguishNullFromEmpty) {
  CEventBlockWrapper w;
  w.SetVirusName(nullptr);
  EXPECT_EQ(w.Block().virusName, nullptr);
  w.SetVirusName("");
  ASSERT_NE(w.Block().virusName, nullptr);
  EXPECT_STREQ(w.Block().virusName, "");
  std::string source = "/tmp/eicar.com";
  w.SetDescription(source.c_str());
  // Changing the source after the call shows that the setter stored a copy and not the pointer.
  source[1] = 'X';
  EXPECT_STREQ(w.Block().description, "/tmp/eicar.com");
  w.SetDescription(nullptr);
  EXPECT_EQ(w.Block().description, nullptr);
}

TEST(EventBlockWrapper, AssignFromItsOwnTexts) {
  CEventBlockWrapper w;
  w.SetDescription("/a/b");
  w.SetVirusName("V");
  EventBlock view = w.Block();  // points into w
  // The view holds w's own text pointers, so the new copies must be made before the old texts are
  // released.
  w.Assign(&view);
  EXPECT_STREQ(w.Block().description, "/a/b");
  EXPECT_STREQ(w.Block().virusName, "V");
  const CEventBlockWrapper& self = w;
  // Here self is w, so this is a self-assignment and must leave the text intact.
  w = self;
  EXPECT_STREQ(w.Block().description, "/a/b");
}

}  // namespace
