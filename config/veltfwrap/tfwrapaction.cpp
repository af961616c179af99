/*
 * Asks orbd to run an update, waits for it to end and turns the outcome into an exit status and a
 * message. Run first asks the scanning daemon whether updates are allowed, then RequestUpdate
 * sends one start request and polls until the answer is no longer "running". Each exchange uses a
 * connection of its own: a listener is registered, the request sent, and ProcessIO hands the reply
 * to the listener, which keeps the result and disconnects. stage_ records how far things got,
 * because the same number means different things at different stages, and ResultText needs both to
 * choose its words.
 */
#include "config/veltfwrap/tfwrapaction.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "base/platform/waitclock.h"
#include "base/service/ipcclient.h"

namespace {

// The leading zero byte puts the name into Linux's abstract socket namespace, where no file
// exists. Taken as an ordinary C string the constant would be empty.
constexpr char kTraySocket[] = "\0Korvalis-trayIPC";
constexpr char kOrbSocket[] = "\0Korvalis-OrbIPC";
constexpr char kCallerName[] = "veltfwrap";
constexpr uint32_t kUpdateRequest = 47;
constexpr uint32_t kUpdateAnswer = 48;

// The scanning daemon's status reply: updates allowed is its third word
// after the op code.
class StatusListenerService : public StatusListenerMessageService {
 public:
  explicit StatusListenerService(SimpleIPCManager* manager) : manager_(manager) {}
  // Reading the third word needs 12 bytes. A shorter reply leaves replySeen false, so _queryDaemon
  // keeps its own default, but the connection is closed either way.
  void OnStatus(uint32_t, const uint8_t* rest, int32_t length) override {
    if (length >= 12) {
      replySeen = true;
      updatesAllowed = ReadBe32(rest + 8) != 0;
    }
    manager_->Disconnect();
  }
  bool updatesAllowed = true;
  bool replySeen = false;

 private:
  SimpleIPCManager* manager_;
};

// The scanning daemon's versions reply: three texts (a length, then the
// bytes), then the loaded set's day, month, year and revision; year 0 when
// none is loaded.
class VersionListenerService : public StatusListenerMessageService {
 public:
  explicit VersionListenerService(SimpleIPCManager* manager) : manager_(manager) {}
  // Steps over the three texts to reach the date. With texts of 5 bytes each they take 3 * (4 + 5)
  // = 27 bytes, so the year is at 27 + 8 = 35. A reply that ends too early leaves loaded at -1.
  void OnVersion(uint32_t, const uint8_t* rest, int32_t length) override {
    size_t at = 0;
    const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    for (int text = 0; text < 3; ++text) {
      if (size - at < 4) return Done();
      const uint32_t n = ReadBe32(rest + at);
      at += 4;
      // at never exceeds size, so the subtraction cannot wrap, whereas at + n could overflow where
      // size_t has 32 bits.
      if (n > size - at) return Done();
      at += n;
    }
    if (size - at >= 12) loaded = ReadBe32(rest + at + 8) != 0 ? 1 : 0;
    Done();
  }
  // -1 is unknown, 0 no set loaded, 1 a set loaded.
  int loaded = -1;

 private:
  void Done() { manager_->Disconnect(); }
  SimpleIPCManager* manager_;
};

// One request (`op`) to the tray's status service of a connected
// `manager`: the reply goes to `service`, then the connection is closed.
void AskTray(SimpleIPCManager* manager, StatusListenerMessageService* service, uint32_t op) {
  uint8_t request[4];
  WriteBe32(request, op);
  // The listener is registered before the request goes out, so that it is in place when the reply
  // comes. If either step fails, ProcessIO is skipped, as there is no reply to wait for.
  if (manager->RegisterService(service) == StatusListenerMessageService::kServiceId &&
      manager->SendMessage(StatusListenerMessageService::kServiceId, 4, request) >= 0) {
    manager->ProcessIO();
  }
  manager->Disconnect();
}

// Takes orbd's reply on service 3. result stays kNoAnswer unless a message with the answer's op
// code arrives, so a lost connection or a foreign op code reads as no answer.
class TfMessageService : public MessageServiceAdapter {
 public:
  explicit TfMessageService(SimpleIPCManager* manager) : MessageServiceAdapter(3, 0), manager_(manager) {}
  void OnMessage(const Message& message) override {
    // The op code and the result take 8 bytes; a shorter message is passed over and the connection
    // stays open.
    if (message.payloadLength < 8) return;
    if (ReadBe32(message.payload()) == kUpdateAnswer) result = static_cast<int>(ReadBe32(message.payload() + 4));
    manager_->Disconnect();
  }
  void OnSendError(const Message&, int32_t) override { manager_->Disconnect(); }
  int result = CTFWrapAction::kNoAnswer;

 private:
  SimpleIPCManager* manager_;
};

}  // namespace

// When a signal interrupts it, nanosleep writes the remaining time back into left, so the loop
// sleeps only the rest. 1500 ms becomes 1 s and 500000000 ns.
void SleepFully(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The option table is empty, so any option makes the call fail, after getopt_long has printed its
// own message. Plain arguments are let through.
bool CTFWrapAction::ParseOptions(int argc, char** argv) {
  static const struct option kOptions[] = {{nullptr, 0, nullptr, 0}};
  const std::string shortOptions = BuildShortOptions(kOptions);
  optind = 1;
  while (getopt_long(argc, argv, shortOptions.c_str(), kOptions, nullptr) != -1) return false;
  return true;
}

int CTFWrapAction::Run() {
  // Both groups are noted before the first change. The tray is asked with the caller's own group,
  // and the program's effective group is put back afterwards.
  const gid_t realGroup = getgid();
  const gid_t effectiveGroup = getegid();
  if (setgid(realGroup) != 0) {
    PrintError("Could not drop effective gid");
    return 1;
  }
  _queryDaemon();
  if (!updatesAllowed_) {
    fputs("veltfwrap: updates are locked by the administrator (\"LockUpdatePattern\")\n", stderr);
    return 1;
  }
  if (setgid(effectiveGroup) != 0) {
    PrintError("Could not restore effective gid");
    return 1;
  }
  // Makes the real group equal to the effective one as well, so orbd is contacted with both the
  // same.
  if (setregid(effectiveGroup, effectiveGroup) != 0) {
    PrintError("Could not set gid");
    return 1;
  }
  int result = RequestUpdate();
  if (result == 0 && stage_ == Stage::kPoll) {
    // Wait a little for the scanning daemon to take what the update
    // brought; a success that leaves it with no set is no success.
    int loaded = DefinitionsLoaded();
    // Only a clear 0 is waited on. -1, when the scanning daemon cannot be reached or does not say,
    // leaves the success as it is.
    for (uint32_t waited = 0; loaded == 0 && waited < kLoadWaitMilliseconds; waited += kLoadPollMilliseconds) {
      SleepFully(kLoadPollMilliseconds);
      loaded = DefinitionsLoaded();
    }
    if (loaded == 0) result = kNoDefinitions;
  }
  const std::string text = ResultText(stage_, result);
  // said_ keeps a refusal that RequestUpdate has already explained from being reported twice.
  if (!said_ && !text.empty()) fprintf(result == 0 ? stdout : stderr, "veltfwrap: %s\n", text.c_str());
  return result;
}

// The stage is tested first because _sendTfRequest returns a plain 1 when orbd cannot be reached,
// which must not be read as orbd's own answer. An empty text means there is nothing to print.
std::string CTFWrapAction::ResultText(Stage stage, int result) {
  const std::string code = " (result " + std::to_string(result) + ")";
  if (stage == Stage::kNotReached)
    return "cannot reach orbd on its socket Korvalis-OrbIPC: the management-link daemon is not running" + code;
  if (result == kUpdateRunning) return "";
  if (result == kNoAnswer) return "orbd did not answer the update request" + code;
  if (result == kNoPlugin) return "orbd has no update plug-in to run the update" + code;
  if (stage == Stage::kStart) {
    if (result == 0) return "";
    return "orbd could not start the update" + code;
  }
  switch (result) {
    case 0:
      return "the update ran and succeeded";
    case kGaveUp:
      return "the update did not end within 1800 polls (about an hour)" + code;
    case kNoDefinitions:
      return "the update ran, but wardend has no definitions set loaded: files are not scanned (trayctl "
             "versions, and the update client's log, say more)" + code;
    case kRefused:
      return "the update failed" + code +
             ": no update server answered, or what it offered could not be installed (the update client's "
             "log says which)";
    case kNoProductPath:
      return "the update failed" + code + ": orbd's update plug-in does not know the product's directory";
    default:
      return "the update failed" + code;
  }
}

int CTFWrapAction::DefinitionsLoaded() {
  SimpleIPCManager manager;
  if (!manager.Connect(kTraySocket)) return -1;
  VersionListenerService service(&manager);
  AskTray(&manager, &service, 4);
  return service.loaded;
}

// Updates count as allowed unless the daemon really says otherwise: with no connection, no reply
// or a short one, the value stays true.
void CTFWrapAction::_queryDaemon() {
  SimpleIPCManager manager;
  updatesAllowed_ = true;
  if (!manager.Connect(kTraySocket)) return;
  StatusListenerService service(&manager);
  AskTray(&manager, &service, 1);
  if (service.replySeen) updatesAllowed_ = service.updatesAllowed;
}

// Returns orbd's result, kNoAnswer if the connection ends without one, or 1 if the request could
// not be sent. Only a failed connect changes stage_, so callers set it before each call.
int CTFWrapAction::_sendTfRequest(const uint8_t* record, int32_t length) {
  SimpleIPCManager manager;
  if (!manager.Connect(kOrbSocket)) {
    stage_ = Stage::kNotReached;
    return 1;
  }
  TfMessageService service(&manager);
  if (manager.RegisterService(&service) != 3) return 1;
  if (manager.SendMessage(3, length, record) < 0) return 1;
  manager.ProcessIO();
  manager.Disconnect();
  return service.result;
}

// Lays out four big-endian words (op, flag, pid, name length), then the name without its zero
// byte: 16 + 9 = 25 bytes. Flag 0 starts an update and 1 asks about it.
int CTFWrapAction::BuildRequest(std::vector<uint8_t>* record, uint32_t flag) {
  const size_t nameLength = sizeof kCallerName - 1;
  try {
    record->assign(16 + nameLength, 0);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  uint8_t* p = record->data();
  WriteBe32(p, kUpdateRequest);
  WriteBe32(p + 4, flag);
  WriteBe32(p + 8, static_cast<uint32_t>(getpid()));
  WriteBe32(p + 12, static_cast<uint32_t>(nameLength));
  for (size_t i = 0; i < nameLength; ++i) p[16 + i] = static_cast<uint8_t>(kCallerName[i]);
  return 0;
}

int CTFWrapAction::RequestUpdate() {
  std::vector<uint8_t> record;
  if (BuildRequest(&record, 0) != 0) return 1;
  stage_ = Stage::kStart;
  int answer = _sendTfRequest(record.data(), static_cast<int32_t>(record.size()));
  // The stage test separates a refusal from a failed connect, which would have changed stage_ to
  // kNotReached.
  if (answer == kRefused && getuid() != 0 && stage_ == Stage::kStart) {
    // orbd starts updates only for root; say so rather than exit silently.
    fputs("veltfwrap: orbd refused the update request: only root may request updates\n", stderr);
    said_ = true;
    return answer;
  }
  // An update that is already running is followed to its end like one started here; any other
  // non-zero answer is final.
  if (answer != 0 && answer != kUpdateRunning) return answer;
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    // The wait comes before the first poll too, so the update has time to get going.
    SleepFully(kor::ScaledMilliseconds(kPollMilliseconds));
    if (BuildRequest(&record, 1) != 0) record.clear();
    stage_ = Stage::kPoll;
    answer = _sendTfRequest(record.data(), static_cast<int32_t>(record.size()));
    if (answer != kUpdateRunning) return answer;
  }
  stage_ = Stage::kPoll;
  return kGaveUp;
}
