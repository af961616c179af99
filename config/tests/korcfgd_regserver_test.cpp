/*
 * Drives KorRegServer inside the test process: requests go straight to Dispatch, and plain
 * ClientSession records stand for connections. The fixture gives each case a fresh database
 * directory, a server with a counting device, and two sessions of different processes. Cases
 * usually take a cookie, create a key for a handle, then check who may use that handle and how
 * answers are bounded. Some steps call the Db functions directly, which reach the same database
 * without making a server handle. The final case swaps the counting device for the device
 * transport and its fake.
 */
#include "config/regserver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/device/devtransport_fake.h"
#include "config/configdb.h"
#include "config/session.h"

using namespace regproto;

namespace {

// The server takes ownership of the device, so the counter and the answer live in the fixture and
// are reached by pointer. A test can thus change accept_ later and have the next attempt succeed.
class CountingDevice : public DeviceLink {
 public:
  explicit CountingDevice(int* attempts, bool* accept) : attempts_(attempts), accept_(accept) {}
  bool Register() override {
    ++*attempts_;
    return *accept_;
  }
  void Close() override {}

 private:
  int* attempts_;
  bool* accept_;
};

struct Answer {
  uint32_t op = 0;
  std::vector<uint8_t> data;
  // A word the answer doesn't fully hold reads as 0xDEADBEEF, so a short answer fails a comparison
  // instead of being read past its end. In a 4-byte answer, Word(1) needs 8 bytes and gives that
  // mark.
  uint32_t Word(size_t i) const { return i * 4 + 4 <= data.size() ? GetWord(&data[i * 4]) : 0xDEADBEEF; }
};

class RegServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korcfgd-db-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    DbSetDirectory(dir_ + "/");
    // The directory is set before the server exists, since DatabaseOpen works in it. Construction
    // already makes one device attempt, which fails while accept_ is false.
    server_ = std::make_unique<KorRegServer>(std::make_unique<CountingDevice>(&attempts_, &accept_));
    ASSERT_TRUE(server_->DatabaseOpen());
    a_.socket = 5, a_.peerPid = 1000;
    b_.socket = 6, b_.peerPid = 2000;
  }
  void TearDown() override {
    // The server goes first, while its directory still exists.
    server_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Sends one request and splits the answer, which Dispatch writes into the request's own message.
  // The checks here hold for each call in the cases below: at most 10240 data bytes, and an
  // announced length that accounts for the whole payload after its 8-byte head.
  Answer Call(ClientSession& s, uint32_t op, const RequestWriter& w) {
    IpcMessage m;
    m.header.serviceId = 1;
    auto payload = w.Payload(op);
    m.SetPayload(payload.data(), static_cast<int32_t>(payload.size()));
    IpcMessage* reply = server_->Dispatch(&m, &s);
    EXPECT_EQ(reply, &m);
    Answer a;
    const uint8_t* p = m.Payload();
    EXPECT_GE(m.PayloadLength(), 8);
    a.op = GetWord(p);
    uint32_t n = GetWord(p + 4);
    EXPECT_LE(n, kMaxData);
    EXPECT_EQ(n + 8, static_cast<uint32_t>(m.PayloadLength()));
    a.data.assign(p + 8, p + 8 + n);
    return a;
  }
  uint32_t Cookie(ClientSession& s) { return Call(s, 0, RequestWriter().Word(s.peerPid)).Word(1); }
  // The first word is the cookie, which equals the session's socket number, as Cookie returns it.
  uint32_t Create(ClientSession& s, const std::string& path) {
    Answer a = Call(s, kOpRegCreateKey, RequestWriter().Word(static_cast<uint32_t>(s.socket)).Word(kRootHandle).Name(path));
    EXPECT_EQ(a.Word(0), 0u);
    return a.Word(1);
  }

  std::string dir_;
  int attempts_ = 0;
  bool accept_ = false;
  std::unique_ptr<KorRegServer> server_;
  ClientSession a_, b_;
};

}  // namespace

TEST_F(RegServerTest, SubscriberCookieIsTheConnection) {
  EXPECT_EQ(Cookie(a_), 5u);
  EXPECT_TRUE(a_.IsSubscriber());
  EXPECT_EQ(a_.subscriberId, 1u);
  EXPECT_EQ(Cookie(b_), 6u);
  EXPECT_EQ(b_.subscriberId, 2u);
  EXPECT_EQ(server_->Subscribers(), 2u);
}

TEST_F(RegServerTest, TwoOpensGiveTwoHandlesAndTheirOwnCounts) {
  Cookie(a_);
  Cookie(b_);
  uint32_t h1 = Create(a_, "Shared");
  uint32_t h2 = Create(b_, "shared");
  EXPECT_NE(h1, h2);
  EXPECT_EQ(server_->OpenHandles(), 2);
  EXPECT_EQ(Call(a_, kOpRegCloseKey, RequestWriter().Word(h1)).Word(0), 0u);
  DWORD key = 0;
  ASSERT_EQ(DbOpenKey(kRootHandle, "Shared", &key), 0);
  // Names match whatever their case, so both creates opened one key: 2 opens, less the closed h1,
  // plus this direct one make 2.
  EXPECT_EQ(DbLookupKey(key)->openCount, 2) << "b's open and the one just made";
  DbCloseKey(key);
  EXPECT_EQ(server_->OpenHandles(), 1);
}

TEST_F(RegServerTest, HandlesWrapAndSkipWhatIsInUse) {
  Cookie(a_);
  // The next number would be 0x80000002, which is passed over because it is the root key's handle.
  server_->SetLastHandle(0x80000001);
  EXPECT_EQ(Create(a_, "A"), 0x80000003u);
  server_->SetLastHandle(0);
  uint32_t one = Create(a_, "B");
  EXPECT_EQ(one, 1u);
  server_->SetLastHandle(0xFFFFFFFD);
  EXPECT_EQ(Create(a_, "C"), 0xFFFFFFFEu);
  EXPECT_EQ(Create(a_, "D"), 2u) << "0xFFFFFFFF, 0 and the handle 1 still in use are skipped";
}

TEST_F(RegServerTest, HandlesOfOtherProcessesDesignateNoKey) {
  Cookie(a_);
  Cookie(b_);
  uint32_t mine = Create(a_, "Mine");
  EXPECT_EQ(Call(b_, kOpRegSetValueEx, RequestWriter().Word(mine).Word(0).Word(4).Word(4).Word(1).Name("v").Bytes("abcd", 4)).Word(0), 1010u);
  EXPECT_EQ(Call(b_, kOpRegCloseKey, RequestWriter().Word(mine)).Word(0), 1010u);
  EXPECT_EQ(Call(b_, kOpIpcRegNotifyChangeKeyValue, RequestWriter().Word(mine).Word(0).Word(0)).Word(0), 6u);
  // Another connection of the same process may use it.
  ClientSession sameProcess;
  // Ownership goes by process id, so a different socket number with the same peerPid is enough.
  sameProcess.socket = 9, sameProcess.peerPid = a_.peerPid;
  EXPECT_EQ(Call(sameProcess, kOpRegCloseKey, RequestWriter().Word(mine)).Word(0), 0u);
  // The root handle belongs to everyone.
  EXPECT_EQ(Call(b_, kOpRegEnumKey, RequestWriter().Word(kRootHandle).Word(0).Word(64)).Word(0), 0u);
}

TEST_F(RegServerTest, RootKeyHandleIsNeverClosed) {
  Cookie(a_);
  Answer open = Call(a_, kOpRegOpenKey, RequestWriter().Word(5).Word(kRootHandle).Name(""));
  ASSERT_EQ(open.Word(0), 0u);
  int before = server_->OpenHandles();
  EXPECT_EQ(Call(a_, kOpRegCloseKey, RequestWriter().Word(open.Word(1))).Word(0), 0u);
  EXPECT_EQ(server_->OpenHandles(), before) << "the entry stays";
  EXPECT_EQ(Call(a_, kOpRegCloseKey, RequestWriter().Word(kRootHandle)).Word(0), 0u);
}

TEST_F(RegServerTest, SubscriberLeavingClosesItsHandles) {
  Cookie(a_);
  Cookie(b_);
  Create(a_, "A1");
  Create(a_, "A2");
  uint32_t kept = Create(b_, "B1");
  EXPECT_EQ(server_->CloseSubscriberHandles(5), 2);
  EXPECT_EQ(server_->OpenHandles(), 1);
  EXPECT_EQ(Call(b_, kOpRegCloseKey, RequestWriter().Word(kept)).Word(0), 0u);
}

TEST_F(RegServerTest, DeviceRegistrationIsRenewedWhenLost) {
  EXPECT_EQ(attempts_, 1) << "at construction";
  EXPECT_EQ(Call(a_, kOpRegisterDevice, RequestWriter()).op, 1006u);
  EXPECT_EQ(attempts_, 2);
  // A save is another occasion to try again while unregistered. The register request tries as
  // well, but its answer is 1006 whether or not the device accepts.
  server_->SaveDatabase();
  EXPECT_EQ(attempts_, 3);
  accept_ = true;
  server_->RegisterWithDevice();
  EXPECT_TRUE(server_->DeviceRegistered());
  EXPECT_EQ(Call(a_, kOpRegisterDevice, RequestWriter()).op, 1006u);
  server_->SaveDatabase();
  EXPECT_EQ(attempts_, 4) << "no new attempt while registered";
}

TEST_F(RegServerTest, AnswersNeverExceedTheDataArea) {
  Cookie(a_);
  uint32_t h = Create(a_, "Big");
  DWORD key = 0;
  ASSERT_EQ(DbOpenKey(kRootHandle, "Big", &key), 0);
  // Stored directly because a set request could not carry it: 20 bytes of words, 8 for the name
  // and 10230 of data make 10258, above 10240. The query's answer would be 16 + 10230 = 10246.
  std::vector<BYTE> big(10230, 'x');
  ASSERT_EQ(DbSetValue(key, "big", 0, 3, big.data(), static_cast<DWORD>(big.size())), 0);
  ASSERT_EQ(DbSetValue(key, "small", 0, 3, big.data(), 100), 0);
  DbCloseKey(key);

  // A query whose answer would not fit: status 14 alone.
  Answer q = Call(a_, kOpRegQueryValueEx, RequestWriter().Word(h).Word(1).Word(1).Word(60000).Name("big"));
  EXPECT_EQ(q.Word(0), 14u);
  EXPECT_EQ(q.data.size(), 4u);
  // A client announcing a huge buffer still gets a small value in full.
  Answer s = Call(a_, kOpRegQueryValueEx, RequestWriter().Word(h).Word(1).Word(1).Word(0xFFFFFFFF).Name("small"));
  EXPECT_EQ(s.Word(0), 0u);
  EXPECT_EQ(s.Word(3), 100u);
  // Four words and the value: the answer is sized by what is stored, not by the announced buffer.
  EXPECT_EQ(s.data.size(), 16u + 100);
  // Without a length the needed size is told.
  Answer n = Call(a_, kOpRegQueryValueEx, RequestWriter().Word(h).Word(0).Word(1).Word(0).Name("big"));
  EXPECT_EQ(n.Word(0), 0u);
  EXPECT_EQ(n.Word(3), 10230u);
  // Enumeration with huge buffers.
  Answer e = Call(a_, kOpRegEnumValue, RequestWriter().Word(h).Word(0).Word(0xFFFFFFFF).Word(1).Word(1).Word(0xFFFFFFFF));
  EXPECT_EQ(e.Word(0), 14u);
  Answer e1 = Call(a_, kOpRegEnumValue, RequestWriter().Word(h).Word(1).Word(0xFFFFFFFF).Word(1).Word(1).Word(0xFFFFFFFF));
  EXPECT_EQ(e1.Word(0), 0u);
  // Five words, "small" with its NUL, and 100 bytes. At index 0, "big" would need 20 + 4 + 10230 =
  // 10254 and gets status 14.
  EXPECT_EQ(e1.data.size(), 20u + 6 + 100);
  Answer k = Call(a_, kOpRegEnumKey, RequestWriter().Word(kRootHandle).Word(0).Word(0xFFFFFFFF));
  EXPECT_EQ(k.Word(0), 0u);
  EXPECT_EQ(k.Word(1), 4u);
}

TEST_F(RegServerTest, RefusalsAndMalformedRequests) {
  EXPECT_EQ(Call(a_, 12, RequestWriter()).op, 1006u);
  EXPECT_EQ(Call(a_, 19, RequestWriter()).op, 1006u);
  EXPECT_EQ(Call(a_, 23, RequestWriter()).op, 1006u);
  EXPECT_EQ(Call(a_, 9, RequestWriter()).op, 1004u);
  // The name's announced NUL is missing.
  Answer bad = Call(a_, kOpRegOpenKey, RequestWriter().Word(5).Word(kRootHandle).Word(3).Bytes("abcd", 4));
  EXPECT_EQ(bad.op, 1005u);
  EXPECT_TRUE(bad.data.empty());
  // Set with a length but no data: 87 and nothing stored.
  Cookie(a_);
  uint32_t h = Create(a_, "K");
  // The query that follows finds no value, which proves the refused set left no trace.
  EXPECT_EQ(Call(a_, kOpRegSetValueEx, RequestWriter().Word(h).Word(0).Word(3).Word(5).Word(0).Name("v")).Word(0), 87u);
  EXPECT_EQ(Call(a_, kOpRegQueryValueEx, RequestWriter().Word(h).Word(0).Word(1).Word(0).Name("v")).Word(0), 2u);
}

TEST(KorcfgdDevice, RegistersThroughTheDeviceTransport) {
  char pattern[] = "/tmp/korcfgd-db-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  DbSetDirectory(std::string(pattern) + "/");
  kor::dev::FakeDeviceTransport fake;
  kor::dev::SetTransport(&fake);
  fake.FailOpen(ENOENT);
  {
    KorRegServer server;  // no device yet: runs unregistered
    EXPECT_FALSE(server.DeviceRegistered());
    fake.FailOpen(0);
    server.SaveDatabase();  // the next occasion registers
    ASSERT_TRUE(server.DeviceRegistered());
    auto log = fake.Log();
    // One entry means the failed open at construction sent no command.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].command, 0xc0015904u);
    EXPECT_EQ(log[0].word, 0u);
    EXPECT_TRUE(fake.Exempt(log[0].handle));
    EXPECT_EQ(fake.OpenHandles(), 1u);
  }
  EXPECT_EQ(fake.OpenHandles(), 0u) << "closed when the server ends";
  // The fake is a local object, so the transport is unhooked before it goes away, and after the
  // server that used it has ended.
  kor::dev::SetTransport(nullptr);
  std::string cmd = std::string("rm -rf '") + pattern + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}
