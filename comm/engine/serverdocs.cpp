// The server documents of one exchange: the index with its three headers,
// configuration, profile with its lockdown files, the intrusion-signature
// file, the protection-service data, the host identity, and new commands
// with their checksum-file upload. Every body is checked against the digest
// the index lists before it is stored or handed on.
#include <boost/make_shared.hpp>

#include "bexutil/util.h"
#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/linkparse.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"
#include "comm/xml/serverinfo.h"

namespace cve {

namespace {

// The category is looked up on the first call and then kept, so logging does not depend on the
// order in which static objects of different source files are initialised.
log4cpp::Category& ServerDocsLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char can hold. ApplyCommandData uses this to compare GUIDs without regard to
// case: "ab-1" and "AB-1" both become "AB-1".
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Fetches the index and passes its body and headers to ApplyIndexAnswer. The result field is set
// to 1 before the request, so it still reads 1 if Send throws; ApplyIndexAnswer moves it to 3 when
// the answer cannot be applied.
void KolinkCommunicatorImpl::GetIndex(CommChannel& channel, int heartbeatSeconds, bool expectValidSignature) {
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Attempting to get Index2.xml file.");
  tmpProfileRoutineResult_ = 1;
  // Transfer, server and signature failures reach the exchange.
  const KLResponse response = channel.Send(GetIndexMessage(heartbeatSeconds, expectValidSignature), 0, {});
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Got Index2.xml file from BEXM successfully.");
  std::string chk, ck, uchk, uck;
  // The channel fills these four strings. They travel along because the Ovr-HashKey header can
  // only be judged together with them.
  channel.CalcAgentHashKeys(chk, ck, uchk, uck);
  ApplyIndexAnswer(response.GetBody(), response.GetAdditionalData(), chk, ck, uchk, uck);
}

// Works in a fixed order: store the body, read the index back, pass on the DependsOn contents,
// then handle the three headers. A failure part way leaves the earlier steps in effect. Server,
// I/O and signature exceptions go on to the caller; another std::exception is logged and recorded
// as result 3, and the method returns normally.
void KolinkCommunicatorImpl::ApplyIndexAnswer(const std::vector<unsigned char>& body,
                                          const std::map<std::string, std::string>& headers, const std::string& chk,
                                          const std::string& ck, const std::string& uchk, const std::string& uck) {
  try {
    // The index is stored as received: a body that does not read as an
    // index is refused by the store and the previous index stays.
    FileManager<index2Info::Index2Info> file(CreateResolver(finder_, ConfigDataFinder::Data, index2FileName, ""));
    try {
      file.SaveRaw(body.data(), static_cast<unsigned int>(body.size()));
    } catch (const util::XMLException&) {
      KOR_LINK_LOG(ServerDocsLog(), WARN, "The index answer does not read as an index; the stored index is kept.");
    }
    // The index is read back from the store, not from the body, so after a refused body the values
    // come from the index stored earlier. If there is no readable file, the object stays
    // default-constructed and the code below goes on with it.
    index2Info::Index2Info index;
    try {
      index = file.Load(LoadParams(true));
    } catch (const util::FileNotFoundException&) {
    } catch (const util::XMLUnexpectedException&) {
    }
    const auto& profile = index.profile;
    if (profile.DependsOn.isSet && !profile.DependsOn.value.empty() && tf_)
      tf_->AddDependsOnContents(profile.SerialNumber.value, SplitDependsOn(profile.DependsOn.value));
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Apply Index2.xml file to communicator successfully.");
    // A missing header leaves lanSensor_ as it was, so the mode carries over from one exchange to
    // the next. GetProfile reads it to choose its request.
    auto header = headers.find("Ovr-LANSensor");
    if (header != headers.end()) {
      const bool on = LanSensorOn(header->second);
      if (on != lanSensor_)
        KOR_LINK_LOG(ServerDocsLog(), DEBUG, std::string("Switching LANSensor mode to ") + (on ? "on" : "off") + ".");
      lanSensor_ = on;
    }
    header = headers.find("Ovr-HashKey");
    if (header != headers.end()) {
      // The previous flag is an input as well as the target, so the new value can depend on what
      // held before this answer.
      serverHashKey_ = HashKeyFlagAfter(header->second, chk, ck, uchk, uck, serverHashKey_);
      if (settings_) {
        // The settings store is given the inverse: a serverHashKey_ of true is passed on as false.
        // It is told whenever the header is present, even if the flag did not change.
        const bool state = !serverHashKey_;
        settings_->HandleHashKeyState(state);
      }
    }
    if (commands_) {
      // Called before the header is looked up, so the processor also hears of an index that
      // announces no commands. The GUIDs handed over here come ahead of the GetNewGUIDs call in
      // GetNewCommands.
      commands_->BeginCommandGUIDs();
      header = headers.find("Ovr-CommandGUID");
      if (header != headers.end())
        for (const auto& guid : SplitCommandGuids(header->second)) commands_->HandleCommandGUID(guid);
    } else {
      KOR_LINK_LOG(ServerDocsLog(), WARN, "New command GUIDs ignored as no command processor is registered.");
    }
  } catch (const http::ServerException&) {
    throw;
  } catch (const util::IOException&) {
    throw;
  } catch (const crypto::SignatureException&) {
    throw;
  } catch (const std::exception& e) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, std::string("Index answer not applied: ") + e.what());
    tmpProfileRoutineResult_ = 3;
  }
}

// Brings the stored configuration to the digest the index lists. With no store, a current copy or
// a body that does not match, it returns normally and writes nothing; a failed transfer or save
// throws to the caller.
void KolinkCommunicatorImpl::GetConfig(CommChannel& channel, const std::vector<unsigned char>& digest) {
  if (!config_) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Skipping fetch of config, as no destination is registered");
    return;
  }
  // The settings pointer may be null, which counts as no simulation. When it forces a fetch, the
  // document is requested even though the stored copy already has the right digest.
  const bool simulated = agent_.simulationSettings && agent_.simulationSettings->ForcesFetch();
  if (config_->IsMD5Current(digest) && !simulated) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Config is up to date");
    return;
  }
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Config.xml MD5 is changed, attempting to get it from BEXM.");
  const KLResponse response = channel.Send(GetConfigMessage(), 0, {});
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Get Config.xml from BEXM successfully.");
  const auto& body = response.GetBody();
  // The check comes before SaveRaw, so a mismatched body leaves the stored configuration untouched
  // and a later call with the same digest can try again.
  if (Md5Of(body.data(), body.size()) != digest) {
    KOR_LINK_LOG(ServerDocsLog(), WARN, "Config.xml MD5 does not match values listed in index.");
    return;
  }
  config_->SaveRaw(body.data(), static_cast<unsigned int>(body.size()));
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Config.xml successfully updated");
}

// Returns true only once the new profile is stored. From the start of a download the result field
// traces progress: 3 while fetching and checking, 4 once saved, 5 if the download listener also
// returned true. When the profile is up to date or has no store, the field keeps its earlier
// value.
bool KolinkCommunicatorImpl::GetProfile(CommChannel& channel, const std::vector<unsigned char>& digest, bool force) {
  if (!profile_) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Skipping fetch of profile, as no destination is registered");
    return false;
  }
  const bool simulated = agent_.simulationSettings && agent_.simulationSettings->ForcesFetch();
  if (profile_->IsMD5Current(digest) && !force && !simulated) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Profile is up to date");
    return false;
  }
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Profile.xml MD5 is changed, attempting to get it from BEXM.");
  tmpProfileRoutineResult_ = 3;
  try {
    // The two requests differ, but either answer is held to the same digest from the index.
    const KLResponse response = lanSensor_ ? channel.Send(GetProfileLSMessage(), 0, {})
                                           : channel.Send(GetProfileMessage(), 0, {});
    const std::vector<unsigned char> body = response.GetBody();
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Get Profile.xml from BEXM successfully.");
    if (Md5Of(body.data(), body.size()) != digest) {
      KOR_LINK_LOG(ServerDocsLog(), WARN, "Profile.xml MD5 does not match values listed in index.");
      NotifyProfileDownloadListener(false, {});
      KOR_LINK_LOG(ServerDocsLog(), WARN, "Profile.xml is ignored");
      return false;
    }
    // The lockdown files come before SaveRaw on purpose. If one is refused, the old profile stays
    // stored, its digest still differs from the index, and a later call downloads the profile
    // again.
    if (!GetProtectionFiles(channel, body)) {
      KOR_LINK_LOG(ServerDocsLog(), ERROR, "Download system lock down file error.");
      return false;
    }
    profile_->SaveRaw(body.data(), static_cast<unsigned int>(body.size()));
    tmpProfileRoutineResult_ = 4;
    if (NotifyProfileDownloadListener(true, body)) tmpProfileRoutineResult_ = 5;
    {
      // The lock covers just the pending flag, which shares its mutex with the command list in
      // ApplyCommandData. Transfers, saving and the listener run outside it, so other users of the
      // mutex do not wait for them.
      std::lock_guard<std::recursive_mutex> lock(triggerMutex_);
      pending_.policyPending = false;
    }
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Profile.xml successfully updated");
    return true;
  } catch (...) {
    KOR_LINK_LOG(ServerDocsLog(), WARN, "Unable to download profile");
    NotifyProfileDownloadListener(false, {});
    throw;
  }
}

// Decides whether a downloaded profile may be stored. Without a lockdown provider there is nothing
// to ask and the answer is true. An empty file list also gives true once the profile has been
// verified.
bool KolinkCommunicatorImpl::GetProtectionFiles(CommChannel& channel, const std::vector<unsigned char>& profile) {
  if (!lockdown_) return true;
  if (!lockdown_->VerifyProfile(profile)) {
    KOR_LINK_LOG(ServerDocsLog(), WARN, "Failed to verify server profile!");
    return false;
  }
  // The lists are parallel: entry i of checksums belongs to entry i of names, and the loop below
  // relies on that.
  std::vector<std::string> names, checksums;
  lockdown_->GetLockdownFiles(names, checksums);
  // Files that cannot be checked would be applied as the server sends
  // them: refuse the profile as for a failed verification.
  if (names.size() != checksums.size()) {
    KOR_LINK_LOG(ServerDocsLog(), WARN, "Lockdown file names and checksums do not pair up; the profile is refused.");
    return false;
  }
  // A refused file is remembered here but does not end the loop. With three files of which the
  // second fails its checksum, the first and third are still applied, yet the method returns false
  // and GetProfile does not store the profile. A failed transfer is different: it throws at once
  // and the remaining files are not requested.
  bool result = true;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<unsigned char> body;
    try {
      body = channel.Send(GetLockdownFilesMessage(names[i]), 0, {}).GetBody();
    } catch (...) {
      KOR_LINK_LOG(ServerDocsLog(), WARN, "Unable to get system lock down file :" + names[i]);
      throw;
    }
    const std::vector<unsigned char> digest = Md5Of(body.data(), body.size());
    // The listed checksum is text, so IndexDigest turns it into bytes before it is compared with
    // the raw MD5 of the body.
    if (IndexDigest(checksums[i]) != digest) {
      KOR_LINK_LOG(ServerDocsLog(), ERROR,
                   names[i] + " checksum(" + util::BinaryToHex(digest) +
                       ") from download file didn't match the checksum sent by the server. It is ignored.");
      KOR_LINK_LOG(ServerDocsLog(), WARN, "Failed to verify system lock down file checksum!");
      result = false;
      continue;
    }
    if (!lockdown_->ApplyLockdownFile(names[i], checksums[i], body)) {
      KOR_LINK_LOG(ServerDocsLog(), WARN, "Failed to apply system lock down file :" + names[i]);
      result = false;
    }
  }
  return result;
}

// Follows the same steps as GetProfile, but neither force nor simulation can override a current
// digest. True means that a checked file was handed to the provider; whether ApplyIDSFile accepted
// it shows only in the result field, 5 for yes and 4 for no.
bool KolinkCommunicatorImpl::GetIDSFile(CommChannel& channel, const std::vector<unsigned char>& digest) {
  if (!ids_) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Skipping fetch of IDS File, as no destination is registered");
    return false;
  }
  if (ids_->GetMD5() == digest) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "IDS File is up to date");
    return false;
  }
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "IDS File MD5 is changed, attempting to get it from BEXM.");
  tmpProfileRoutineResult_ = 3;
  try {
    std::vector<unsigned char> body = channel.Send(GetIDSFileMessage(), 0, {}).GetBody();
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Get IDS File from BEXM successfully.");
    if (Md5Of(body.data(), body.size()) != digest) {
      KOR_LINK_LOG(ServerDocsLog(), WARN, "IDS File MD5 does not match values listed in index.");
      return false;
    }
    tmpProfileRoutineResult_ = 4;
    // ApplyIDSFile takes a character pointer without a length, so the data must end in a zero
    // byte. It is added after the digest check because the listed MD5 covers the body alone. An
    // empty body thus becomes an empty string.
    body.push_back(0);
    if (ids_->ApplyIDSFile(reinterpret_cast<const char*>(body.data()), digest)) tmpProfileRoutineResult_ = 5;
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "IDS File successfully updated");
    return true;
  } catch (...) {
    KOR_LINK_LOG(ServerDocsLog(), WARN, "Unable to download IDS");
    throw;
  }
}

// An optional step: a std::exception from the request or the parsing is logged and the method
// returns, so the caller carries on. Data that is not yet available is logged at debug level, and
// its handler has to come before the general one.
void KolinkCommunicatorImpl::GetOmtInfo(CommChannel& channel) {
  if (!omt_) return;
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Attempting to get OMTInfo.");
  std::vector<unsigned char> body;
  try {
    body = channel.Send(GetOMTInfoMessage(), 0, {}).GetBody();
  } catch (const http::ContentPendingException&) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "OMTInfo is not available in BEXM");
    return;
  } catch (const std::exception&) {
    KOR_LINK_LOG(ServerDocsLog(), ERROR, "Exception ocurred while retrieving OMTInfo");
    return;
  }
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Get OmtInfo from BEXM successfully.");
  try {
    omtInfo::OMTInfo info;
    util::XMLStream stream(reinterpret_cast<const char*>(body.data()), static_cast<unsigned int>(body.size()),
                           util::GetDefaultXMLErrorHandler());
    util::Convert(stream.GetDoc(), info);
    const auto& enrollment = info.enrollment;
    // Both values must be present, since they are handed over as a pair. The test is for presence,
    // not content, so an element that is set but empty is passed on.
    if (enrollment.DeviceID.isSet && enrollment.Password.isSet)
      omt_->SetEnrollment(enrollment.DeviceID.value, enrollment.Password.value);
    else
      KOR_LINK_LOG(ServerDocsLog(), ERROR, "There is no DeviceID and/or Password in OMTInfo");
  } catch (const std::exception&) {
    KOR_LINK_LOG(ServerDocsLog(), ERROR, "Exception ocurred while parsing returned OMTInfo");
  }
}

// Tells the server the host identity, with at most three attempts and no wait between them. Only
// InternalServerException is retried; other exceptions leave at once. After a third such failure
// the method returns normally and the reported fields keep their earlier values.
void KolinkCommunicatorImpl::UpdateHardware(CommChannel& channel, const std::string& host, const std::string& domain,
                                        const std::string& hardwareId) {
  KOR_LINK_LOG(ServerDocsLog(), DEBUG,
               "current Hostname:" + host + "current DomainName:" + domain + "current HWID:" + hardwareId);
  for (int attempt = 1;; ++attempt) {
    try {
      channel.Send(SetHostIDMessage(hardwareId, host, domain), 0, {});
      KOR_LINK_LOG(ServerDocsLog(), INFO, "UpdateHardware request successful.");
      break;
    } catch (const http::InternalServerException&) {
      KOR_LINK_LOG(ServerDocsLog(), INFO, "UpdateHardware caught InternalServerException ");
      if (attempt >= 3) return;
    }
  }
  // Reached only after a successful send, so these fields hold what the server was last told
  // rather than what was last attempted.
  reportedHost_ = host;
  reportedDomain_ = domain;
  reportedHardwareKey_ = hardwareId;
  hardwareReported_ = true;
}

// Expects the index to have been applied first, as that is where the processor is given its GUIDs.
// The outcome of each ApplyCommandData is ignored, so one refused command does not keep the later
// ones from being fetched.
void KolinkCommunicatorImpl::GetNewCommands(CommChannel& channel, bool expectValidSignature) {
  if (!commands_) return;
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Attempting to get list of new command GUIDs.");
  const std::vector<std::string> guids = commands_->GetNewGUIDs();
  if (guids.empty()) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Confirm new command GUIDs from client sucessfully with empty new GUIDs.");
    return;
  }
  KOR_LINK_LOG(ServerDocsLog(), DEBUG,
               "Confirm new command GUIDs from client sucessfully, new GUIDs: " + std::to_string(guids.size()));
  for (const auto& guid : guids) ApplyCommandData(guid, GetCommandData(channel, guid, expectValidSignature));
}

// Splits the answer into a checksum and a document and hands the document on only if its MD5
// matches. The comparison is between hex texts, so both must use the same letter case. commands_
// must be set; GetNewCommands has tested it before coming here.
bool KolinkCommunicatorImpl::ApplyCommandData(const std::string& guid, const std::string& body) {
  std::string checksum, document;
  if (!SplitCommandData(body, checksum, document)) {
    KOR_LINK_LOG(ServerDocsLog(), WARN, "Parse of new command data failed for " + guid + ".");
    return false;
  }
  if (Md5Hex(document.data(), document.size()) != checksum) {
    KOR_LINK_LOG(ServerDocsLog(), ERROR, "Verify new command data checksum failed for " + guid + ".");
    return false;
  }
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Verify new command data checksum sucessfully for " + guid + ".");
  // Called before the lock is taken, so the processor does not run while triggerMutex_ is held.
  commands_->HandleCommandData(guid, document);
  {
    std::lock_guard<std::recursive_mutex> lock(triggerMutex_);
    const std::string wanted = Upper(guid);
    for (auto it = pending_.items.begin(); it != pending_.items.end(); ++it)
      if (Upper(*it) == wanted) {
        // Erasing invalidates the iterator, so the loop must end here. At most one entry is
        // removed per applied command.
        pending_.items.erase(it);
        break;
      }
    pending_.commandPending = false;
  }
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "Add new command " + guid + " to client successfully.");
  return true;
}

// Requests the file named after the GUID, so "A1" asks for "A1.dax". A std::exception is logged
// and becomes an empty string, which lets GetNewCommands go on to the next GUID.
std::string KolinkCommunicatorImpl::GetCommandData(CommChannel& channel, const std::string& guid,
                                               bool expectValidSignature) {
  const std::string fileName = guid + ".dax";
  KOR_LINK_LOG(ServerDocsLog(), DEBUG, "GetCommandData: Getting command data for [" + fileName + "]");
  try {
    const KLResponse response = channel.Send(GetCommandMessage(fileName, expectValidSignature), 0, {});
    return std::string(response.GetBody().begin(), response.GetBody().end());
  } catch (const std::exception& e) {
    KOR_LINK_LOG(ServerDocsLog(), ERROR, std::string("GetCommandData: Failed to get command data [") + e.what() + "]");
    return std::string();
  }
}

// Uploads the checksum file the processor has ready; if either the content or the command id is
// empty, there is nothing to send. The processor then hears (true, true) after success or (true,
// false) after a failure, which is also rethrown.
void KolinkCommunicatorImpl::PostChecksumFile(CommChannel& channel) {
  if (!commands_) return;
  std::vector<unsigned char> content;
  std::string commandId;
  commands_->GetChecksumFile(content, commandId);
  if (content.empty() || commandId.empty()) {
    KOR_LINK_LOG(ServerDocsLog(), DEBUG, "No checksum file to upload.");
    return;
  }
  try {
    channel.Send(ChecksumFileUploadMessage(commandId, std::string(content.begin(), content.end())), 0, {});
  } catch (const http::TooManyRequestsException&) {
    KOR_LINK_LOG(ServerDocsLog(), WARN, "TooManyRequestsException occured uploading checksum file. Waiting for next HB.");
    throw;
  } catch (...) {
    commands_->ChecksumFilePosted(true, false);
    throw;
  }
  commands_->ChecksumFilePosted(true, true);
}

}  // namespace cve
