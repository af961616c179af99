/*
 * Keeps a queue of files to send to the server and a record of how each file name fared. Queue
 * registers a name, Upload makes one pass over the waiting entries with one send attempt for each
 * that still has tries left, and entries that are sent or out of tries then leave the queue
 * together with their files. Failed entries with tries left wait for the next pass. The mutex
 * guards the queue and the status map, and statuses outlive the queue entries, so they can be
 * asked for later.
 */
#include <algorithm>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "bexutil/util.h"
#include "comm/channel/commchannel.h"
#include "comm/engine/opstate.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& BinaryUploadLog() {
  static log4cpp::Category& category = logline::Category("cve.binaryuploadmanager");
  return category;
}

const char* const kUploadDirectory = "BinUpload";

}  // namespace

// Starts from an empty upload directory, removing files left there by an earlier run. The second
// argument is not used.
BinaryUploadManager::BinaryUploadManager(const ConfigDataFinder& finder, bool) : finder_(finder) {
  ClearUploadDirectory();
}

std::string BinaryUploadManager::UploadPath(const std::string& name) const {
  return finder_.GetPath(ConfigDataFinder::Temp, name, kUploadDirectory);
}

void BinaryUploadManager::ClearUploadDirectory() {
  boost::system::error_code ignored;
  const std::string directory = finder_.GetPath(ConfigDataFinder::Temp, "", kUploadDirectory);
  // symlink_status looks at the link itself, so a link whose target is gone is still found. For a
  // link, remove_all deletes the link and not its target. Errors are dropped, so a failed removal
  // does not stop construction.
  if (boost::filesystem::exists(boost::filesystem::symlink_status(directory, ignored)))
    boost::filesystem::remove_all(directory, ignored);
}

BinaryUploadStatus BinaryUploadManager::Queue(const std::string& path) {
  boost::system::error_code error;
  if (!boost::filesystem::exists(boost::filesystem::status(path, error))) {
    KOR_LINK_LOG(BinaryUploadLog(), ERROR, "Queue: Cannot locate '" + path + "' for upload");
    return UploadFileMissing;
  }
  // The file name alone identifies an upload, so two paths ending in the same name share one
  // entry. Upload reads the bytes from the upload directory under this name, so the file must be
  // there by then.
  const std::string name = boost::filesystem::path(path).filename().string();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = statuses_.find(name);
  // A name seen before gives its recorded status and is not queued again, even after it was sent
  // or ran out of tries.
  if (known != statuses_.end()) return known->second;
  auto entry = boost::make_shared<BinaryUpload>();
  entry->name = name;
  queue_.push_back(entry);
  statuses_[name] = UploadQueued;
  return UploadQueued;
}

void BinaryUploadManager::Upload(CommChannel& channel) {
  // The lock is not held across a send: the host may queue and ask while a
  // file travels. Only this pass changes the entries it took.
  std::vector<boost::shared_ptr<BinaryUpload>> pass;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pass = queue_;
  }
  const auto record = [this](const boost::shared_ptr<BinaryUpload>& entry, BinaryUploadStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry->status = status;
    statuses_[entry->name] = status;
  };
  for (const auto& entry : pass) {
    KOR_LINK_LOG(BinaryUploadLog(), INFO,
                 "Upload: Attempting to upload [" + entry->name + "] count [" + std::to_string(entry->tries) + "]");
    // Such an entry can still be queued when an earlier pass was ended by an exception before its
    // clean-up. Skipping it prevents a second send.
    if (entry->status == UploadSent) {
      KOR_LINK_LOG(BinaryUploadLog(), DEBUG, "Upload: '" + entry->name + "' has already been sent");
      continue;
    }
    if (entry->tries < kMaximumTries) {
      // Counted before the send, so an attempt that ends in an exception uses up a try as well.
      ++entry->tries;
      const std::string path = UploadPath(entry->name);
      FileDataStore file([path] { return path; });
      const size_t dot = entry->name.rfind('.');
      // The command id is the name up to its last dot: "a.b.zip" gives "a.b", and a name without a
      // dot is used whole.
      const std::string commandId = dot == std::string::npos ? entry->name : entry->name.substr(0, dot);
      std::string hex = util::BinaryToHex(file.LoadRaw(LoadParams(true)));
      // Two digits spell one byte, so the payload text needs an even length.
      if (hex.size() % 2 != 0) hex += "0";
      BinaryUploadMessage message(commandId, hex);
      KOR_LINK_LOG(BinaryUploadLog(), DEBUG, "Upload: Sending file '" + entry->name + "'");
      BinaryUploadStatus status;
      try {
        channel.Send(message, 0, {});
        status = UploadSent;
      } catch (const util::IllegalStateException& e) {
        KOR_LINK_LOG(BinaryUploadLog(), ERROR, std::string("Upload: Failed to send file [") + e.what() + "]");
        status = UploadFailed;
      } catch (const http::InternalServerException& e) {
        KOR_LINK_LOG(BinaryUploadLog(), ERROR, std::string("Upload: Failed to send file [") + e.what() + "]");
        status = UploadFailed;
      } catch (const http::ServerDownException& e) {
        KOR_LINK_LOG(BinaryUploadLog(), ERROR, std::string("Upload: Failed to send file [") + e.what() + "]");
        status = UploadFailed;
      }
      // A failure on the last permitted try becomes final at once. With a limit of 3, the first
      // two failures give UploadFailed and the third gives UploadRetriesExhausted.
      if (status == UploadFailed && entry->tries >= kMaximumTries) status = UploadRetriesExhausted;
      record(entry, status);
    } else {
      KOR_LINK_LOG(BinaryUploadLog(), ERROR,
                   "Upload: '" + entry->name + "' has exceeded the maximum retry count [" +
                       std::to_string(entry->tries) + "]");
      record(entry, UploadRetriesExhausted);
    }
  }
  // Files are deleted before the lock is taken, which keeps disk work outside it. The queue is
  // then filtered, not cleared, so entries added during the pass stay.
  std::vector<boost::shared_ptr<BinaryUpload>> done;
  for (const auto& entry : pass)
    if (RemoveFromQueue(entry)) done.push_back(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<boost::shared_ptr<BinaryUpload>> kept;
  for (const auto& entry : queue_)
    if (std::find(done.begin(), done.end(), entry) == done.end()) kept.push_back(entry);
  queue_.swap(kept);
}

// Deletes the file of a finished entry and returns true; an entry that may be tried again returns
// false and keeps its file. The queue itself is changed by the caller.
bool BinaryUploadManager::RemoveFromQueue(const boost::shared_ptr<BinaryUpload>& entry) {
  if (entry->tries < kMaximumTries && entry->status != UploadSent) return false;
  boost::system::error_code ignored;
  boost::filesystem::remove(UploadPath(entry->name), ignored);
  return true;
}

BinaryUploadStatus BinaryUploadManager::GetUploadStatus(const std::string& name) {
  // The answer for a name that was not queued.
  BinaryUploadStatus status = UploadUnknown;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = statuses_.find(name);
    if (known != statuses_.end()) status = known->second;
  }
  KOR_LINK_LOG(BinaryUploadLog(), DEBUG, "GetUploadStatus: Status of [" + name + "] is [" + std::to_string(int(status)) + "]");
  return status;
}

}  // namespace cve
