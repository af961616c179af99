// The update-service check and the content download: the index's content
// entries go to the TF provider, each chosen moniker's download information
// is asked for, and the items are fetched (now or queued) from the server or
// a group update provider, resuming through partial files.
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "bexutil/scheduler.h"
#include "bexutil/util.h"
#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/linkparse.h"
#include "comm/engine/transfers.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& ContentDownloadLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

// Unwraps the index values into a plain entry. Both the general list and the engine list pass
// through here, so a replaced entry carries the same fields as the one it replaces.
TFIndexEntry EntryOf(const index2Info::File& file) {
  TFIndexEntry entry;
  entry.DeltaFlag = file.DeltaFlag.value;
  entry.FullSize = file.FullSize.value;
  entry.Checksum = file.Checksum.value;
  entry.LastModifiedTime = file.LastModifiedTime.value;
  entry.Moniker = file.Moniker.value;
  entry.Seq = file.Seq.value;
  return entry;
}

// "TARGET_S: host\r\nTARGET_P: port-scheme": where the GUP fetches from.
std::string TargetHeader(const kolinkInfo::Server& server) {
  // Address wins whenever it is set, even beside an IPv6 address; ServerAddressText prefers them
  // the other way round.
  const std::string host = server.Address.isSet ? server.Address.value : server.AddressIpv6.value;
  const bool https = server.Protocol.value == "HTTPS";
  const int port = https ? server.HttpsPort.value : server.HttpPort.value;
  return "TARGET_S: " + host + "\r\nTARGET_P: " + std::to_string(port) + "-" + (https ? "https" : "http");
}

// The outcome of a finished transfer checked against what was announced.
enum class Verdict { Complete, Short, Wrong };

// The order of the tests matters. Overflow comes first, whatever the store holds. Length comes
// before the digest, so that a download cut off early is Short and can be resumed instead of
// failing the digest as Wrong. With 1000 bytes announced, 600 is Short, 1200 is Wrong and 1000
// goes on to the digest. An item with neither length nor checksum passes as Complete.
Verdict CheckItem(const TFContentItem& item, const boost::shared_ptr<DataStore>& store, const DownloadContext& context) {
  if (context.overflow) return Verdict::Wrong;
  if (item.lengthAnnounced) {
    const uint64_t size = StoreSize(store);
    if (size < item.announcedLength) return Verdict::Short;
    if (size > item.announcedLength) return Verdict::Wrong;
  }
  if (!item.checksum.empty() && !StoreDigestEquals(store, item.checksum)) return Verdict::Wrong;
  return Verdict::Complete;
}

// Swallows standard exceptions because it runs while a bad download is being discarded, once
// inside a catch handler, where a throw would leave ActuallyGetContent and end the whole run.
void DeleteQuietly(const boost::shared_ptr<DataStore>& store) {
  try {
    if (store && store->Exists()) store->Delete();
  } catch (const std::exception&) {
  }
}

}  // namespace

// The listener is copied under mutex_ but called after the lock is released, so a slow listener
// does not hold up other threads that need the mutex. A null item with perItem false marks the end
// of a run.
void KolinkCommunicatorImpl::NotifyContentStatusListener(TFContentItem* item, bool perItem, bool success,
                                                     unsigned long long bytes, TFFailedItem* failed) {
  decltype(CommListeners::contentStatusListener) listener;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener = listeners_.contentStatusListener;
  }
  if (!listener.empty()) listener(item, perItem, success, bytes, failed);
}

void KolinkCommunicatorImpl::ProcessGupList(CommChannel& channel) {
  std::string checksum;
  if (!GetGupListCheckSum(channel, checksum)) return;
  // An empty remembered checksum never counts as a match, so the first checksum received always
  // leads to asking for the list.
  if (!gupListChecksum_.empty() && gupListChecksum_ == checksum) return;
  gupListChecksum_ = checksum;
  std::string list;
  if (GetGupList(channel, list)) tf_->HandleGupList(list);
}

// Turns the index into downloads. The provider picks target monikers from the entries, the server
// is asked about each one, and the answers become items. Without a second channel the items are
// fetched at once on the exchange's own channel; with one they are queued as the "UpdateContent"
// task, so the exchange need not wait for them.
void KolinkCommunicatorImpl::PerformTFCheck(CommChannel& channel, const index2Info::Index2Info& index,
                                        boost::shared_ptr<CommChannel> second, const kolinkInfo::Server& server) {
  boost::shared_ptr<TFProvider> tf = tf_;
  ProcessGupList(channel);
  std::vector<TFIndexEntry> entries;
  for (const auto& file : index.tidefetch.files) entries.push_back(EntryOf(file));
  // An engine entry replaces the whole general entry of the same moniker. Engine files whose
  // moniker is not in the general list add nothing.
  for (const auto& file : index.tidefetch.engine.files)
    for (auto& entry : entries)
      if (entry.Moniker == file.Moniker.value) entry = EntryOf(file);
  bool immediate = false;
  const std::vector<std::string> targets = tf->GetTargets(entries, immediate);
  std::vector<TFContentItem> items;
  for (const std::string& target : targets) {
    bool answered = false;
    // Several entries may carry the same moniker. They are tried in index order: the first one
    // answered ends the search, and a failed or skipped one passes on to the next.
    for (const TFIndexEntry& entry : entries) {
      if (entry.Moniker != target) continue;
      const int failed = timing_.HandleFailed(entry.Moniker);
      std::string base;
      // The result selects the request: 0 leaves the base empty to ask for full content, 1 skips
      // the entry for now, and other values ask for a delta from the base sequence the provider
      // names.
      if (failed == 0) {
        KOR_LINK_LOG(ContentDownloadLog(), INFO, "PerformTFCheck: Delta failed for " + entry.Moniker + ", try full");
      } else if (failed == 1) {
        KOR_LINK_LOG(ContentDownloadLog(), INFO, "PerformTFCheck: Full recently failed for " + entry.Moniker + ", back off");
        continue;
      } else {
        base = tf->GetBaseSequence(target, entry.Seq);
      }
      try {
        const KLResponse response = channel.Send(GetContentFileInfoMessage(entry.Moniker, entry.Seq, base), 0, {});
        items.push_back(ContentItemFromHeaders(entry, response.GetAdditionalData()));
        answered = true;
        break;
      } catch (const http::ContentPendingException&) {
        KOR_LINK_LOG(ContentDownloadLog(), WARN, "The requested content for moniker <" + target + "> is pending on BEXM ");
        timing_.SetContentPending(true);
        // Acceleration starts only when none is running, so repeated pending answers do not move
        // its start time forward.
        if (timing_.accelerationStart().is_not_a_date_time()) timing_.StartAcceleration();
      } catch (const http::ServerException& e) {
        KOR_LINK_LOG(ContentDownloadLog(), ERROR,
                     std::string("PerformTFCheck: http::ServerException occurred during get content file information - ") +
                         e.what() + " HTTP error code is: " + std::to_string(e.status));
      } catch (const std::exception& e) {
        KOR_LINK_LOG(ContentDownloadLog(), ERROR,
                     std::string("PerformTFCheck: Exception occurred during get content file information - ") + e.what());
      }
    }
    if (!answered) KOR_LINK_LOG(ContentDownloadLog(), WARN, "Unable to find content for requested moniker " + target);
  }
  // Runs even when no item was found, and before any download of this check starts.
  tf->CheckFinished();
  if (items.empty()) return;
  if (!second) {
    ActuallyGetContent(items, channel, server);
    return;
  }
  kolinkInfo::AgentCommunicationSetting setting;
  {
    // The settings are copied under linkMutex_, so the timing work below needs no lock and sees
    // one consistent state.
    std::lock_guard<std::recursive_mutex> lock(linkMutex_);
    setting = inForce_.commConf.agentCommunicationSetting;
  }
  AsyncTaskManager* tasks = tasks_.load();
  if (!tasks) return;
  // The task may run after this method has returned, so it owns copies of the items and the server
  // and shares the second channel. It holds only a plain pointer to this object, which must
  // therefore outlive the task.
  auto sharedItems = boost::make_shared<std::vector<TFContentItem>>(items);
  auto sharedServer = boost::make_shared<kolinkInfo::Server>(server);
  auto function = boost::make_shared<boost::function<void()>>(
      [this, sharedItems, second, sharedServer] { AsyncGetContent(sharedItems, second, sharedServer); });
  // The callback lets the timing code look up the start of a task that already has this name. A
  // result that is not a date and time means nothing is queued.
  const boost::posix_time::ptime start =
      timing_.GetDownloadTime("UpdateContent", !immediate, setting,
                              [tasks](const std::string& name, boost::posix_time::ptime& when) {
                                return tasks->getTaskStartTime(name, when);
                              });
  if (start.is_not_a_date_time()) return;
  tasks->enqueueFunction("UpdateContent", start, function);
}

void KolinkCommunicatorImpl::AsyncGetContent(boost::shared_ptr<std::vector<TFContentItem>> items,
                                         boost::shared_ptr<CommChannel> channel,
                                         boost::shared_ptr<kolinkInfo::Server> server) {
  // The channel's counters keep running, so this download's share is the difference between the
  // values before and after it.
  const uint32_t receivedBefore = channel->GetBytesReceived(), sentBefore = channel->GetBytesSent();
  ActuallyGetContent(*items, *channel, *server);
  AddTransferredBytes(channel->GetBytesReceived() - receivedBefore, channel->GetBytesSent() - sentBefore);
  NotifyStatusListeners(6);
}

// Downloads the items one after another. For each, the provider supplies the store and names the
// source, the partial handler supplies the offset to resume from, and the sink writes through a
// shared context whose status and flags then decide the outcome: keep the item, save it as
// partial, or discard it. Failures stay inside the loop and reach the caller only through the
// content listener and the provider.
void KolinkCommunicatorImpl::ActuallyGetContent(const std::vector<TFContentItem>& items, CommChannel& channel,
                                            const kolinkInfo::Server& server) {
  boost::shared_ptr<TFProvider> tf = tf_;
  bool overall = true;
  unsigned long long total = 0;
  // The index is not advanced here: an attempt that failed at a group update provider stays on the
  // same item, and GetContentSource is asked again.
  for (size_t index = 0; index < items.size();) {
    boost::shared_ptr<DataStore> store = tf->GetContentStore(const_cast<TFContentItem*>(&items[index]));
    if (!store) {
      // An item without a store is passed over with no notification and does not spoil the overall
      // result.
      ++index;
      continue;
    }
    // Each attempt works on a fresh copy, so the source or path set by a failed attempt does not
    // carry over into the next.
    TFContentItem item = items[index];
    // The start is announced with the largest possible byte count, which no real transfer reaches,
    // so it can be told from the call that ends the item.
    NotifyContentStatusListener(&item, true, false, ~0ull, nullptr);
    KOR_LINK_LOG(ContentDownloadLog(), DEBUG, "Fetching and incrementally saving" + item.serverPath);
    // Old content must go before the partial handler loads, because the handler works on this same
    // store.
    if (store->Exists()) store->Delete();
    auto context = boost::make_shared<DownloadContext>();
    context->store = store;
    CPartialContentHandler partial(store, item.serverPath, finder_, true);
    const unsigned int offset = partial.ResumeOffset(partial.LoadPartialContent());
    context->present = offset;
    if (item.lengthAnnounced) context->cap = item.announcedLength;
    boost::shared_ptr<CommChannel> gup;
    const int source = tf->GetContentSource(&item, gup);
    bool succeeded = false, again = false;
    int status = 0;
    try {
      switch (source) {
        // Source 0 needs no transfer: status 200 leads straight to the success branch, and the
        // length and checksum tests are left out.
        case 0:
          status = 200;
          item.contentSource = 0;
          break;
        case 1:
          status = -1;
          item.contentSource = 1;
          break;
        case 2:
          // The source is recorded before the fetch, because the catch handlers read it to decide
          // between stopping, retrying and moving on.
          item.contentSource = 2;
          channel.Fetch(item.serverPath, MakeDownloadSink(context), nullptr, 0,
                        [context] { return context->overflow; }, offset);
          status = context->statusCode;
          break;
        case 3:
          if (!gup) {
            KOR_LINK_LOG(ContentDownloadLog(), ERROR,
                         "ActuallyGetContent: Expected to use GUP for " + item.moniker + " but the channel was NULL");
            // The status stays 0, so the item is treated as incomplete below. Its source was not
            // set to 3, so it is not tried again in this run.
            break;
          } else {
            item.contentSource = 3;
            const std::vector<std::string> headers{TargetHeader(server)};
            const int limit = tf->GetGupSpeedLimit();
            // A limit of 800 becomes 102400. A limit below 0 or above 10000000 becomes 0, the
            // value the direct server fetch passes as well.
            const uint64_t speed = limit >= 0 && limit <= 10000000 ? uint64_t(limit) * 128 : 0;
            gup->Fetch(item.serverPath, MakeDownloadSink(context), &headers, speed,
                       [context] { return context->overflow; }, offset);
            status = context->statusCode;
          }
          break;
        default:
          KOR_LINK_LOG(ContentDownloadLog(), ERROR,
                       "ActuallyGetContent: Unexpected content channel value for " + item.moniker + " - " +
                           std::to_string(source));
          break;
      }
      // 206 is the HTTP answer to a request for part of a resource, as when a download resumes at
      // an offset.
      if (status == 200 || status == 206) {
        // A transferred item counts only when it is the announced one.
        const Verdict verdict = (source == 2 || source == 3) ? CheckItem(item, store, *context) : Verdict::Complete;
        if (verdict == Verdict::Complete) {
          // Only a store backed by a file has a path to hand on; for other stores localPath is
          // left as it was.
          if (auto* file = dynamic_cast<FileDataStore*>(store.get())) item.localPath = file->GetPath();
          if (item.contentSource == 3) tf->HandleGupResult(item.serverPath, 1);
          partial.DeletePartialContent();
          succeeded = true;
        } else if (verdict == Verdict::Short) {
          KOR_LINK_LOG(ContentDownloadLog(), WARN, "ActuallyGetContent: Content download for " + item.moniker + " was incomplete.");
          // The bytes so far are kept for a later run to resume from; this run moves on to the
          // next item.
          partial.SavePartialContent();
          overall = false;
        } else {
          KOR_LINK_LOG(ContentDownloadLog(), ERROR,
                       "ActuallyGetContent: Content for " + item.moniker + " on channel " +
                           ContentSourceName(item.contentSource) +
                           " does not match its announced length or checksum; discarded");
          // Both the store and the partial copy go, since resuming from wrong bytes would fail the
          // check again.
          DeleteQuietly(store);
          partial.DeletePartialContent();
          overall = false;
          if (item.contentSource == 3) {
            tf->HandleGupResult(item.serverPath, 4);
            again = true;
          }
        }
      } else if (status == -1) {
        KOR_LINK_LOG(ContentDownloadLog(), WARN,
                     "ActuallyGetContent: Content download for " + item.moniker +
                         " skipped. No available GUP and failover disabled.");
        overall = false;
      } else {
        KOR_LINK_LOG(ContentDownloadLog(), WARN, "ActuallyGetContent: Content download for " + item.moniker + " was incomplete.");
        partial.SavePartialContent();
        overall = false;
      }
    } catch (const http::ServiceUnavailableException&) {
      KOR_LINK_LOG(ContentDownloadLog(), ERROR,
                   "ActuallyGetContent: ServiceUnavailableException ocurred for " + item.moniker + " on channel " +
                       ContentSourceName(item.contentSource));
      // Must come before the save, or the body of the refusal would be kept as if it were part of
      // the content.
      DropRefusedBody(*context);
      partial.SavePartialContent();
      overall = false;
      if (item.contentSource == 3) {
        tf->HandleGupResult(item.serverPath, 4);
        again = true;
      } else if (item.contentSource == 2) {
        // This leaves the for loop. The item's bytes are not added to the total, but the closing
        // notification below is still sent, with success false.
        break;  // the server is unavailable: the run stops without the end of the item
      }
    } catch (const http::ContentPendingException&) {
      KOR_LINK_LOG(ContentDownloadLog(), ERROR,
                   "ActuallyGetContent: ContentPendingException ocurred for " + item.moniker + " on channel " +
                       ContentSourceName(item.contentSource));
      // Pending content is not counted as a failure: overall keeps its value, and the item reaches
      // the listener marked as pending.
      item.pending = true;
    } catch (const std::exception&) {
      KOR_LINK_LOG(ContentDownloadLog(), ERROR,
                   "ActuallyGetContent: Unknown exception ocurred for " + item.moniker + " on channel " +
                       ContentSourceName(item.contentSource));
      if (context->overflow) {
        // More bytes than announced: nothing of it is kept.
        KOR_LINK_LOG(ContentDownloadLog(), ERROR, "ActuallyGetContent: Content for " + item.moniker + " ran past its announced length; discarded");
        DeleteQuietly(store);
        partial.DeletePartialContent();
      } else {
        DropRefusedBody(*context);
        partial.SavePartialContent();
      }
      overall = false;
      if (item.contentSource == 3) {
        tf->HandleGupResult(item.serverPath, 4);
        again = true;
      }
    }
    const unsigned long long bytes = context->written;
    // Every attempt adds its own bytes, so an item retried from another source is counted once per
    // attempt.
    total += bytes;
    TFFailedItem failed;
    // The listener may fill in the failed item; an empty moniker afterwards means there is nothing
    // to record. Recorded failures go to timing_, the object PerformTFCheck consults through
    // HandleFailed.
    NotifyContentStatusListener(&item, true, succeeded, bytes, &failed);
    if (!failed.moniker.empty()) timing_.AddFailedItem(failed);
    if (!again) ++index;
  }
  // An empty list is reported as unsuccessful, although nothing in it failed.
  NotifyContentStatusListener(nullptr, false, !items.empty() && overall, total, nullptr);
}

}  // namespace cve
