// Device transport: the one way every program reaches the real-time
// protection device. The scanning daemon's device layer, the configuration
// service, the management-link daemon and the update children all write their
// device commands through it.
//
// A handle is a descriptor (int, -1 for none), as with the character device
// itself. The process-wide transport picks its back-end at every Open:
//
//  * the character device "/dev/koreg" when it exists;
//  * otherwise the device service `koregd`, reached over its local socket
//    /run/korvalis/kServiceSocket, root's alone (or the abstract name of
//    that spelling when the file is missing; the handle is then the
//    connected socket);
//  * a test may install another transport (SetTransport), such as the
//    in-process fake of base/devtransport_fake.h.
//
// Write and Close look at the handle itself (a socket or not) to choose the
// back-end, so the layer keeps no table of handles.
//
// ---------------------------------------------------------------------------
// Command records on the character device
//
// The 32-bit record is 12 bytes, little-endian:
//     0 u32 command word   4 s32 result   8 u32 address of the argument block
// A 64-bit process cannot put its addresses in 32 bits, so it writes the
// 16-byte variant; the device tells them apart by the length of the write:
//     0 u32 command word   4 s32 result   8 u64 address of the argument block
// The GETACT argument block likewise grows from 36 to 40 bytes in a 64-bit
// process: every field keeps its offset, the path-buffer field at offset 4
// holds the low 32 bits of the buffer's address and a u32 at offset 36 holds
// the high 32 bits. All other argument blocks are the same in both forms.
//
// Of the six GETACT bytes at offset 22 that the daemon used not to read, a
// device may fill two fields of its own (zero when it does not say):
//     22 u16 events still waiting to be handed out when this one was
//     24 u32 milliseconds the device still waits for this event's verdict
//            before it answers for itself (its time-out, less the time the
//            event has waited already)
// A device that has no such time-out leaves offset 24 at 0.
// The character device's block carries no file identity: an event fetched
// from it has hasIdentity false.
// The device stores the result (and the output fields) before write returns;
// a write that returns -1 failed with errno.
//
// ---------------------------------------------------------------------------
// Wire format of the device service (socket kServiceSocket)
//
// One request, one reply, strictly in turn on each connection; all integers
// little-endian. Addresses never cross the socket: argument blocks travel
// by value in their 32-bit device layout.
//
//   request:  u32 command word, u32 block length n (<= kMaxWireBlock),
//             n bytes: the argument block (GETACT: the 36-byte block with
//             the path-buffer field 0, the capacity as the caller set it,
//             or the kGetActIdentitySize block below).
//   reply:    s32 result, u32 error, u32 block length m, u32 data length d,
//             m bytes: the argument block with its output fields filled,
//             d bytes: GETACT only, the path (d <= capacity, no terminator).
//             error 0 means the command was carried out and `result` is the
//             device's result; otherwise the write failed with that errno
//             (m and d are then 0).
//
// GETACT with the file's identity: a client that sends a block of
// kGetActIdentitySize (64) bytes gets one back, the 36-byte block followed by
// what the device knows of the opened file and of the process that opens it:
//     36 u32 identity word: bit 0 set when the three fields below are given
//     40 u64 st_dev of the file the kernel opened (its descriptor's fstat)
//     48 u64 st_ino of that file
//     56 u32 the opener's real uid, kUnknownUid when it could not be read
//     60 u32 how many opens of that account (of the uid at 56, kUnknownUid
//            included) the device has denied unseen since it started,
//            because its bounds of opens waiting for a verdict were
//            reached (wrapping at 2^32; 0 from a device without bounds)
// A device that has no identity for an event (a scripted one) leaves bit 0
// clear, and offsets 40 to 63 at 0. The count at 60 is told with each event
// of the account handed on: a reader that sees it grow knows that opens of
// that account went unscanned (denied), and by how many. A 36-byte request
// is answered with the 36-byte block as before.
//
// The opened file itself: a client that sets bit 1 of the identity word in
// its 64-byte request (kGetActWantDescriptor) asks for the descriptor of the
// file the kernel opened for the event. The service then passes it
// (SCM_RIGHTS, one descriptor) with the first byte of the reply and sets
// bit 1 of the reply's identity word (kGetActHasDescriptor); the client
// receives it with MSG_CMSG_CLOEXEC. It is a copy of the service's own
// (read only, one file offset shared with it: read it with pread, or open
// /proc/self/fd/N again for an offset of its own), valid whatever became of
// the file's name, and the client closes it once it has answered. An event
// without such a descriptor (a scripted one), and a client that does not
// ask, get a reply without one, bit 1 clear. A descriptor that comes
// unasked, or without bit 1, is closed by the client.
//
// Bit 2 of the reply's identity word (kGetActOutsideTrees): the path the
// service read back from the opened file lies outside its watched trees,
// on a file system that holds one. The open may still have been made
// through a tree (a directory renamed or exchanged out of it while the
// open waited): the reader scans the file for its verdict only, and the
// service keeps no cache entry for it.
//
// The first request on a new connection is kWireOpen (no block): the service
// answers it with error 0, or with the errno an open of the device would give
// (EACCES for a peer that is not root). The connection then stands for one
// open descriptor: closing it closes the descriptor, which ends the
// exemption it carries and gives back the events delivered on it. The client
// serves only a server whose peer credentials show uid 0.
// ---------------------------------------------------------------------------
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kor::dev {

inline constexpr char kDevicePath[] = "/dev/koreg";
inline constexpr char kServiceSocket[] = "Korvalis-koreg";
// How long the device lets an opener wait for its verdict before it answers
// for itself (the device service scales it by KOR_TIME_SCALE).
inline constexpr uint32_t kDeviceWaitMs = 30000;

// Command words.
inline constexpr uint32_t kExemptProc = 0xc0015904u;  // EXEMPT_PROC, u32 0 in
inline constexpr uint32_t kGetFl = 0x15908u;          // GETFL, u32 flag word out
inline constexpr uint32_t kSetFl = 0x15907u;          // SETFL, u32 flag word in
inline constexpr uint32_t kCacheSet = 0x15909u;       // CACHE_SET, u32 setting in
inline constexpr uint32_t kCacheFlush = 0x1590bu;     // CACHE_FLUSH, no argument
inline constexpr uint32_t kSetEg = 0x80015905u;       // SETEG, u32 mode in
inline constexpr uint32_t kGetAct = 0xc0015902u;      // GETACT, GetActRequest
inline constexpr uint32_t kSetRsp = 0xc0015903u;      // SETRSP, SetRspRequest
// Not a device command: the first request on a service connection.
inline constexpr uint32_t kWireOpen = 0;

// SETEG modes.
inline constexpr uint32_t kEgDisable = 0;
inline constexpr uint32_t kEgEnable = 1;
inline constexpr uint32_t kEgUnload = 2;

// Flag word bits of GETFL and SETFL.
inline constexpr uint32_t kFlagWrites = 1u << 0;
inline constexpr uint32_t kFlagReads = 1u << 1;
inline constexpr uint32_t kFlagExecs = 1u << 2;
inline constexpr uint32_t kFlagHoldOnClose = 1u << 3;
inline constexpr uint32_t kFlagFloppys = 1u << 4;
inline constexpr uint32_t kFlagNetworks = 1u << 5;
inline constexpr uint32_t kFlagCDRoms = 1u << 6;
inline constexpr uint32_t kFlagFixed = 1u << 7;

// Access word of GETACT: the low byte is the kind, two modifier bits.
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessClose = 2;
inline constexpr uint32_t kAccessExec = 3;
inline constexpr uint32_t kAccessRename = 4;
inline constexpr uint32_t kAccessWriteBit = 0x200;
inline constexpr uint32_t kAccessLinkBit = 0x400;

// Verdicts of SETRSP.
inline constexpr uint32_t kVerdictAllow = 0;
inline constexpr uint32_t kVerdictOther = 2;
inline constexpr uint32_t kVerdictDeny = 3;

// Device-format sizes (version markers, not sizeof).
inline constexpr size_t kRecordSize32 = 12;
inline constexpr size_t kRecordSize64 = 16;
inline constexpr size_t kWordBlockSize = 4;
inline constexpr size_t kGetActSize = 36;
inline constexpr size_t kGetActSize64 = 40;
inline constexpr size_t kSetRspSize = 16;
inline constexpr size_t kWireRequestHeader = 8;
inline constexpr size_t kWireReplyHeader = 16;
inline constexpr size_t kGetActIdentitySize = 64;
inline constexpr size_t kMaxWireBlock = 64;
inline constexpr uint32_t kGetActHasIdentity = 1u << 0;
inline constexpr uint32_t kGetActWantDescriptor = 1u << 1;  // in the request's identity word
inline constexpr uint32_t kGetActHasDescriptor = 1u << 1;   // in the reply's
inline constexpr uint32_t kGetActOutsideTrees = 1u << 2;    // in the reply's
inline constexpr uint32_t kUnknownUid = 0xFFFFFFFFu;
inline constexpr size_t kMaxWirePath = 65536;

// The record of one command in memory; `argument` points to the command's
// argument block in its in-memory form: a uint32_t for the word commands, a
// GetActRequest, a SetRspRequest, or null for CACHE_FLUSH.
struct DeviceCommand {
  uint32_t command = 0;
  int32_t result = 0;
  void* argument = nullptr;
};

// GETACT in memory. The caller fills capacity and path; the device fills the rest.
struct GetActRequest {
  uint32_t capacity = 0;
  char* path = nullptr;
  uint32_t token1 = 0;
  uint32_t token2 = 0;
  int32_t pathLength = 0;
  uint16_t value = 0;
  uint32_t access = 0;
  uint32_t token3 = 0;
  // Filled by a device that says so (0 otherwise): the events still queued
  // behind this one, and how long it still waits for this one's verdict.
  uint16_t queued = 0;
  uint32_t waitLeftMs = 0;
  // Filled by a device that reports them (hasIdentity false otherwise): the
  // file the kernel opened for this access, and the real uid of the process
  // whose open waits for the verdict (kUnknownUid when it cannot be told).
  bool hasIdentity = false;
  uint64_t fileDev = 0;
  uint64_t fileIno = 0;
  uint32_t openerUid = 0;
  // The opener's account's opens the device denied at its bounds since it
  // started (wrapping), with the identity.
  uint32_t boundDenials = 0;
  // The caller sets wantDescriptor to ask for the opened file itself; a
  // device that hands it over fills `descriptor` with a close-on-exec
  // descriptor of the very file the kernel opened for this access (read
  // only; its offset is shared with the device's copy, so read it with
  // pread). The caller owns it and closes it once it has answered. -1 when
  // none was asked for or none came (the character device, scripted events).
  bool wantDescriptor = false;
  int descriptor = -1;
  // Filled by a device that says so: the path read back from the opened
  // file lies outside the watched trees (scan it for the verdict only).
  bool outsideTrees = false;
};

struct SetRspRequest {
  uint32_t token1 = 0;
  uint32_t token2 = 0;
  uint32_t verdict = 0;
  uint32_t token3 = 0;
};

// Size of a command's argument block in the 32-bit device layout; -1 for an
// unknown command word.
int ArgumentBlockSize(uint32_t command);

// Little-endian field access.
void PutU32(uint8_t* at, uint32_t value);
uint32_t GetU32(const uint8_t* at);

// The 36-byte GETACT block: Encode writes capacity, `pathAddress` (the
// low 32 bits) and the output fields; DecodeOutput reads the output fields
// (tokens, path length, value, access) into `request`.
void EncodeGetAct(const GetActRequest& request, uint32_t pathAddress, uint8_t* block);
void DecodeGetActOutput(const uint8_t* block, GetActRequest* request);
// The 28 identity bytes after the 36-byte block (offsets 36 to 63 of a
// kGetActIdentitySize block): Encode writes them from `request` (bit 1 of
// the word when request.descriptor is one), Decode fills hasIdentity,
// fileDev, fileIno, openerUid and boundDenials and returns whether bit 1
// says that a descriptor came with the reply.
void EncodeGetActIdentity(const GetActRequest& request, uint8_t* block);
bool DecodeGetActIdentity(const uint8_t* block, GetActRequest* request);
void PutU64(uint8_t* at, uint64_t value);
uint64_t GetU64(const uint8_t* at);
void EncodeSetRsp(const SetRspRequest& request, uint8_t* block);
SetRspRequest DecodeSetRsp(const uint8_t* block);

// A character-device record; the size tells the variant (12 or 16 bytes).
void EncodeRecord(uint32_t command, int32_t result, uint64_t address, size_t size, uint8_t* out);

class DeviceTransport {
 public:
  virtual ~DeviceTransport() = default;
  // Opens a device descriptor; -1 with errno when that fails.
  virtual int Open() = 0;
  // Carries out one command as one write of a record: returns the record
  // size, or -1 with errno; command->result then holds the device's result
  // and the argument block its output fields. One command at a time per handle.
  virtual ssize_t Write(int handle, DeviceCommand* command) = 0;
  // 0, or -1 with errno.
  virtual int Close(int handle) = 0;
};

// The character device at `path` (64-bit record variant in a 64-bit process).
class CharDeviceTransport : public DeviceTransport {
 public:
  explicit CharDeviceTransport(const char* path = kDevicePath) : path_(path) {}
  int Open() override;
  ssize_t Write(int handle, DeviceCommand* command) override;
  int Close(int handle) override;

 protected:
  // The write of the record; the device stores its result into `record`
  // (a test stands in for the device here).
  virtual ssize_t WriteRecord(int handle, uint8_t* record, size_t size);

 private:
  const char* path_;
};

// The device service on the socket `name` (ServiceConnect).
class ServiceTransport : public DeviceTransport {
 public:
  explicit ServiceTransport(const char* name = kServiceSocket) : name_(name) {}
  int Open() override;
  ssize_t Write(int handle, DeviceCommand* command) override;
  int Close(int handle) override;

 private:
  const char* name_;
};

// The process-wide transport: the system one (character device when it
// exists, else the device service) unless a test installed another.
DeviceTransport& Transport();
// Installs `transport` (null restores the system one); returns the previous
// installed one (null for the system one). The caller keeps ownership.
DeviceTransport* SetTransport(DeviceTransport* transport);

// Shorthands on the process-wide transport.
int DeviceTransportOpen();
ssize_t DeviceTransportWrite(int handle, uint32_t command, void* argument, int32_t* result);
int DeviceTransportClose(int handle);

// Registers the calling process as exempt from real-time scanning: opens the
// device read-write and writes EXEMPT_PROC with the argument 0. On success
// returns 0 and leaves the open descriptor in *handle, which the caller keeps
// open for as long as the exemption must last. On failure the descriptor is
// closed, *handle is -1 and the result is the errno of the failed open or
// write, or EIO when the device answered a non-zero result.
int ExemptCurrentProcess(int* handle);

}  // namespace kor::dev
