/*
 * Checks the texts built from an EventBlock: message templates with ~ tokens, the action string of
 * a log line, and the location, description and logger names. Each test starts from the shared
 * Threat event or a zeroed block and changes the fields that matter. The event holds plain
 * pointers to its strings, so whatever they point to must live until the text has been built.
 * Expected texts are compared in full wherever possible, since wording and separators are part of
 * the result.
 */
#include "daemon/threats/threatmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/registry/accountnames.h"
#include "daemon/threats/tests/threatfixture.h"


namespace {

// Expands into a buffer of exactly size bytes, then cuts the string at the terminator. The size
// includes that terminator, so 8 leaves room for 7 characters. It expects return value 0, so
// templates that are empty or null are tested by direct calls instead.
std::string Expand(const std::string& templ, const EventBlock& e, int flag = 0, size_t size = 2048) {
  std::string out(size, '\0');
  EXPECT_EQ(ExpandMessageTemplate(out.data(), out.size(), templ.c_str(), &e, flag), 0);
  out.resize(std::strlen(out.c_str()));
  return out;
}

using evtest::Threat;

TEST(MessageTemplate, TemplateTextIsNeverAFormat) {
  EventBlock e = Threat();
  EXPECT_EQ(Expand("%n%s ~P %d%x%%", e), "%n%s /srv/share/eicar.com %d%x%%");
  // An unknown token is copied as it stands, and token letters work in either case.
  EXPECT_EQ(Expand("~X~p", e), "~X/srv/share/eicar.com");
  // The second ~ is taken as the unknown letter of the first, so the P after it is ordinary text.
  // A ~ at the very end is kept.
  EXPECT_EQ(Expand("a~~P end~", e), "a~~P end~");
  // Backslash escapes in the template are resolved: backslash and n become a line feed, and a
  // doubled backslash becomes one.
  EXPECT_EQ(Expand("line\\nnext\\\\dir ~V", e), "line\nnext\\dir Threat: EICAR");
}

TEST(MessageTemplate, Tokens) {
  Sid sid{};
  // The names are registered for this sid, and the event refers to it: ~N then gives CORP\bob,
  // with the domain from logText35, and ~S gives pc7.
  SetUserIdentityNames(&sid, "bob", "pc7");
  EventBlock e = Threat();
  e.sid = &sid;
  e.logText35 = const_cast<char*>("CORP");
  e.logValue21 = 0x2;
  // Marks the event as belonging to a file, so that ~C can name its directory. ~B has nothing to
  // show here and expands to nothing.
  e.flags = kEventFlagFileNode;
  e.actionTaken = 5;
  EXPECT_EQ(Expand("~N@~S ~R ~C ~Z ~E ~F ~L ~B.", e), "CORP\\bob@pc7 Write /srv/share Clean Threat Found! "
                                                   "/srv/share/eicar.com Manual .");
  time_t t = e.time;
  char when[64];
  ctime_r(&t, when);
  // ctime_r ends its text with a line feed, which ~T leaves out. Both sides use local time, so the
  // time zone does not matter.
  when[std::strlen(when) - 1] = '\0';
  EXPECT_EQ(Expand("~T", e), when);
  e.event = 7;
  EXPECT_EQ(Expand("~E", e), "<<< BAD MESSAGE >>>");
  EXPECT_EQ(Expand("~Y|~y", e, 1), "The file was repaired successfully.|The file was repaired successfully.");
}

TEST(MessageTemplate, FourteenTokensAtMost) {
  EventBlock e = Threat();
  std::string templ;
  for (int i = 0; i < 15; ++i) templ += "~Z";
  std::string expected;
  e.actionTaken = 3;
  for (int i = 0; i < 14; ++i) expected += "Deleted";
  // The first 14 tokens become Deleted; the fifteenth is left in the text as typed.
  EXPECT_EQ(Expand(templ, e), expected + "~Z");
}

TEST(MessageTemplate, OverflowAndEmpty) {
  EventBlock e = Threat();
  // The output buffer of 4096 is larger than needed, so the limit of 1544 on template plus value
  // is what is tested: 2 + 1541 = 1543 fits, one more character does not.
  std::string path(1541, 'p');
  e.description = path.data();
  EXPECT_EQ(Expand("~P", e, 0, 4096), path);  // 2 + 1541 < 1544
  path.push_back('p');
  // Set again because push_back may have moved the string's storage.
  e.description = path.data();
  EXPECT_EQ(Expand("~P", e, 0, 4096), "STRING OVERFLOW");
  EXPECT_EQ(Expand("~P", Threat(), 0, 8), "/srv/sh");  // cut to the output

  // Filled beforehand to show that an empty template also clears the output.
  char out[16] = "x";
  EXPECT_EQ(ExpandMessageTemplate(out, sizeof out, "", &e, 0), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ExpandMessageTemplate(out, sizeof out, nullptr, &e, 0), 1);
}

TEST(ThreatTexts, ActionStrings) {
  struct Case {
    DWORD event, flags, first, second, taken;
    const char* text;
    DWORD summary = 0;            // column 57: a container's summary
    const char* data = nullptr;   // column 17
  };
  const DWORD rt = kEventFlagRealTime;
  // When the first or second action worked, only that success is named: 5 then 3 with outcome 3 is
  // just Delete succeeded. When the outcome is neither, both failures come first, as in 1, 5, 3.
  // Outcome 5 also counts as success for action 6, and 19 for 5. The access note needs the
  // real-time flag and is dropped for mail.
  const Case cases[] = {
      {5, rt | kEventFlagAccessDenied, 5, 1, 5, "Clean succeeded : Access denied"},
      {1, 0, 5, 1, 5, "Access denied"},
      {5, 0, 5, 3, 3, "Delete succeeded"},
      {5, rt, 6, 1, 5, "Remove Macro succeeded : Access allowed"},
      {5, 0, 5, 4, 19, "Clean by Deletion succeeded"},
      {5, rt, 1, 5, 3, "Quarantine failed : Clean failed : Delete succeeded : Access allowed"},
      {5, 0, 1, 4, 15, "Quarantine was partially successful."},
      {5, kEventFlagProcessTerminated, 1, 3, 4, "Quarantine failed : Delete failed : Process terminated"},
      {5, rt | kEventFlagMail, 1, 3, 4, "Quarantine failed : Delete failed"},
      // A container's summary with nothing left to do: its members' lines
      // carry the actions.
      {5, rt | kEventFlagAccessDenied, 5, 1, 4, "Leave Alone succeeded : Access denied", 1},
      {5, 0, 5, 1, 4, "Leave Alone succeeded", 1, "not rebuilt: it changed while its rebuilt copy was made"},
      {5, 0, 5, 1, 4, "Clean failed : Quarantine failed", 0},
      // Its rebuilt form replaced the file: the line says it was rebuilt,
      // and only a summary's line does.
      {5, rt | kEventFlagAccessDenied, 5, 1, 4, "Container rebuilt without its threats : Access denied", 1,
       kContainerRebuiltText},
      {5, 0, 1, 4, 4, "Container rebuilt without its threats", 1, kContainerRebuiltText},
      {5, 0, 5, 1, 4, "Container rebuilt without its threats", 1, kContainerRebuiltText},
      {5, 0, 5, 1, 4, "Clean failed : Quarantine failed", 0, kContainerRebuiltText},
  };
  for (const Case& c : cases) {
    EventBlock e{};
    e.event = c.event;
    e.flags = c.flags;
    e.firstAction = c.first;
    e.secondAction = c.second;
    e.actionTaken = c.taken;
    e.logValue57 = c.summary;
    // Null for most rows, so the function has to cope with a missing text.
    e.logText17 = const_cast<char*>(c.data);
    char out[kActionStringSize];
    EXPECT_STREQ(CMakeActionString(out, &e), c.text) << c.first << "/" << c.second << "/" << c.taken;
  }
}

// Whatever the configured actions were (a container's summary takes other
// ones, the rate rule sets the first back), an outcome that was carried out
// is said to have succeeded, never that it failed.
TEST(ThreatTexts, ActionStringsSayWhatHappened) {
  struct Outcome {
    DWORD taken;
    const char* said;     // the text holds this
    const char* notSaid;  // and never this
  } outcomes[] = {{1, "Quarantine succeeded", "Quarantine failed"},
                  {2, "Rename succeeded", "Rename failed"},
                  {3, "Delete succeeded", "Delete failed"},
                  {5, " succeeded", "Clean failed"},
                  {19, "Clean by Deletion succeeded", "Clean failed"}};
  // Goes through 5 outcomes, 12 first and 12 second actions and 2 flag sets, 1440 texts in all.
  // Outcome 5 is matched by " succeeded" alone, because the text may name Clean or Remove Macro.
  for (const Outcome& o : outcomes)
    for (DWORD first = 0; first <= 11; ++first)
      for (DWORD second = 0; second <= 11; ++second)
        for (DWORD flags : {DWORD{0}, kEventFlagRealTime | kEventFlagAccessDenied}) {
          EventBlock e{};
          e.event = 5;
          e.flags = flags;
          e.firstAction = first;
          e.secondAction = second;
          e.actionTaken = o.taken;
          char out[kActionStringSize];
          const std::string text = CMakeActionString(out, &e);
          const std::string where = std::to_string(first) + "/" + std::to_string(second) + "/" + std::to_string(o.taken);
          EXPECT_NE(text.find(o.said), std::string::npos) << where << ": " << text;
          EXPECT_EQ(text.find(o.notSaid), std::string::npos) << where << ": " << text;
        }
}

TEST(ThreatTexts, DescriptionsLocationsAndLoggers) {
  EXPECT_EQ(GetActionDescription(1, 3, 1, false, true), 1026u);
  // Only the fourth argument differs from the call above, and it selects another message.
  EXPECT_EQ(GetActionDescription(1, 3, 1, true, true), 1054u);
  EXPECT_EQ(GetActionDescription(5, 3, 5, false, true), 1042u);
  EXPECT_EQ(GetActionDescription(5, 3, 3, false, false), 1033u);
  EXPECT_EQ(GetActionDescription(9, 4, 15, false, false), 1052u);
  // An outcome with no message of its own falls back to 1075.
  EXPECT_EQ(GetActionDescription(1, 3, 77, false, false), 1075u);

  EventBlock e = Threat();
  char location[kLocationTextSize];
  e.actionTaken = 4;
  EXPECT_STREQ(GetLocationText(location, &e), "Unknown Storage");
  e.flags = kEventFlagFileNode;
  EXPECT_STREQ(GetLocationText(location, &e), "/srv/share");
  // A quarantined file is no longer in its directory, so the outcome wins over the file flag,
  // which is still set.
  e.actionTaken = 1;
  EXPECT_STREQ(GetLocationText(location, &e), "Quarantine");

  // The low word tells how the event was forwarded, 0x65 from a client and 0x66 from a server, and
  // the high word holds the original logger: 1 is Manual, 0x32 is the unknown 50.
  EXPECT_EQ(ScanTypeText(0x00010065), "Forward from client:Manual");
  EXPECT_EQ(ScanTypeText(0x00320066), "Forward from server:Invalid : (50)");
  EXPECT_EQ(ScanTypeText(11), "Sigvigil");
  EXPECT_EQ(ScanTypeText(0x1234), "Invalid : (4660)");
  // The expected text has 15 characters, so with its terminator it fills the buffer exactly.
  char name[16];
  EXPECT_STREQ(GetLoggerName(name, sizeof name, 300), "Invalid : (300)");
}

}  // namespace
