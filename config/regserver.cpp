/*
 * Serves configuration requests from client sessions against the database. The constructor loads
 * the database and fills a table of handlers; Dispatch checks and decodes a message, calls the
 * handler through that table and puts the answer into the same message. A handler returns 0 when
 * it has written an answer, whose first word is the status, or else a refusal code that replaces
 * the answer. Clients hold handles, not database keys: AllocateHandle ties each one to a process
 * and KeyOf translates it back. Both look at current_, the session being served, which is set only
 * while Dispatch runs.
 */
#include "config/regserver.h"

#include <sys/random.h>
#include <sys/sem.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "config/cfglog.h"
#include "config/configdb.h"
#include "config/session.h"

using namespace regproto;

namespace {

// Statuses the server itself produces.
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusInvalidHandle = 6;
constexpr uint32_t kStatusOutOfMemory = 14;
constexpr uint32_t kStatusBadArgument = 87;
constexpr uint32_t kStatusMoreData = 234;
constexpr uint32_t kStatusNoMoreItems = 259;
constexpr uint32_t kStatusNoSemaphore = 1631;  // the semaphore could not be made

// Results of DbOpenDatabase that the constructor tells apart; other values count as a database
// that could not be loaded.
constexpr uint32_t kDbOpenOk = 0;
constexpr uint32_t kDbOutOfMemory = 14;
constexpr uint32_t kDbStartedEmpty = 1015;

// Fixed words in front of the variable part of the answers of 17, 18, 20.
constexpr uint32_t kQueryFixed = 16;
// Five words: status, name size, type, dataWanted and data length. A query answer has the same
// without the name size, and a key enumeration has only status and name length.
constexpr uint32_t kEnumValueFixed = 20;
constexpr uint32_t kEnumKeyFixed = 8;

// Reads the member debug_, so it works only inside member functions. The do/while makes it one
// statement, which the unbraced if in LogStatus needs, and the arguments are not evaluated while
// debugging is off.
#define DEBUG_LOG(...)                                  \
  do {                                                  \
    if (debug_) LogMessage(LOG_DEBUG, __VA_ARGS__);     \
  } while (0)

}  // namespace

// A failed load does not end the construction: it leaves dbOpen_ false and its reasons in
// loadNotes_.
KorRegServer::KorRegServer(std::unique_ptr<DeviceLink> device) : device_(std::move(device)) {
  RegisterWithDevice();
  // Handles are numbered from a point drawn at each start: a client that
  // still holds a handle of an earlier run (its session ended with that
  // run) finds it unknown here rather than naming another key of its own.
  uint32_t start = 0;
  // GRND_NONBLOCK keeps the start from waiting for the system's random pool. If no number comes,
  // lastHandle_ keeps its initial value.
  if (getrandom(&start, sizeof start, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof start)) lastHandle_ = start;

  // The slot is the operation code minus 10, so the order must follow the Op values: code 24,
  // RegOpenKeyEx, lands in slot 14.
  ops_[0] = &KorRegServer::RegOpenKey;
  ops_[1] = &KorRegServer::RegCreateKey;
  ops_[2] = &KorRegServer::NotImplemented;
  ops_[3] = &KorRegServer::RegDeleteKey;
  ops_[4] = &KorRegServer::RegDeleteValue;
  ops_[5] = &KorRegServer::RegCloseKey;
  ops_[6] = &KorRegServer::RegSetValueEx;
  ops_[7] = &KorRegServer::RegQueryValueEx;
  ops_[8] = &KorRegServer::RegEnumValue;
  ops_[9] = &KorRegServer::IpcRegEnumKeyEx;
  ops_[10] = &KorRegServer::RegEnumKey;
  ops_[11] = &KorRegServer::RegisterDevice;
  ops_[12] = &KorRegServer::IpcRegNotifyChangeKeyValue;
  ops_[13] = &KorRegServer::NotImplemented;
  ops_[14] = &KorRegServer::RegOpenKeyEx;

  DWORD result = DbOpenDatabase();
  const DbLoadReport& report = DbLastLoadReport();
  // Every file refused is named with its cause, in the log and in the
  // lines the one who starts the service sees.
  auto note = [this](int severity, const std::string& line) {
    LogMessage(severity, "%s", line.c_str());
    loadNotes_ += line + "\n";
  };
  if (result == kDbOpenOk) {
    dbOpen_ = true;
    // An empty loadedCopy means that the settings database itself was read; otherwise a copy took
    // its place and the refused files are explained.
    if (report.loadedCopy.empty()) {
      LogMessage(LOG_DEBUG, "open database ok");
    } else {
      // The first entry is treated as the settings database proper, so its absence is reported
      // while that of a later copy is passed over. Comparing addresses picks out that first entry.
      for (const auto& refusal : report.refused) {
        // A copy that does not exist is no news when another one served.
        if (!refusal.missing)
          note(LOG_WARNING, "settings file " + refusal.file + " refused: " + refusal.cause);
        else if (&refusal == &report.refused.front())
          note(LOG_WARNING, "settings database " + refusal.file + " is missing");
      }
      if (!report.setAside.empty())
        note(LOG_WARNING, "the damaged settings database is kept as " + report.setAside);
      note(LOG_WARNING, "loaded the newest good copy " + report.loadedCopy + " in place of the settings database");
    }
  } else if (result == kDbOutOfMemory) {
    note(LOG_ERR, "not enough memory to load database");
  } else if (result == kDbStartedEmpty) {
    // No database and no copy of it: a first start. The empty database is
    // already in memory and its first save writes the file.
    if (DbOpenDatabase() == kDbOpenOk) {
      dbOpen_ = true;
      LogMessage(LOG_WARNING, "could not load database, creating new empty database");
    } else {
      note(LOG_ERR, "failed to open database");
    }
  } else {
    // No good file: the service does not start on an empty database, which
    // would lose every setting at its first save.
    for (const auto& refusal : report.refused)
      note(LOG_ERR, "settings file " + refusal.file + " refused: " + refusal.cause);
    note(LOG_ERR, "could not open or restore database: no good copy of it; the files are left as they are");
  }

  // The root handle stands for itself and is open to every process, so KeyOf hands its number
  // straight to the database calls.
  handles_[kRootHandle] = HandleEntry{kRootHandle, 0, 0, true};
  // Taken before a client can open anything, so it counts just the root entry.
  initialEntries_ = handles_.size();
}

KorRegServer::~KorRegServer() {
  // The root was put into the table by hand and not opened through the database, so it must not
  // reach DbCloseKey.
  handles_.erase(kRootHandle);
  for (const auto& [handle, entry] : handles_) DbCloseKey(entry.key);
  handles_.clear();
  // Comes after the loop because the keys above belong to the open database.
  DbCloseDatabase(dbOpen_);
  if (registered_) device_->Close();
}

// Does nothing once registered; after a failure the next call tries again. SaveDatabase and
// RegisterDevice call it for that reason.
void KorRegServer::RegisterWithDevice() {
  if (!registered_) registered_ = device_->Register();
}

bool KorRegServer::SaveDatabase() {
  RegisterWithDevice();
  return DbSaveDatabase() == 0;
}

// Closes what was opened under one subscriber's cookie and returns how many handles that were.
int KorRegServer::CloseSubscriberHandles(uint32_t cookie) {
  int closed = 0;
  for (auto it = handles_.begin(); it != handles_.end();) {
    // The root entry carries cookie 0, so without the first test a call with cookie 0 would remove
    // it.
    if (it->first != kRootHandle && it->second.cookie == cookie) {
      DbCloseKey(it->second.key);
      it = handles_.erase(it);
      ++closed;
    } else {
      ++it;
    }
  }
  // Cookies are socket numbers, which the system hands out again; an entry left behind would tie a
  // later client's handles to the old process.
  cookieOwners_.erase(cookie);
  return closed;
}

// Returns 0 when the handle designates no key for the calling process. Handlers pass that 0 on, so
// the status the client sees comes from the database call.
uint32_t KorRegServer::KeyOf(uint32_t handle) const {
  if (handle == 0 || handle == kNoHandle) return 0;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return 0;
  // A handle of another process designates no key for this one.
  if (!it->second.everyone && (current_ == nullptr || current_->peerPid != it->second.pid)) return 0;
  return it->second.key;
}

uint32_t KorRegServer::AllocateHandle(uint32_t key, uint32_t cookie) {
  uint32_t h = lastHandle_;
  // Skips the reserved numbers and those still in use, wrapping at the end: after 0xFFFFFFFE come
  // kNoHandle and 0, both skipped, then 1 if it is free.
  do {
    ++h;
  } while (h == 0 || h == kRootHandle || h == kNoHandle || handles_.count(h) != 0);
  pid_t owner = current_ ? current_->peerPid : 0;
  // A known cookie decides the owner, even when another process sends the request; otherwise the
  // handle belongs to the caller. KeyOf later compares this pid with that of the session.
  auto cookieOwner = cookieOwners_.find(cookie);
  if (cookieOwner != cookieOwners_.end()) owner = cookieOwner->second;
  handles_[h] = HandleEntry{key, cookie, owner, false};
  // Going on from the last number, rather than looking for the lowest free one, keeps a closed
  // handle from naming a new key soon after.
  lastHandle_ = h;
  return h;
}

void KorRegServer::LogStatus(uint32_t status) {
  if (status != kStatusOk) DEBUG_LOG("REG_IPC:  Error: returning %08x", status);
}

// Returns the same message with the answer in it, or null when memory ran out and there is no
// answer to send.
IpcMessage* KorRegServer::Dispatch(IpcMessage* message, ClientSession* session) {
  current_ = session;
  // A negative length counts as 0. With no bytes the payload is passed as null, which CheckFrame
  // refuses as malformed.
  uint32_t payloadLength = static_cast<uint32_t>(std::max<int32_t>(message->PayloadLength(), 0));
  const uint8_t* payload = payloadLength > 0 ? message->Payload() : nullptr;

  std::vector<uint8_t> reply;
  FrameCheck check = CheckFrame(message->header.serviceId, message->header.version, payload,
                                payloadLength);
  uint32_t refusal = check.refusal;
  if (refusal != 0) {
    // The argument is passed even for texts without a %d; printf-style formatting ignores the
    // surplus one.
    if (check.detail) LogMessage(LOG_ERR, check.detail, static_cast<int>(check.detailArg));
  } else {
    Request q;
    refusal = DecodeRequest(check.op, payload + kHeadSize, check.dataLength, &q);
    // Operations that are not implemented still reach their handlers, because two of them do
    // something before refusing: one logs a warning and one registers with the device.
    if (refusal == 0 || refusal == kNotImplemented) {
      try {
        AnswerWriter out(check.op);
        uint32_t served = Serve(q, out);
        // Handlers report an oversized answer by overfilling the writer. The client then gets a
        // normal answer holding the single status 14, not a refusal.
        if (served == 0 && out.size() > kMaxData) {
          // An answer must fit the protocol's data area.
          AnswerWriter tooLarge(check.op);
          tooLarge.Word(kStatusOutOfMemory);
          reply = tooLarge.Payload();
        } else if (served == 0) {
          reply = out.Payload();
        }
        // Carries a handler's own refusal to the common exit below, where it is logged and
        // encoded.
        refusal = served;
      } catch (const std::bad_alloc&) {
        LogMessage(LOG_CRIT, "out of memory");
        current_ = nullptr;
        return nullptr;
      }
    }
  }
  if (refusal != 0) {
    // The operation is logged as 0 when the frame was refused before its code was read.
    LogMessage(LOG_ERR, "cannot process message (op: %d), reason: %s", static_cast<int>(check.op),
               ServiceCodeText(refusal));
    reply = RefusalPayload(refusal);
  }
  // The session is only lent for this call, so the pointer must not stay behind; the out-of-memory
  // exit above clears it as well.
  current_ = nullptr;
  if (message->SetPayload(reply.data(), static_cast<int32_t>(reply.size())) < 0) {
    LogMessage(LOG_CRIT, "out of memory");
    return nullptr;
  }
  return message;
}

uint32_t KorRegServer::Serve(const Request& q, AnswerWriter& out) {
  if (q.op == kOpGetSubscriberCookie) return GetSubscriberCookie(q, out);
  // The index stays inside the table because CheckFrame lets through only 0 and 10 to 24, and 0
  // was handled above.
  return (this->*ops_[q.op - kOpRegOpenKey])(q, out);
}

// The cookie is the session's socket number, while subscriberId is a running count. Without a
// session the cookie is 0 and no owner is recorded.
uint32_t KorRegServer::GetSubscriberCookie(const Request& q, AnswerWriter& out) {
  ++subscribers_;
  uint32_t cookie = 0;
  if (current_ != nullptr) {
    current_->flags |= ClientSession::kSubscriber;
    current_->subscriberId = subscribers_;
    cookie = static_cast<uint32_t>(current_->socket);
    // The owner is the pid known for the session; the pid in the request is used only for the log.
    cookieOwners_[cookie] = current_->peerPid;
  }
  LogMessage(LOG_DEBUG, "new subscriber (pid: %d) assigned id %d", static_cast<int>(q.pid),
             static_cast<int>(cookie));
  out.Word(kStatusOk);
  out.Word(cookie);
  return 0;
}

// Writes the answer shared by the open and create operations. A handle is allocated only on
// success, so a failed open leaves nothing in the table. The return value is 0 either way, because
// a database error is still a served request.
uint32_t KorRegServer::NewHandle(uint32_t status, uint32_t key, uint32_t cookie, AnswerWriter& out) {
  LogStatus(status);
  out.Word(status);
  out.Word(status == kStatusOk ? AllocateHandle(key, cookie) : kNoHandle);
  return 0;
}

// The cookie plays no part in finding the key; it only decides whose handle the result becomes.
uint32_t KorRegServer::RegOpenKey(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegOpenKey()");
  DEBUG_LOG("REG_IPC:  cookie: %lu", static_cast<unsigned long>(q.cookie));
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  key: '%s'", q.name);
  DWORD key = 0;
  DWORD status = DbOpenKey(KeyOf(q.hkey), q.name, &key);
  return NewHandle(status, key, q.cookie, out);
}

uint32_t KorRegServer::RegCreateKey(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegCreateKey()");
  DEBUG_LOG("REG_IPC:  cookie: %lu", static_cast<unsigned long>(q.cookie));
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  key: '%s'", q.name);
  DWORD key = 0;
  DWORD status = DbCreateKey(KeyOf(q.hkey), q.name, &key);
  return NewHandle(status, key, q.cookie, out);
}

// Differs from RegOpenKey only in handing options and sam on to the database unchanged.
uint32_t KorRegServer::RegOpenKeyEx(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegOpenKeyEx()");
  DEBUG_LOG("REG_IPC:  cookie: %lu", static_cast<unsigned long>(q.cookie));
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  key: '%s'", q.name);
  DEBUG_LOG("REG_IPC:  options: %08x", q.options);
  DEBUG_LOG("REG_IPC:  SAM: %08x", q.sam);
  DWORD key = 0;
  DWORD status = DbOpenKeyEx(KeyOf(q.hkey), q.name, q.options, q.sam, &key);
  return NewHandle(status, key, q.cookie, out);
}

// Touches only the database: handles already open on the key stay in handles_ until they are
// closed.
uint32_t KorRegServer::RegDeleteKey(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegDeleteKey()");
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  key: '%s'", q.name);
  DWORD status = DbDeleteKey(KeyOf(q.hkey), q.name);
  LogStatus(status);
  out.Word(status);
  return 0;
}

uint32_t KorRegServer::RegDeleteValue(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegDeleteValue()");
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  value: '%s'", q.name);
  DWORD status = DbDeleteValue(KeyOf(q.hkey), q.name);
  LogStatus(status);
  out.Word(status);
  return 0;
}

uint32_t KorRegServer::RegCloseKey(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegCloseKey()");
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DWORD key = KeyOf(q.hkey);
  DWORD status = kStatusOk;
  // Closing the root succeeds without effect, so its entry stays for the other clients.
  if (key != kRootHandle) {
    status = DbCloseKey(key);
    // The entry goes only after the database has closed the key; after a failure it stays, and the
    // destructor or CloseSubscriberHandles gets to it later.
    if (status == kStatusOk) handles_.erase(q.hkey);
  }
  LogStatus(status);
  out.Word(status);
  return 0;
}

uint32_t KorRegServer::RegSetValueEx(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegSetValueEx()");
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  value: '%s'", q.name);
  DEBUG_LOG("REG_IPC:  resv: %08x", q.reserved);
  DEBUG_LOG("REG_IPC:  type: %08x", q.type);
  DEBUG_LOG("REG_IPC:  cbdata: %08x", q.length);
  DWORD status;
  // A length was announced but no bytes came with it, so q.data is null and must not reach the
  // database.
  if (q.length > 0 && !q.dataGiven) {
    status = kStatusBadArgument;
  } else if (q.length == 0) {
    // An empty value is stored as a single zero byte, whatever its type and whether or not the
    // client gave data.
    static const BYTE nul = 0;
    status = DbSetValue(KeyOf(q.hkey), q.name, q.reserved, q.type, &nul, 1);
  } else {
    status = DbSetValue(KeyOf(q.hkey), q.name, q.reserved, q.type, q.data, q.length);
  }
  LogStatus(status);
  out.Word(status);
  return 0;
}

uint32_t KorRegServer::RegQueryValueEx(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegQueryValueEx()");
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  value: '%s'", q.name);
  DEBUG_LOG("REG_IPC:  cbdata: %08x", q.bufferSize);
  // The data area of the answer bounds what can be copied.
  DWORD size = std::min(q.bufferSize, kMaxData - kQueryFixed);
  // Holds at least one byte, so data() is a usable address even for a buffer size of 0. The zeros
  // keep stale memory out of the answer.
  std::vector<BYTE> data(std::max<DWORD>(size, 1), 0);
  DWORD type = 0;
  // The null pointers repeat what the client left out of its own call, so that the database sees
  // the same request.
  DWORD status = DbQueryValue(KeyOf(q.hkey), q.name, &type, q.dataWanted ? data.data() : nullptr,
                              q.lengthGiven ? &size : nullptr);
  LogStatus(status);
  out.Word(status);
  // With any other status the answer ends after this one word.
  if (status != kStatusOk && status != kStatusMoreData) return 0;
  // Either the size the database wrote back or, if the client gave no length, its own buffer size
  // returned to it.
  uint32_t length = q.lengthGiven ? size : q.bufferSize;
  out.Word(type);
  out.Word(q.dataWanted);
  out.Word(length);
  if (!q.dataWanted) return 0;
  // Four words are already written, so up to 10240 - 16 = 10224 bytes of data still fit.
  if (!out.Fits(length)) {
    out.Zeros(kMaxData);  // caught by Dispatch: answered as too large
    return 0;
  }
  if (status == kStatusOk && length <= data.size()) {
    out.Bytes(data.data(), length);
  } else {
    // The length word promises this many bytes, so they are sent as zeros when the buffer holds no
    // complete value.
    out.Zeros(length);
  }
  return 0;
}

// Unlike RegQueryValueEx, this sends its five words with every status; only the name and data
// depend on success or status 234.
uint32_t KorRegServer::RegEnumValue(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegEnumValue()");
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  index: %d", static_cast<int>(q.index));
  DEBUG_LOG("REG_IPC:  cbname: %d", static_cast<int>(q.nameSize));
  DEBUG_LOG("REG_IPC:  cbdata: %08x", q.bufferSize);
  DWORD nameSize = std::min(q.nameSize, kMaxData - kEnumValueFixed);
  DWORD dataSize = std::min(q.bufferSize, kMaxData - kEnumValueFixed);
  std::vector<char> name(std::max<DWORD>(nameSize, 1), 0);
  std::vector<BYTE> data(std::max<DWORD>(dataSize, 1), 0);
  DWORD type = 0;
  DWORD status = DbEnumValue(KeyOf(q.hkey), q.index, name.data(), &nameSize, nullptr, &type,
                             q.dataWanted ? data.data() : nullptr, q.lengthGiven ? &dataSize : nullptr);
  LogStatus(status);
  uint32_t length = q.lengthGiven ? dataSize : q.bufferSize;
  out.Word(status);
  out.Word(nameSize);
  out.Word(type);
  out.Word(q.dataWanted);
  out.Word(length);
  if (status != kStatusOk && status != kStatusMoreData) return 0;
  // Added in 64 bits so that two large sizes cannot wrap to a small total and pass the check.
  uint64_t total = uint64_t{nameSize} + (q.dataWanted ? length : 0);
  if (!out.Fits(total)) {
    out.Zeros(kMaxData);  // caught by Dispatch: answered as too large
    return 0;
  }
  out.Bytes(name.data(), std::min<size_t>(nameSize, name.size()));
  // The size reported for the name can exceed the buffer; zeros make up the difference so that the
  // data starts where the client expects it.
  if (nameSize > name.size()) out.Zeros(nameSize - name.size());
  if (q.dataWanted) {
    // With status 234 nothing is copied and the whole data part is sent as zeros.
    size_t copied = status == kStatusOk ? std::min<size_t>(length, data.size()) : 0;
    out.Bytes(data.data(), copied);
    out.Zeros(length - copied);
  }
  return 0;
}

uint32_t KorRegServer::RegEnumKey(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: RegEnumKey()");
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  index: %d", static_cast<int>(q.index));
  DEBUG_LOG("REG_IPC:  cbname: %d", static_cast<int>(q.bufferSize));
  DWORD size = std::min(q.bufferSize, kMaxData - kEnumKeyFixed);
  std::vector<char> name(std::max<DWORD>(size, 1), 0);
  DWORD status = DbEnumKeySized(KeyOf(q.hkey), q.index, name.data(), size);
  // The buffer started out zeroed, so strnlen returns its full size only when the name left no
  // room for a NUL.
  size_t length = strnlen(name.data(), name.size());
  // The NUL must fit too: with a size of 5, "scan" passes, while five characters give 234. A size
  // of 0 always ends here, as 0 >= 0.
  if (status == kStatusOk && length >= size) status = kStatusMoreData;
  // Status 259 is how an enumeration normally ends, so it is not logged as an error.
  if (status != kStatusNoMoreItems) LogStatus(status);
  out.Word(status);
  if (status != kStatusOk) return 0;
  out.Word(static_cast<uint32_t>(length + 1));
  // No Fits check is needed: length + 1 is at most size, which was capped to leave room for the
  // two words.
  out.Bytes(name.data(), length + 1);
  return 0;
}

uint32_t KorRegServer::IpcRegNotifyChangeKeyValue(const Request& q, AnswerWriter& out) {
  DEBUG_LOG("REG_IPC: IpcRegNotifyChangeKeyValue()");
  DEBUG_LOG("REG_IPC:  hkey: %08x", q.hkey);
  DEBUG_LOG("REG_IPC:  watchSubtree: %d", static_cast<int>(q.watchSubtree));
  DEBUG_LOG("REG_IPC:  notifyFilter: %08x", q.notifyFilter);
  // The database makes the semaphore on the first request and keeps it
  // with the key, so later requests get the same one.
  int id = -1;
  int number = 0;
  DWORD status = DbWatchKey(KeyOf(q.hkey), q.watchSubtree != 0, &id, &number);
  // An invalid handle keeps its own status; other failures are reported as 1631.
  if (status != kStatusOk && status != kStatusInvalidHandle) status = kStatusNoSemaphore;
  LogStatus(status);
  // The number goes in the low 16 bits; the high 16 bits carry the change
  // counter as it stands now, plus one, so the watcher misses no change
  // made between this answer and its wait.
  uint32_t numberWord = 0;
  if (status == kStatusOk) {
    int counter = semctl(id, number, GETVAL);
    // With number 0 and a counter of 5 the word is 0x00060000. Adding one leaves 0 in the high
    // half to mean that the counter could not be read, as a counter of 0 is sent as 1.
    numberWord = (static_cast<uint32_t>(number) & 0xFFFFu) |
                 (counter >= 0 ? static_cast<uint32_t>(counter + 1) << 16 : 0);
  }
  out.Word(status);
  out.Word(status == kStatusOk ? static_cast<uint32_t>(id) : kNoHandle);
  out.Word(numberWord);
  return 0;
}

uint32_t KorRegServer::IpcRegEnumKeyEx(const Request&, AnswerWriter&) {
  LogMessage(LOG_WARNING, "client call to IpcRegEnumKeyEx");
  return kNotImplemented;
}

// Uses the request as an occasion to retry the registration, then refuses it like the other
// operations that are not implemented.
uint32_t KorRegServer::RegisterDevice(const Request&, AnswerWriter&) {
  RegisterWithDevice();
  return kNotImplemented;
}

uint32_t KorRegServer::NotImplemented(const Request&, AnswerWriter&) { return kNotImplemented; }
