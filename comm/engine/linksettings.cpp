// The link settings of the engine: the shared values derived from the
// settings in force, the group and location files, the fetch of a new
// group document, imports by the host and the refresh at every pass.
#include <boost/make_shared.hpp>

#include "bexutil/util.h"
#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/linkparse.h"
#include "comm/engine/signaturevalidator.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& LinkSettingsLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

}  // namespace

// Derives the shared values from inForce_ alone, so inForce_ must be complete before the call.
// RefreshKoLinkIfNeeded calls it after each change it makes to inForce_, with linkMutex_ held.
void KolinkCommunicatorImpl::UpdateKolinkSharedInfo() {
  const auto& communication = inForce_.commConf.agentCommunicationSetting;
  timing_.SetHeartbeatSeconds(HeartbeatSecondsOf(communication));
  pushMode_ = IsPushMode(communication);
  criticalEventsImmediately_ = communication.AllowClientUploadCriticalEventImmediately.value != 0;
  if (settings_) {
    const auto& registerClient = inForce_.commConf.registerClient;
    // Without the attribute nothing is saved here, so a preference stored earlier is not
    // overwritten by a document that does not mention it.
    if (registerClient.PreferredGroup.isSet) {
      KOR_LINK_LOG(LinkSettingsLog(), INFO, "Saving Preferred Group :" + registerClient.PreferredGroup.value);
      settings_->SavePreferredGroup(registerClient.PreferredGroup.value);
    }
    if (registerClient.PreferredMode.isSet) {
      KOR_LINK_LOG(LinkSettingsLog(), INFO, "Saving Preferred Mode :" + std::to_string(registerClient.PreferredMode.value));
      const int mode = registerClient.PreferredMode.value;
      settings_->SavePreferredMode(mode);
    }
  }
  // Blocks without servers do not count: a list of two empty blocks leaves managed_ false, and one
  // server in either makes it true.
  bool anyServer = false;
  for (const auto& block : inForce_.commConf.serverList.blocks) anyServer = anyServer || !block.servers.empty();
  managed_ = anyServer;
}

// Ends the use of location settings without touching inForce_. The switch itself happens in the
// next RefreshKoLinkIfNeeded, which changePending_ makes apply the group settings even if their
// file has not changed.
void KolinkCommunicatorImpl::UseGroupCommunicationSettings() {
  KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "UseGroupCommunicationSettings called!");
  std::lock_guard<std::recursive_mutex> lock(linkMutex_);
  if (locationFile_.Exists()) {
    locationFile_.Delete();
    locationSettings_ = kolinkInfo::KolinkInfo();
  }
  if (locationInForce_) {
    locationInForce_ = false;
    changePending_ = true;
  }
}

// Stores location settings from the host if they differ from the file, then marks them as in
// force. Null or empty input is ignored without an error, whereas input that does not parse ends
// in IllegalArgumentException.
void KolinkCommunicatorImpl::UseLocationCommunicationSettings(const unsigned char* bytes, unsigned int length) {
  KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "UseLocationCommunicationSettings called!");
  if (!bytes || length == 0) return;
  std::lock_guard<std::recursive_mutex> lock(linkMutex_);
  try {
    bool same = false;
    if (locationFile_.Exists() && locationFile_.IsMD5Current(Md5Of(bytes, length))) {
      KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Imported location communication settings data is the same as the current in used one");
      same = true;
    }
    if (!same) {
      // The bytes are read first: a document that is not link settings
      // leaves the file as it was.
      kolinkInfo::KolinkInfo model;
      FileManager<kolinkInfo::KolinkInfo>::Parse(bytes, length, model);
      // The model changes only after the save, so a save that throws leaves locationSettings_ as
      // it was.
      locationFile_.SaveRaw(bytes, length);
      locationSettings_ = model;
    }
    // Only the switch from group to location needs changePending_. New bytes that arrive while
    // location settings are already in force are found by RefreshKoLinkIfNeeded through the file's
    // digest.
    if (!locationInForce_) {
      locationInForce_ = true;
      changePending_ = true;
    }
  } catch (const std::exception&) {
    KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Imported location communication settings data is not valid");
    throw util::IllegalArgumentException();
  }
}

void KolinkCommunicatorImpl::GetCurrentCommunicationSettings(std::string& out) {
  std::lock_guard<std::recursive_mutex> lock(linkMutex_);
  try {
    out = util::ToText(inForce_);
  } catch (const util::Exception& e) {
    KOR_LINK_LOG(LinkSettingsLog(), DEBUG, std::string("Something went wrong converting kolinkInfo_ to xml. Exception: ") + e.what());
    // The caller's string may hold older text, so it is emptied rather than left looking like a
    // result.
    out.clear();
  }
}

// Fetches the group document and stores it only if its MD5 equals the expected one. An MD5 has 16
// bytes, so an empty expected value matches no body and ends in IOException. The new settings are
// not yet in force on return: RefreshKoLinkIfNeeded later sees the changed file digest and applies
// them.
void KolinkCommunicatorImpl::GetKoLink(CommChannel& channel, const std::vector<unsigned char>& expected) {
  KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Attempting to get KoLink.xml file.");
  const KLResponse response = channel.Send(GetKoLinkMessage(), 0, {});
  const std::vector<unsigned char> body = response.GetBody();
  KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Got KoLink.xml from BEXM successfully.");
  // A document that is not the one the index lists would replace our
  // servers and trusted certificates: keep the previous file and model and
  // fail the exchange with this server.
  const std::vector<unsigned char> digest = Md5Of(body.data(), body.size());
  if (digest != expected) {
    KOR_LINK_LOG(LinkSettingsLog(), WARN,
                 "Downloaded KoLink file MD5 of " + util::BinaryToHex(digest) + " does not match expected value of " +
                     util::BinaryToHex(expected) + "; the previous link settings are kept.");
    throw util::IOException();
  }
  {
    // The lock covers the store alone, so this method does not hold it while it waits for the
    // server's answer.
    std::lock_guard<std::recursive_mutex> lock(linkMutex_);
    StoreGroupSettings(body.data(), static_cast<unsigned int>(body.size()));
  }
  KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Save KoLink.xml file to communicator successfully.");
}

// Reads the bytes as link settings, then stores them whole as "kolink.xml"
// and makes them the group settings; bytes that do not read change nothing.
void KolinkCommunicatorImpl::StoreGroupSettings(const unsigned char* bytes, unsigned int length) {
  // Takes no lock itself: GetKoLink and ImportKolink both hold linkMutex_ when they call it.
  kolinkInfo::KolinkInfo model;
  FileManager<kolinkInfo::KolinkInfo>::Parse(bytes, length, model);
  groupFile_.SaveRaw(bytes, length);
  groupSettings_ = model;
}

void KolinkCommunicatorImpl::ImportKolink(const unsigned char* bytes, unsigned int length) {
  // An empty group means that the bytes are stored exactly as given, with no group written into
  // them.
  ImportKolink(std::string(), bytes, length);
}

// Replaces the group settings with a document from the host and ends any use of location settings.
// With a preferred group the document is parsed, given that group and rendered again, so the
// stored file and its MD5 can differ from the bytes passed in.
void KolinkCommunicatorImpl::ImportKolink(const std::string& preferredGroup, const unsigned char* bytes,
                                      unsigned int length) {
  std::lock_guard<std::recursive_mutex> lock(linkMutex_);
  if (!bytes || length == 0) return;
  try {
    if (preferredGroup.empty()) {
      StoreGroupSettings(bytes, length);
    } else {
      // The document may carry the server key: only its size and digest
      // go to the log.
      KOR_LINK_LOG(LinkSettingsLog(), DEBUG,
                   "Importing kolink data of " + std::to_string(length) + " bytes, MD5 " + Md5Hex(bytes, length) +
                       ", preferred group " + preferredGroup);
      const std::string text(reinterpret_cast<const char*>(bytes), length);
      // Drops a terminating NUL and whatever follows it: "<a/>" plus a NUL is five bytes and is
      // cut to four. Without a NUL, find gives npos and substr keeps the whole text.
      const size_t end = text.find('\0');
      const std::string document = text.substr(0, end);
      kolinkInfo::KolinkInfo model;
      FileManager<kolinkInfo::KolinkInfo>::Parse(reinterpret_cast<const unsigned char*>(document.data()),
                                                 static_cast<unsigned int>(document.size()), model);
      model.commConf.registerClient.PreferredGroup.value = preferredGroup;
      // UpdateKolinkSharedInfo saves the group only when isSet is true, so setting the value alone
      // would have no effect there.
      model.commConf.registerClient.PreferredGroup.isSet = true;
      model.commConf.registerClient.exists = true;
      const std::string rewritten = util::ToText(model);
      groupFile_.SaveRaw(reinterpret_cast<const unsigned char*>(rewritten.data()),
                         static_cast<unsigned int>(rewritten.size()));
      groupSettings_ = model;
    }
  } catch (const std::exception&) {
    KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Imported kolink data is not valid");
    throw util::IllegalArgumentException();
  }
  // Reached only after a successful import, so a rejected document leaves the location settings in
  // use. The flag is needed because importing bytes identical to the stored ones does not show as
  // a changed group digest.
  if (locationInForce_) {
    locationInForce_ = false;
    changePending_ = true;
  }
  if (locationFile_.Exists()) {
    locationFile_.Delete();
    locationSettings_ = kolinkInfo::KolinkInfo();
  }
}

// Brings inForce_ up to date with the stored settings. New file contents are found by comparing
// digests with those of the last refresh, and switches between group and location by
// changePending_. Location settings win while locationInForce_ is set, but DomainId still comes
// from the group settings.
void KolinkCommunicatorImpl::RefreshKoLinkIfNeeded() {
  bool groupChanged = false;
  std::vector<std::string> certificates;
  {
    std::lock_guard<std::recursive_mutex> lock(linkMutex_);
    if (!groupFile_.IsMD5Current(groupDigest_)) {
      groupDigest_ = groupFile_.Exists() ? groupFile_.GetMD5() : std::vector<unsigned char>();
      // Copied under the lock, since groupSettings_ may be replaced once it is released; the copy
      // lets the certificate update below run after this method has let go of the lock.
      if (certificates_) certificates = CertificateTexts(groupSettings_);
      groupChanged = true;
    }
    bool locationChanged = false;
    if (locationFile_.Exists()) {
      locationChanged = !locationFile_.IsMD5Current(locationDigest_);
      if (locationChanged) locationDigest_ = locationFile_.GetMD5();
    } else if (!locationDigest_.empty()) {
      // A digest without a file means that the file was removed since the last refresh. Clearing
      // it makes the removal count as a change once, not at every pass.
      locationDigest_.clear();
      locationChanged = true;
    }
    if (locationInForce_) {
      if (locationChanged || changePending_) {
        inForce_ = locationSettings_;
        // The assignment above replaced the whole model, so the group's DomainId has to be put
        // back after it.
        inForce_.DomainId = groupSettings_.DomainId;
        UpdateKolinkSharedInfo();
        KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Applied Location KoLink.");
      } else if (groupChanged && inForce_.DomainId.value != groupSettings_.DomainId.value) {
        // Only DomainId is taken from a new group document here. The rest waits in groupSettings_
        // until the location settings end; changePending_ applies it then, because groupDigest_
        // has already moved on.
        inForce_.DomainId = groupSettings_.DomainId;
        UpdateKolinkSharedInfo();
        KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Updated new groupKolinkInfo_.domainId_ into Location KoLink and applied it.");
      }
    } else if (groupChanged || changePending_) {
      inForce_ = groupSettings_;
      UpdateKolinkSharedInfo();
      KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Applied Group KoLink.");
    }
    // Cleared under the lock: a change flagged after this point waits for
    // the next refresh.
    changePending_ = false;
  }
  if (groupChanged && certificates_) {
    // Done for each new group document, also while location settings are in force.
    certificates_->UpdateAdditionalCertificates(certificates);
    KOR_LINK_LOG(LinkSettingsLog(), DEBUG, "Update Kolink Certificates into certProvider_.");
  }
}

}  // namespace cve
