// Two members of the component family in one process keep their own loggers
// and live-object counts.
#include "src/foundry/tests/foundrytest.h"
#include "src/foundry/tests/member/member.h"

using foundrytest::F;

// Loads libcxtestmember beside libfoundry and has each library create an object and write to its
// log. The counts are compared after each creation, and both log files are searched for their own
// messages and for the other library's. At the end the counter is released and the member's count
// must fall to zero.
TEST(Members, LoggersAndCountsStayApart) {
  int32_t foundryBefore = F().Count();
  cx::CKorInterfaceModule member;
  bool loaded = false;
  // Declared after member, so it is destroyed first and its Release runs while the module object
  // still exists.
  cx::CKorPtr<cxtest::ICounter> counter;
  ASSERT_EQ(cx::CreateObject(member, loaded, KOR_LIB_DIR, "libcxtestmember.so", cxtest::OBJID_COUNTER,
                             cxtest::IID_Counter, counter.out()),
            KORCX_S_OK);
  EXPECT_EQ(member.CountEntry()(), 1);
  EXPECT_EQ(F().Count(), foundryBefore);
  EXPECT_EQ(counter->Next(), 1);

  auto ivc = F().Make<cx::IIndexValueCollection>(cx::Foundation::OBJID_IVC, cx::IID_IndexValueCollection);
  int value = 0;
  // The empty collection has no index 5; this refusal puts the nKeyIndex line in libfoundry's log.
  EXPECT_FALSE(ivc->GetValue(5, value));
  EXPECT_EQ(F().Count(), foundryBefore + 1);
  EXPECT_EQ(member.CountEntry()(), 1);

  std::string memberLog = testkit::ReadFile(F().MemberLogPath());
  std::string foundryLog = testkit::ReadFile(F().LogPath());
  EXPECT_NE(memberLog.find("[INFO] :  : "), std::string::npos) << memberLog;
  EXPECT_NE(memberLog.find("counter at 1"), std::string::npos);
  EXPECT_EQ(memberLog.find("counter detail"), std::string::npos) << "the member logs at INFO, not DEBUG";
  EXPECT_EQ(memberLog.find("nKeyIndex"), std::string::npos);
  EXPECT_NE(foundryLog.find("nKeyIndex >= m_values.size() "), std::string::npos);
  EXPECT_EQ(foundryLog.find("counter at"), std::string::npos);

  counter.Release();
  EXPECT_EQ(member.CountEntry()(), 0);
}
