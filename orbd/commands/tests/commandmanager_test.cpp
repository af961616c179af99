// The command table: dispatch to registered processors, state reports, the
// status list text, and "commandStatus.xml" saved after every change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "orbd/commands/commandmanager.h"

using ::testing::HasSubstr;

namespace {

// A path that cannot be opened reads as empty text, so a missing file shows up as a failed
// expectation rather than a crash. Links are followed.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reached through the user pointer given at registration: result and throwIt are set by the test
// to steer the next answer, count and last are filled in by Arrival.
struct Calls {
  int result = 0;
  int count = 0;
  std::string last;
  bool throwIt = false;
};

// Stands in for a plug-in's processor. The call is counted before the throw, so a throwing
// processor still shows as called.
int Arrival(const char*, const char* id, const char*, const char* name, void* user, int64_t, uint64_t, uint64_t, int,
            int, int, const char*, int) {
  auto* calls = static_cast<Calls*>(user);
  ++calls->count;
  calls->last = std::string(id) + "/" + name;
  if (calls->throwIt) throw std::runtime_error("boom");
  return calls->result;
}

class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/orbcmdXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/commandStatus.xml";
    manager_.SetStatusFile(file_);
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

  // Values go in unescaped, so they must be legal attribute text. The fixed SeqNumber of 5 is what
  // the saved file and the reloaded record are checked for.
  static std::string Doc(const std::string& id, const std::string& feature, const std::string& name) {
    return "<Command Id=\"" + id + "\" Feature=\"" + feature + "\" Name=\"" + name + "\" SeqNumber=\"5\"/>";
  }
  // The answer points into the last snapshot: it holds until the next Find.
  const orb::CommandStatus* Find(const std::string& id) {
    snapshot_ = manager_.Snapshot();
    for (const auto& s : snapshot_)
      if (s.CommandID.value == id) return &s;
    return nullptr;
  }
  // Passing false frees the text but keeps completed commands in the table, so a test can list
  // them and still find them. The copy must come before the text is freed.
  std::string List() {
    char* text = manager_.GetCommandStatusList();
    std::string out = text ? text : "(null)";
    manager_.FreeCommandStatusListAndClearCompletedCommands(text, false);
    return out;
  }

  std::string dir_, file_;
  orb::CommandManager manager_;
  orb::CommandStatusList snapshot_;
};

// Answers map to states as follows: 0 gives state 1, 2 leaves the command at 0, 7 or an exception
// gives 6, and a command that no processor takes ends at 4.
TEST_F(CommandTable, DispatchFollowsTheProcessorsAnswers) {
  Calls av, first, second;
  const char* avNames[] = {"ScanNow_Custom", "ApOn"};
  manager_.RegisterCommandCallback(Arrival, nullptr, "AV", avNames, 2, &av);
  const char* tfNames[] = {"Update_Now"};
  manager_.RegisterCommandCallback(Arrival, nullptr, "TF", tfNames, 1, &first);
  manager_.RegisterCommandCallback(Arrival, nullptr, "TF", tfNames, 1, &second);
  // The count of 0 hides the name in tfNames. Sharing the user pointer with the first TF processor
  // adds a check: were this one called for "d", first.count would be 2 instead of 1.
  manager_.RegisterCommandCallback(Arrival, nullptr, "ZZ", tfNames, 0, &first);
  second.result = 7;

  ASSERT_TRUE(manager_.AddNewCommand(Doc("a", "AV", "ScanNow_Custom")));
  ASSERT_TRUE(manager_.AddNewCommand(Doc("b", "AV", "Unknown")));
  ASSERT_TRUE(manager_.AddNewCommand(Doc("c", "TF", "Update_Now")));
  ASSERT_TRUE(manager_.AddNewCommand(Doc("d", "ZZ", "Update_Now")));
  // The id alone makes a duplicate, as the name differs here. A refused document, even one that is
  // not XML, gives false and no exception.
  EXPECT_FALSE(manager_.AddNewCommand(Doc("a", "AV", "ApOn"))) << "duplicate id";
  EXPECT_FALSE(manager_.AddNewCommand("<Other Id=\"x\"/>"));
  EXPECT_FALSE(manager_.AddNewCommand("not xml"));
  // Copied out at once, because the next Find replaces the snapshot that the returned pointer
  // refers to.
  const auto arrivedA = Find("a")->ArriveTime.value;
  EXPECT_EQ(arrivedA, Find("d")->ArriveTime.value) << "one batch, one arrival time";

  manager_.ProcessNewCommands();
  EXPECT_EQ(av.count, 1);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(Find("a")->StateID.value, 1);
  EXPECT_EQ(Find("b")->StateID.value, 4);
  EXPECT_EQ(Find("b")->SubStateID.value, 1);
  // Both processors are called for "c": the first answers 0, the second 7, and the later answer
  // sets state 6.
  EXPECT_EQ(Find("c")->StateID.value, 6) << "the last of two processors decides";
  EXPECT_EQ(Find("d")->StateID.value, 4) << "a processor with no names takes nothing";

  // "Not now" keeps a command new; a throwing processor fails it.
  av.result = 2;
  ASSERT_TRUE(manager_.AddNewCommand(Doc("e", "AV", "ApOn")));
  manager_.ProcessNewCommands();
  EXPECT_EQ(Find("e")->StateID.value, 0);
  av.throwIt = true;
  // Nothing was added since the last run. The command is offered again because it is still in
  // state 0.
  manager_.ProcessNewCommands();
  EXPECT_EQ(Find("e")->StateID.value, 6);
  EXPECT_EQ(Find("e")->SubStateID.value, 1);
}

TEST_F(CommandTable, StatusListBlanksSeparatorsAndClearsReportedFinalCommands) {
  ASSERT_TRUE(manager_.AddNewCommand(Doc("a`1", "AV", "Scan\r\nNow")));
  ASSERT_TRUE(manager_.AddNewCommand(Doc("b", "AV", "ApOn")));
  // The large constant is 1970 as a FILETIME, counted in units of 100 ns. The 12345678 units added
  // to it are 1.2345678 seconds, which the list shows as 1234 whole milliseconds.
  manager_.UpdateCommandStatus("a`1", 0, 116444736000000000ull + 12345678, 3, 100, 0, "done`ok\n", 9);
  // A report for an unknown id creates no record: the list below has two rows.
  manager_.UpdateCommandStatus("nobody", 1, 1, 3, 0, 0, "", 0);
  // Backticks part the columns and CR LF ends a row, so those characters inside a value must come
  // out as blanks. The CR LF within the name yields a single blank.
  EXPECT_EQ(List(), "a 1`0`1234`3`0`done ok `9`100`Scan Now\r\nb`0`0`0`0``0`0`ApOn\r\n");

  // Reported and final: dropped at the clearing; a report after the list
  // was made keeps its command.
  char* text = manager_.GetCommandStatusList();
  // Making the list marked both commands reported. This report moves "b" to the final state 5 but
  // takes its mark away, so the clearing drops only the other command.
  manager_.UpdateCommandStatus("b", 0, 0, 5, 0, 0, "", 0);
  EXPECT_NE(Find("b")->LastUpdateTime.value, 0u) << "a last update time of 0 stamps now";
  manager_.FreeCommandStatusListAndClearCompletedCommands(text, true);
  EXPECT_EQ(Find("a`1"), nullptr);
  ASSERT_NE(Find("b"), nullptr);
  EXPECT_EQ(manager_.Snapshot().size(), 1u);

  orb::CommandManager empty;
  // An empty table gives an allocated empty string, not null, and it is handed back like any other
  // list.
  char* none = empty.GetCommandStatusList();
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none, "");
  empty.FreeCommandStatusListAndClearCompletedCommands(none, true);
}

TEST_F(CommandTable, EveryChangeIsSavedAtomicallyAndPrivately) {
  // A link planted at the file's name is replaced, never written through.
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(symlink(victim.c_str(), file_.c_str()), 0);
  ASSERT_TRUE(manager_.AddNewCommand(Doc("a", "AV", "ApOn")));
  EXPECT_EQ(Slurp(victim), "keep");
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and could report a regular file even
  // if the link were still there.
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(Slurp(file_), HasSubstr("CommandID=\"a\""));
  // The expected text also pins the attribute order: the four integers first, then the texts.
  manager_.UpdateCommandStatus("a", 0, 0, 1, 10, 0, "working", 5);
  EXPECT_THAT(Slurp(file_), HasSubstr("<CommandStatus StateID=\"1\" SubStateID=\"0\" EstimatedDuration=\"5\" "
                                      "PercentComplete=\"10\" CommandID=\"a\" SubStateDesc=\"working\" "
                                      "Feature=\"AV\" Name=\"ApOn\""));
  EXPECT_THAT(Slurp(file_), HasSubstr("SeqNum=\"5\""));

  // Reloaded: a command that was with a plug-in failed with the restart.
  orb::CommandManager next;
  // A second manager on the same file plays the restarted daemon. The saved state 1 loads as 6
  // with substate 2, while the description and sequence number are kept.
  next.SetStatusFile(file_);
  ASSERT_TRUE(next.InitializeCommandTable());
  orb::CommandStatusList loaded = next.Snapshot();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].StateID.value, 6);
  EXPECT_EQ(loaded[0].SubStateID.value, 2);
  EXPECT_EQ(loaded[0].SubStateDesc.value, "working");
  EXPECT_EQ(loaded[0].SeqNum.value, 5);
  // The changed state is written back during loading, without waiting for another report.
  EXPECT_THAT(Slurp(file_), HasSubstr("StateID=\"6\" SubStateID=\"2\""));
}

TEST_F(CommandTable, LoadingToleratesMissingAndEmptyFilesButNotBadOnes) {
  EXPECT_TRUE(manager_.InitializeCommandTable()) << "no file";
  { std::ofstream(file_) << ""; }
  EXPECT_TRUE(manager_.InitializeCommandTable());
  EXPECT_TRUE(manager_.Snapshot().empty());
  struct Case {
    const char* text;
    bool ok;
    size_t records;
  };
  // The first text loads two records: the unknown element is skipped, and a record lacking an id
  // or a state still counts. A wrong root, a non-numeric integer and an unclosed root must each
  // fail and leave the table empty.
  const Case cases[] = {
      {"<CommandStatusList><CommandStatus CommandID=\"n\"/><Other/><CommandStatus StateID=\"4\"/></CommandStatusList>",
       true, 2},
      {"<Wrong/>", false, 0},
      {"<CommandStatusList><CommandStatus StateID=\"x\"/></CommandStatusList>", false, 0},
      {"<CommandStatusList>", false, 0},
  };
  for (const Case& c : cases) {
    // A fresh manager for each case keeps records of an earlier case out of the count.
    orb::CommandManager m;
    m.SetStatusFile(file_);
    { std::ofstream(file_) << c.text; }
    EXPECT_EQ(m.InitializeCommandTable(), c.ok) << c.text;
    EXPECT_EQ(m.Snapshot().size(), c.records) << c.text;
  }
}

}  // namespace
