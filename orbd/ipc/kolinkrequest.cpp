/*
 * Imports a settings file into the communicator and tells the requester how that went. Process
 * takes the path from the body and has ReadSettingsFile load the whole file before the
 * communicator is stopped, so a bad path does not interrupt it. The reply is queued between the
 * import and the restart, and therefore says nothing about whether the restart worked.
 */
#include "orbd/ipc/kolinkrequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "base/service/msglayer.h"
#include "base/text/charset.h"
#include "comm/store/exceptions.h"
#include "orbd/commlink/cvemanager.h"
#include "orbd/core/clientmanager.h"
#include "orbd/core/orblog.h"
#include "orbd/logs/kologmanager.h"

namespace orb {

namespace {

const char kKolinkCategory[] = "orb.OrbMessageProcessor";
constexpr uint32_t kKolinkImportEvent = 0x1207021c;
constexpr uint32_t kKolinkReplyCode = 22;

// Closes the descriptor when the read is done.
class KolinkFileFd {
 public:
  explicit KolinkFileFd(int fd) : fd_(fd) {}
  ~KolinkFileFd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor number a second time, perhaps after it was given to
  // another file.
  KolinkFileFd(const KolinkFileFd&) = delete;
  KolinkFileFd& operator=(const KolinkFileFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string CannotOpenText(const std::string& path) {
  return "Could not import communication settings file. File " + path + " does not exist or cannot open.";
}

}  // namespace

bool OrbKolinkProcessor::ReadSettingsFile(const std::string& path, std::vector<unsigned char>* bytes) {
  bytes->clear();
  // As root, never through a link and never blocked by a FIFO or device:
  // the descriptor itself is checked before a byte is read.
  KolinkFileFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxFileSize) return false;
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    // The file can grow after fstat, so the limit is checked again on the bytes really read. A
    // false from inside this loop can leave part of the file in the vector.
    if (bytes->size() + size_t(got) > kMaxFileSize) return false;
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
}

bool OrbKolinkProcessor::Process(uint32_t requestId, const uint8_t* body, uint32_t length) {
  if (length < 4) return false;
  const uint32_t pathLength = ReadBe32(body);
  // The check above keeps length - 4 from wrapping. A body of 17 bytes can announce a path of 13
  // bytes at most.
  if (pathLength > length - 4) return false;
  const char* pathBytes = reinterpret_cast<const char*>(body + 4);
  // The path ends at the first NUL, so the announced length may include a terminator.
  const std::string path(pathBytes, strnlen(pathBytes, pathLength));

  std::string error;
  int32_t result = 0;
  bool stopped = false;
  commlink::CommunicationContext* context = CVEManager::GetClientContext();
  boost::shared_ptr<cve::Communicator> communicator;
  if (context) communicator = context->GetCommunicator();
  std::vector<unsigned char> bytes;
  if (!communicator) {
    error = "Internal Error. Failed to import communication settings file.";
    result = 1;
  } else if (!ReadSettingsFile(path, &bytes)) {
    error = CannotOpenText(path);
    result = 1;
  } else {
    try {
      log::Debug(kKolinkCategory, "Stopping the Communicator before kolink import");
      communicator->Stop();
      // From here on a restart is owed, also when the import throws one of the exceptions caught
      // below.
      stopped = true;
      log::Debug(kKolinkCategory, "Importing the kolink to communicator");
      communicator->ImportKolink(bytes.data(), static_cast<unsigned int>(bytes.size()));
    } catch (const util::IllegalArgumentException&) {
      error = "Could not import communication settings file. File " + path + " contains invalid XML.";
      result = -1;
    } catch (const std::exception&) {
      error = CannotOpenText(path);
      result = -1;
    }
  }
  if (!error.empty()) {
    std::vector<char> utf8;
    ConvertLocaleToUtf8(error.c_str(), -1, utf8, false);
    // When the conversion yields nothing, the unconverted text is written, so the event is not
    // lost.
    KoLogManager::WriteOrbEvent(kKolinkImportEvent, 0, utf8.empty() ? error : std::string(utf8.data()));
  }
  uint8_t reply[8];
  WriteBe32(reply, kKolinkReplyCode);
  // A result of -1 travels as 0xFFFFFFFF.
  WriteBe32(reply + 4, uint32_t(result));
  sink_(requestId, std::vector<uint8_t>(reply, reply + 8));

  // Only a communicator this request stopped is started again: one that was
  // never touched keeps running (or stays stopped) as it was.
  if (!stopped) return true;
  log::Debug(kKolinkCategory, "Starting the Communicator after kolink import");
  // The reply is already queued, so a failed start shows up in the log alone. It also leaves the
  // manage mode unchanged, even after a good import.
  if (!communicator->Start()) {
    log::Error(kKolinkCategory, "Communicator start failed.");
    return true;
  }
  if (result == 0) {
    if (ClientManager* client = ClientManager::GetInstance()) {
      log::Error(kKolinkCategory, "Client is now in managed mode!");
      client->SetManageMode(1);
    }
    log::Debug(kKolinkCategory, "Kolink imported successfully!");
  }
  return true;
}

}  // namespace orb
