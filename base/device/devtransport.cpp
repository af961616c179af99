/*
 * Turns device commands into the byte layouts of the device and routes them to a back-end. The
 * Put, Get, Encode and Decode functions define the layouts; CharDeviceTransport::Write copies a
 * caller's structure into a local block, writes a record pointing at it and copies the outputs
 * back. SystemTransport chooses between character device and service, and the DeviceTransport
 * shorthands and ExemptCurrentProcess go through whichever transport Transport() returns. The only
 * state shared here is that installed pointer.
 */
#include "base/device/devtransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kor::dev {

// The size also classifies a command for the writers: 4 means one word in or out, 0 means no
// argument, and -1 means an unknown command. A new command needs its case here to be marshalled.
int ArgumentBlockSize(uint32_t command) {
  switch (command) {
    case kExemptProc:
    case kGetFl:
    case kSetFl:
    case kCacheSet:
    case kSetEg:
      return static_cast<int>(kWordBlockSize);
    case kCacheFlush:
      return 0;
    case kGetAct:
      return static_cast<int>(kGetActSize);
    case kSetRsp:
      return static_cast<int>(kSetRspSize);
    default:
      return -1;
  }
}

// Storing byte by byte makes the layout independent of host byte order and alignment: 0x15908
// becomes 08 59 01 00.
void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* at) {
  // Each byte is widened before its shift; a plain uint8_t would promote to signed int, and a top
  // byte of 0x80 or more would reach the sign bit.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Writes exactly 36 bytes. The high half of a 64-bit path address lies beyond them and is left to
// the caller.
void EncodeGetAct(const GetActRequest& request, uint32_t pathAddress, uint8_t* block) {
  memset(block, 0, kGetActSize);
  PutU32(block + 0, request.capacity);
  PutU32(block + 4, pathAddress);
  PutU32(block + 8, request.token1);
  PutU32(block + 12, request.token2);
  PutU32(block + 16, static_cast<uint32_t>(request.pathLength));
  block[20] = static_cast<uint8_t>(request.value);
  block[21] = static_cast<uint8_t>(request.value >> 8);
  block[22] = static_cast<uint8_t>(request.queued);
  block[23] = static_cast<uint8_t>(request.queued >> 8);
  PutU32(block + 24, request.waitLeftMs);
  PutU32(block + 28, request.access);
  PutU32(block + 32, request.token3);
}

// Leaves capacity, path and the identity fields alone, so the caller's buffer pointer survives the
// round trip.
void DecodeGetActOutput(const uint8_t* block, GetActRequest* request) {
  request->token1 = GetU32(block + 8);
  request->token2 = GetU32(block + 12);
  request->pathLength = static_cast<int32_t>(GetU32(block + 16));
  request->value = static_cast<uint16_t>(block[20] | block[21] << 8);
  request->queued = static_cast<uint16_t>(block[22] | block[23] << 8);
  request->waitLeftMs = GetU32(block + 24);
  request->access = GetU32(block + 28);
  request->token3 = GetU32(block + 32);
}

void PutU64(uint8_t* at, uint64_t value) {
  PutU32(at, static_cast<uint32_t>(value));
  PutU32(at + 4, static_cast<uint32_t>(value >> 32));
}

// The high word is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
// undefined.
uint64_t GetU64(const uint8_t* at) { return GetU32(at) | static_cast<uint64_t>(GetU32(at + 4)) << 32; }

// Touches only offsets 36 to 63, so it can run before or after EncodeGetAct on the same block,
// which must hold 64 bytes.
void EncodeGetActIdentity(const GetActRequest& request, uint8_t* block) {
  memset(block + kGetActSize, 0, kGetActIdentitySize - kGetActSize);
  // Descriptor 0 counts as present. An event with an identity and descriptor 5, inside the trees,
  // gives 1 | 2 = 3.
  const uint32_t word = (request.hasIdentity ? kGetActHasIdentity : 0) |
                        (request.descriptor >= 0 ? kGetActHasDescriptor : 0) |
                        (request.outsideTrees ? kGetActOutsideTrees : 0);
  PutU32(block + 36, word);
  if (!request.hasIdentity) return;
  PutU64(block + 40, request.fileDev);
  PutU64(block + 48, request.fileIno);
  PutU32(block + 56, request.openerUid);
  PutU32(block + 60, request.boundDenials);
}

// Without bit 0 the identity fields are set to 0, so a request object used again does not keep the
// previous event's file. The descriptor field is not touched; the return value tells the caller
// whether to expect one.
bool DecodeGetActIdentity(const uint8_t* block, GetActRequest* request) {
  const uint32_t word = GetU32(block + 36);
  request->hasIdentity = (word & kGetActHasIdentity) != 0;
  request->outsideTrees = (word & kGetActOutsideTrees) != 0;
  request->fileDev = request->hasIdentity ? GetU64(block + 40) : 0;
  request->fileIno = request->hasIdentity ? GetU64(block + 48) : 0;
  request->openerUid = request->hasIdentity ? GetU32(block + 56) : 0;
  request->boundDenials = request->hasIdentity ? GetU32(block + 60) : 0;
  return (word & kGetActHasDescriptor) != 0;
}

void EncodeSetRsp(const SetRspRequest& request, uint8_t* block) {
  PutU32(block + 0, request.token1);
  PutU32(block + 4, request.token2);
  PutU32(block + 8, request.verdict);
  PutU32(block + 12, request.token3);
}

SetRspRequest DecodeSetRsp(const uint8_t* block) {
  SetRspRequest r;
  r.token1 = GetU32(block + 0);
  r.token2 = GetU32(block + 4);
  r.verdict = GetU32(block + 8);
  r.token3 = GetU32(block + 12);
  return r;
}

// With size 12 only the low 32 bits of the address are stored and bytes 12 to 15 of the buffer
// stay unwritten.
void EncodeRecord(uint32_t command, int32_t result, uint64_t address, size_t size, uint8_t* out) {
  PutU32(out + 0, command);
  PutU32(out + 4, static_cast<uint32_t>(result));
  PutU32(out + 8, static_cast<uint32_t>(address));
  if (size == kRecordSize64) PutU32(out + 12, static_cast<uint32_t>(address >> 32));
}

// ---------------------------------------------------------------------------
// Character device

int CharDeviceTransport::Open() { return open(path_, O_RDWR | O_CLOEXEC); }

int CharDeviceTransport::Close(int handle) { return close(handle); }

ssize_t CharDeviceTransport::WriteRecord(int handle, uint8_t* record, size_t size) {
  ssize_t n;
  do {
    n = write(handle, record, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t CharDeviceTransport::Write(int handle, DeviceCommand* command) {
  constexpr bool wide = sizeof(uintptr_t) > 4;
  constexpr size_t recordSize = wide ? kRecordSize64 : kRecordSize32;
  // The argument block in device layout; GETACT needs the largest (40 bytes).
  alignas(8) uint8_t block[kGetActSize64] = {};
  uint8_t* address = nullptr;
  GetActRequest* getAct = nullptr;
  uint32_t* word = nullptr;
  int size = ArgumentBlockSize(command->command);
  // GETACT or SETRSP with a null argument matches none of these branches, so the record carries a
  // null address and the device judges it.
  if (command->command == kGetAct && command->argument) {
    getAct = static_cast<GetActRequest*>(command->argument);
    uint64_t path = reinterpret_cast<uintptr_t>(getAct->path);
    EncodeGetAct(*getAct, static_cast<uint32_t>(path), block);
    // For a buffer at 0x7f1234567890, offset 4 holds 0x34567890 and offset 36 holds 0x7f12.
    if (wide) PutU32(block + 36, static_cast<uint32_t>(path >> 32));
    address = block;
  } else if (command->command == kSetRsp && command->argument) {
    EncodeSetRsp(*static_cast<SetRspRequest*>(command->argument), block);
    address = block;
  } else if (size == static_cast<int>(kWordBlockSize) && command->argument) {
    // Word commands go through the block in both directions, so a device that fills the word and
    // one that only reads it need no separate paths.
    word = static_cast<uint32_t*>(command->argument);
    PutU32(block, *word);
    address = block;
  } else if (size < 0) {
    // An unknown command goes to the device as it is.
    address = static_cast<uint8_t*>(command->argument);
  }
  uint8_t record[kRecordSize64];
  EncodeRecord(command->command, command->result, reinterpret_cast<uintptr_t>(address), recordSize, record);
  ssize_t n = WriteRecord(handle, record, recordSize);
  // On failure the caller's result and argument keep their values, and errno is still that of the
  // write.
  if (n < 0) return n;
  command->result = static_cast<int32_t>(GetU32(record + 4));
  if (getAct) DecodeGetActOutput(block, getAct);
  if (word) *word = GetU32(block);
  return n;
}

// ---------------------------------------------------------------------------
// The process-wide transport

namespace {

// Holds both back-ends and decides for each call. Because Write and Close examine the handle, a
// connection to the service stays with the service even if the device node appears later.
class SystemTransport : public DeviceTransport {
 public:
  int Open() override {
    struct stat st;
    // lstat does not follow links, so even a dangling link at this path selects the device, and
    // its open then reports the error.
    if (lstat(kDevicePath, &st) == 0) return device_.Open();
    return service_.Open();
  }
  ssize_t Write(int handle, DeviceCommand* command) override {
    return IsSocket(handle) ? service_.Write(handle, command) : device_.Write(handle, command);
  }
  int Close(int handle) override {
    return IsSocket(handle) ? service_.Close(handle) : device_.Close(handle);
  }

 private:
  static bool IsSocket(int handle) {
    struct stat st;
    // A closed or invalid handle counts as no socket and goes to the character device, where the
    // system call fails with EBADF.
    return handle >= 0 && fstat(handle, &st) == 0 && S_ISSOCK(st.st_mode);
  }
  CharDeviceTransport device_;
  ServiceTransport service_;
};

SystemTransport g_system;
std::atomic<DeviceTransport*> g_installed{nullptr};

}  // namespace

DeviceTransport& Transport() {
  DeviceTransport* t = g_installed.load();
  return t ? *t : g_system;
}

// The swap is one atomic step, but a call already running may still use the old transport, so it
// must outlive such calls.
DeviceTransport* SetTransport(DeviceTransport* transport) { return g_installed.exchange(transport); }

int DeviceTransportOpen() { return Transport().Open(); }

// The result is stored even when the write fails. It starts at 0, so the return value has to be
// checked first.
ssize_t DeviceTransportWrite(int handle, uint32_t command, void* argument, int32_t* result) {
  DeviceCommand record;
  record.command = command;
  record.argument = argument;
  ssize_t n = Transport().Write(handle, &record);
  if (result) *result = record.result;
  return n;
}

int DeviceTransportClose(int handle) { return Transport().Close(handle); }

int ExemptCurrentProcess(int* handle) {
  *handle = -1;
  DeviceTransport& transport = Transport();
  int fd = transport.Open();
  // The fallback to EIO keeps a failure from being returned as 0, which means success.
  if (fd < 0) return errno ? errno : EIO;
  uint32_t zero = 0;
  DeviceCommand record;
  record.command = kExemptProc;
  record.argument = &zero;
  ssize_t n = transport.Write(fd, &record);
  if (n < 0 || record.result != 0) {
    // Taken before Close, which may change errno.
    int error = n < 0 ? (errno ? errno : EIO) : EIO;
    transport.Close(fd);
    return error;
  }
  *handle = fd;
  return 0;
}

}  // namespace kor::dev
