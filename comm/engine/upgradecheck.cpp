// The client package check: the server is asked whether a package is
// offered, the upgrade provider decides, and the package is fetched with
// resume into "autoupgrade.zip" (from the server or an external web
// server), checked against the target checksum, handed over and deleted.
#include <boost/make_shared.hpp>

#include "bexutil/scheduler.h"
#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/transfers.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& UpgradeCheckLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

const char* const kPackageFileName = "autoupgrade.zip";

std::string UpgradeHeaderOf(const std::map<std::string, std::string>& headers, const char* name) {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

}  // namespace

// Asks for the package and then fetches it at once on `channel`, or, when `second` is given,
// queues the fetch as a task on that channel. Exceptions thrown inside the try block that derive
// from std::exception end here and are reported to the provider as an upgrade failure.
void KolinkCommunicatorImpl::PerformUpgradeCheck(CommChannel& channel, boost::shared_ptr<CommChannel> second) {
  // The local copy keeps the provider alive through the check, and the queued task captures it for
  // the same reason.
  boost::shared_ptr<UpgradeProvider> upgrade = upgrade_;
  if (upgrade->IsCheckSuppressed()) return;
  if (!upgrade->IsUpgradeEnabled()) return;
  try {
    if (upgrade->IsCheckBypassed()) {
      upgrade->HandleBypassedCheck();
      return;
    }
    GetClientPackageInfo request;
    request.SetAgentPackageTargetChecksum(upgrade->GetAgentPackageTargetChecksum());
    request.SetAgentPackageTargetMoniker(upgrade->GetAgentPackageTargetMoniker());
    const KLResponse response = channel.Send(request, 0, {});
    KOR_LINK_LOG(UpgradeCheckLog(), DEBUG, "Get client package info from BEXM successfully.");
    const std::map<std::string, std::string> headers = response.GetAdditionalData();
    const unsigned int size = PackageSizeFromHeaders(headers);
    // A size the provider declines ends the check without reporting a failure. An accepted size
    // later serves as both the download cap and the exact length required.
    if (!upgrade->AcceptPackageSize(size)) return;
    std::string packageName = UpgradeHeaderOf(headers, "Ovr-PackageFileName");
    const std::string packageFull = UpgradeHeaderOf(headers, "Ovr-PackageFull");
    if (!second) {
      const std::string checksum = upgrade->GetAgentPackageTargetChecksum();
      const UpgradeSourceInfo source = upgrade->GetUpgradeSource();
      if (!FetchUpgradePackage(packageName, channel, packageFull, source, checksum, size))
        upgrade->HandleUpgradeFailure();
      return;
    }
    // Source and size are fixed now and travel with the task, whereas AsyncFetchUpgradePackage
    // reads the target checksum when it runs.
    const UpgradeSourceInfo source = upgrade->GetUpgradeSource();
    AsyncTaskManager* tasks = tasks_.load();
    if (!tasks) return;
    kolinkInfo::AgentCommunicationSetting setting;
    {
      // The setting is copied under the lock, which is released before the start time is computed
      // and the task queued.
      std::lock_guard<std::recursive_mutex> lock(linkMutex_);
      setting = inForce_.commConf.agentCommunicationSetting;
    }
    // Marked mutable because AsyncFetchUpgradePackage takes the package name by non-const
    // reference. The lambda holds `second` by shared pointer but `this` as a plain pointer, so the
    // communicator must outlive the queued task.
    auto function = boost::make_shared<boost::function<void()>>([this, packageName, second, packageFull, source,
                                                                  upgrade, size]() mutable {
      AsyncFetchUpgradePackage(packageName, second, packageFull, source, upgrade, size);
    });
    const boost::posix_time::ptime start =
        timing_.GetDownloadTime("ClientPackageUpgrade", false, setting,
                                [tasks](const std::string& name, boost::posix_time::ptime& when) {
                                  return tasks->getTaskStartTime(name, when);
                                });
    // No valid start time means nothing is queued.
    if (start.is_not_a_date_time()) return;
    tasks->enqueueFunction("ClientPackageUpgrade", start, function);
  } catch (const http::ContentPendingException& e) {
    KOR_LINK_LOG(UpgradeCheckLog(), INFO, std::string("Client package update is pending. Check again next heartbeat.") + e.what());
    upgrade->HandleUpgradeFailure();
    timing_.SetContentPending(true);
    // Started only when no start time is set, so repeated pending answers do not move the
    // beginning of an acceleration already under way.
    if (timing_.accelerationStart().is_not_a_date_time()) timing_.StartAcceleration();
  } catch (const std::exception& e) {
    upgrade->HandleUpgradeFailure();
    KOR_LINK_LOG(UpgradeCheckLog(), ERROR, std::string("Exception occurred during upgrade check - ") + e.what());
  }
}

// Returns true only after the file had the accepted length and the target digest and was handed to
// the provider. Transfer errors are rethrown after partial data has been dealt with, so callers
// need both the false result and an exception handler.
bool KolinkCommunicatorImpl::FetchUpgradePackage(std::string& packageName, CommChannel& channel, std::string packageFull,
                                             UpgradeSourceInfo source, const std::string& checksum,
                                             uint64_t acceptedSize) {
  // Without its own directory the package would land wherever the process
  // happens to run.
  if (finder_.GetPath(ConfigDataFinder::Upgrade, "", "").empty()) {
    KOR_LINK_LOG(UpgradeCheckLog(), ERROR, "FetchUpgradePackage: no upgrade directory is set; the package is not fetched");
    return false;
  }
  auto store = boost::make_shared<FileDataStore>(CreateResolver(finder_, ConfigDataFinder::Upgrade, kPackageFileName, ""));
  // The sink appends, so bytes left from an earlier run would end up in front of the new ones
  // while `present` said 0.
  store->DeleteIfExists();
  auto context = boost::make_shared<DownloadContext>();
  context->store = store;
  context->cap = acceptedSize;
  // The checksum is part of the partial file's name, so bytes saved for one target are not resumed
  // for another.
  CPartialContentHandler partial(store, checksum + "_autoupgrade.tmp", finder_, false);
  // Loading moves the partial file to the destination before the offset is taken. With 300 bytes
  // restored of an accepted 1000, the request starts at 300, `present` is 300 and the sink takes
  // at most 700 more.
  const unsigned int offset = partial.ResumeOffset(partial.LoadPartialContent());
  context->present = offset;
  const std::string from = source.fromManager ? "BEXM" : source.host;
  bool result = false;
  try {
    if (source.fromManager) {
      // The callback reports the overflow flag set by the sink, and its copy of the shared pointer
      // keeps the context alive while the callback exists.
      channel.Fetch(packageName, MakeDownloadSink(context), nullptr, 0, [context] { return context->overflow; },
                    offset);
    } else {
      // The external server's answer is checked like the server's: the
      // digest below decides, whatever the connection.
      http::HttpSender sender(static_cast<http::ConnectionType>(source.connectionType), source.host, source.port,
                              certificates_, [context](double, double, double, double) { return context->overflow; },
                              http::HttpSender::DEFAULT_USER_AGENT);
      // Held in a local because Get is given only the raw pointer, so the sink has to live until
      // the call returns.
      auto sink = MakeDownloadSink(context);
      sender.Get(source.path, 0, {}, false, sink.get(), offset, 0);
    }
    const int status = context->statusCode;
    if (status == 200 || status == 206) {
      const uint64_t size = StoreSize(store);
      // Length is compared first, so the digest is computed only for a file of the right size.
      // With 1000 bytes accepted, a matching file of 1000 is handed over and one of 700 is kept
      // for resume, but 1000 bytes with a wrong digest are discarded, since fetching more could
      // not repair them.
      if (!context->overflow && size == acceptedSize && StoreDigestEquals(store, checksum)) {
        // The destination is deleted before this method returns, so the provider has to finish
        // with the file, or take its own copy, during this call.
        upgrade_->HandleDownloadedPackage(store, packageFull);
        KOR_LINK_LOG(UpgradeCheckLog(), DEBUG,
                     source.fromManager ? "Client package from BEXM successfully updated"
                                        : "Client package from third-party URL successfully updated");
        partial.DeletePartialContent();
        result = true;
      } else if (!context->overflow && size < acceptedSize) {
        KOR_LINK_LOG(UpgradeCheckLog(), WARN, "Client package from " + from + " is incomplete; kept for resume");
        // The rename takes the file away from the destination, so the deletion at the end does not
        // touch the saved bytes.
        partial.SavePartialContent();
      } else {
        KOR_LINK_LOG(UpgradeCheckLog(), ERROR,
                     "Client package from " + from + " does not match the target checksum " + checksum + "; discarded");
        partial.DeletePartialContent();
      }
    } else {
      KOR_LINK_LOG(UpgradeCheckLog(), WARN,
                   std::string(source.fromManager ? "Client package from BEXM failed with code "
                                                  : "Client package from third-party URL failed with code ") +
                       std::to_string(status));
      // Must precede the save; otherwise the body of an error answer would be stored as package
      // bytes and the next attempt would continue after it.
      DropRefusedBody(*context);
      partial.SavePartialContent();
    }
  } catch (const http::ContentPendingException&) {
    KOR_LINK_LOG(UpgradeCheckLog(), ERROR, "FetchUpgradePackage: ContentPendingException occurred for autoupgrade from " + from);
    throw;
  } catch (...) {
    KOR_LINK_LOG(UpgradeCheckLog(), ERROR, "FetchUpgradePackage: Unknown exception occurred for autoupgrade from " + from);
    // A body past the cap is not worth resuming. After any other interruption the bytes received
    // so far are saved, with a refused answer's body removed first.
    if (context->overflow) {
      partial.DeletePartialContent();
    } else {
      DropRefusedBody(*context);
      partial.SavePartialContent();
    }
    // Has to follow the save, which needs the file still at the destination.
    store->DeleteIfExists();
    throw;
  }
  store->DeleteIfExists();
  return result;
}

// Body of the queued task. Standard exceptions are caught here and, like a false result, reported
// to the provider, because PerformUpgradeCheck has usually returned by then and its handlers no
// longer apply.
void KolinkCommunicatorImpl::AsyncFetchUpgradePackage(std::string& packageName, boost::shared_ptr<CommChannel> channel,
                                                  std::string packageFull, UpgradeSourceInfo source,
                                                  boost::shared_ptr<UpgradeProvider> provider, uint64_t acceptedSize) {
  if (!provider) return;
  // The channel's counters are running totals, so the values before the fetch are needed to find
  // its share: 5000 before and 9000 after adds 4000.
  const uint32_t receivedBefore = channel->GetBytesReceived(), sentBefore = channel->GetBytesSent();
  try {
    const std::string checksum = provider->GetAgentPackageTargetChecksum();
    if (!FetchUpgradePackage(packageName, *channel, packageFull, source, checksum, acceptedSize))
      provider->HandleUpgradeFailure();
  } catch (const std::exception& e) {
    KOR_LINK_LOG(UpgradeCheckLog(), WARN, std::string("AsyncFetchUpgradePackage: Exception occurred during upgrade fetch - ") + e.what());
    provider->HandleUpgradeFailure();
  }
  // An external download goes through its own HttpSender and not this channel, so there is nothing
  // to add for it. For the manager this also runs after a failed fetch, so the traffic of broken
  // transfers is counted too.
  if (source.fromManager) {
    AddTransferredBytes(channel->GetBytesReceived() - receivedBefore, channel->GetBytesSent() - sentBefore);
    NotifyStatusListeners(6);
  }
}

}  // namespace cve
