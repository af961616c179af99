// The authenticity check of definition sets made at test time, signed by
// the build tree's throw-away signer (below the built-in second anchor) or by
// certificates made here, and the catalog walks it rests on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "definitions/defutils.h"
#include "definitions/signing/digest.h"
#include "definitions/signing/tests/pkitest.h"
#include "definitions/tests/storefixture.h"
#include "testkit/process.h"

namespace {

using deftest::Read;
using deftest::Write;
using pkitest::Identity;

// A file that cannot be opened leaves its half of the identity null instead of failing; the
// fixture's SetUp relies on this to recognise a build without throw-away keys.
Identity LoadIdentity(const std::string& cert, const std::string& key) {
  FILE* keyFile = fopen(key.c_str(), "r");
  FILE* certFile = fopen(cert.c_str(), "r");
  Identity id;
  if (keyFile != nullptr) id.key.reset(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
  if (certFile != nullptr) id.cert.reset(PEM_read_X509(certFile, nullptr, nullptr, nullptr));
  if (keyFile != nullptr) fclose(keyFile);
  if (certFile != nullptr) fclose(certFile);
  return id;
}

// The index selects the algorithm: this file's guards use 2 for SHA256 lines and 1 for a SHA1
// line. A digest that cannot be computed gives "", which Guard would write as an empty value.
std::string FileDigest(const std::string& path, unsigned index) {
  unsigned char digest[32];
  unsigned size = sizeof digest;
  if (openssl_cpp::ComputeFileDigest(index, path.c_str(), digest, &size) != 0) return "";
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  Write(path, std::string(bytes.begin(), bytes.end()));
}

// A set: two definitions files, its catalog, and a guard over them all.
struct SetMaker {
  std::string dir;
  // Held by reference, so the identity must outlive the SetMaker; the test passes the fixture's
  // signer_.
  const Identity& signer;

  void Files() const {
    Write(dir + "/virscan1.dat", "definitions one");
    Write(dir + "/linux.dat", "definitions for linux");
    Write(dir + "/catalog.dat",
          "[Binary Hub Files - Common]\nvirscan1.dat\ndefs.grd\ndefs.sig\n[Binary Hub Files - Linux]\nlinux.dat\n");
  }
  // Digests are taken from the files on disk at the moment of the call, so the files must have
  // their final content first. Each name gives a section such as "[File-linux.dat]" followed by a
  // line "SHA256=" and the hex digits.
  std::string Guard(const std::vector<std::string>& names, const char* key = "SHA256", unsigned index = 2) const {
    std::string text = "; guard\n";
    for (const std::string& name : names)
      text += "[File-" + name + "]\n" + key + "=" + FileDigest(dir + "/" + name, index) + "\n";
    return text;
  }
  // Signs the guard as it is on disk now; a guard changed later needs a new call. With detached
  // false, the message carries the guard text along.
  void Sign(const std::string& guardName, const std::string& sigName, const Identity& who, bool detached = true,
            bool pem = false) const {
    std::string guard = Read(dir + "/" + guardName);
    pkitest::Message message = pkitest::Sign(guard, {{&who}}, {}, detached);
    if (pem)
      Write(dir + "/" + sigName, pkitest::Pem(message.get()));
    else
      WriteBytes(dir + "/" + sigName, pkitest::Der(message.get()));
  }
  // The order matters: the guard needs the digests of the finished files, and the signature needs
  // the finished guard.
  void Standard() const {
    Files();
    Write(dir + "/defs.grd", Guard({"virscan1.dat", "linux.dat", "catalog.dat"}));
    Sign("defs.grd", "defs.sig", signer);
  }
};

// A signer whose certificate expired, issued by `openssl ca` with explicit
// start and end dates below the build's second root.
Identity ExpiredByOpensslCa(const std::string& dir) {
  const std::string trust = KOR_TRUST_DIR;
  std::filesystem::create_directories(dir);
  // `openssl ca` keeps its state in files and needs them to exist: an empty index of issued
  // certificates and the next serial number in hexadecimal.
  Write(dir + "/index.txt", "");
  Write(dir + "/serial", "4001\n");
  Write(dir + "/ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + dir + "/index.txt\nnew_certs_dir = " + dir +
                             "\nserial = " + dir + "/serial\ndefault_md = sha256\npolicy = any\n[any]\n"
                             "commonName = supplied\n");
  testkit::RunResult request = testkit::Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                             dir + "/expired.key", "-out", dir + "/expired.csr", "-subj",
                                             "/CN=Expired Signer"});
  // The validity runs from 1 January to 1 February 2020, so the certificate is long expired
  // whenever the test runs, without waiting or changing the clock.
  testkit::RunResult issued = testkit::Run(
      {"openssl", "ca", "-batch", "-notext", "-config", dir + "/ca.cnf", "-cert", trust + "/CA3.pem", "-keyfile",
       trust + "/CA3.key", "-in", dir + "/expired.csr", "-out", dir + "/expired.pem", "-startdate",
       "20200101000000Z", "-enddate", "20200201000000Z"});
  EXPECT_EQ(request.status, 0) << request.err;
  EXPECT_EQ(issued.status, 0) << issued.err;
  return LoadIdentity(dir + "/expired.pem", dir + "/expired.key");
}

// The verdict of `openssl cms -verify` on a set's guard and signature.
bool OpensslVerifies(const std::string& dir, const char* inform, bool noCheckTime) {
  // "-purpose any" lifts the demand for a particular key usage on the signer's certificate, so the
  // verdict rests on the signature, the chain to CA3.pem and, unless switched off, the validity
  // dates.
  std::vector<std::string> argv = {"openssl", "cms", "-verify", "-binary", "-inform", inform, "-in",
                                   dir + "/defs.sig", "-content", dir + "/defs.grd", "-CAfile",
                                   std::string(KOR_TRUST_DIR) + "/CA3.pem", "-purpose", "any", "-out", "/dev/null"};
  if (noCheckTime) argv.push_back("-no_check_time");
  return testkit::Run(argv).status == 0;
}

// Loads the signer and the root it needs from the build's trust directory before each test.
// Without either private key the test is skipped, because nothing could be signed below an anchor
// that the build accepts.
class Authenticity : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = LoadIdentity(std::string(KOR_TRUST_DIR) + "/signer.pem", std::string(KOR_TRUST_DIR) + "/signer.key");
    root_ = LoadIdentity(std::string(KOR_TRUST_DIR) + "/CA3.pem", std::string(KOR_TRUST_DIR) + "/CA3.key");
    if (!signer_.key || !root_.key) GTEST_SKIP() << "this build embeds given anchors: no throw-away keys";
  }
  Identity signer_, root_;
  deftest::Installation install_;
};

// Each case builds a complete, correctly signed set, applies one change and compares the check's
// outcome with the table. Where a case names a format, `openssl cms` judges the same guard and
// signature as an independent reference.
TEST_F(Authenticity, SetsMadeAndChangedAtTestTime) {
  Identity expired = ExpiredByOpensslCa(install_.scratch / "ca");
  Identity second = pkitest::MakeIdentity("Second Signer", &root_, false);
  Identity otherRoot = pkitest::MakeIdentity("Other Root", nullptr, true);
  Identity stranger = pkitest::MakeIdentity("Stranger", &otherRoot, false);
  struct Case {
    const char* what;
    std::function<void(const SetMaker&)> change;
    // Result and trust are separate: DU_S_OK with trusted false means that the check ran to its
    // end and rejected the set, while an error code means that it could not be carried out on this
    // set.
    DuResult result;
    bool trusted;
    bool verify = true;
    // Single-signer cases: openssl's verdict on the guard and signature
    // (inform DER or PEM) must match, or differ where we refuse on purpose.
    const char* cms = nullptr;
    // Set for the expired signer: the check is expected to trust that set, and openssl agrees only
    // when it ignores the validity dates.
    bool noCheckTime = false;
    bool cmsDiffers = false;
  };
  const Case cases[] = {
      {"good", [](const SetMaker&) {}, DU_S_OK, true, true, "DER"},
      {"flipped byte in a hub file", [](const SetMaker& s) { Write(s.dir + "/linux.dat", "definitions for linuX"); },
       DU_S_OK, false},
      {"flipped byte in the catalog",
       [](const SetMaker& s) { Write(s.dir + "/catalog.dat", Read(s.dir + "/catalog.dat") + "\n"); }, DU_S_OK,
       false},
      {"no defs.sig", [](const SetMaker& s) { std::filesystem::remove(s.dir + "/defs.sig"); },
       DU_E_MISSING_SIGNATURE_FILE, false},
      {"bad defs.sig, good defs1.sig",
       [&](const SetMaker& s) {
         // The good signature is moved aside before the stranger's takes its name, so the guard
         // has one failing and one valid signature; the valid one is expected to suffice.
         std::filesystem::rename(s.dir + "/defs.sig", s.dir + "/defs1.sig");
         s.Sign("defs.grd", "defs.sig", stranger);
       },
       DU_S_OK, true},
      {"a second guard without signature",
       [](const SetMaker& s) { Write(s.dir + "/more.grd", s.Guard({"virscan1.dat"})); }, DU_E_MISSING_SIGNATURE_FILE,
       false},
      {"expired signer", [&](const SetMaker& s) { s.Sign("defs.grd", "defs.sig", expired); }, DU_S_OK, true, true,
       "DER", true},
      {"another root", [&](const SetMaker& s) { s.Sign("defs.grd", "defs.sig", stranger); }, DU_S_OK, false, true,
       "DER"},
      {"content carried in the signature",
       // openssl verifies the content carried along; a guard's signature must
       // be detached, so that the guard file itself is what was signed.
       [&](const SetMaker& s) { s.Sign("defs.grd", "defs.sig", s.signer, false); }, DU_S_OK, false, true, "DER",
       false, true},
      {"PEM signature", [&](const SetMaker& s) { s.Sign("defs.grd", "defs.sig", s.signer, true, true); }, DU_S_OK,
       true, true, "PEM"},
      {"two signers, the first signature failing",
       [&](const SetMaker& s) {
         // Signer infos are stored sorted: flip the one stored first.
         pkitest::Message m = pkitest::Sign(Read(s.dir + "/defs.grd"), {{&s.signer}, {&second}});
         // Encoding and parsing again brings the signer infos into their stored order, so index 0
         // really is the first one in the file.
         std::vector<unsigned char> der = pkitest::Der(m.get());
         // d2i_PKCS7 advances the pointer it is given, so it gets a copy and not the vector's own.
         const unsigned char* at = der.data();
         pkitest::Message parsed(d2i_PKCS7(nullptr, &at, static_cast<long>(der.size())));
         PKCS7_SIGNER_INFO* first = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(parsed.get()), 0);
         // Flipping one bit in the middle of the signature value leaves its length and the
         // surrounding structure intact: the message still parses, and only this signer's
         // verification fails.
         first->enc_digest->data[first->enc_digest->length / 2] ^= 0x01;
         WriteBytes(s.dir + "/defs.sig", pkitest::Der(parsed.get()));
       },
       DU_S_OK, true},
      {"a listed .sig without digest",
       [](const SetMaker& s) {
         // Guard and signature are made anew after the catalog changes, so the catalog's own
         // digest is right and the missing digest of x.sig is the only reason left for refusal.
         Write(s.dir + "/x.sig", "anything");
         Write(s.dir + "/catalog.dat", Read(s.dir + "/catalog.dat") + "x.sig\n");
         Write(s.dir + "/defs.grd", s.Guard({"virscan1.dat", "linux.dat", "catalog.dat"}));
         s.Sign("defs.grd", "defs.sig", s.signer);
       },
       DU_S_OK, false},
      {"rp.dat on this platform", [](const SetMaker& s) { Write(s.dir + "/rp.dat", ""); }, DU_E_INVALID_PARAMETER,
       false},
      {"upper-case section and SHA-1 in upper-case hex",
       [](const SetMaker& s) {
         // virscan1.dat is left out here and gets its own section below, with only a SHA1 digest.
         // The unusable MD5 line beside it is expected not to spoil the verdict.
         std::string guard = s.Guard({"linux.dat", "catalog.dat"});
         std::string sha1 = FileDigest(s.dir + "/virscan1.dat", 1);
         for (char& c : sha1) c = static_cast<char>(toupper(c));
         Write(s.dir + "/defs.grd", guard + "[File-VIRSCAN1.DAT]\nSHA1=" + sha1 + "\nMD5=wrong\n");
         s.Sign("defs.grd", "defs.sig", s.signer);
       },
       DU_S_OK, true},
      {"unchecked: a bad signature with good digests",
       [&](const SetMaker& s) { s.Sign("defs.grd", "defs.sig", stranger); }, DU_S_OK, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets its own directory, "set0", "set1" and so on, so files added or removed by
    // one change cannot affect the next case.
    SetMaker set{install_.scratch / ("set" + std::to_string(n++)), signer_};
    std::filesystem::create_directories(set.dir);
    set.Standard();
    c.change(set);
    CDefUtils utils(install_.config.c_str());
    // Starts as the opposite of the expected value, so the comparison below succeeds only if the
    // call really writes its verdict.
    bool trusted = !c.trusted;
    DuResult result = utils.IsAuthenticDefsInternal(set.dir.c_str(), &trusted, 0, c.verify);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(trusted, c.trusted) << c.what;
    if (c.cms != nullptr) {
      // Without cmsDiffers, openssl must agree with the expected trust. For the signature that
      // carries its content, trusted is false and cmsDiffers true, so openssl is expected to
      // accept what the check refuses.
      EXPECT_EQ(OpensslVerifies(set.dir, c.cms, c.noCheckTime), c.trusted != c.cmsDiffers) << c.what;
    }
  }
}

// An empty directory and an empty path both fail, and m_LastResult tells the two reasons apart.
// Presetting trusted to true shows that a failing call resets it.
TEST_F(Authenticity, NoGuardFileAndBadArguments) {
  std::string dir = install_.scratch / "bare";
  std::filesystem::create_directories(dir);
  CDefUtils utils(install_.config.c_str());
  bool trusted = true;
  EXPECT_FALSE(utils.CheckDefsAuthenticity(dir.c_str(), &trusted, 0));
  EXPECT_EQ(utils.m_LastResult, DU_E_MISSING_GUARD_FILE);
  EXPECT_FALSE(trusted);
  EXPECT_FALSE(utils.CheckDefsAuthenticity("", &trusted, 0));
  EXPECT_EQ(utils.m_LastResult, DU_E_INVALID_PARAMETER);
}

// Records the paths a walk hands to its callback.
class Probe : public CDefUtils {
 public:
  using CDefUtils::CDefUtils;
  // Const because the method must match the callback's member pointer type, hence the mutable
  // list. It returns true on every call, so the recorder itself never reports a failure to the
  // walk.
  bool Record(const char* path, void*) const {
    seen.emplace_back(path);
    return true;
  }
  mutable std::vector<std::string> seen;
};

// Walks one catalog by section, then the directory itself, recording the paths in a Probe. The
// steps share the directory, and files added midway change what the later ones find.
TEST(CatalogWalk, SectionsLinesAndDirectories) {
  deftest::Installation install;
  std::string dir = install.scratch / "set";
  std::filesystem::create_directories(dir + "/sub");
  // The first section mixes a directory prefix, trailing blanks, a carriage return and leading
  // blanks; the expected paths show all of these removed, with "sub/virscan1.dat" reported
  // directly below the set directory. The Common section is deliberately left without lines.
  Write(dir + "/catalog.dat",
        "[Files]\nsub/virscan1.dat  \r\n  hub.scr\n"
        "[Binary Hub Files - Common]\n"
        "[Binary Hub Files - Intel]\nintel.dat\n");
  Probe probe(install.config.c_str());
  // A pointer to a derived class's method converts to the base's pointer type only by an explicit
  // cast, and may be called only on an object that really is a Probe.
  auto record = static_cast<CDefUtils::FileCallback>(&Probe::Record);
  EXPECT_EQ(probe.ProcessCatalogFiles(record, dir.c_str(), "Files", nullptr), DU_S_OK);
  EXPECT_EQ(probe.seen, (std::vector<std::string>{dir + "/virscan1.dat", dir + "/hub.scr"}));
  probe.seen.clear();
  // No section bears this exact name; the walk is expected to fall back to "Binary Hub Files -
  // Intel".
  EXPECT_EQ(probe.ProcessCatalogFiles(record, dir.c_str(), "Binary Hub Files - WinNT Intel", nullptr), DU_S_OK);
  EXPECT_EQ(probe.seen, (std::vector<std::string>{dir + "/intel.dat"}));
  // A section that exists but lists nothing is a format error, while one that is absent, as in the
  // next check, counts as success.
  EXPECT_EQ(probe.ProcessCatalogFiles(record, dir.c_str(), "Binary Hub Files - Common", nullptr), DU_E_FILE_FORMAT);
  EXPECT_EQ(probe.ProcessCatalogFiles(record, dir.c_str(), "Nowhere", nullptr), DU_S_OK);
  EXPECT_EQ(probe.ProcessCatalogFiles(record, (dir + "/sub").c_str(), "Files", nullptr), DU_E_MISSING_CATALOG_FILE);
  char missing[kDuPathSize] = "";
  // The set directory has no virscan1.dat, so the callback fails on the first listed file and
  // leaves that file's path in the buffer.
  EXPECT_EQ(probe.ProcessCatalogFiles(&CDefUtils::FileExistsCallback, dir.c_str(), "Files", missing), DU_E_GENERAL);
  EXPECT_EQ(std::string(missing), dir + "/virscan1.dat");

  // The directory walk: subdirectories and "inlock.dat" are passed over; with
  // markers required, one of them is enough.
  Write(dir + "/inlock.dat", "");
  // This marker satisfies the requirement; until now the directory held none, since hub.scr is
  // only named in the catalog.
  Write(dir + "/cur.scr", "");
  probe.seen.clear();
  EXPECT_TRUE(probe.ProcessAllDefFiles(record, dir.c_str(), nullptr, true));
  // Directory order is not fixed, so the paths are sorted before they are compared.
  std::sort(probe.seen.begin(), probe.seen.end());
  EXPECT_EQ(probe.seen, (std::vector<std::string>{dir + "/catalog.dat", dir + "/cur.scr"}));
  // "sub" is empty and so has no marker, which makes the walk fail.
  EXPECT_FALSE(probe.ProcessAllDefFiles(record, (dir + "/sub").c_str(), nullptr, true));

  // Copies without overwrite keep what is there and say not all were copied.
  std::string target = install.scratch / "target";
  std::filesystem::create_directories(target);
  // Content that differs from the source file, which is empty, so an overwrite would show in the
  // last check.
  Write(target + "/cur.scr", "kept");
  CDefUtils::CopyFilesRecord copy;
  snprintf(copy.destination, sizeof copy.destination, "%s", target.c_str());
  // A kept file is not a failure of the callback: it returns true, and only allCopied in the
  // record tells that something was left out.
  EXPECT_TRUE(probe.CopyFilesCallback((dir + "/cur.scr").c_str(), &copy));
  EXPECT_FALSE(copy.allCopied);
  EXPECT_EQ(Read(target + "/cur.scr"), "kept");
}

}  // namespace
