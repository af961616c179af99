/*
 * Collects one host status record in seven steps, run by the QRVOpstateProvider constructor, and
 * turns it into XML text in QRVOpstateProviderFunctor. The identity steps and the profile step
 * throw, and the functor then returns an empty text; the feature, host info and disk steps log a
 * std::exception and carry on, so the document goes out without that part. The host info step
 * replaces the whole hostInfo, so the profile and disk steps, which write into it, must run after
 * it. The profile source is shared by the whole process and guarded by a mutex.
 */
#include "orbd/hoststatus/qrvopstate.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <boost/make_shared.hpp>
#include <exception>
#include <mutex>

#include "bexutil/xml.h"
#include "comm/communicator/communicator.h"
#include "comm/registration/svmregistration.h"
#include "comm/store/exceptions.h"
#include "comm/store/pathfinder.h"
#include "comm/xml/kolinkinfo.h"
#include "orbd/core/clientmanager.h"
#include "orbd/core/orblog.h"

namespace orb {

namespace {

const char kBuilder[] = "QRVopstate.databuilder";
const char kProvider[] = "cve.QRVOpstateProvider";

// Held only while profileSource is replaced or copied, not while the source runs.
std::mutex sourceLock;
QRVProfileSource profileSource;

// Callers here use this for the log line and the throw and ignore the returned reference. They
// store the value first, so when this throws the record already holds the empty text and must be
// discarded.
const std::string& Require(const std::string& value, const char* emptyLine) {
  if (value.empty()) {
    log::Error(kBuilder, emptyLine);
    throw util::IllegalArgumentException();
  }
  return value;
}

}  // namespace

// The result has the key's length: 16 characters give 12 stars and the last four. A key of four
// characters or fewer is starred throughout, since its last four would be the entire key.
std::string MaskHardwareKey(const std::string& key) {
  if (key.size() <= 4) return std::string(key.size(), '*');
  return std::string(key.size() - 4, '*') + key.substr(key.size() - 4);
}

// A null source is accepted and leaves the function empty, which SetQRVProfileFromOrb treats as a
// failure.
void SetQRVProfileSource(QRVProfileSource source) {
  std::lock_guard<std::mutex> hold(sourceLock);
  profileSource = std::move(source);
}

// Both calls must succeed: statvfs gives the sizes, stat gives the device number that the climb
// below compares against.
DiskFigures GetDiskInfo(const std::string& path) {
  struct statvfs fs {};
  struct stat st {};
  if (path.empty() || statvfs(path.c_str(), &fs) != 0 || stat(path.c_str(), &st) != 0) throw util::IOException();
  DiskFigures out;
  // Block counts are in units of f_frsize, and both factors are widened before multiplying so that
  // large disks do not overflow a narrower type: 1000 blocks of 4096 bytes give 4096000.
  out.total = int64_t(fs.f_blocks) * int64_t(fs.f_frsize);
  // f_bavail counts the blocks open to unprivileged users, so free can be lower than the raw
  // number of unused blocks.
  out.free = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
  // The disk's name is its mount point: the highest directory above the
  // path on the same device.
  std::string mount = path;
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  // Climbs one directory at a time while the device stays the same. For /opt/app/bin with a
  // separate disk mounted on /opt, it passes /opt/app, reaches /opt, sees another device at / and
  // stops with /opt.
  for (;;) {
    const size_t slash = mount.rfind('/');
    if (slash == std::string::npos || mount == "/") break;
    // With the only slash at position 0 the substring would be empty and stat would fail on it, so
    // the root is named outright.
    const std::string parent = slash == 0 ? "/" : mount.substr(0, slash);
    struct stat ps {};
    // A parent that cannot be examined ends the climb as well; the name is then the highest
    // directory reached so far.
    if (stat(parent.c_str(), &ps) != 0 || ps.st_dev != st.st_dev) break;
    mount = parent;
  }
  out.name = mount;
  return out;
}

void SetQRVAgentIDFromCVEContext(QRVInfo& info, const cve::CVEContext& context) {
  info.AgentID.Set(context.agentId);
  Require(context.agentId, "SetQRVAgentIDFromCVEContext : Empty Agent ID in CVE context");
  log::Debug(kBuilder, "SetQRVAgentIDFromCVEContext : Agent ID " + context.agentId);
}

void SetQRVHardwareKeyFromCVEContext(QRVInfo& info, const cve::CVEContext& context) {
  info.HardwareKey.Set(context.hardwareKey);
  Require(context.hardwareKey, "SetQRVHardwareKeyFromCVEContext : Empty Hardware key in CVE context");
  log::Debug(kBuilder, "SetQRVHardwareKeyFromCVEContext : Hardware key " + MaskHardwareKey(context.hardwareKey));
}

void SetQRVComputerIDFromCVEContext(QRVInfo& info, const cve::CVEContext& context) {
  info.ComputerID.Set(context.computerId);
  Require(context.computerId, "SetQRVComputerIDFromCVEContext : Empty Computer ID in CVE context");
  log::Debug(kBuilder, "SetQRVComputerIDFromCVEContext : Computer ID " + context.computerId);
}

// A failure here is logged and not passed on; the record keeps whatever features were added before
// it.
void SetQRVInstalledFeaturesFromOrbClientManager(QRVInfo& info) {
  try {
    ClientManager* client = ClientManager::GetInstance();
    if (!client) {
      log::Error(kBuilder, "SetQRVInstalledFeaturesFromOrbClientManager : Bad ClientManager instance!");
      throw util::Exception();
    }
    int features[32] = {};
    int count = 0;
    client->GetInstalledFeatures(features, &count, 32);
    // Keeps the loop inside the array whatever count comes back; a zero or negative count adds
    // nothing.
    if (count > 32) count = 32;
    for (int i = 0; i < count; ++i) info.installedFeatures.items.emplace_back(features[i]);
    log::Debug(kBuilder, "SetQRVInstalledFeaturesFromOrbClientManager : Installed Features count " +
                             std::to_string(info.installedFeatures.items.size()));
  } catch (const std::exception& e) {
    log::Error(kBuilder,
               std::string("SetQRVInstalledFeaturesFromOrbClientManager : Failed to get list of installed "
                           "features from orb error: ") +
                   e.what());
  }
}

// Goes through a temporary SVMRegistration only to get its host info; a std::exception leaves
// info.hostInfo as it was.
void SetQRVHostInfoFromCveSVMRegistration(QRVInfo& info) {
  try {
    ClientManager* client = ClientManager::GetInstance();
    if (!client) {
      log::Error(kBuilder, "SetQRVHostInfoFromCveSVMRegistration : Bad ClientManager instance!");
      throw util::Exception();
    }
    // The buffers start zeroed and one byte longer than the length passed on, so 255 characters
    // written still leave a terminator.
    char reserved[256] = {}, version[256] = {};
    client->GetReservedProductInfo(reserved, 255);
    client->GetProductVersion(version, 255);
    cve::kolinkInfo::KolinkInfo settings;
    settings.DomainId.Set("DomainID");
    // The agent part of the registration data is not used here; the
    // settings provider only answers it.
    boost::shared_ptr<cve::SettingsProvider> provider = boost::make_shared<cve::SettingsProvider>();
    cve::ConfigDataFinder finder("QRVdummy");
    cve::SVMRegistration registration(settings, finder, provider, "QRVdummy", reserved, version, "QRVdummy",
                                      "QRVdummy", false);
    // Overwrites the whole hostInfo, including any disk or profile set earlier.
    info.hostInfo = registration.GetNodeQRVHostInfo();
    log::Debug(kBuilder,
               "SetQRVHostInfoFromCveSVMRegistration : Successfully set host info in QRV object from registration "
               "info");
  } catch (const std::exception& e) {
    log::Error(kBuilder,
               std::string("SetQRVHostInfoFromCveSVMRegistration : Create host info from SVM failed with error: ") +
                   e.what());
  }
}

// Unlike the neighbouring steps this one rethrows, so no document is made when there is no source
// or the source returns false.
void SetQRVProfileFromOrb(QRVInfo& info) {
  try {
    QRVProfileSource source;
    {
      std::lock_guard<std::mutex> hold(sourceLock);
      // The source is copied under the lock and called after it is released, so a slow source
      // blocks no one and one that calls SetQRVProfileSource does not deadlock.
      source = profileSource;
    }
    std::string serial, version;
    if (!source || !source(&serial, &version)) {
      log::Error(kBuilder, "SetQRVProfileFromOrb: Failed to get profile instance");
      throw util::Exception();
    }
    // An empty serial number is not a failure: serial and version both stay unset and the build
    // goes on.
    if (!serial.empty()) {
      info.hostInfo.qrvProfile.SerialNumber.Set(serial);
      info.hostInfo.qrvProfile.Version.Set(version);
      log::Debug(kBuilder, "SetQRVProfileFromOrb : profile serial number  " + serial + "profile version " + version);
    } else {
      log::Debug(kBuilder, "SetQRVProfileFromOrb : profile serial number from orb  is empty");
    }
  } catch (const std::exception& e) {
    log::Error(kBuilder,
               std::string("SetQRVProfileFromOrb : Get profile serial number from orb failed with error: ") + e.what());
    throw;
  }
}

// Adds one disk entry, or none when the installation path is unknown or a std::exception is
// caught.
void SetQRVHostDiskInfoFromHwInfo(QRVInfo& info) {
  try {
    ClientManager* client = ClientManager::GetInstance();
    if (!client) {
      log::Error(kBuilder, "SetQRVHostDiskInfoFromHwInfo : Bad ClientManager instance!");
      throw util::Exception();
    }
    std::string path;
    if (!client->GetProductInstalledPath(&path)) {
      log::Warn(kBuilder, "SetQRVHostDiskInfoFromHwInfo : Failed to get product installation path");
      return;
    }
    const DiskFigures disk = GetDiskInfo(path);
    cve::registrationInfo::Disk entry;
    entry.Letter.Set(disk.name);
    entry.Size.Set(disk.total);
    entry.Free.Set(disk.free);
    info.hostInfo.disks.push_back(entry);
    log::Debug(kBuilder, "SetQRVHostDiskInfoFromHwInfo : Disk Letter: " + disk.name +
                             "Disk Size in Bytes: " + std::to_string(disk.total) +
                             "Free Disk in Bytes: " + std::to_string(disk.free));
  } catch (const std::exception& e) {
    log::Error(kBuilder, std::string("SetQRVHostDiskInfoFromHwInfo : failed with error: ") + e.what());
  }
}

// An exception from an identity step or the profile step leaves the constructor, so no partly
// filled provider reaches the caller.
QRVOpstateProvider::QRVOpstateProvider(const cve::CVEContext& context) {
  SetQRVAgentIDFromCVEContext(*this, context);
  SetQRVHardwareKeyFromCVEContext(*this, context);
  SetQRVComputerIDFromCVEContext(*this, context);
  SetQRVInstalledFeaturesFromOrbClientManager(*this);
  SetQRVHostInfoFromCveSVMRegistration(*this);
  SetQRVProfileFromOrb(*this);
  SetQRVHostDiskInfoFromHwInfo(*this);
}

std::string QRVOpstateProviderFunctor(const cve::CVEContext& context) {
  std::string result;
  log::Debug(kProvider, "QRVOpstateProviderFunctor : Creating QRV opstate data");
  try {
    util::XMLNewDoc doc;
    QRVOpstateProvider provider(context);
    util::Convert(provider.AsOpstateData(), doc);
    result = doc.ToStream();
    // The debug log never carries the hardware key whole.
    std::string shown = result;
    const std::string& key = context.hardwareKey;
    // An empty key would be found at position 0 again and again, and the loop would not end.
    if (!key.empty()) {
      const std::string masked = MaskHardwareKey(key);
      // The search resumes behind each mask, so replaced text is not examined again. Only the copy
      // is masked; the returned document keeps the full key.
      for (size_t at = shown.find(key); at != std::string::npos; at = shown.find(key, at + masked.size()))
        shown.replace(at, key.size(), masked);
    }
    log::Debug(kProvider, "QRVOpstateProviderFunctor : QRV opstate data  " + shown);
  } catch (const std::exception& e) {
    log::Error(kProvider, std::string("QRVOpstateProviderFunctor : Failed to create QRV opstate data: ") + e.what());
    // The document may already be in result if the masking or logging threw, so it is emptied to
    // keep the rule that failure gives an empty text.
    result.clear();
  }
  return result;
}

// The registered function carries no state; each call builds a new record from the context it is
// handed.
void RegisterHostStatusProvider(cve::Communicator& communicator) {
  communicator.AddOpstateProvider(kHostStatusProviderName, cve::Communicator::OpstateProvider(&QRVOpstateProviderFunctor));
}

}  // namespace orb
