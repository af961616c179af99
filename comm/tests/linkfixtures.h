// Link documents as a server might send them: attributes in another order,
// elements the models do not name, layouts of their own.
#pragma once

#include <string>

namespace linkfixtures {

// Two priority blocks, certificates whose text carries CR LF, unknown
// elements and attributes.
inline std::string Kolink() {
  // The line ends inside the first certificate are character references because an XML parser
  // turns a literal CR LF into a single LF, while references keep both characters. The second
  // certificate decodes to "second & <text>". The servers differ on purpose: one has Protocol in
  // capitals, one has it in small letters with only an IPv6 address, and one has no Protocol at
  // all.
  return "<?xml version=\"1.0\"?>\n"
         "<ServerSettings DomainId=\"dom-1\" NameSpace=\"ns\" Extra=\"ignored\">"
         "<VpnEnforcer HostId=\"h\" UdpPortForEnforcer=\"5000\"/>"
         "<Unknown a=\"1\"><Deep/></Unknown>"
         "<CommConf>"
         "<ServerCertList><Certificate Name=\"c1\">-----BEGIN CERTIFICATE-----&#13;&#10;QUJD&#13;&#10;"
         "-----END CERTIFICATE-----&#13;&#10;</Certificate>"
         "<Certificate Name=\"c2\" NameSpace=\"x\">second &amp; &lt;text&gt;</Certificate></ServerCertList>"
         "<ServerList Name=\"list\">"
         "<ServerPriorityBlock Name=\"first\">"
         "<Server Protocol=\"HTTPS\" Address=\"10.0.0.1\" HttpsPort=\"8443\" HttpsVerifyCA=\"1\" VerifySignatures=\"1\"/>"
         "<Server Address=\"10.0.0.2\" HttpPort=\"8080\"/>"
         "</ServerPriorityBlock>"
         "<ServerPriorityBlock Name=\"second\"><Server AddressIpv6=\"fd00::5\" Protocol=\"http\"/></ServerPriorityBlock>"
         "</ServerList>"
         "<AgentCommunicationSetting Kcs=\"secret-key\" CommunicationMode=\"pull\" PullHeartbeatSeconds=\"120\" "
         "AlwaysConnect=\"1\" RandomizationRange=\"0\"/>"
         "<LogSetting UploadSecurityLog=\"1\" SendingLogAllowed=\"1\" MaxLogRecords=\"500\"/>"
         "<RegisterClient PreferredGroup=\"Servers\" PreferredMode=\"2\"/>"
         "</CommConf></ServerSettings>\n";
}

inline std::string Index() {
  // DependsOn holds escaped angle brackets and reads "Tidefetch<A>;Tidefetch<B>;" once parsed,
  // with a separator at the end as well. Moniker A occurs with Seq 1 directly under Tidefetch and
  // with Seq 9 inside Engine, so a reader that mixes up the levels gives a visibly different
  // result. The second file has no DeltaFlag and a negative size.
  return "<GroupIndex GroupID=\"g1\" SiteID=\"s1\" ServerID=\"srv\" Unknown=\"u\">\n"
         "  <KolinkFile LastModifiedTime=\"t\" Checksum=\"00112233445566778899aabbccddeeff\"/>\n"
         "  <Profile Checksum=\"ab\" SerialNumber=\"7\" DependsOn=\"Tidefetch&lt;A&gt;;Tidefetch&lt;B&gt;;\"/>\n"
         "  <Profile Checksum=\"second-ignored\"/>\n"
         "  <Tidefetch>\n"
         "    <File Moniker=\"A\" Seq=\"1\" DeltaFlag=\"1\" FullSize=\"100\" Checksum=\"c\"/>\n"
         "    <File Moniker=\"B\" Seq=\"2\" FullSize=\"-3\"/>\n"
         "    <Engine><File Moniker=\"A\" Seq=\"9\" DeltaFlag=\"0\"/></Engine>\n"
         "  </Tidefetch>\n"
         "  <File Moniker=\"outside\"/>\n"
         "</GroupIndex>\n";
}

// Every one of the 26 elements.
inline std::string RegInfo() {
  // The memory size is the largest signed 64-bit value, so a narrower type or a detour through
  // floating point would change it. SiteDomainName is present but empty, which differs from an
  // absent attribute. One Disk sits inside DNSs and is marked as ignored, while two stand directly
  // under QRVHostInfo, the last with only a Letter.
  return "<QRVRegData NameSpace=\"rpc\">"
         "<AgentInfo ComputerName=\"host%20one\" PreferredMode=\"1\" DomainID=\"d\" AgentType=\"501\" "
         "SiteDomainName=\"\" IsNPVDIClient=\"0\"/>"
         "<QRVHostInfo>"
         "<PublicKey Updated=\"1\" Algorithm=\"RSA\" KeySize=\"2048\">KEYTEXT</PublicKey>"
         "<NetworkIdentity HostName=\"h\" LogonUser=\"root\"/><QRVProduct Version=\"13.0.0.0\"/>"
         "<QRVOS Version=\"12\" Type=\"2\" Language=\"1033\" OsBitType=\"64-bit\"/>"
         "<Processor ProcessorType=\"cpu\" ProcessorNum=\"8\" ProcessorClock=\"2000\"/>"
         "<Memory Free=\"1\" Size=\"9223372036854775807\"/>"
         "<BIOS UUID=\"u\" Version=\"v\"/><Motherboard Manufacturer=\"m\"/><TpmDevice Id=\"3\"/>"
         "<DNSs><DNS Address=\"10.0.0.53\"/><DNS Address=\"10.0.0.54\"/><Disk Letter=\"nested-ignored\"/></DNSs>"
         "<WINSs><WINS Address=\"w\"/></WINSs><DHCPServer Address=\"10.0.0.1\"/>"
         "<QRVProfile Version=\"1\"/><QRVIDS Checksum=\"c\"/><QRVUTC Bias=\"-60\"/>"
         "<QRVNICs><QRVNIC Mac=\"aa:bb\" Ip=\"10.0.0.5\" SubnetMask=\"24\" Gateway=\"10.0.0.1\"/></QRVNICs>"
         "<CustomUserInfo Email=\"e@x\" FullName=\"F\"/><Tandem Signature=\"s\"/>"
         "<Disk Free=\"5\" Letter=\"/\" Size=\"10\"/><Disk Letter=\"/data\"/>"
         "<Firewall Status=\"1\" OnOff=\"0\"/>"
         "</QRVHostInfo></QRVRegData>";
}

inline std::string RegResult() {
  // The three handlers vary in attribute order and the last has no Version, so values must be
  // found by name and not by position. The line breaks between elements become whitespace text
  // that a reader has to pass over. The second RegResult shows whether a later element overwrites
  // the first.
  return "<QRVRegResult NameSpace=\"rpc\">\n"
         "<QRVServerVersionInfo ProductVersion=\"14.2\">\n"
         "<DataHandlerList>\n"
         "<DataHandler TechID=\"t1\" Version=\"1\"/>\n"
         "<DataHandler Version=\"2\" NameSpace=\"n\" TechID=\"t2\"/>\n"
         "<DataHandler TechID=\"t3\"/>\n"
         "</DataHandlerList></QRVServerVersionInfo>\n"
         "<RegResult NewAgent=\"1\" AgentId=\"agent-1\" GroupId=\"grp\" PolicyMode=\"2\"/>\n"
         "<RegResult AgentId=\"second-ignored\"/>\n"
         "</QRVRegResult>\n";
}

inline std::string GlobalIndex() {
  // The first GupList has an empty Checksum and the second a filled one, so a reader that looks
  // for the first non-empty value would wrongly pick "no".
  return "<GlobalIndex><GupList Checksum=\"\" FileName=\"gup.xml\" Other=\"x\"/><GupList Checksum=\"no\"/>"
         "</GlobalIndex>";
}

// The smallest of these documents: one element with one attribute and no Password.
inline std::string OmtInfo() { return "<OMTInfo><Enrollment DeviceID=\"dev-1\"/></OMTInfo>"; }

}  // namespace linkfixtures
