// The exchange's uploads: the op-state run, the log blocks and the queued
// binaries; the op-state-only and immediate log exchanges that replace the
// full exchange when one of them was asked for.
#include <fstream>

#include "bexutil/util.h"
#include "comm/channel/commchannel.h"
#include "comm/engine/kolinkcommunicator.h"
#include "comm/messages/requests.h"
#include "comm/registration/register.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& UploadsLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

}  // namespace

// The kernel hands out a fresh random UUID on each read of this file, so two calls give two
// identifiers. If the file can't be opened, the result is an empty string; no exception is thrown.
std::string ReadKernelUuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// The bits 0x40 and 0x80 are set whatever the settings say. An immediate upload drops 0x1, 0x4,
// 0x8, 0x20 and 0x100, so with the security and process logs enabled it yields 0xC0 | 0x2 | 0x10 =
// 0xD2. GatherAndPostLogs intersects the mask with what the log provider offers.
unsigned int LogTypeMask(const kolinkInfo::KolinkInfo& settings, bool lanSensor, bool immediate) {
  const auto& log = settings.commConf.logSetting;
  const auto& communication = settings.commConf.agentCommunicationSetting;
  unsigned int mask = 0x40 | 0x80;
  if (log.UploadSystemLog.value != 0 && !immediate) mask |= 0x1;
  if (log.UploadSecurityLog.value != 0) mask |= 0x2;
  if (log.UploadTrafficLog.value != 0 && !immediate) mask |= 0x4;
  if (log.UploadRawLog.value != 0 && !immediate) mask |= 0x8;
  if (log.UploadProcessLog.value != 0) mask |= 0x10;
  if (lanSensor && !immediate) mask |= 0x20;
  if (communication.UploadLearnedApp.value != 0 && !immediate) mask |= 0x100;
  return mask;
}

void KolinkCommunicatorImpl::NotifyOpstateUploadStatusListener(bool done, bool success) {
  if (!listeners_.opstateUploadStatusListener.empty()) listeners_.opstateUploadStatusListener(done, success);
}

void KolinkCommunicatorImpl::NotifyLogUploadStatusListener(bool status, bool application) {
  if (!listeners_.logUploadStatusListener.empty()) listeners_.logUploadStatusListener(status, application);
}

// The listener hears (false, false) at the start, then (true, success) at the end. Without an
// op-state source it hears nothing.
void KolinkCommunicatorImpl::PostOpstate(CommChannel& channel, const CVEContext& context, bool withCommandStatus) {
  if (!opstate_) return;
  NotifyOpstateUploadStatusListener(false, false);
  boost::function<std::string()> status;
  auto commands = commands_;
  bool statusTaken = false;
  if (withCommandStatus) {
    // The status text is fetched through this callback while the document is being gathered. It
    // writes to a local variable by reference, so it must not be called after this method returns.
    // An empty text leaves statusTaken false, and then no command states are acknowledged.
    status = [commands, &statusTaken] {
      std::string text = commands ? commands->GetCommandStatus() : std::string();
      statusTaken = !text.empty();
      return text;
    };
  }
  try {
    opstate_->GatherAndPost(channel, context, status);
  } catch (const std::exception&) {
    // Rethrowing skips CommandStatusPosted, so the host isn't told to drop states whose posting
    // failed.
    NotifyOpstateUploadStatusListener(true, false);
    throw;
  }
  // The server has the states now: the host may drop the completed commands.
  if (statusTaken && commands) commands->CommandStatusPosted();
  NotifyOpstateUploadStatusListener(true, true);
}

void KolinkCommunicatorImpl::UploadAll(CommChannel& channel, const kolinkInfo::KolinkInfo& settings,
                                       const CVEContext& context) {
  // The op-state goes first, and an exception from it ends the whole run before logs and queued
  // binaries are touched.
  PostOpstate(channel, context, true);
  if (settings.commConf.logSetting.SendingLogAllowed.value != 0) {
    KOR_LINK_LOG(UploadsLog(), DEBUG, "Log uploading is enabled in BEXM.");
    GatherAndPostLogs(channel, settings, context, false);
    PostChecksumFile(channel);
  }
  // The queued binaries don't depend on SendingLogAllowed, which gates the logs and the checksum
  // file.
  if (uploads_) uploads_->Upload(channel);
}

void KolinkCommunicatorImpl::GatherAndPostLogs(CommChannel& channel, const kolinkInfo::KolinkInfo& settings,
                                               const CVEContext& context, bool immediate) {
  if (!logs_) return;
  // A type is sent if the provider has it and the settings allow it.
  const unsigned int selected = logs_->GetLogTypes() & LogTypeMask(settings, lanSensor_, immediate);
  const int limit = settings.commConf.logSetting.MaxLogRecords.value;
  bool regularSent = false, applicationSent = false;
  for (const bool application : {false, true}) {
    // Application logs (0x100) travel in their own message type, so each pass takes one side of
    // the mask: 0x1C2 gives 0xC2 in the first pass and 0x100 in the second.
    const unsigned int types = application ? (selected & 0x100u) : (selected & ~0x100u);
    if (types == 0) continue;
    // Each pass gets its own identifier, so completing or failing one batch doesn't settle the
    // other.
    std::string identifier = ReadKernelUuid();
    const std::vector<unsigned char> data = logs_->GetLogs(types, limit, context, identifier, immediate);
    if (data.empty()) continue;
    const std::string text(data.begin(), data.end());
    try {
      if (application)
        channel.Send(ApplicationMessage(text), 0, {});
      else
        channel.Send(LogMessage(text), 0, {});
    } catch (...) {
      // The failed batch is handed back to the provider before the exception goes on. A failure in
      // the regular pass therefore also cancels the application pass.
      NotifyLogUploadStatusListener(false, application);
      logs_->PostingFailed(identifier);
      throw;
    }
    // This stands outside the try block, so an exception here can't mark a batch as failed that
    // was already sent.
    logs_->PostingComplete(identifier);
    (application ? applicationSent : regularSent) = true;
  }
  if (regularSent) NotifyLogUploadStatusListener(true, false);
  if (applicationSent) NotifyLogUploadStatusListener(true, true);
}

// The arguments are taken by value: the shared pointer keeps the channel alive and the settings
// are a private copy for as long as the upload runs.
void KolinkCommunicatorImpl::AsyncGatherAndPostLogs(boost::shared_ptr<CommChannel> channel,
                                                    kolinkInfo::KolinkInfo settings, CVEContext context,
                                                    bool immediate) {
  // The totals are noted beforehand so that just this upload's share is added below. A
  // util::Exception is caught, so bytes moved before such a failure still count.
  const uint32_t receivedBefore = channel->GetBytesReceived(), sentBefore = channel->GetBytesSent();
  try {
    GatherAndPostLogs(*channel, settings, context, immediate);
  } catch (const util::Exception& e) {
    KOR_LINK_LOG(UploadsLog(), WARN, std::string("Failed to upload logs with exception ") + e.what());
  }
  AddTransferredBytes(channel->GetBytesReceived() - receivedBefore, channel->GetBytesSent() - sentBefore);
  NotifyStatusListeners(6);
}

// False means that the time in clientsimUntil_ has passed. Disabled log sending still returns
// true, with nothing sent.
bool KolinkCommunicatorImpl::DoImmediateUpload(CommChannel& channel) {
  {
    std::lock_guard<std::mutex> lock(clientsimMutex_);
    // An unset time means no limit. The comparison is strict and in whole seconds, so the final
    // second itself still passes.
    if (!clientsimUntil_.is_not_a_date_time() &&
        boost::posix_time::second_clock::universal_time() > clientsimUntil_)
      return false;
  }
  tmpProfileRoutineResult_ = 2;
  kolinkInfo::KolinkInfo settings;
  {
    std::lock_guard<std::recursive_mutex> lock(linkMutex_);
    // The settings are copied under the lock and used after its release, so linkMutex_ isn't held
    // during network traffic.
    settings = inForce_;
  }
  if (settings.commConf.logSetting.SendingLogAllowed.value == 0) return true;
  KOR_LINK_LOG(UploadsLog(), DEBUG, "Log uploading is enabled in BEXM.");
  GatherAndPostLogs(channel, settings, GetCVEContext(settings), true);
  return true;
}

bool KolinkCommunicatorImpl::DoOpstateUpload(CommChannel& channel) {
  kolinkInfo::KolinkInfo settings;
  {
    std::lock_guard<std::recursive_mutex> lock(linkMutex_);
    settings = inForce_;
  }
  // Registration comes before the context is built, because it may change the agent's identity. An
  // empty or unchanged id leaves the identity as it is.
  const std::string agentId = RegisterAgent(settings, channel);
  if (!agentId.empty() && agentId != agent_.identity[3]) {
    agent_.identity[3] = agentId;
    agent_.importedClientGuid = ImportedClientGuid();
  }
  // Command states are left out here, so none are acknowledged to the host.
  PostOpstate(channel, GetCVEContext(settings), false);
  return true;
}

}  // namespace cve
