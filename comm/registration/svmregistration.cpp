/*
 * Collects data about the agent and its host into a registration request and renders it as XML
 * text. The constructors do the whole collection: they store the providers and options, then Init
 * fills the agent part and the host part from the arguments, the settings and util::HardwareInfo.
 * After that the object only changes through SetAgentID and SetDomainID, and GetRegistrationXML
 * can be called. The group and mode selection works on passed settings and a provider, without a
 * collected request, so the registration flow can apply it to a parsed model too.
 */
#include "comm/registration/svmregistration.h"

#include <ctime>
#include <fstream>

#include "bexutil/util.h"
#include "comm/messages/urlcode.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

// Stands in when the caller passes no version, and when ReadProductVersionFromFile finds none.
const std::string kDefaultProductVersion = "13.0.0.0";
const std::string kNameSpace = "rpc";
const std::string kDefaultAgentType = "501";
// Last resort of GetPreferredGroup. The value holds a single backslash and is plain text, to be
// encoded by whoever puts it into a request.
const char kDefaultGroup[] = "My Company\\Default Group";

log4cpp::Category& SvmRegistrationLog() {
  static log4cpp::Category& category = logline::Category("cve.registrationdata");
  return category;
}

}  // namespace

// The members must be initialised before Init runs, because Init already reads the providers,
// computerName_ and urlEncode_. An empty domain identifier in the settings makes the constructor
// throw, so no object comes into being.
SVMRegistration::SVMRegistration(const kolinkInfo::KolinkInfo& settings, const ConfigDataFinder& finder,
                                 boost::shared_ptr<SettingsProvider> settingsProvider,
                                 boost::shared_ptr<OmtProvider> omtProvider,
                                 boost::shared_ptr<UserInfoProvider> userInfoProvider,
                                 boost::shared_ptr<IDSHandler> idsHandler, const std::string& agentType,
                                 const std::string& hostDesc, const std::string& productVersion,
                                 const std::string& hardwareKey, const std::string& agentId,
                                 const std::string& computerName, const std::string& text7,
                                 const std::string& text8, bool urlEncode)
    : finder_(finder),
      settingsProvider_(std::move(settingsProvider)),
      omtProvider_(std::move(omtProvider)),
      userInfoProvider_(std::move(userInfoProvider)),
      idsHandler_(std::move(idsHandler)),
      computerName_(computerName),
      text7_(text7),
      text8_(text8),
      urlEncode_(urlEncode) {
  Init(settings, agentType, hostDesc, productVersion, hardwareKey, agentId);
}

// Leaves the omt and user providers null and computerName_ empty: user and computer name then come
// from the host, and the public key is left out.
SVMRegistration::SVMRegistration(const kolinkInfo::KolinkInfo& settings, const ConfigDataFinder& finder,
                                 boost::shared_ptr<SettingsProvider> settingsProvider, const std::string& agentType,
                                 const std::string& hostDesc, const std::string& productVersion,
                                 const std::string& hardwareKey, const std::string& agentId, bool urlEncode)
    : finder_(finder), settingsProvider_(std::move(settingsProvider)), urlEncode_(urlEncode) {
  Init(settings, agentType, hostDesc, productVersion, hardwareKey, agentId);
}

// Single switch for the encoding of text fields. Callers must hand in plain text, since an already
// encoded value would be encoded twice. Values set without Enc, such as the hardware key or a MAC
// address, go out unchanged in both modes.
std::string SVMRegistration::Enc(const std::string& text) const { return urlEncode_ ? UrlEncode(text) : text; }

void SVMRegistration::Init(const kolinkInfo::KolinkInfo& settings, const std::string& agentType,
                           const std::string& hostDesc, const std::string& productVersion,
                           const std::string& hardwareKey, const std::string& agentId) {
  request_.NameSpace.Set(kNameSpace);
  PopulateAgentInfo(settings, agentType, hardwareKey, agentId);
  PopulateQRVHostInfo(hostDesc, productVersion);
}

void SVMRegistration::PopulateAgentInfo(const kolinkInfo::KolinkInfo& settings, const std::string& agentType,
                                        const std::string& hardwareKey, const std::string& agentId) {
  registrationInfo::AgentInfo& agent = request_.agentInfo;
  // Comes first because it throws on an empty identifier, before any host data is queried.
  SetDomainID(settings.DomainId.value);
  agent.AgentType.Set(agentType.empty() ? kDefaultAgentType : agentType);
  agent.AgentPlatform.Set(Enc(util::HardwareInfo::GetPlatform()));
  // Kept unencoded; the poster later reads this same value from the request to derive the session
  // identifier.
  agent.HardwareKey.Set(hardwareKey.empty() ? util::HardwareInfo::GetHardwareID() : hardwareKey);
  // Left unset when there is no identifier, as in a first registration, so that it differs from
  // one set to an empty text.
  if (!agentId.empty()) agent.AgentID.Set(agentId);
  agent.ComputerName.Set(Enc(computerName_.empty() ? util::HardwareInfo::GetComputerName() : computerName_));
  KOR_LINK_LOG(SvmRegistrationLog(), DEBUG, "HWID:" + agent.HardwareKey.value + " HostName:" + agent.ComputerName.value);
  agent.ComputerDomain.Set(Enc(util::HardwareInfo::GetDomainName()));
  std::string user, domain;
  // Mind the argument order: the provider takes the user first, HardwareInfo takes the domain
  // first. Swapping them would compile, as both are strings.
  if (userInfoProvider_)
    userInfoProvider_->GetCurrentUserInfo(user, domain);
  else
    util::HardwareInfo::GetCurrentUser(domain, user);
  agent.UserDomain.Set(Enc(domain));
  agent.LoginUser.Set(Enc(user));
  agent.PreferredGroup.Set(Enc(GetPreferredGroup(settings, settingsProvider_)));
  // Only a starting value. The registration flow later calls SetPreferredMode on the parsed
  // request, which replaces it or marks it as not set.
  agent.PreferredMode.Set(1);
  agent.SiteDomainName.Set(std::string());
}

// Each step fills its own part of qrvHostInfo and reads nothing that another step wrote, so the
// steps do not depend on their order.
void SVMRegistration::PopulateQRVHostInfo(const std::string& hostDesc, const std::string& productVersion) {
  PopulateQRVProduct(productVersion);
  PopulateQRVOS();
  PopulateProcessor();
  PopulateNetworkIdentity(hostDesc);
  PopulateMemory();
  PopulateBIOSMotherboardInfo();
  PopulateMisc();
  PopulateDNSs();
  PopulateDHCPServer();
  PopulateQRVNICs();
  PopulatePublicKey();
}

void SVMRegistration::PopulateQRVProduct(const std::string& productVersion) {
  request_.qrvHostInfo.qrvProduct.Version.Set(productVersion.empty() ? kDefaultProductVersion : productVersion);
}

void SVMRegistration::PopulateQRVOS() {
  util::OSAttributes os = util::HardwareInfo::GetOSAttributes();
  registrationInfo::QRVOS& node = request_.qrvHostInfo.qrvOS;
  node.Version.Set(os.version);
  node.Desc.Set(Enc(os.description));
  node.Type.Set(os.type);
  // Bit type and kernel are left out when the host reports none, while the other fields are set
  // even if they are empty.
  if (!os.bitType.empty()) node.OsBitType.Set(os.bitType);
  if (!os.kernel.empty()) node.Kernel.Set(Enc(os.kernel));
  node.ServicePack.Set(Enc(os.servicePack));
}

void SVMRegistration::PopulateProcessor() {
  util::ProcessorInfo cpu = util::HardwareInfo::GetProcessorInfo();
  registrationInfo::Processor& node = request_.qrvHostInfo.processor;
  node.ProcessorNum.Set(static_cast<int>(cpu.count));
  node.ProcessorType.Set(Enc(cpu.type));
  node.ProcessorClock.Set(cpu.clock);
}

// The user is taken from HardwareInfo even when a user provider was given, so it can differ from
// the one in the agent part. The computer name follows the same rule in both places: the passed
// name first, then the host's.
void SVMRegistration::PopulateNetworkIdentity(const std::string& hostDesc) {
  registrationInfo::NetworkIdentity& node = request_.qrvHostInfo.networkIdentity;
  node.HostName.Set(Enc(computerName_.empty() ? util::HardwareInfo::GetComputerName() : computerName_));
  node.HostDomain.Set(Enc(util::HardwareInfo::GetDomainName()));
  std::string domain, user;
  util::HardwareInfo::GetCurrentUser(domain, user);
  node.UserDomain.Set(Enc(domain));
  node.LogonUser.Set(Enc(user));
  node.HostDesc.Set(Enc(hostDesc.empty() ? util::HardwareInfo::GetHostDesc() : hostDesc));
}

void SVMRegistration::PopulateMemory() {
  registrationInfo::Memory& node = request_.qrvHostInfo.memory;
  // Total and free memory come from two separate calls, so they are not one consistent snapshot.
  node.Size.Set(util::HardwareInfo::GetTotalMemory());
  node.Free.Set(util::HardwareInfo::GetFreeMemory());
  KOR_LINK_LOG(SvmRegistrationLog(), DEBUG,
               "RAM Size in Bytes:" + std::to_string(node.Size.value) + "Free RAM in Bytes:" +
                   std::to_string(node.Free.value));
}

void SVMRegistration::PopulateBIOSMotherboardInfo() {
  util::BIOSMotherboardAttributes bios = util::HardwareInfo::GetBIOSMotherboardAttributes();
  registrationInfo::BIOS& node = request_.qrvHostInfo.bios;
  node.Version.Set(Enc(bios.biosVersion));
  node.SerialNumber.Set(Enc(bios.biosSerialNumber));
  node.Manufacturer.Set(Enc(bios.biosManufacturer));
  node.UUID.Set(Enc(bios.biosUUID));
  // The board's manufacturer comes from the same query as the BIOS data but belongs to a separate
  // node of the request.
  request_.qrvHostInfo.motherboard.Manufacturer.Set(Enc(bios.motherboardManufacturer));
  KOR_LINK_LOG(SvmRegistrationLog(), DEBUG,
               "BIOS Version:" + node.Version.value + "BIOS SerialNumber:" + node.SerialNumber.value +
                   "BIOS Manufacturer:" + node.Manufacturer.value + "BIOS UUID:" + node.UUID.value +
                   "Motherboard Manufacturer:" + request_.qrvHostInfo.motherboard.Manufacturer.value);
}

void SVMRegistration::PopulateMisc() {
  // Standard-time offset in minutes west of UTC.
  tzset();
  // The C library's timezone variable holds seconds west of UTC and is only valid after tzset.
  // Five hours behind UTC gives 18000 / 60 = 300; one hour ahead gives -3600 / 60 = -60.
  request_.qrvHostInfo.qrvUTC.Bias.Set(static_cast<int>(timezone / 60));
}

void SVMRegistration::PopulateDNSs() {
  // Keeps the host's order and does not remove duplicates; without servers the list stays empty.
  for (const std::string& server : util::HardwareInfo::GetDNSServers()) {
    registrationInfo::DNS item;
    item.Address.Set(Enc(server));
    request_.qrvHostInfo.dnss.items.push_back(item);
  }
}

void SVMRegistration::PopulateDHCPServer() {
  registrationInfo::DHCPServer& node = request_.qrvHostInfo.dhcpServer;
  for (const std::string& server : util::HardwareInfo::GetDHCPServers()) {
    std::string value = Enc(server);
    // The request has room for one DHCP server, so the last one reported wins. For servers A, A, B
    // the repeat passes silently, B replaces A with a warning, and B is sent. Both sides of the
    // comparison are encoded.
    if (node.Address.isSet && node.Address.value != value)
      KOR_LINK_LOG(SvmRegistrationLog(), WARN, "Replacing reported DHCP server " + node.Address.value + " with " + value);
    node.Address.Set(value);
  }
}

void SVMRegistration::PopulateQRVNICs() {
  // Read once and reported with every address, whichever adapter it belongs to.
  std::string gateway = util::HardwareInfo::GetDefaultGateway();
  for (const util::NicInfo& nic : util::HardwareInfo::GetNicInfo()) {
    // An adapter without a hardware address (tun, wireguard, ppp) cannot be
    // reported; it is left out so that it does not end the registration.
    if (nic.mac.empty()) {
      KOR_LINK_LOG(SvmRegistrationLog(), WARN,
                   "SVMRegistration::PopulateEnvAttributes:Empty MAC address, skipping adapter " + nic.name);
      continue;
    }
    // One entry is reported per address, not per adapter: an adapter with one IPv4 and one IPv6
    // address gives two entries with the same MAC. The item is reused, and each round overwrites
    // address, mask and gateway before a copy is stored.
    registrationInfo::QRVNIC item;
    item.Mac.Set(nic.mac);
    for (const util::InterfaceAddress& address : nic.addresses) {
      if (address.address.empty()) continue;
      if (address.kind != util::kAddressIPv4 && address.kind != util::kAddressIPv6) continue;
      // An IPv4 address of all zeros means that none is assigned, so it is not worth an entry.
      if (address.kind == util::kAddressIPv4 && address.address == "0.0.0.0") continue;
      item.Ip.Set(Enc(address.address));
      item.SubnetMask.Set(address.mask);
      item.Gateway.Set(Enc(gateway));
      // Virtual adapters and those that are down are skipped per address, so each skipped address
      // gets its own log line. An adapter without usable addresses is left out without one.
      if (nic.isVirtual) {
        KOR_LINK_LOG(SvmRegistrationLog(), DEBUG,
                     "Skipping MAC address:" + nic.mac + " and IP address:" + address.address + " as it is virtual.");
        continue;
      }
      if (!nic.up) {
        KOR_LINK_LOG(SvmRegistrationLog(), DEBUG, "Skipping MAC address:" + nic.mac + " and IP address:" + address.address);
        continue;
      }
      request_.qrvHostInfo.qrvNICs.items.push_back(item);
      KOR_LINK_LOG(SvmRegistrationLog(), DEBUG,
                   "MAC address:" + nic.mac + " IP address:" + address.address +
                       " Subnet Mask: " + std::to_string(address.mask) + " Gateway: " + gateway);
    }
  }
}

void SVMRegistration::PopulatePublicKey() {
  // Without a provider, or when it has no key to give, the publicKey node stays untouched. The
  // values are collected in locals first, so a failed query leaves nothing half filled.
  if (!omtProvider_) return;
  std::string keyText, algorithm;
  int keySize = 0;
  bool updated = false;
  if (!omtProvider_->GetPublicKeyInfo(keyText, algorithm, keySize, updated)) return;
  registrationInfo::PublicKey& node = request_.qrvHostInfo.publicKey;
  // Assigned directly, because the key text is a plain string here and not an attribute with a set
  // flag like the fields below.
  node.keyText = Enc(keyText);
  node.Algorithm.Set(algorithm);
  node.KeySize.Set(keySize);
  node.Updated.Set(updated ? 1 : 0);
}

// Changes nothing in the object, so it can be called repeatedly, also after SetAgentID or
// SetDomainID. The two XML errors are logged and passed on, so the caller never gets an incomplete
// text in their place.
std::string SVMRegistration::GetRegistrationXML() const {
  std::string text;
  try {
    text = util::ToText(request_);
  } catch (const util::XMLCannotCreateNodeException&) {
    KOR_LINK_LOG(SvmRegistrationLog(), WARN, "XML: Unable to create node");
    throw;
  } catch (const util::XMLUnexpectedException&) {
    KOR_LINK_LOG(SvmRegistrationLog(), WARN, "XML: Unexpected error");
    throw;
  }
  KOR_LINK_LOG(SvmRegistrationLog(), DEBUG, "Registration XML: " + text);
  return text;
}

void SVMRegistration::SetAgentID(const std::string& agentId) {
  // An empty identifier is ignored with a warning and the earlier one stays, whereas SetDomainID
  // treats an empty value as an error.
  if (agentId.empty()) {
    KOR_LINK_LOG(SvmRegistrationLog(), WARN, "Trying to set empty agentID");
    return;
  }
  request_.agentInfo.AgentID.Set(agentId);
}

void SVMRegistration::SetDomainID(const std::string& domainId) {
  // A request needs a domain identifier, so an empty one throws and any earlier value is kept.
  if (domainId.empty()) {
    KOR_LINK_LOG(SvmRegistrationLog(), ERROR, "Trying to set empty DomainID");
    throw util::IllegalArgumentException();
  }
  request_.agentInfo.DomainID.Set(domainId);
}

// Picks the first non-empty of up to four sources: the current group if it is to be remembered,
// the saved group, the group in the settings, the built-in default. With current "Sales" and saved
// "HQ", the result is "Sales" when remembering is on and "HQ" when it is off. The text returned is
// plain and never empty.
std::string SVMRegistration::GetPreferredGroup(const kolinkInfo::KolinkInfo& settings,
                                               boost::shared_ptr<SettingsProvider> provider) {
  std::string current, saved;
  // A null provider leaves both names empty, so the choice falls to the settings or the default.
  if (provider) {
    current = provider->GetCurrentGroup();
    saved = provider->GetSavedPreferredGroup();
  }
  bool remember = settings.commConf.agentCommunicationSetting.RememberCurrentGroup.value > 0;
  KOR_LINK_LOG(SvmRegistrationLog(), DEBUG,
               std::string(" bRememberCurrentGroup = ") + (remember ? "1" : "0") + " Preferred Group = " + saved +
                   " strCurrentGroup = " + current);
  std::string result;
  // Remembering an unknown group would send an empty name; in that case the saved group is tried
  // instead.
  if (remember && !current.empty()) {
    result = current;
    KOR_LINK_LOG(SvmRegistrationLog(), DEBUG, " use current group. PreferredGroup = " + saved + ", CurrentGroup = " + current);
  } else {
    result = saved;
    KOR_LINK_LOG(SvmRegistrationLog(), DEBUG, " use preferred group. PreferredGroup  = " + saved + ", CurrentGroup = " + current);
  }
  if (result.empty()) result = settings.commConf.registerClient.PreferredGroup.value;
  if (result.empty()) result = kDefaultGroup;
  return result;
}

void SVMRegistration::SetPreferredMode(const kolinkInfo::KolinkInfo& settings,
                                       boost::shared_ptr<SettingsProvider> provider,
                                       registrationInfo::RegistrationInfo& request) {
  // The known flags decide whether a mode is used at all; the value 1 is only what the variables
  // hold if the provider supplies nothing.
  int currentMode = 1, savedMode = 1;
  bool currentKnown = false, savedKnown = false;
  if (provider) {
    currentKnown = provider->GetCurrentPolicyMode(currentMode);
    savedKnown = provider->GetSavedPreferredMode(savedMode);
  }
  util::AttributeValue<int>& mode = request.agentInfo.PreferredMode;
  // With remembering off, only the saved mode counts and the current one is ignored even if known.
  // Without a saved mode, isSet becomes false, which removes the mode set by PopulateAgentInfo.
  if (settings.commConf.agentCommunicationSetting.RememberCurrentPolicyMode.value <= 0) {
    mode.value = savedMode;
    mode.isSet = savedKnown;
    KOR_LINK_LOG(SvmRegistrationLog(), DEBUG,
                 std::string(" bRememberCurrentMode = false. Preferred mode exists = ") + (savedKnown ? "1" : "0") +
                     " PreferredMode: " + std::to_string(savedMode));
  } else if (currentKnown) {
    mode.Set(currentMode);
    KOR_LINK_LOG(SvmRegistrationLog(), DEBUG, " Using current mode.  CurrentMode: " + std::to_string(currentMode));
  } else if (savedKnown) {
    mode.Set(savedMode);
    KOR_LINK_LOG(SvmRegistrationLog(), DEBUG, " Using preferred mode.  preferredMode: " + std::to_string(savedMode));
  } else {
    // Clearing the flag is needed because the request arrives with mode 1 already set.
    mode.isSet = false;
    KOR_LINK_LOG(SvmRegistrationLog(), DEBUG, " No saved policy mode.  Not adding PreferredMode to registration info. ");
  }
}

// Uses the first line only and never reports failure to the caller: a file that cannot be opened,
// an empty file and an empty first line all give the default version.
std::string SVMRegistration::ReadProductVersionFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    KOR_LINK_LOG(SvmRegistrationLog(), ERROR, "Failed to open file:" + path);
    return kDefaultProductVersion;
  }
  std::string line;
  std::getline(in, line);
  return line.empty() ? kDefaultProductVersion : line;
}

}  // namespace cve
