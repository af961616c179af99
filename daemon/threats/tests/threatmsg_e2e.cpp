// Notifications that read the event's option keys, and the notification
// thread, against korcfgd.
#include "daemon/threats/threatmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/platform/waitclock.h"
#include "daemon/logs/logdetails.h"
#include "daemon/logs/tests/eventtest.h"
#include "testkit/process.h"
#include "daemon/threats/tests/threatfixture.h"

namespace {

using evtest::Threat;

class ThreatNotify : public evtest::EventService {};

TEST_F(ThreatNotify, NotificationValues) {
  HKEY options = evtest::CreateKey("\\Test\\Notify");
  evtest::SetString(options, "MessageText", "Call ~S %n");
  EventBlock e = Threat();
  e.optionKeys[0] = options;
  e.event = 46;
  ThreatNotification n = BuildThreatNotification(&e);
  EXPECT_EQ(n.time, e.time);
  EXPECT_EQ(n.scanType, "Manual");
  EXPECT_EQ(n.event, "Security Risk Found!");
  EXPECT_EQ(n.threat, "Threat: EICAR");
  EXPECT_EQ(n.file, "/srv/share/eicar.com");
  EXPECT_EQ(n.location, "Quarantine");
  EXPECT_EQ(n.action, "Quarantine succeeded");
  EXPECT_EQ(n.actionDescription, "The file was quarantined successfully.");
  EXPECT_EQ(n.customMessage, "Call ~S %n");  // not expanded
  e.event = 20;
  EXPECT_EQ(BuildThreatNotification(&e).event, "Undefined");
}

class NotificationQueue : public evtest::EventService {
 protected:
  void SetUp() override {
    evtest::EventService::SetUp();
    // The thread first waits up to ten seconds for the tray transport, which
    // never comes here; scaled to one second, that is the window in which a
    // test's queued events still form one batch on a busy machine.
    kor::SetTimeScale(10);
    debug[0] = 0x3;
    options_ = evtest::CreateKey("\\Test\\Queue");
    evtest::SetDword(options_, "MessageBox", 1);
    evtest::SetDword(options_, "NotifyEventA", 5);
    SystemRunning = true;
  }
  void TearDown() override {
    SystemRunning = false;
    EXPECT_TRUE(testkit::WaitUntil([] { return !EventThreadRunning; }, std::chrono::seconds(5)));
    evtest::EventService::TearDown();
  }

  void Queue(DWORD event, const char* file, DWORD flags = 0) {
    EventBlock e = Threat();
    e.event = event;
    e.flags = flags;
    e.description = const_cast<char*>(file);
    e.optionKeys[0] = options_;
    EventBlock* copy = nullptr;
    ASSERT_EQ(DuplicateEventBlock(&e, &copy), 0u);
    QueueDoEvent(copy);
  }

  HKEY options_ = 0;
};

TEST_F(NotificationQueue, ShowsABatchNewestFirst) {
  Queue(5, "/first");
  Queue(20, "/not-notified");
  Queue(5, "/logged", kEventFlagLogged);
  Queue(5, "/second");
  ASSERT_TRUE(testkit::WaitUntil([] { return evtest::DebugOutput().find("/first") != std::string::npos; }));
  const std::string out = evtest::DebugOutput();
  EXPECT_LT(out.find("File:       /second"), out.find("File:       /first"));
  EXPECT_EQ(out.find("/not-notified"), std::string::npos);
  EXPECT_EQ(out.find("/logged"), std::string::npos);
}

TEST_F(NotificationQueue, ShutdownIsNotHeldUpByTheTrayWait) {
  kor::SetTimeScale(1);  // the full ten-second wait for the tray transport
  Queue(5, "/never-shown");
  ASSERT_TRUE(testkit::WaitUntil([] { return EventThreadRunning.load(); }));
  SystemRunning = false;
  EXPECT_TRUE(testkit::WaitUntil([] { return !EventThreadRunning; }, std::chrono::seconds(2)));
  EXPECT_EQ(evtest::DebugOutput().find("/never-shown"), std::string::npos);
  Queue(5, "/after-stop");  // freed at once
  EXPECT_FALSE(EventThreadRunning);
}

}  // namespace
