// The catalog's update callbacks called directly on set directories signed
// here: the machine's section (the appliance one when the configuration says
// so), numbered entries without gaps, and what a bad entry gives. Nothing
// runs for a set whose signatures were not checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "definitions/defutils.h"
#include "definitions/signing/digest.h"
#include "testkit/defsets.h"
#include "testkit/process.h"

namespace callbacks_e2e {
namespace {

namespace fs = std::filesystem;

// Lies under the BaseDir that both configuration files of the test name, so the path and those
// files have to change together.
const std::string kDefs = "/opt/Korvalis/virusdefs";
// The test module opens this same path as a literal of its own. If the two differ, Calls finds no
// file and the cases that expect a call fail.
const std::string kCallbackLog = "/run/defcallback.log";

// Gives the digest as lower-case hex, two digits a byte, or an empty string when the file cannot
// be digested. The caller does not check for that, so the guard would then carry an empty SHA256
// value.
std::string Sha256(const std::string& path) {
  unsigned char digest[32];
  // Goes in as the room in the buffer. The loop below relies on it holding the digest's length
  // after the call.
  unsigned size = sizeof digest;
  if (openssl_cpp::ComputeFileDigest(2, path.c_str(), digest, &size) != 0) return "";
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// A set holding the test module as cb.so and bin/cb.so (with bytes added
// when told), whose catalog lists cb.so as a hub file and carries
// `callbacks` (sections and entries), signed with the build's throw-away
// signer unless told otherwise. Guard entries are named by last component.
std::string MakeSet(const std::string& name, const std::string& callbacks, bool sign, bool changeSub) {
  const std::string dir = kDefs + "/" + name;
  fs::create_directories(dir + "/bin");
  // Overwriting lets the test run again over the directories of an earlier run. Without it
  // copy_file throws when the target exists.
  fs::copy_file(KOR_TEST_CALLBACK, dir + "/cb.so", fs::copy_options::overwrite_existing);
  fs::copy_file(KOR_TEST_CALLBACK, dir + "/bin/cb.so", fs::copy_options::overwrite_existing);
  // Appended to the copy in bin only, so cb.so in the set's root still matches its digest in the
  // guard.
  if (changeSub) std::ofstream(dir + "/bin/cb.so", std::ios::app | std::ios::binary) << "tail";
  testkit::WriteFile(dir + "/catalog.dat",
                     "[Binary Hub Files - Common]\ncb.so\ndefs.grd\ndefs.sig\n\n" + callbacks);
  // An unsigned set stops here with its catalog and libraries written, but without a guard or a
  // signature from this call.
  if (!sign) return dir;
  std::string guard;
  // The catalog must be on disk by now, as its digest is taken from the file. bin/cb.so gets no
  // section: it is checked under the name cb.so, which is why the unchanged copy passes and the
  // one with the tail does not.
  for (const char* file : {"catalog.dat", "cb.so"})
    guard += std::string("[File-") + file + "]\nSHA256=" + Sha256(dir + "/" + file) + "\n";
  testkit::WriteFile(dir + "/defs.grd", guard);
  const std::string trust = testkit::DefsSignerDir();
  // The signature is detached and goes into defs.sig. With -binary openssl signs the bytes of
  // defs.grd as they are, without turning line ends into their mail form.
  testkit::RunResult signed_ = testkit::Run({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in",
                                             dir + "/defs.grd", "-signer", trust + "/signer.pem", "-inkey",
                                             trust + "/signer.key", "-out", dir + "/defs.sig"});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns a string.
  EXPECT_EQ(signed_.status, 0) << signed_.err;
  return dir;
}

// Reads the log and removes it, so each case sees its own calls alone. When no callback ran there
// is no file: the stream yields no lines and remove does not mind.
std::vector<std::string> Calls() {
  std::vector<std::string> lines;
  std::ifstream in(kCallbackLog);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(kCallbackLog);
  return lines;
}

TEST(CatalogCallbacks, SectionsEntriesAndResults) {
  if (testkit::DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
  testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
  // Differs from the file above in the QPA key alone, which is what moves the last case to the
  // appliance section.
  testkit::WriteFile("/etc/qpa.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\nQPA=1\n");
  fs::create_directories(kDefs);
  const std::string x64 = "[Callbacks - Linux_x64]\n";
  // Rows are filled by position and the fields left out keep their defaults. The unsigned row, for
  // example, ends with false for sign and so still uses the plain configuration and an unchanged
  // bin/cb.so.
  struct Case {
    const char* what;
    std::string callbacks;
    DuResult result;
    std::vector<std::string> ran;  // the type argument of each call, in order
    bool sign = true;
    const char* config = "/etc/Korvalis.conf";
    bool changeSub = false;
  };
  // An empty list of calls matters as much as the result: it shows that the entry was refused
  // before its function ran. The last row puts TestAbort in the plain section, so running that one
  // by mistake would change the result.
  const Case cases[] = {
      {"no entries", "[Callbacks - Linux_x64]\n", DU_S_OK, {}},
      {"entries 1 and 3 without 2",
       x64 + "UpdateEx1Shlib=cb.so\nUpdateEx1Func=TestUpdate\nUpdateEx3Shlib=cb.so\nUpdateEx3Func=TestUpdate\n",
       DU_S_OK, {"virusdefs"}},
      {"a restart asked for, then the next entry",
       x64 + "UpdateEx1Shlib=cb.so\nUpdateEx1Func=TestReboot\nUpdateEx2Shlib=cb.so\nUpdateEx2Func=TestUpdate\n",
       DU_S_OK, {"virusdefs", "virusdefs"}},
      {"an abort stops the entries",
       x64 + "UpdateEx1Shlib=cb.so\nUpdateEx1Func=TestAbort\nUpdateEx2Shlib=cb.so\nUpdateEx2Func=TestUpdate\n",
       DU_E_CATALOG_CALLBACK_ABORT, {"virusdefs"}},
      {"no function key", x64 + "UpdateEx1Shlib=cb.so\n", DU_E_CATALOG_CALLBACK_MISSING_FUNC, {}},
      {"a function not exported", x64 + "UpdateEx1Shlib=cb.so\nUpdateEx1Func=Nothing\n",
       DU_E_CATALOG_CALLBACK_MISSING_FUNC, {}},
      {"a library not in the set", x64 + "UpdateEx1Shlib=none.so\nUpdateEx1Func=TestUpdate\n",
       DU_E_CATALOG_CALLBACK_MISSING_DLL, {}},
      {"a library outside the set", x64 + "UpdateEx1Shlib=../cb.so\nUpdateEx1Func=TestUpdate\n",
       DU_E_CATALOG_CALLBACK_MISSING_DLL, {}},
      {"an absolute library path", x64 + "UpdateEx1Shlib=" KOR_TEST_CALLBACK "\nUpdateEx1Func=TestUpdate\n",
       DU_E_CATALOG_CALLBACK_MISSING_DLL, {}},
      {"a library in a subdirectory", x64 + "UpdateEx1Shlib=bin/cb.so\nUpdateEx1Func=TestUpdate\n", DU_S_OK,
       {"virusdefs"}},
      // The copy does not match the guard's digest for its name.
      {"a library changed after signing", x64 + "UpdateEx1Shlib=bin/cb.so\nUpdateEx1Func=TestUpdate\n",
       DU_E_CATALOG_CALLBACK_ABORT, {}, true, "/etc/Korvalis.conf", true},
      {"unsigned set", x64 + "UpdateEx1Shlib=cb.so\nUpdateEx1Func=TestUpdate\n", DU_E_CATALOG_CALLBACK_ABORT, {},
       false},
      {"appliance: only its own section",
       x64 + "UpdateEx1Shlib=cb.so\nUpdateEx1Func=TestAbort\n[Callbacks - QPA - Linux_x64]\nUpdateEx1Shlib=cb.so\n"
             "UpdateEx1Func=TestUpdate\n",
       DU_S_OK, {"virusdefs"}, true, "/etc/qpa.conf"},
  };
  int n = 0;
  for (const Case& c : cases) {
    char name[32];
    // A new directory for each case, from 20240101.001 on, so that no file of one case is seen by
    // the next.
    snprintf(name, sizeof name, "20240101.%03d", ++n);
    const std::string dir = MakeSet(name, c.callbacks, c.sign, c.changeSub);
    // Built anew for each case because the configuration is chosen in the constructor.
    CDefUtils utils(c.config);
    EXPECT_EQ(utils.CallUpdateExCallbacks(dir.c_str(), false), c.result) << c.what;
    std::vector<std::string> calls = Calls();
    // Must be fatal: the loop below indexes c.ran by the number of logged lines.
    ASSERT_EQ(calls.size(), c.ran.size()) << c.what;
    // The process number at the start of a line is not known here, so the search begins at the
    // first bar. The second case looks for "|/opt/Korvalis/virusdefs/20240101.002|0|virusdefs|0".
    for (size_t i = 0; i < calls.size(); ++i)
      EXPECT_NE(calls[i].find("|" + dir + "|0|" + c.ran[i] + "|0"), std::string::npos) << c.what << ": " << calls[i];
  }
  // After all cases, failed ones included, nothing may be left in this directory. is_empty throws
  // when the path does not exist, so the directory itself has to be there.
  EXPECT_TRUE(fs::is_empty("/opt/Korvalis/lib/defcallbacks"));
}

}  // namespace
}  // namespace callbacks_e2e
