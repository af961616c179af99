// The queue of files whose member's action waits for a scan off the
// device's clock: one entry per file, a bounded length, nothing without
// the file's identity, and nothing once wardend stops (what waited is
// dropped). No entry becomes due here: each waits sched::kMemberRescanSettle.
#include "daemon/onaccess/sched/memberaction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "daemon/scan/scannode.h"

namespace {

// A node as a device event's: the file's identity and its path.
struct Node {
  std::string path;
  std::unique_ptr<ScanNode> node = std::make_unique<ScanNode>();
  Node(uint64_t inode, std::string name) : path(std::move(name)) {
    memset(node.get(), 0, sizeof *node);
    node->identityValid = 1;
    node->device = 7;
    node->inode = inode;
    node->size = 1000;
    node->path = path.data();
  }
  const ScanNode& operator*() const { return *node; }
};

TEST(MemberActionQueue, OneEntryPerFileABoundedQueueAndNoneAfterTheStop) {
  Node none(0, "/srv/none.zip");
  none.node->identityValid = 0;
  EXPECT_EQ(QueueMemberAction(*none, 9), MemberActionQueued::kNoIdentity);

  for (uint64_t i = 1; i <= kMemberActionQueueMax; ++i)
    EXPECT_EQ(QueueMemberAction(*Node(i, "/srv/a" + std::to_string(i) + ".zip"), 9), MemberActionQueued::kQueued)
        << i;
  // The same file (device, inode) opened again, even under another name.
  EXPECT_EQ(QueueMemberAction(*Node(1, "/srv/renamed.zip"), 9), MemberActionQueued::kAlreadyQueued);
  EXPECT_EQ(QueueMemberAction(*Node(kMemberActionQueueMax + 1, "/srv/more.zip"), 9), MemberActionQueued::kFull);
  EXPECT_EQ(MemberActionsPending(), kMemberActionQueueMax);

  StopMemberActions();
  EXPECT_TRUE(AwaitMemberActions(std::chrono::seconds(10)));
  EXPECT_EQ(MemberActionsPending(), 0u);
  EXPECT_EQ(QueueMemberAction(*Node(1, "/srv/a1.zip"), 9), MemberActionQueued::kStopping);
  StopMemberActions();  // again: nothing left to do
}

}  // namespace
