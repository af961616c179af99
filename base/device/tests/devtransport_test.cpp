/*
 * Tests the device transports at three levels: the byte layout of records and blocks, the
 * in-process fake, and the socket back-end. The character-device tests answer inside WriteRecord
 * by writing into the caller's memory, as the record's address tells them. The fixture swaps the
 * fake in as the current transport, so the free functions run against it. The service tests talk
 * over a real socket to a thread that plays back prepared replies in order, whatever was asked.
 * There the client must close its descriptor before the recorded requests are read, because the
 * thread holds the connection until then.
 */
#include "base/device/devtransport.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/device/devtransport_fake.h"
#include "base/platform/uniquefd.h"
#include "base/service/socket.h"

using namespace kor::dev;

namespace {

// Stands in for the module behind the character device: reads the record
// written by the transport, follows its argument address into this process's
// memory and answers the way the device does.
class ModuleStandIn : public CharDeviceTransport {
 public:
  std::vector<uint8_t> lastRecord;
  std::vector<uint8_t> lastBlock;
  int32_t result = 0;
  std::string eventPath = "/srv/data/file.txt";

 protected:
  ssize_t WriteRecord(int, uint8_t* record, size_t size) override {
    // The record is answered in place: its second word takes the result, and the argument block it
    // points to takes the outputs. The copies in lastRecord and lastBlock are made before those
    // writes, so they show what the transport sent, not what came back.
    lastRecord.assign(record, record + size);
    uint64_t address = GetU32(record + 8);
    // The 16-byte record carries the high half of the argument address in its last word; the
    // 12-byte form ends before it, so offset 12 may be read for the long form alone.
    if (size == kRecordSize64) address |= static_cast<uint64_t>(GetU32(record + 12)) << 32;
    auto* block = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
    uint32_t command = GetU32(record);
    int blockSize = ArgumentBlockSize(command);
    // On a 64-bit build the fetch block has an extra word at offset 36 for the high half of the
    // path pointer, so its size is chosen here by pointer width.
    if (command == kGetAct) blockSize = sizeof(uintptr_t) > 4 ? kGetActSize64 : kGetActSize;
    if (block && blockSize > 0) lastBlock.assign(block, block + blockSize);
    if (command == kGetFl) PutU32(block, 0x86);
    if (command == kGetAct) {
      uint64_t path = GetU32(block + 4);
      if (sizeof(uintptr_t) > 4) path |= static_cast<uint64_t>(GetU32(block + 36)) << 32;
      // Copies the bytes without a closing zero and without looking at the capacity word, so the
      // caller's buffer must be at least as long as eventPath. The length is reported separately
      // at offset 16.
      memcpy(reinterpret_cast<char*>(static_cast<uintptr_t>(path)), eventPath.data(), eventPath.size());
      PutU32(block + 8, 11);
      PutU32(block + 12, 22);
      PutU32(block + 16, static_cast<uint32_t>(eventPath.size()));
      // The value is 16 bits wide, low byte first: 0x34 then 0x12 is read back as 0x1234. The two
      // bytes after it belong to another field and are left alone.
      block[20] = 0x34;
      block[21] = 0x12;
      PutU32(block + 28, 0x201);
      PutU32(block + 32, 33);
    }
    PutU32(record + 4, static_cast<uint32_t>(result));
    return static_cast<ssize_t>(size);
  }
};

}  // namespace

// Needs a 64-bit build, since the record size is compared with kRecordSize64 and offset 12 is
// read. The handle 3 is a dummy that WriteRecord ignores.
TEST(CharDeviceTransport, WritesThe64BitRecordAndReadsTheAnswers) {
  ModuleStandIn device;
  uint32_t flags = 0;
  DeviceCommand getfl{kGetFl, 0, &flags};
  ASSERT_EQ(device.Write(3, &getfl), static_cast<ssize_t>(kRecordSize64));
  ASSERT_EQ(device.lastRecord.size(), kRecordSize64);
  EXPECT_EQ(GetU32(device.lastRecord.data()), kGetFl);
  EXPECT_EQ(flags, 0x86u);

  uint32_t mode = kEgUnload;
  // The result crosses the record as an unsigned word: -5 is stored as 0xFFFFFFFB and must come
  // back negative in DeviceCommand::result.
  device.result = -5;
  DeviceCommand seteg{kSetEg, 0, &mode};
  device.Write(3, &seteg);
  EXPECT_EQ(seteg.result, -5);
  EXPECT_EQ(device.lastBlock, (std::vector<uint8_t>{2, 0, 0, 0}));

  device.result = 0;
  // On the wire the verdict sits between the second and third token, so the expected bytes read 7,
  // 8, 3 (deny), 9. Distinct numbers make a swapped field visible.
  SetRspRequest answer{7, 8, kVerdictDeny, 9};
  DeviceCommand setrsp{kSetRsp, 0, &answer};
  device.Write(3, &setrsp);
  EXPECT_EQ(device.lastBlock, (std::vector<uint8_t>{7, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0}));

  // CACHE_FLUSH carries no argument: address 0.
  DeviceCommand flush{kCacheFlush, 0, nullptr};
  device.Write(3, &flush);
  EXPECT_EQ(GetU32(device.lastRecord.data() + 8), 0u);
  EXPECT_EQ(GetU32(device.lastRecord.data() + 12), 0u);
}

TEST(CharDeviceTransport, GetActReachesTheCallersPathBufferThroughTheWideBlock) {
  ModuleStandIn device;
  char path[4096];
  memset(path, 'x', sizeof path);
  GetActRequest request;
  request.capacity = sizeof path;
  request.path = path;
  DeviceCommand getact{kGetAct, 0, &request};
  ASSERT_GT(device.Write(3, &getact), 0);
  EXPECT_EQ(GetU32(device.lastBlock.data()), 4096u);
  EXPECT_EQ(std::string(path, device.eventPath.size()), device.eventPath);
  EXPECT_EQ(request.token1, 11u);
  EXPECT_EQ(request.token2, 22u);
  EXPECT_EQ(request.token3, 33u);
  EXPECT_EQ(request.pathLength, static_cast<int32_t>(device.eventPath.size()));
  EXPECT_EQ(request.value, 0x1234);
  EXPECT_EQ(request.access, 0x201u);
}

TEST(DeviceRecords, ThirtyTwoBitLayouts) {
  // Sized for the long record although the short form is encoded, so that the word at offset 12
  // can be read and shown to be still zero.
  uint8_t record[kRecordSize64] = {};
  EncodeRecord(kExemptProc, -1, 0x11223344, kRecordSize32, record);
  EXPECT_EQ(GetU32(record), 0xc0015904u);
  EXPECT_EQ(static_cast<int32_t>(GetU32(record + 4)), -1);
  EXPECT_EQ(GetU32(record + 8), 0x11223344u);
  EXPECT_EQ(GetU32(record + 12), 0u);  // untouched: the 12-byte form ends at 12

  GetActRequest r;
  r.capacity = 4096;
  r.token1 = 1;
  r.token2 = 2;
  // A negative length has to survive the trip through an unsigned word; decoding must give -1
  // again and not 4294967295.
  r.pathLength = -1;
  r.value = 0xBEEF;
  r.access = 0x403;
  r.token3 = 3;
  uint8_t block[kGetActSize];
  // The path address is the second argument and not r.path, which lets a 64-bit test build check
  // the 32-bit layout with an address of its own choosing.
  EncodeGetAct(r, 0xAABBCCDD, block);
  EXPECT_EQ(GetU32(block + 4), 0xAABBCCDDu);
  EXPECT_EQ(block[20], 0xEF);
  EXPECT_EQ(block[21], 0xBE);
  // Bytes 22 and 23 hold the queue length and 24 to 27 the wait left. Both are unset in r, so they
  // must be written as zero: the block starts out uninitialised.
  for (int i = 22; i < 28; ++i) EXPECT_EQ(block[i], 0) << i;
  GetActRequest back;
  DecodeGetActOutput(block, &back);
  EXPECT_EQ(back.pathLength, -1);
  EXPECT_EQ(back.value, 0xBEEF);
  EXPECT_EQ(back.access, 0x403u);
  EXPECT_EQ(back.token3, 3u);
  EXPECT_EQ(back.queued, 0u);
  EXPECT_EQ(back.waitLeftMs, 0u);

  // The device's own fields: the queue behind the event and its wait left.
  r.queued = 0x1234;
  r.waitLeftMs = 29500;
  EncodeGetAct(r, 0, block);
  EXPECT_EQ(block[22], 0x34);
  EXPECT_EQ(block[23], 0x12);
  EXPECT_EQ(GetU32(block + 24), 29500u);
  DecodeGetActOutput(block, &back);
  EXPECT_EQ(back.queued, 0x1234u);
  EXPECT_EQ(back.waitLeftMs, 29500u);
  // Access lies at offset 28, directly behind the wait word, so this shows that filling the two
  // new fields did not spill into it.
  EXPECT_EQ(back.access, 0x403u);
}

// Makes the fake the current transport for one test and puts the former one back. TearDown runs
// before the fixture's members are destroyed, so the current transport does not keep pointing at a
// dead fake_. Each test gets a new fixture, hence no faults, events or handles carry over.
class FakeDevice : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetTransport(&fake_); }
  void TearDown() override { SetTransport(previous_); }
  FakeDeviceTransport fake_;
  DeviceTransport* previous_ = nullptr;
};

TEST_F(FakeDevice, ExemptCurrentProcessKeepsTheDescriptorOnlyOnSuccess) {
  int handle = -1;
  ASSERT_EQ(ExemptCurrentProcess(&handle), 0);
  EXPECT_TRUE(fake_.Exempt(handle));
  // This one open handle is the baseline: after the two failures below the count must still be 1,
  // which shows that their descriptors were closed.
  EXPECT_EQ(fake_.OpenHandles(), 1u);

  // A non-zero result and a failed write both close the descriptor.
  fake_.Fail(kExemptProc, 0, 1, 1);
  // Starts at a value other than -1, so the check proves that the failing call overwrote it. A
  // result of 1 has no errno of its own and is reported as EIO, while a failed write keeps its
  // errno, as with EPERM below.
  int second = 7;
  EXPECT_EQ(ExemptCurrentProcess(&second), EIO);
  EXPECT_EQ(second, -1);
  fake_.Fail(kExemptProc, EPERM, 0, 1);
  EXPECT_EQ(ExemptCurrentProcess(&second), EPERM);
  EXPECT_EQ(fake_.OpenHandles(), 1u);

  fake_.FailOpen(ENOENT);
  EXPECT_EQ(ExemptCurrentProcess(&second), ENOENT);
}

TEST_F(FakeDevice, UnloadReleasesBlockedFetchesAndLaterOnes) {
  int main = DeviceTransportOpen();
  std::vector<std::thread> readers;
  std::vector<int> errors(3, 0);
  for (int i = 0; i < 3; ++i) {
    // Every reader has its own handle, path and request, and writes just its own element of
    // errors. The elements are read after the joins, so no lock is needed.
    readers.emplace_back([&, i] {
      int fd = DeviceTransportOpen();
      char path[64];
      GetActRequest request;
      request.capacity = sizeof path;
      request.path = path;
      if (DeviceTransportWrite(fd, kGetAct, &request, nullptr) < 0) errors[i] = errno;
      DeviceTransportClose(fd);
    });
  }
  // The unload must not be sent before all three fetches are waiting; otherwise a reader could
  // arrive late and the release of blocked calls would go untested.
  ASSERT_TRUE(fake_.WaitForBlockedReaders(3, std::chrono::seconds(30)));
  uint32_t unload = kEgUnload;
  int32_t result = -1;
  ASSERT_GE(DeviceTransportWrite(main, kSetEg, &unload, &result), 0);
  EXPECT_EQ(result, 0);
  for (auto& t : readers) t.join();
  EXPECT_EQ(errors, (std::vector<int>{ESHUTDOWN, ESHUTDOWN, ESHUTDOWN}));

  // A fetch started after the unload must fail at once. Without path or capacity it could take no
  // event data anyway; only the error matters.
  GetActRequest late;
  EXPECT_LT(DeviceTransportWrite(main, kGetAct, &late, nullptr), 0);
  EXPECT_EQ(errno, ESHUTDOWN);
}

TEST_F(FakeDevice, EventsCarryTokensThatSetRspMustEcho) {
  int fd = DeviceTransportOpen();
  // A length of -1 makes the fake report the path's real length, here 14.
  fake_.PushEvent({"/tmp/eicar.com", kAccessExec | kAccessWriteBit, 5, -1});
  char path[8];
  GetActRequest request;
  request.capacity = sizeof path;
  request.path = path;
  ASSERT_GE(DeviceTransportWrite(fd, kGetAct, &request, nullptr), 0);
  // The full length is reported although 8 bytes were copied, which is how a caller can tell that
  // the path was cut. With the buffer full there is no terminator, so the string is built with an
  // explicit length.
  EXPECT_EQ(request.pathLength, 14);
  EXPECT_EQ(std::string(path, 8), "/tmp/eic");  // cut at the capacity
  EXPECT_EQ(request.access, 0x203u);

  // Finds the event by its first token but fails on the third, hence EINVAL. The event must stay
  // pending after that, or the correct answer that follows would be refused too.
  SetRspRequest wrong{request.token1, request.token2, kVerdictDeny, request.token3 + 1};
  EXPECT_LT(DeviceTransportWrite(fd, kSetRsp, &wrong, nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  SetRspRequest right{request.token1, request.token2, kVerdictDeny, request.token3};
  EXPECT_GE(DeviceTransportWrite(fd, kSetRsp, &right, nullptr), 0);
  // Answered once only: the device no longer holds the event.
  EXPECT_LT(DeviceTransportWrite(fd, kSetRsp, &right, nullptr), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fake_.Log().back().answer.verdict, kVerdictDeny);
}

// ---------------------------------------------------------------------------
// The device service back-end against a scripted service

namespace {

// Joins 32-bit words into wire bytes, low byte first. A reply header is four of them: result,
// error, block size, data size; so Le({0, 0, 0, 0}) is a plain success without block or path.
std::string Le(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t w : words) {
    uint8_t b[4];
    PutU32(b, w);
    out.append(reinterpret_cast<char*>(b), 4);
  }
  return out;
}

// Accepts one connection and answers each request with the next scripted
// reply; records the requests.
class ScriptedService {
 public:
  // `pass[i]` (when given and not -1) goes with reply i by SCM_RIGHTS.
  explicit ScriptedService(std::vector<std::string> replies, std::vector<int> pass = {})
      : name_("kor-devtransport-test-" + std::to_string(getpid())), replies_(std::move(replies)),
        pass_(std::move(pass)) {
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns. The process id in the name keeps test processes running side by side apart.
    listener_ = SocketListen(0, name_.c_str(), true);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedService() {
    // The thread uses listener_, so it has to end before the socket is closed. It is no longer
    // joinable when Requests has been called.
    if (thread_.joinable()) thread_.join();
    SocketClose(listener_, false);
  }
  const char* name() const { return name_.c_str(); }
  // What the client sent, once it has closed its descriptor.
  const std::vector<std::string>& Requests() {
    // Joining first makes requests_ readable without a lock. Call it once per service, as a second
    // join would throw, and close the client first, or the join waits until the thread's last
    // receive gives up.
    thread_.join();
    return requests_;
  }

 private:
  void Serve() {
    timeval wait{30, 0};
    if (SocketWaitReadable(listener_, &wait) != 0) return;
    int fd = SocketAccept(listener_);
    for (size_t i = 0; i < replies_.size(); ++i) {
      const std::string& reply = replies_[i];
      uint8_t head[kWireRequestHeader];
      // A client that leaves early ends the script here, so requests_ can be shorter than
      // replies_; tests check its size before they index it.
      if (SocketReceiveAll(fd, head, sizeof head, &wait, 0) < 0) break;
      // The second header word is the block size, so the request is read exactly to its end and
      // the next one starts in step.
      std::string block(GetU32(head + 4), '\0');
      if (!block.empty() && SocketReceiveAll(fd, block.data(), static_cast<int>(block.size()), &wait, 0) < 0) break;
      requests_.push_back(std::string(reinterpret_cast<char*>(head), sizeof head) + block);
      SocketSendAllWithDescriptor(fd, reply.data(), static_cast<int>(reply.size()), &wait, MSG_NOSIGNAL,
                                  i < pass_.size() ? pass_[i] : -1);
    }
    // Hold the connection until the client is done with it.
    char byte;
    // No byte is expected: the call returns when the client closes its end or the wait runs out.
    SocketReceiveAll(fd, &byte, 1, &wait, 0);
    SocketClose(fd, false);
  }
  std::string name_;
  std::vector<std::string> replies_;
  std::vector<int> pass_;
  std::vector<std::string> requests_;
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace

TEST(ServiceTransport, CarriesWordsResultsAndTheOpenRefusal) {
  // One reply per exchange: the open, a GETFL with result -7 and a 4-byte block holding 0x42, and
  // a SETEG refused with EINVAL. An error reply must announce no block and no data, or the
  // transport treats the stream as broken.
  ScriptedService service({Le({0, 0, 0, 0}), Le({static_cast<uint32_t>(-7), 0, 4, 0, 0x42}), Le({0, EINVAL, 0, 0})});
  ServiceTransport transport(service.name());
  int fd = transport.Open();
  // Open accepts only a peer with uid 0, and the peer here is this same process, so the test has
  // to run as root.
  ASSERT_GE(fd, 0) << strerror(errno);
  uint32_t flags = 0;
  DeviceCommand getfl{kGetFl, 0, &flags};
  // A negative result is not a failed write: the call returns the record size and -7 arrives in
  // the command. Only the reply's error word turns into -1 with errno.
  EXPECT_EQ(transport.Write(fd, &getfl), static_cast<ssize_t>(kRecordSize64));
  EXPECT_EQ(getfl.result, -7);
  EXPECT_EQ(flags, 0x42u);
  uint32_t mode = 9;
  DeviceCommand seteg{kSetEg, 0, &mode};
  EXPECT_EQ(transport.Write(fd, &seteg), -1);
  EXPECT_EQ(errno, EINVAL);
  transport.Close(fd);
  const std::vector<std::string>& requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], Le({kWireOpen, 0}));
  // A command that merely reads a word still sends one: size 4 and the caller's initial 0.
  EXPECT_EQ(requests[1], Le({kGetFl, 4, 0}));
  EXPECT_EQ(requests[2], Le({kSetEg, 4, 9}));
}

TEST(ServiceTransport, OpenRefusedByTheService) {
  ScriptedService service({Le({0, EACCES, 0, 0})});
  ServiceTransport transport(service.name());
  // The refusal travels in the error word of the open reply. Open saves it before closing the
  // socket and sets errno afterwards, so the close cannot hide it.
  EXPECT_EQ(transport.Open(), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST(ServiceTransport, APathLongerThanTheBufferIsRefusedNotWritten) {
  std::string event =
      Le({0, 0, kGetActIdentitySize, 100}) + std::string(kGetActIdentitySize, '\0') + std::string(100, 'p');
  ScriptedService service({Le({0, 0, 0, 0}), event});
  ServiceTransport transport(service.name());
  int fd = transport.Open();
  ASSERT_GE(fd, 0);
  char buffer[32];
  memset(buffer, '#', sizeof buffer);
  GetActRequest request;
  // The buffer is larger than the stated capacity, so a write past 16 bytes would show up in the
  // pattern instead of damaging the stack. The reply announces 100 bytes, and the fetch stops
  // before reading any of them.
  request.capacity = 16;
  request.path = buffer;
  DeviceCommand getact{kGetAct, 0, &request};
  EXPECT_EQ(transport.Write(fd, &getact), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(32, '#'));
  // The stream is out of step: the descriptor is done for.
  uint32_t flags = 0;
  DeviceCommand getfl{kGetFl, 0, &flags};
  EXPECT_EQ(transport.Write(fd, &getfl), -1);
  transport.Close(fd);
}

// A fetch asks for the long block; the service's identity of the opened file
// and its opener come back field by field, and a reply without the identity
// bit leaves hasIdentity false whatever the other bytes hold.
TEST(ServiceTransport, AFetchCarriesTheOpenedFileAndItsOpener) {
  GetActRequest sent;
  sent.token1 = 7;
  sent.pathLength = 2;
  sent.access = kAccessRead;
  sent.hasIdentity = true;
  // All bytes differ, so swapped halves or bytes are noticed: the low word 0x05060708 goes to
  // offset 40 and the high word 0x01020304 to offset 44.
  sent.fileDev = 0x0102030405060708ull;
  sent.fileIno = 0xF1F2F3F4F5F6F7F8ull;
  sent.openerUid = 1001;
  sent.boundDenials = 176;
  uint8_t block[kGetActIdentitySize];
  EncodeGetAct(sent, 0, block);
  EncodeGetActIdentity(sent, block);
  EXPECT_EQ(GetU32(block + 36), kGetActHasIdentity);
  EXPECT_EQ(GetU32(block + 40), 0x05060708u);
  EXPECT_EQ(GetU32(block + 44), 0x01020304u);
  EXPECT_EQ(GetU32(block + 56), 1001u);
  EXPECT_EQ(GetU32(block + 60), 176u);
  std::string reply = Le({0, 0, kGetActIdentitySize, 2}) +
                      std::string(reinterpret_cast<char*>(block), sizeof block) + "/f";
  uint8_t none[kGetActIdentitySize];
  // Only the flag word is cleared; device, inode, uid and denial count keep their bytes, so the
  // zeros expected from the second fetch prove that the decoder ignores them.
  memcpy(none, block, sizeof none);
  PutU32(none + 36, 0);
  std::string plain = Le({0, 0, kGetActIdentitySize, 2}) + std::string(reinterpret_cast<char*>(none), sizeof none) + "/g";
  ScriptedService service({Le({0, 0, 0, 0}), reply, plain});
  ServiceTransport transport(service.name());
  int fd = transport.Open();
  ASSERT_GE(fd, 0);
  char path[16];
  GetActRequest got;
  got.capacity = sizeof path;
  got.path = path;
  DeviceCommand getact{kGetAct, 0, &got};
  ASSERT_EQ(transport.Write(fd, &getact), static_cast<ssize_t>(kRecordSize64));
  // The path comes over the socket without a terminator; Write adds one because 2 bytes leave room
  // in the 16-byte buffer.
  EXPECT_STREQ(path, "/f");
  EXPECT_TRUE(got.hasIdentity);
  EXPECT_EQ(got.fileDev, sent.fileDev);
  EXPECT_EQ(got.fileIno, sent.fileIno);
  EXPECT_EQ(got.openerUid, 1001u);
  EXPECT_EQ(got.boundDenials, 176u);
  EXPECT_EQ(got.token1, 7u);
  GetActRequest other;
  other.capacity = sizeof path;
  other.path = path;
  DeviceCommand second{kGetAct, 0, &other};
  ASSERT_EQ(transport.Write(fd, &second), static_cast<ssize_t>(kRecordSize64));
  EXPECT_FALSE(other.hasIdentity);
  EXPECT_EQ(other.fileIno, 0u);
  EXPECT_EQ(other.boundDenials, 0u);
  transport.Close(fd);
  const std::vector<std::string>& requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].size(), kWireRequestHeader + kGetActIdentitySize);
  EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(requests[1].data()) + 4), kGetActIdentitySize);
}

namespace {

// The count includes the two dot entries and the descriptor of the directory being read. These are
// the same on every call, so compare two counts and do not use one as an absolute number.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n;
}

std::string FetchReply(bool withDescriptor, const std::string& path) {
  GetActRequest sent;
  sent.token1 = 9;
  sent.pathLength = static_cast<int32_t>(path.size());
  sent.access = kAccessRead;
  sent.hasIdentity = true;
  // The 0 is never passed or closed; it just makes the encoder set the descriptor bit. The real
  // descriptor is given to ScriptedService separately, which lets a test make the bit and the
  // passed descriptor disagree.
  sent.descriptor = withDescriptor ? 0 : -1;  // only whether: the bit
  uint8_t block[kGetActIdentitySize];
  EncodeGetAct(sent, 0, block);
  EncodeGetActIdentity(sent, block);
  return Le({0, 0, kGetActIdentitySize, static_cast<uint32_t>(path.size())}) +
         std::string(reinterpret_cast<char*>(block), sizeof block) + path;
}

}  // namespace

// A fetch that asks for the opened file says so in its request's identity
// word and gets the descriptor the reply carries (close-on-exec, the very
// file); a descriptor the reply does not announce, or one not asked for, is
// closed, never left to the caller.
TEST(ServiceTransport, AFetchThatAsksGetsTheOpenedFilesDescriptor) {
  char name[] = "/tmp/kor-devtransport-fd-XXXXXX";
  kor::UniqueFd file(mkstemp(name));
  ASSERT_TRUE(file.valid());
  // The name goes at once, but the inode lives as long as a descriptor is open, so its device and
  // inode numbers cannot be reused during the test.
  unlink(name);
  struct stat want {};
  ASSERT_EQ(fstat(file.get(), &want), 0);
  const size_t before = OpenDescriptors();
  {
    // The lists run in parallel: the open reply passes nothing, and each of the three fetch
    // replies passes a copy of the same file. Only the second fetch reply lacks the bit that
    // announces it.
    ScriptedService service({Le({0, 0, 0, 0}), FetchReply(true, "/a"), FetchReply(false, "/b"), FetchReply(true, "/c")},
                            {-1, file.get(), file.get(), file.get()});
    ServiceTransport transport(service.name());
    int fd = transport.Open();
    ASSERT_GE(fd, 0);
    char path[16];
    // Returns the request by value, but its path still points at the shared buffer, so check the
    // path before the next fetch overwrites it.
    auto fetch = [&](bool ask) {
      GetActRequest got;
      got.capacity = sizeof path;
      got.path = path;
      got.wantDescriptor = ask;
      DeviceCommand getact{kGetAct, 0, &got};
      EXPECT_EQ(transport.Write(fd, &getact), static_cast<ssize_t>(kRecordSize64));
      return got;
    };
    GetActRequest handed = fetch(true);
    EXPECT_STREQ(path, "/a");
    ASSERT_GE(handed.descriptor, 0);
    struct stat got {};
    ASSERT_EQ(fstat(handed.descriptor, &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_TRUE(fcntl(handed.descriptor, F_GETFD) & FD_CLOEXEC);
    // Once handed over, the descriptor belongs to the caller; left open, it would upset the final
    // count.
    close(handed.descriptor);
    // Passed without the reply's bit: closed.
    EXPECT_EQ(fetch(true).descriptor, -1);
    EXPECT_STREQ(path, "/b");
    // Not asked for: closed.
    EXPECT_EQ(fetch(false).descriptor, -1);
    EXPECT_STREQ(path, "/c");
    transport.Close(fd);
    const std::vector<std::string>& requests = service.Requests();
    ASSERT_EQ(requests.size(), 4u);
    auto word = [&](size_t i) {
      // The flag word follows the basic fetch block, so it is found after the request header plus
      // kGetActSize. Index 0 is the open request, which has no block; the fetches are 1 to 3.
      return GetU32(reinterpret_cast<const uint8_t*>(requests[i].data()) + kWireRequestHeader + kGetActSize);
    };
    EXPECT_EQ(word(1), kGetActWantDescriptor);
    EXPECT_EQ(word(3), 0u);
  }
  // Taken after the inner scope, when client, connection and listener are closed. The two
  // descriptors that were not handed on would show up here as two too many.
  EXPECT_EQ(OpenDescriptors(), before);
}

// The fake device hands a test's descriptor to a fetch that asks (a copy
// of its own: the test may close its one at once) and drops it otherwise.
TEST_F(FakeDevice, AnEventsDescriptorGoesToAFetchThatAsks) {
  kor::UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  int fd = fake_.Open();
  FakeDeviceTransport::Event event;
  event.path = "/x";
  event.descriptor = file.get();
  ASSERT_TRUE(fake_.PushEvent(event));
  // Each push makes its own copy, so two events can come from one descriptor and both remain valid
  // after file.Close().
  ASSERT_TRUE(fake_.PushEvent(event));
  file.Close();
  char path[8];
  GetActRequest asks;
  asks.capacity = sizeof path;
  asks.path = path;
  asks.wantDescriptor = true;
  DeviceCommand first{kGetAct, 0, &asks};
  ASSERT_GE(fake_.Write(fd, &first), 0);
  ASSERT_GE(asks.descriptor, 0);
  struct stat st {};
  EXPECT_EQ(fstat(asks.descriptor, &st), 0);
  // The path "/x" is just a label; that the descriptor is a character device shows it is the
  // /dev/null opened above.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  close(asks.descriptor);
  GetActRequest plain;
  plain.capacity = sizeof path;
  plain.path = path;
  DeviceCommand second{kGetAct, 0, &plain};
  ASSERT_GE(fake_.Write(fd, &second), 0);
  EXPECT_EQ(plain.descriptor, -1);
  // The second event also had a descriptor, but its fetch did not ask, so it does not count as
  // handed out.
  EXPECT_EQ(fake_.DescriptorsHanded(), 1u);
  fake_.Close(fd);
}
