/*
 * Answers the communication library's request for logs with one pack from LogsPacker, then hands
 * that packer the outcome of the posting. The packer lives as long as the provider and keeps the
 * state of its latest pack, so an outcome has to arrive before the next GetLogs. Posting ids are
 * logged but not matched against a pack. When the packer could not be allocated, GetLogs returns
 * an empty vector and outcomes are dropped.
 */
#include "orbd/logs/clientlogprovider.h"

#include <new>

#include "orbd/core/orblog.h"
#include "orbd/logs/kologmanager.h"

namespace commlink {

namespace {
const char kClientLogProviderCategory[] = "orb.ClientLogProvider";
}

// The event log is looked up once, here, so it has to be created before the provider; with a null
// log PackToMemory returns -1 and GetLogs stays empty.
ClientLogProvider::ClientLogProvider()
    : ClientLogProvider(nullptr, orb::UploadPositions::Registry(), orb::PendingExtRecords::Process()) {
  if (!packer_) return;
  eventLog_ = orb::KoLogManager::GetKoLog();
  if (eventLog_)
    orb::log::Debug(kClientLogProviderCategory, "Retrives KoLogManager instance");
  else
    orb::log::Error(kClientLogProviderCategory, "Cannot get kolog!");
}

// The three pointers are borrowed and must outlive the provider; `pending` must not be null,
// because the extension packer locks it without a check.
ClientLogProvider::ClientLogProvider(IKoLog* eventLog, orb::UploadPositions* positions,
                                     orb::PendingExtRecords* pending)
    : eventLog_(eventLog) {
  orb::log::Debug(kClientLogProviderCategory, "ClientLogProvider()");
  packer_.reset(new (std::nothrow) orb::LogsPacker(positions, pending));
  orb::log::Debug(kClientLogProviderCategory, packer_ ? "Created LogPacker instance" : "Failed to Create LogPacker instance");
}

ClientLogProvider::~ClientLogProvider() {
  orb::log::Debug(kClientLogProviderCategory, "~ClientLogProvider()");
  if (packer_) {
    packer_.reset();
    orb::log::Debug(kClientLogProviderCategory, "Deleted LogPacker instance");
  }
}

// The packer keeps the address of `context` past this call, so code that runs on a posting's
// outcome must not read through it.
std::vector<unsigned char> ClientLogProvider::GetLogs(unsigned int types, int maxRecords,
                                                      const cve::CVEContext& context, std::string& postingId,
                                                      bool) {
  orb::log::Debug(kClientLogProviderCategory, "GetLogs LogType= " + std::to_string(types) + " maxRecords= " +
                                 std::to_string(maxRecords) + " id= " + postingId);
  std::vector<unsigned char> out;
  if (!packer_) return out;
  const int result = packer_->PackToMemory(int(types), maxRecords, &context, eventLog_, out);
  if (result < 0)
    orb::log::Error(kClientLogProviderCategory, "PackToMemory has  failed!");
  else if (result == 0)
    orb::log::Debug(kClientLogProviderCategory, "No logs to upload!");
  else
    orb::log::Debug(kClientLogProviderCategory, "GetLogs has Completed!");
  if (result <= 0) out.clear();
  return out;
}

void ClientLogProvider::PostingComplete(const std::string& postingId) {
  orb::log::Debug(kClientLogProviderCategory, "Log PostingComplete for id= " + postingId);
  if (packer_) packer_->UploadResult(true);
}

void ClientLogProvider::PostingFailed(const std::string& postingId) {
  orb::log::Debug(kClientLogProviderCategory, "Log PostingFailed for id= " + postingId);
  if (packer_) packer_->UploadResult(false);
}

unsigned int ClientLogProvider::GetLogTypes() {
  orb::log::Debug(kClientLogProviderCategory, "GetLogTypes()");
  // Extension records are requested through bits 0xC0, and 0xE3 & 0xC0 is 0xC0, so this mask
  // enables their packer.
  return kLogTypes;
}

int ClientLogProvider::GetLogProviderType() {
  orb::log::Debug(kClientLogProviderCategory, "GetLogProviderType()");
  return 1;
}

}  // namespace commlink
