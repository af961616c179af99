// The sealed container, the profile store ("serdef.dat", its keys and
// cache) and the profile manager with in-process plug-ins: the location
// policy equals xsltproc's output for the same stylesheet, a location name
// stays a name, invalid profiles change nothing, a refusing plug-in does not
// keep the policy from the next one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "bexutil/xmlhelper.h"
#include "comm/store/exceptions.h"
#include "orbd/logs/kologmanager.h"
#include "orbd/plugins/pluginmanager.h"
#include "orbd/profile/container.h"
#include "orbd/profile/policystylesheet.h"
#include "orbd/profile/profilekeys.h"
#include "orbd/profile/profilemanager.h"
#include "orbd/profile/profilestore.h"
#include "testkit/process.h"

namespace {

// Exercises the sealed container, the store and the manager on throwaway files, checking them
// against Python and xsltproc where an outside opinion is useful. ProfileFiles gives each test a
// fresh directory and points the store at it; ProfileApply adds a manager with two plug-ins that
// record what they receive. Store and manager are process-wide, so paths must be set before use
// and the manager destroyed before its plug-ins go. A profile travels from text through sealing
// and the file to the policy string each plug-in records, and the tests look at it at each of
// those stops.
const unsigned char kKeyT[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A failed seal is recorded with EXPECT, so the caller still runs on with whatever out holds; the
// refusal cases below mean something only if this succeeded.
std::vector<unsigned char> SealT(const std::string& text) {
  std::vector<unsigned char> out;
  EXPECT_TRUE(orb::EncryptContainer(kKeyT, 16, text, out));
  return out;
}

TEST(Container, RoundTripAndEveryRefusal) {
  // The empty document must open with true, which is why success is a separate return value and
  // not read off the text. Starting from "previous" shows that the output is replaced and not
  // appended to.
  for (const std::string& doc : {std::string(), std::string("<Profile/>"), std::string(5000, 'x')}) {
    const std::vector<unsigned char> sealed = SealT(doc);
    std::string back = "previous";
    ASSERT_TRUE(orb::DecryptContainer(kKeyT, 16, sealed, back)) << doc.size();
    EXPECT_EQ(back, doc);
  }
  const std::vector<unsigned char> good = SealT("<Profile>text</Profile>");
  // Returns a copy of the good container with a 32-bit value written least significant byte first
  // at offset at: patched(20, 1) puts 01 00 00 00 into bytes 20 to 23. Working on a copy keeps the
  // cases independent.
  auto patched = [&](size_t at, uint32_t value) {
    std::vector<unsigned char> c = good;
    for (int i = 0; i < 4; ++i) c[at + i] = static_cast<unsigned char>(value >> (8 * i));
    return c;
  };
  std::vector<unsigned char> flipped = good;
  // The container is longer than its 144-byte header, so the last byte belongs to the cipher text
  // and the header stays intact.
  flipped.back() ^= 1;
  std::vector<unsigned char> foreign = good;
  foreign[3] ^= 0x40;
  const unsigned char otherKey[16] = {9};
  // Each row spoils one thing in a container that otherwise opens, so a refusal can be put down to
  // that thing. With good.size() - 144 cipher bytes, a length of good.size() - 143 is one too
  // many; 0x80000000 is negative when read as a signed 32-bit number.
  struct {
    const char* name;
    std::vector<unsigned char> container;
    const unsigned char* key;
  } refused[] = {
      {"exactly the header", std::vector<unsigned char>(good.begin(), good.begin() + 144), kKeyT},
      {"empty", {}, kKeyT},
      {"one cipher byte changed", flipped, kKeyT},
      {"signature", foreign, kKeyT},
      {"algorithm 1", patched(20, 1), kKeyT},
      {"version 0x00200002", patched(16, 0x00200002), kKeyT},
      {"length beyond the cipher text", patched(24, uint32_t(good.size() - 143)), kKeyT},
      {"negative length", patched(24, 0x80000000u), kKeyT},
      {"wrong key", good, otherKey},
  };
  for (const auto& c : refused) {
    // A refusal must leave the output as it was, so a caller never finds half-decrypted text in
    // it.
    std::string out = "unchanged";
    EXPECT_FALSE(orb::DecryptContainer(c.key, 16, c.container, out)) << c.name;
    EXPECT_EQ(out, "unchanged") << c.name;
  }
  // The older versions check neither length nor digest.
  std::vector<unsigned char> old = patched(16, 0x00200000);
  // Bytes 24 to 27 hold the length and 28 to 43 the digest. Filled with 0xee, the length reads
  // 0xeeeeeeee, far beyond the cipher text, yet version 0x00200000 must open and return the exact
  // text, so its end cannot come from the header.
  for (int i = 24; i < 44; ++i) old[i] = 0xee;
  std::string out;
  ASSERT_TRUE(orb::DecryptContainer(kKeyT, 16, old, out));
  EXPECT_EQ(out, "<Profile>text</Profile>");
}

// In-process plug-ins: each records the policies it got and may refuse.
struct PolicyPluginT : IPlugin {
  // The answer ApplyPolicy gives. It is read at each call, so a test can change it between two
  // downloads.
  bool accept = true;
  std::vector<std::string> policies;
  bool Initialize(IInterfaceContainer*) override { return true; }
  bool Terminate() override { return true; }
  bool ApplyPolicy(const char* policy) override {
    // Recorded before the answer is given, so a refused policy is counted too. The text is copied
    // into a string, which needs a non-null pointer and does not depend on the caller's buffer
    // afterwards.
    policies.push_back(policy);
    return accept;
  }
  // Returns null, so FreeOpstate has nothing to release.
  char* GetOpstate(bool) override { return nullptr; }
  void FreeOpstate(char*) override {}
};

// Stands in for the plug-in directory: the count and interface calls are answered from a fixed
// list, in the order given. The pointers are borrowed, so the plug-ins must outlive this object.
class PolicyPluginsT : public orb::PluginManager {
 public:
  explicit PolicyPluginsT(std::vector<PolicyPluginT*> plugins) : PluginManager(nullptr, nullptr), plugins_(plugins) {}
  int GetPluginCount() override { return int(plugins_.size()); }
  // An index past the end gives null: with two plug-ins, 0 and 1 give an object and 2 gives null.
  IPlugin* GetPluginInterface(unsigned i) override { return i < plugins_.size() ? plugins_[i] : nullptr; }
  const PluginInformation* GetPluginInfo(unsigned) override { return nullptr; }

 private:
  std::vector<PolicyPluginT*> plugins_;
};

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/orbprofXXXXXX";
    // A fatal failure here skips the test body, but TearDown still runs; dir_ is then empty and rm
    // gets no path to delete.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/serdef.dat";
    keys_ = dir_ + "/profile.keys";
    // Also drops the cached text and keys, so a profile saved by the test before cannot answer for
    // this one. The key file does not exist until a test writes it.
    orb::ProfileStore::SetPaths(file_, keys_);
    ASSERT_TRUE(util::XmlHelper::initxslt());
  }
  void TearDown() override {
    // Comes first, while the plug-ins the manager was given are still alive: a derived fixture's
    // members are destroyed only after TearDown. It also runs in tests that never created a
    // manager.
    orb::ProfileManager::Destroy();
    orb::ProfileStore::SetPaths("", "");
    (void)system(("rm -rf " + dir_).c_str());
  }
  // A file that cannot be opened reads as an empty string, without an error.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    // The unnamed stream is closed at the end of this statement, so the bytes are written out
    // before the mode changes. An existing file is truncated first.
    std::ofstream(path, std::ios::binary) << text;
    // Set explicitly because the mode of a newly created file depends on the umask.
    chmod(path.c_str(), mode);
  }
  // Returns what the command printed to standard output. A failure is put in front of it, so an
  // exact comparison fails and shows why; the number is the raw wait status, so exit code 1
  // appears as "(failed 256)".
  std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "(not run)";
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int status = pclose(pipe);
    return status == 0 ? out : "(failed " + std::to_string(status) + ") " + out;
  }
  std::string dir_, file_, keys_;
};

// Holds the cases the tests look for: two locations named Office, a link of an unlisted type, an
// unlisted element and a location name full of quotes. MaxSecurityLogDays is left out so that its
// field must read as absent. Tests compare the text byte for byte, so even a change of blanks
// counts, and a changed name must be followed in the expectations.
const char kProfileT[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Profile NameSpace=\"rpc\" Extra=\"e\">\n"
    "  <SerialNumber>ABCD-0042</SerialNumber>\n"
    "  <GroupInfo Name=\"Servers\" Path=\"My Company\\Servers\" Description=\"d\"/>\n"
    "  <Version>12</Version>\n"
    "  <Log MaxSystemLogSize=\"65536\" MaxSystemLogDays=\"30\" MaxSecurityLogSize=\"-7\"/>\n"
    "  <DefaultLocation>Office</DefaultLocation>\n"
    "  <AVPolicy Root=\"1\"><Scan on=\"1\"/><!-- kept --></AVPolicy>\n"
    "  <Unlisted/>\n"
    "  <GlobalGroups>\n"
    "    <Zone1><SecuritySetting Name=\"S1\"><v>sec</v></SecuritySetting>"
    "<HPPPolicy Name=\"H1\"><v>hpp &amp; more</v></HPPPolicy><GEHPolicy Name=\"G1\"><v>geh</v></GEHPolicy></Zone1>\n"
    "  </GlobalGroups>\n"
    "  <Locations>\n"
    "    <Location Name=\"Office\"><KorProtectPolicy A=\"1\"/>"
    "<Link Zone=\"Zone1\" Type=\"GEHPolicy\">G1</Link><Link Zone=\"Zone1\" Type=\"Other\">G1</Link>"
    "<HPPPolicyLink>H1</HPPPolicyLink><LocalSecuritySettingLink>S1</LocalSecuritySettingLink></Location>\n"
    "    <Location Name=\"Office\"><LinuxTFPolicy B=\"2\"/></Location>\n"
    "    <Location Name=\"Home\"><AVPolicy Home=\"1\"/></Location>\n"
    "    <Location Name=\"x' or document('/etc/shadow') or '\"><AVVirusDefOptions Odd=\"1\"/></Location>\n"
    "  </Locations>\n"
    "</Profile>\n";

TEST_F(ProfileFiles, SaveWritesASealed0600FileThatAnIndependentReaderChecks) {
  orb::ProfileStore::SaveRaw(kProfileT);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits besides the permissions, so an extra bit fails the
  // test as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file stays behind.
  EXPECT_EQ(Run("ls -A " + dir_), "serdef.dat\n");
  // Unpacks the header without the program's own code, so a layout mistake shared by sealing and
  // opening would still show. The format is little-endian without padding: 16 + 4 + 4 + 4 + 16 +
  // 100 = 144 bytes. It does not decrypt; it checks length and digest against the plain text. A
  // failed assert ends Python with an error, which Run puts into its result.
  const std::string reader =
      "import hashlib,struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "sig,ver,alg,n,dig,res=struct.unpack_from('<16sIII16s100s',d,0)\n"
      "text=open(sys.argv[2],'rb').read()\n"
      "assert sig==bytes.fromhex('2d5c3e05a85c2c4bac953bf4f2e1bbb5'),sig\n"
      "assert ver==0x00300000 and alg==2,(ver,alg)\n"
      "assert n==len(text) and dig==hashlib.md5(text).digest() and res==bytes(100)\n"
      "assert len(d)-144>=n\n"
      "print('ok',n)\n";
  // These helper files are written only after the directory listing above, which must show the
  // sealed file alone.
  Write(dir_ + "/reader.py", reader);
  Write(dir_ + "/plain", kProfileT);
  EXPECT_EQ(Run("python3 " + dir_ + "/reader.py " + file_ + " " + dir_ + "/plain"),
            "ok " + std::to_string(strlen(kProfileT)) + "\n");

  // A fresh process view reads it back whole.
  orb::ProfileStore::ResetCache();
  const orb::ProfileInfo info = orb::ProfileStore::GetInfo();
  EXPECT_EQ(orb::ProfileStore::GetText(), kProfileT);
  crypto::MD5Digest md5;
  // The checksum covers the plain text and not the sealed bytes, so it does not depend on the key.
  EXPECT_EQ(orb::ProfileStore::GetChecksum(), util::BinaryToHex(md5.Digest(kProfileT, strlen(kProfileT))));
  EXPECT_EQ(info.nameSpace.value, "rpc");
  EXPECT_EQ(info.serialNumber.value, "ABCD-0042");
  EXPECT_EQ(info.groupName.value, "Servers");
  EXPECT_EQ(info.groupPath.value, "My Company\\Servers");
  EXPECT_EQ(info.version.value, "12");
  EXPECT_EQ(info.defaultLocation.value, "Office");
  EXPECT_EQ(info.log[0].value, 65536);
  EXPECT_EQ(info.log[2].value, -7);
  EXPECT_TRUE(info.log[2].present);
  // Index 3 is MaxSecurityLogDays, which the profile omits. The value alone would look like a
  // stored 0; the present flag is what tells the two apart.
  EXPECT_EQ(info.log[3].value, 0);
  EXPECT_FALSE(info.log[3].present);
}

TEST_F(ProfileFiles, InvalidProfilesAndDamagedFilesChangeNothing) {
  // Nothing stored: an empty record, no checksum.
  EXPECT_THROW(orb::ProfileStore::Load(), util::IOException);
  // The same missing file that makes Load throw gives an empty record here, so callers must look
  // at the present flags.
  EXPECT_EQ(orb::ProfileStore::GetInfo().serialNumber.present, false);
  orb::ProfileStore::SaveRaw(kProfileT);
  const std::string stored = Read(file_);
  // The first and third are no XML, the second has a root that differs by case alone. The last
  // parses and has the right root but fails when "big" is turned into a number, so the fields must
  // be bound before the file is written.
  for (const char* bad : {"not xml at all", "<profile><SerialNumber>1</SerialNumber></profile>", "",
                                "<Profile><Log MaxSystemLogSize=\"big\"/></Profile>"}) {
    EXPECT_ANY_THROW(orb::ProfileStore::SaveRaw(bad)) << bad;
    EXPECT_EQ(Read(file_), stored) << bad;
    EXPECT_EQ(orb::ProfileStore::GetText(), kProfileT) << bad;
  }
  // The general loop above accepts whatever is thrown; this pins the type for a wrong root.
  EXPECT_THROW(orb::ProfileStore::SaveRaw("<profile/>"), util::XMLRootNodeMismatchException);
  // Damaged files are cipher errors, not missing files.
  for (const std::string& damaged : {std::string(), std::string(144, 'x'), stored.substr(0, stored.size() - 1)}) {
    Write(file_, damaged);
    // Without this the profile saved above would still be in the cache.
    orb::ProfileStore::ResetCache();
    EXPECT_THROW(orb::ProfileStore::Load(), crypto::CryptException) << damaged.size();
  }
}

TEST_F(ProfileFiles, KeysComeFromARootOnlyKeyFileDefaultingToTheBuiltInOnes) {
  const orb::ProfileKeys defaults = orb::ProfileKeys::Defaults();
  EXPECT_EQ(util::BinaryToHex(defaults.profileKey), "5e17c2a93d84f06b21d79c48e30ab672");
  EXPECT_EQ(defaults.recoveryKey.size(), 32u);
  // A file sealed under the default key by an earlier run still opens.
  std::vector<unsigned char> sealed;
  // Seals without the store, so reading it back through GetInfo shows that the store uses this
  // same key when there is no key file.
  ASSERT_TRUE(orb::EncryptProfileData(defaults.profileKey.data(), 16, kProfileT, sealed));
  Write(file_, std::string(sealed.begin(), sealed.end()));
  orb::ProfileStore::ResetCache();
  EXPECT_EQ(orb::ProfileStore::GetInfo().serialNumber.value, "ABCD-0042");

  const std::string key = "00112233445566778899aabbccddeeff";
  // Names one of the two keys after a comment line. The named key replaces its default and the
  // other keeps its own, as the next two checks show.
  Write(keys_, "# site key\nProfileKey=" + key + "\n");
  EXPECT_EQ(util::BinaryToHex(orb::ProfileKeys::Load(keys_).profileKey), key);
  EXPECT_EQ(orb::ProfileKeys::Load(keys_).recoveryKey, defaults.recoveryKey);
  // Giving a file to another owner needs root. Each step puts the previous fault right first, so
  // mode and owner are tested one at a time.
  if (geteuid() == 0) {
    chmod(keys_.c_str(), 0644);
    EXPECT_EQ(orb::ProfileKeys::Load(keys_).profileKey, defaults.profileKey) << "readable by others";
    chmod(keys_.c_str(), 0600);
    ASSERT_EQ(chown(keys_.c_str(), 65534, 0), 0);
    EXPECT_EQ(orb::ProfileKeys::Load(keys_).profileKey, defaults.profileKey) << "not root's";
    ASSERT_EQ(chown(keys_.c_str(), 0, 0), 0);
  }
  // Two bytes in place of sixteen. Owner and mode are in order again, which leaves the length as
  // the reason for falling back to the default.
  Write(keys_, "ProfileKey=0011\n");
  EXPECT_EQ(orb::ProfileKeys::Load(keys_).profileKey, defaults.profileKey) << "short key";
  ASSERT_EQ(symlink(keys_.c_str(), (dir_ + "/link.keys").c_str()), 0);
  // The link's target now holds a full key that would be accepted under its own path, so the link
  // itself is the reason for the refusal.
  Write(keys_, "ProfileKey=" + key + "\n");
  EXPECT_EQ(orb::ProfileKeys::Load(dir_ + "/link.keys").profileKey, defaults.profileKey) << "a link";

  // With the site key, saves seal under it.
  orb::ProfileStore::SetPaths(file_, keys_);
  orb::ProfileStore::SaveRaw("<Profile><SerialNumber>7</SerialNumber></Profile>");
  const std::string text = Read(file_);
  std::string plain;
  EXPECT_TRUE(orb::DecryptProfileData(util::HexToBinary(key).data(), 16,
                                      std::vector<unsigned char>(text.begin(), text.end()), plain));
}

class ProfileApply : public ProfileFiles {
 protected:
  void SetUp() override {
    // Must run first, since the manager works on the store whose paths are set there.
    ProfileFiles::SetUp();
    plugins_ = std::make_unique<PolicyPluginsT>(std::vector<PolicyPluginT*>{&first_, &second_});
    manager_ = orb::ProfileManager::Create(plugins_.get());
  }
  // xsltproc on the stylesheet this build uses, with the location as its
  // string parameter.
  std::string XsltprocT(const std::string& location) {
    // The location goes through a file and a quoted command substitution, so the shell does not
    // interpret quotes in the name; trailing newlines would be lost. With --stringparam xsltproc
    // takes the value as a string and not as an XPath expression.
    Write(dir_ + "/policy.xsl", orb::PolicyStylesheet());
    Write(dir_ + "/profile.xml", kProfileT);
    Write(dir_ + "/location", location);
    return Run("xsltproc --nonet --stringparam " + std::string(orb::kLocationParameter) + " \"$(cat " + dir_ +
               "/location)\" " + dir_ + "/policy.xsl " + dir_ + "/profile.xml");
  }
  std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
  // Declared before plugins_, which keeps pointers to them, so they are destroyed after it.
  PolicyPluginT first_, second_;
  std::unique_ptr<PolicyPluginsT> plugins_;
  // Not owned: Create hands it out and ProfileManager::Destroy ends it. A test that restarts the
  // manager must assign it again.
  orb::ProfileManager* manager_ = nullptr;
};

TEST_F(ProfileApply, EveryPluginGetsXsltprocsPolicyForTheDefaultLocation) {
  if (system("command -v xsltproc >/dev/null 2>&1") != 0) GTEST_SKIP() << "xsltproc is not installed";
  ASSERT_TRUE(manager_->ApplyDownloadedProfile(Bytes(kProfileT), true));
  ASSERT_EQ(first_.policies.size(), 1u);
  ASSERT_EQ(second_.policies, first_.policies);
  const std::string policy = first_.policies[0];
  EXPECT_EQ(policy, XsltprocT("Office"));
  // Root attributes, root policies, both "Office" locations, links resolved
  // (a listed type only), nothing of other locations or unlisted elements
  // (a security-setting link is no policy element).
  for (const char* part : {"NameSpace=\"rpc\"", "<SerialNumber>ABCD-0042</SerialNumber>", "<Scan on=\"1\"/>",
                           "<KorProtectPolicy A=\"1\"/>", "<LinuxTFPolicy B=\"2\"/>", "<v>geh</v>",
                           "<v>hpp &amp; more</v>"})
    EXPECT_NE(policy.find(part), std::string::npos) << part << "\n" << policy;
  // "Locations" and "GlobalGroups" are looked for because links must be replaced by what they
  // point to, without their containers being copied along.
  for (const char* part : {"Home", "Unlisted", "Odd", "Locations", "GlobalGroups", "Other", "<v>sec</v>"})
    EXPECT_EQ(policy.find(part), std::string::npos) << part << "\n" << policy;
  EXPECT_EQ(manager_->GetCurrentLocation(), "Office");
  EXPECT_EQ(manager_->GetProfileSerialNumber(), "ABCD-0042");
  EXPECT_EQ(manager_->GetProfileVersion(), "12");
  EXPECT_EQ(manager_->GetProfileGroupPathName(), "My Company\\Servers");
  EXPECT_EQ(manager_->GetProfileGroupName(), "Servers");
  EXPECT_EQ(manager_->GetProfileChecksum(), orb::ProfileStore::GetChecksum());

  // Restarted: the stored profile is applied again, same policy.
  orb::ProfileManager::Destroy();
  // Destroying the manager does not empty the store's cache. Resetting it makes the restart depend
  // on the file.
  orb::ProfileStore::ResetCache();
  manager_ = orb::ProfileManager::Create(plugins_.get());
  ASSERT_TRUE(manager_->LoadAndValidateLocalProfile(""));
  // The plug-ins outlive the manager, so the policy of the restart is added to the one from the
  // download.
  ASSERT_EQ(first_.policies.size(), 2u);
  EXPECT_EQ(first_.policies[1], policy);
}

TEST_F(ProfileApply, ALocationNameWithMarkupStaysAName) {
  if (system("command -v xsltproc >/dev/null 2>&1") != 0) GTEST_SKIP() << "xsltproc is not installed";
  // The name is compared as a string: it selects its own location and
  // reads no file.
  const std::string odd = "x' or document('/etc/shadow') or '";
  std::string profile = kProfileT;
  // Only the opening tag and the name are replaced; the closing tag stays. Each &apos; becomes a
  // plain quote when parsed, which gives exactly the name in odd.
  profile.replace(profile.find("<DefaultLocation>Office"), strlen("<DefaultLocation>Office"),
                  "<DefaultLocation>" + std::string("x&apos; or document(&apos;/etc/shadow&apos;) or &apos;"));
  ASSERT_TRUE(manager_->ApplyDownloadedProfile(Bytes(profile), true));
  EXPECT_EQ(manager_->GetCurrentLocation(), odd);
  ASSERT_EQ(first_.policies.size(), 1u);
  const std::string& policy = first_.policies[0];
  EXPECT_NE(policy.find("<AVVirusDefOptions Odd=\"1\"/>"), std::string::npos) << policy;
  // This element belongs to Office. Were the quotes to end a literal in the expression, the
  // condition could hold for other locations too and bring it in.
  EXPECT_EQ(policy.find("KorProtectPolicy"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("root:"), std::string::npos) << policy;
  // A location name that is stylesheet markup does not change the
  // stylesheet: the text the plug-ins' policy comes from never holds it.
  EXPECT_EQ(orb::PolicyStylesheet().find("shadow"), std::string::npos);
}

TEST_F(ProfileApply, InvalidDownloadsLeaveStoreLocationAndPluginsAlone) {
  ASSERT_TRUE(manager_->ApplyDownloadedProfile(Bytes(kProfileT), true));
  const std::string stored = Read(file_);
  // The second text is well-formed and names Home, so a location taken over before the root is
  // checked would show up below.
  for (const char* bad : {"not xml", "<profile><DefaultLocation>Home</DefaultLocation></profile>", ""}) {
    EXPECT_FALSE(manager_->ApplyDownloadedProfile(Bytes(bad), true)) << bad;
    EXPECT_EQ(Read(file_), stored);
    EXPECT_EQ(manager_->GetCurrentLocation(), "Office");
    EXPECT_EQ(first_.policies.size(), 1u);
    EXPECT_EQ(second_.policies.size(), 1u);
  }
}

TEST_F(ProfileApply, ARefusingPluginDoesNotKeepThePolicyFromTheNext) {
  first_.accept = false;
  // One refusal makes the whole call false, although the second plug-in accepted the policy.
  EXPECT_FALSE(manager_->ApplyDownloadedProfile(Bytes(kProfileT), true));
  EXPECT_EQ(first_.policies.size(), 1u);
  ASSERT_EQ(second_.policies.size(), 1u);
  EXPECT_EQ(second_.policies[0], first_.policies[0]);
  // The profile stays stored.
  EXPECT_EQ(manager_->GetProfileSerialNumber(), "ABCD-0042");
  // Applying the stored profile again asks both plug-ins again, so the first one's refusal counts
  // anew and the second gets its second policy.
  EXPECT_FALSE(manager_->LoadAndValidateLocalProfile(""));
  EXPECT_EQ(second_.policies.size(), 2u);
}

TEST_F(ProfileApply, StartWithoutProfileOrWithARecoveryKeyFile) {
  // Having no profile yet is a normal start and gives true, with no policy sent.
  EXPECT_TRUE(manager_->LoadAndValidateLocalProfile(""));
  EXPECT_TRUE(first_.policies.empty());
  EXPECT_EQ(manager_->GetProfileChecksum(), "");
  EXPECT_EQ(manager_->GetProfileSerialNumber(), "");
  // A file sealed under the recovery key is read with it and sealed again
  // under the profile key.
  const orb::ProfileKeys keys = orb::ProfileKeys::Defaults();
  std::vector<unsigned char> sealed;
  ASSERT_TRUE(orb::EncryptProfileData(keys.recoveryKey.data(), 32, kProfileT, sealed));
  Write(file_, std::string(sealed.begin(), sealed.end()));
  orb::ProfileStore::ResetCache();
  EXPECT_TRUE(manager_->LoadAndValidateLocalProfile(""));
  EXPECT_EQ(first_.policies.size(), 1u);
  const std::string text = Read(file_);
  std::string plain;
  // Opening the file directly with the profile key proves that it was rewritten: before the load
  // it was sealed under the 32-byte recovery key.
  EXPECT_TRUE(orb::DecryptProfileData(keys.profileKey.data(), 16, std::vector<unsigned char>(text.begin(), text.end()),
                                      plain));
  EXPECT_EQ(plain, kProfileT);
  // A file no key opens: loading fails, nothing applied.
  Write(file_, std::string(300, 'z'));
  orb::ProfileStore::ResetCache();
  EXPECT_FALSE(manager_->LoadAndValidateLocalProfile(""));
  EXPECT_EQ(first_.policies.size(), 1u);
}

struct LogPathsT : IPathProvider {
  std::string dir;
  // Index 1 is the directory under which the log appears as Logs/syslog.log; other indexes give an
  // empty path. The pointer is good as long as dir is unchanged.
  const char* GetPath(int index) override { return index == 1 ? dir.c_str() : ""; }
};

TEST_F(ProfileApply, EachDownloadWritesItsPolicyEvents) {
  LogPathsT paths;
  paths.dir = dir_;
  ASSERT_NE(orb::KoLogManager::CreateKoLog(&paths, nullptr), nullptr);
  // (Each profile keeps the system log's size, so no record is dropped.)
  ASSERT_TRUE(manager_->ApplyDownloadedProfile(Bytes(kProfileT), true));
  // The wrong root is refused before the policy counts as received, so this adds a single event.
  EXPECT_FALSE(manager_->ApplyDownloadedProfile(Bytes("<profile/>"), true));
  // Without a serial number the messages use their other wording. The location is still Office, so
  // no change of location is logged.
  ASSERT_TRUE(manager_->ApplyDownloadedProfile(Bytes("<Profile><Log MaxSystemLogSize=\"65536\" MaxSystemLogDays=\"30\"/><DefaultLocation>Office</DefaultLocation></Profile>"), true));
  first_.accept = false;
  // Without a default location the current one becomes empty, hence the event ending in "to ."
  // below. The first plug-in's refusal then replaces the success event.
  EXPECT_FALSE(manager_->ApplyDownloadedProfile(Bytes("<Profile><SerialNumber>9</SerialNumber><Log MaxSystemLogSize=\"65536\" MaxSystemLogDays=\"30\"/></Profile>"), true));
  // The log is closed down before another process reads its file.
  orb::KoLogManager::DeleteKoLog();
  const testkit::RunResult dump = testkit::Run({testkit::ProgramPath("kologtool"), "dump", dir_ + "/Logs/syslog.log"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::vector<std::string> events;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    // Fields up to index 6 are used below, so lines with fewer than seven are passed over.
    if (fields.size() < 7) continue;
    for (char& c : fields[2]) c = char(toupper(static_cast<unsigned char>(c)));
    // The fifth column is read as hexadecimal and printed as decimal, so its leading zeros do not
    // matter: "02" and "2" both give 2.
    events.push_back(fields[2] + " " + std::to_string(std::stoul(fields[4], nullptr, 16)) + " " + fields[6]);
  }
  const std::string refused = "12070308 2 Korvalis Management Client cannot apply the policy from Korvalis Bexguard Manager.";
  // The whole list is compared, so order and number count too. The four downloads give 3, 1, 2 and
  // 3 events, nine in all.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "12070306 0 Received a new policy with serial number ABCD-0042 from Korvalis Bexguard Manager.",
                        "1207020E 0 Location has been changed to Office.",
                        "12070307 0 Applied new policy with serial number ABCD-0042 successfully.",
                        refused,
                        "12070306 0 Received a new policy from Korvalis Bexguard Manager.",
                        "12070307 0 Applied new policy from Korvalis Bexguard Manager successfully.",
                        "12070306 0 Received a new policy with serial number 9 from Korvalis Bexguard Manager.",
                        "1207020E 0 Location has been changed to .",
                        refused,
                    }))
      << dump.out;
}

}  // namespace
