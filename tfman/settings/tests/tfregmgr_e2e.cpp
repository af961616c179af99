// The Tidefetch key read back through the real configuration service: a
// server profile extracted and translated into the registry, then its
// sources and proxy read with their accounts decrypted; the value types,
// missing values and failures that drop one source or fail the proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/tests/servicefixture.h"
#include "tfman/settings/credcipher.h"
#include "tfman/settings/credential.h"
#include "tfman/settings/tfpolicy.h"
#include "tfman/settings/tfregmgr.h"

namespace {

using tfman::CTfRegMgr;
using tfman::TfProxySource;
using tfman::TfSourceInfo;

// An explicit IV for the two values that are meant to fail decryption. Both are also encrypted
// under a key text other than the name or host they are read back with.
const unsigned char kOtherIvE[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The key text ties a ciphertext to its place: a source password needs the source's Name, a proxy
// account the proxy's host. Encryption uses the Defaults() constants while CTfRegMgr decrypts with
// Process(), so these tests need the two to agree.
std::string Enc(const std::string& keyText, const std::string& plain, const unsigned char* iv = nullptr) {
  return tfman::encryptCredential(tfman::CredentialKeyConstants::Defaults(), keyText, plain, iv);
}

class TfRegMgrE2e : public ServiceTest {
 protected:
  // The key is closed while the base fixture is still up. closeRegKey skips a zero handle, so a
  // test that stopped before opening the key passes through here as well.
  void TearDown() override {
    tfman::closeRegKey(holder_);
    ServiceTest::TearDown();
  }
  void SetString(const char* key, const char* name, const std::string& value) {
    HKEY k = 0;
    // A failed ASSERT leaves only this helper, not the test that called it; the test runs on
    // without the value.
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, key, &k), 0);
    // The size counts the terminating NUL, so "2" is stored as 2 bytes.
    EXPECT_EQ(RegSetValueExUtf8(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                DWORD(value.size() + 1)),
              0);
    RegCloseKey(k);
  }
  void SetDword(const char* key, const char* name, DWORD value) {
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, key, &k), 0);
    EXPECT_EQ(RegSetValueExUtf8(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    RegCloseKey(k);
  }
  void Delete(const char* key, const char* name) {
    HKEY k = 0;
    ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, key, &k), 0);
    // The result is ignored, so deleting a value that does not exist is no failure; only a missing
    // key is.
    RegDeleteValueUtf8(k, name);
    RegCloseKey(k);
  }
  // Handed by reference to each CTfRegMgr, which stores the opened key here. Managers made in the
  // same test therefore share one handle, and the fixture closes it.
  HKEY holder_ = 0;
};

constexpr char kTfKey[] = "Korvalis Bexguard\\Tidefetch";

// Five servers go in and three come out. "Odd" has an unknown URL kind and "Moved" has a password
// encrypted for the name "Another"; each is skipped without stopping the loop. "Lan" comes last
// and reads well, which decides the return value of getTfSources.
TEST_F(TfRegMgrE2e, PolicyBecomesSourcesAndProxy) {
  const std::string profile =
      "<Profile><AVPolicy/><LinuxTFPolicy Enable=\"1\" Description=\"d\">"
      "<TFContentSourceInfo TidefetchServerType=\"INTERNAL\" HttpsTrusted=\"0\" FTPMode=\"passive\">"
      "<TFCentralServer Name=\"Primary\" URL=\"HTTPS://127.0.0.1/tf\" UserName=\"u1\" Password=\"ignored\""
      " EncryptedPassword=\"" + Enc("Primary", "pw1") + "\"/>"
      "<TFCentralServer Name=\"Ftp\" URL=\"ftp://127.0.0.1:2121/c\" UserName=\"\" Password=\"pw2\"/>"
      "<TFCentralServer Name=\"Odd\" URL=\"gopher://127.0.0.1/\" UserName=\"\" Password=\"x\"/>"
      "<TFCentralServer Name=\"Moved\" URL=\"http://127.0.0.1:8080/\" UserName=\"u4\""
      " EncryptedPassword=\"" + Enc("Another", "pw4", kOtherIvE) + "\"/>"
      "<TFCentralServer Name=\"Lan\" URL=\"\\\\server\\share\" UserName=\"u5\" Password=\"pw5\"/>"
      "<TFHttpProxy Mode=\"CUSTOM\" Host=\"127.0.0.1\" Port=\"3128\" RequireAuthentication=\"1\""
      " UserName=\"" + Enc("127.0.0.1", "puser") + "\" Password=\"" + Enc("127.0.0.1", "ppass") + "\"/>"
      "</TFContentSourceInfo></LinuxTFPolicy></Profile>";
  std::string policy;
  ASSERT_EQ(tfman::extractTfPolicy(profile, &policy), 0);
  ASSERT_EQ(tfman::translateTfPolicy(policy), 0);

  CTfRegMgr mgr(holder_);
  // The constructor reports no error itself; a nonzero handle is the sign that the key was opened
  // or created.
  ASSERT_NE(holder_, 0u);
  std::string hash;
  tfman::computeTfPolicyHash(policy, &hash);
  EXPECT_EQ(mgr.setPolicyHash(hash), 0);
  std::string stored;
  EXPECT_EQ(mgr.getPolicyHash(&stored), 0);
  EXPECT_EQ(stored, hash);

  std::vector<TfSourceInfo> sources;
  EXPECT_EQ(mgr.getTfSources(&sources), 0);  // the last source read well
  ASSERT_EQ(sources.size(), 3u);  // the gopher source and the foreign password are dropped
  EXPECT_EQ(sources[0].kind, tfman::kTfHttps);
  // HttpsTrusted="0" reaches only the HTTPS source and FTPMode only the FTP one; the network path
  // keeps an empty option.
  EXPECT_EQ(sources[0].transportOption, "nontrusted");
  EXPECT_EQ(sources[0].password, "pw1");  // the encrypted password wins
  EXPECT_EQ(sources[0].userName, "u1");
  EXPECT_EQ(sources[0].url, "HTTPS://127.0.0.1/tf");
  EXPECT_EQ(sources[1].kind, tfman::kTfFtp);
  EXPECT_EQ(sources[1].transportOption, "passive");
  EXPECT_EQ(sources[1].password, "pw2");
  EXPECT_EQ(sources[2].kind, tfman::kTfNetworkPath);
  EXPECT_EQ(sources[2].transportOption, "");

  EXPECT_TRUE(mgr.isHttpProxyEnabled());
  TfProxySource proxy;
  ASSERT_EQ(mgr.getProxySource(&proxy), 0);
  EXPECT_EQ(proxy.host, "127.0.0.1");
  EXPECT_EQ(proxy.port, "3128");
  EXPECT_EQ(proxy.userName, "puser");
  EXPECT_EQ(proxy.password, "ppass");

  // A profile without an update policy changes nothing.
  ASSERT_EQ(tfman::extractTfPolicy("<Profile><AVPolicy/></Profile>", &policy), 0);
  // The -1 comes from the wrapping step, before the translator is called, so the registry still
  // holds the three sources read below.
  EXPECT_EQ(tfman::translateTfPolicy(policy), -1);
  EXPECT_EQ(mgr.getTfSources(&sources), 0);
  EXPECT_EQ(sources.size(), 3u);
}

TEST_F(TfRegMgrE2e, ValueTypesMissingValuesAndTheBuiltInList) {
  CTfRegMgr mgr(holder_);  // creates the key
  ASSERT_NE(holder_, 0u);
  // Starts with one element to show that getTfSources empties the list even when it finds nothing
  // to add.
  std::vector<TfSourceInfo> sources(1);
  EXPECT_EQ(mgr.getTfSources(&sources), 0);  // no server type: no sources
  EXPECT_TRUE(sources.empty());
  EXPECT_TRUE(mgr.isHttpProxyEnabled());  // no mode: proxy in use

  SetDword(kTfKey, "TidefetchServerType", 1);
  SetString(kTfKey, "TfSourceCount", "2");
  // The string "2" takes 2 bytes and fits the 4-byte DWORD buffer, so the query itself succeeds
  // and it is the type check that rejects it.
  EXPECT_EQ(mgr.getTfSources(&sources), tfman::kTfWrongType);
  SetDword(kTfKey, "TfSourceCount", 0);
  EXPECT_EQ(mgr.getTfSources(&sources), 0);
  EXPECT_TRUE(sources.empty());
  SetDword(kTfKey, "TfSourceCount", 1);
  // A count of 1 makes the loop try TfSource0 only. The 2 is the Win32 code for "file not found",
  // passed through from opening that subkey.
  EXPECT_EQ(mgr.getTfSources(&sources), 2);  // the subkey is missing: its error
  HKEY sub = 0;
  TfSourceInfo one;
  // A negative index is refused before the subkey handle is touched, so sub stays 0 and needs no
  // closing.
  EXPECT_EQ(mgr.getTfSource(-1, &one, sub), tfman::kTfBadIndex);

  // Type 0 selects the built-in list; the TfSourceCount of 1 left from above is not looked at.
  SetDword(kTfKey, "TidefetchServerType", 0);
  // This call makes mgr load its built-in list, before the file below exists, and keep it from
  // then on.
  EXPECT_EQ(mgr.getTfSources(&sources), 0);
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].url, "http://tf1.korvalis.invalid");
  EXPECT_EQ(sources[1].name, "http://tf2.korvalis.invalid");
  EXPECT_EQ(sources[2].url, "ftp://ftp.korvalis.invalid:21/opt/content/onramp");
  EXPECT_EQ(sources[2].description, "ftp://ftp.korvalis.invalid/opt/content/onramp");
  EXPECT_EQ(sources[2].kind, tfman::kTfFtp);
  testkit::MakeDirs("/etc/korvalis/tidefetch", 0700);
  testkit::WriteFile("/etc/korvalis/tidefetch/sources.conf", "HttpHost1=127.0.0.1:8080\n", 0600);
  // A new manager is needed to see the file, because each one loads the list once. Its constructor
  // closes the old key and puts the new handle in the shared holder_, so mgr stays usable too.
  CTfRegMgr fresh(holder_);
  EXPECT_EQ(fresh.getTfSources(&sources), 0);
  EXPECT_EQ(sources[0].url, "http://127.0.0.1:8080");
  EXPECT_EQ(sources[1].url, "http://tf2.korvalis.invalid");

  // Only isHttpProxyEnabled looks at the mode; getProxySource below reads the proxy's values
  // whether or not it is in use.
  SetDword(kTfKey, "HttpProxyMode", 0);
  EXPECT_FALSE(mgr.isHttpProxyEnabled());
  TfProxySource proxy;
  EXPECT_NE(mgr.getProxySource(&proxy), 0);  // no host
  // The host is also the key text for the account, so the values encrypted further down must use
  // "::1".
  SetString(kTfKey, "HttpProxyHost", "::1");
  SetString(kTfKey, "HttpProxyPort", "8080");
  SetString(kTfKey, "HttpProxyRequireAuthentication", "1");
  EXPECT_EQ(mgr.getProxySource(&proxy), tfman::kTfWrongType);
  SetDword(kTfKey, "HttpProxyRequireAuthentication", 1);
  EXPECT_EQ(mgr.getProxySource(&proxy), 0);  // empty account
  EXPECT_EQ(proxy.userName, "");
  // Zero or a missing type is accepted and 1 is refused, which is why the value is deleted again
  // before the account cases.
  SetDword(kTfKey, "HttpProxyAuthenticationType", 1);
  EXPECT_EQ(mgr.getProxySource(&proxy), tfman::kTfUnsupportedAuth);
  Delete(kTfKey, "HttpProxyAuthenticationType");
  // An account that does not decrypt fails the proxy (never an empty one).
  SetString(kTfKey, "HttpProxyUserName", Enc("127.0.0.1", "someone", kOtherIvE));
  EXPECT_EQ(mgr.getProxySource(&proxy), tfman::kCredCipherFailed);
  SetString(kTfKey, "HttpProxyUserName", Enc("::1", "someone"));
  // The user name now decrypts and the password then fails, so the empty userName checked below
  // shows that a half-read account is taken back.
  SetString(kTfKey, "HttpProxyPassword", "QUJD");
  EXPECT_EQ(mgr.getProxySource(&proxy), tfman::kCredStoredTooShort);
  EXPECT_EQ(proxy.userName, "");
  SetString(kTfKey, "HttpProxyPassword", Enc("::1", "pw"));
  EXPECT_EQ(mgr.getProxySource(&proxy), 0);
  EXPECT_EQ(proxy.userName, "someone");
  EXPECT_EQ(proxy.password, "pw");
}

}  // namespace
