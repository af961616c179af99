// The communication context's pieces that stand without a running link: the
// link time texts, the command provider over a real command table, the
// settings provider and the context manager's refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orbd/commands/commandmanager.h"
#include "orbd/commlink/commandprovider.h"
#include "orbd/commlink/cvemanager.h"
#include "orbd/commlink/settingsprovider.h"

namespace {

// Sets TZ for the life of the object.
class ZoneT {
 public:
  explicit ZoneT(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneT() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LinkTime, IsReadAsUtcWithOrWithoutAFractionInAnyZone) {
  // 2026-03-04 09:15:02 UTC.
  const int64_t expected = 1772615702;
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles", "Europe/Berlin"}) {
    ZoneT hold(zone);
    EXPECT_EQ(commlink::LinkTimeToSeconds("2026-03-04T09:15:02Z"), expected) << zone;
    EXPECT_EQ(commlink::LinkTimeToSeconds("2026-03-04T09:15:02.123456Z"), expected) << zone;
    EXPECT_EQ(commlink::LinkTimeToSeconds("2026-03-04T09:15:02.9Z"), expected) << zone << ": dropped, not rounded";
  }
  for (const char* bad : {"", "2026-03-04T09:15:02", "2026-03-04T09:15:02.Z", "2026-03-04 09:15:02Z",
                          "2026-03-04T09:15:02Zjunk", "not a time"})
    EXPECT_EQ(commlink::LinkTimeToSeconds(bad), 0) << bad;
}

class CommandProviderT : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/orbcmdpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    manager_ = orb::CommandManager::CreateInstance();
    ASSERT_NE(manager_, nullptr);
    manager_->SetStatusFile(dir_ + "/commandStatus.xml");
  }
  void TearDown() override {
    orb::CommandManager::DeleteInstance();
    unlink((dir_ + "/commandStatus.xml").c_str());
    rmdir(dir_.c_str());
  }
  static std::string Document(const std::string& id) {
    return "<Command Id=\"" + id + "\" Feature=\"AV\" Name=\"ScanNow_Custom\" SeqNumber=\"5\"/>";
  }
  std::string ReadStatusFile() const {
    std::ifstream in(dir_ + "/commandStatus.xml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  orb::CommandManager* manager_ = nullptr;
  commlink::ClientCommandProvider provider_;
};

TEST_F(CommandProviderT, KeepsOnePendingEntryPerGuidAndReturnsNewOnesOnce) {
  provider_.HandleCommandGUID("g1");
  provider_.HandleCommandGUID("g2");
  provider_.HandleCommandGUID("g1");
  EXPECT_EQ(provider_.GetNewGUIDs(), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(provider_.pending().empty());
  EXPECT_TRUE(provider_.GetNewGUIDs().empty());

  provider_.HandleCommandData("g1", Document("g1"));
  ASSERT_EQ(manager_->Snapshot().size(), 1u);
  // While the command stays in the table its announcements add nothing.
  for (int i = 0; i < 5; ++i) provider_.HandleCommandGUID("g1");
  EXPECT_TRUE(provider_.GetNewGUIDs().empty());
  EXPECT_EQ(provider_.pending(), (std::vector<std::string>{"g1"}));

  // A second document with the same Id is refused; the table keeps one.
  provider_.HandleCommandData("g1", Document("g1"));
  EXPECT_EQ(manager_->Snapshot().size(), 1u);
  // A document that is not a command changes nothing.
  provider_.HandleCommandData("g3", "not xml <");
  provider_.HandleCommandData("g3", "<Other Id=\"g3\"/>");
  EXPECT_EQ(manager_->Snapshot().size(), 1u);
}

TEST_F(CommandProviderT, StatusTextCarriesTheTableAndIsEmptyWithoutCommands) {
  EXPECT_EQ(provider_.GetCommandStatus(), "");
  provider_.HandleCommandData("g1", Document("g1"));
  const std::string status = provider_.GetCommandStatus();
  EXPECT_EQ(status.compare(0, 3, "g1`"), 0) << status;
  EXPECT_NE(status.find("ScanNow_Custom\r\n"), std::string::npos) << status;
}

// A final state leaves the table only once a posting that carried it was
// accepted: a refused posting (no CommandStatusPosted) sends it again, and
// a state that changed after the text was made is kept for the next one.
TEST_F(CommandProviderT, AFinalStateStaysUntilAPostingCarryingItIsAccepted) {
  provider_.HandleCommandData("g1", Document("g1"));
  provider_.HandleCommandData("g2", Document("g2"));
  manager_->UpdateCommandStatus("g1", 1, 0, 3, 100, 0, "done", 0);
  const std::string refused = provider_.GetCommandStatus();
  EXPECT_NE(refused.find("g1`"), std::string::npos) << refused;
  ASSERT_EQ(manager_->Snapshot().size(), 2u) << "nothing dropped before the posting is accepted";

  const std::string again = provider_.GetCommandStatus();
  EXPECT_NE(again.find("`3`0`done`"), std::string::npos) << again;
  // g2 ends between the text and the acceptance: the text had it running.
  manager_->UpdateCommandStatus("g2", 1, 0, 3, 100, 0, "late", 0);
  provider_.CommandStatusPosted();
  const orb::CommandStatusList left = manager_->Snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].CommandID.value, "g2");
  EXPECT_EQ(ReadStatusFile().find("g1"), std::string::npos) << "the status file forgets it too";

  EXPECT_NE(provider_.GetCommandStatus().find("`late`"), std::string::npos);
  provider_.CommandStatusPosted();
  EXPECT_TRUE(manager_->Snapshot().empty());
  EXPECT_EQ(provider_.GetCommandStatus(), "");
}

TEST(CommandProviderAlone, AnswersNothingWithoutACommandManager) {
  ASSERT_EQ(orb::CommandManager::GetInstance(), nullptr);
  commlink::ClientCommandProvider provider;
  provider.HandleCommandGUID("g1");
  EXPECT_TRUE(provider.GetNewGUIDs().empty());
  EXPECT_EQ(provider.pending().size(), 1u);
  provider.HandleCommandData("g1", "<Command Id=\"g1\"/>");
  EXPECT_EQ(provider.GetCommandStatus(), "");
}

TEST(SettingsProvider, GivesNoGroupWithoutAProfileManager) {
  commlink::ClientSettingsProvider settings;
  EXPECT_EQ(settings.GetCurrentGroup(), "");
  int mode = 7;
  EXPECT_FALSE(settings.GetCurrentPolicyMode(mode));
  EXPECT_EQ(mode, 7);
}

TEST(ClientContext, IsRefusedWithoutAClientManagerOrACommunicator) {
  EXPECT_EQ(orb::CVEManager::CreateClientContext(nullptr), nullptr);
  EXPECT_EQ(orb::CVEManager::GetClientContext(), nullptr);
  orb::CVEManager::ReleaseClientContext();

  // Without a path provider the context ends without its communicator.
  commlink::CommunicationContext context(nullptr);
  EXPECT_FALSE(context.GetCommunicator());
  context.GetProfileChecksumCB();
  commlink::CommunicationContextImpl& impl = context.impl();
  EXPECT_FALSE(impl.ProfileDownloadCB(false, {'x'}));
  EXPECT_FALSE(impl.ProfileDownloadCB(true, {'x'})) << "no profile manager";
  impl.ClientStatusCB(true, cve::CommState(3), "127.0.0.1", "2026-03-04T09:15:02Z");
}

}  // namespace
