// The signature library: files read whole, digests, PKCS#7 messages, serial
// numbers, certificates and the store, and detached signatures verified
// against chosen roots and the built-in anchors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fstream>
#include <string>
#include <vector>

#include "definitions/signing/digest.h"
#include "definitions/signing/filereader.h"
#include "definitions/signing/sigresult.h"
#include "definitions/signing/trustanchors.h"
#include "definitions/signing/verifier.h"
#include "definitions/signing/tests/pkitest.h"
#include "testkit/scratchdir.h"

namespace {

using namespace openssl_cpp;
using pkitest::Identity;
using pkitest::MakeIdentity;
using pkitest::Sign;

// The temporary stream is closed at the end of the statement, so the file is complete when the
// function returns.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Hex(const unsigned char* bytes, unsigned n) {
  std::string text;
  // Two digits and the terminating zero that snprintf writes.
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// Known digests first, then the refusals, then the size limits of ReadAll.
TEST(SigningFiles, DigestsAndWholeFileLimits) {
  testkit::ScratchDir dir;
  std::string empty = dir / "empty", abc = dir / "abc";
  WriteFile(empty, "");
  WriteFile(abc, "abc");
  unsigned char out[64];
  unsigned size = sizeof out;
  // No Update takes place for an empty file, so this is the SHA-1 of no bytes at all.
  ASSERT_EQ(ComputeFileDigest(1, empty.c_str(), out, &size), kSigOk);
  EXPECT_EQ(Hex(out, size), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The size is both input and output: the call above left 20 in it, too small for the 32 bytes of
  // SHA-256.
  size = sizeof out;
  ASSERT_EQ(ComputeFileDigest(2, abc.c_str(), out, &size), kSigOk);
  EXPECT_EQ(Hex(out, size), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  size = sizeof out;
  // Valid indexes run from 0 to 2, so 3 is the first one refused.
  EXPECT_EQ(ComputeFileDigest(3, abc.c_str(), out, &size), kSigBadDigestIndex);
  // Half of what SHA-256 needs. The value can stay for the two calls below, which fail before the
  // buffer size is compared.
  size = 16;
  EXPECT_EQ(ComputeFileDigest(2, abc.c_str(), out, &size), kSigBufferTooSmall);
  EXPECT_EQ(ComputeFileDigest(2, (dir / "missing").c_str(), out, &size), kSigNotFound);
  EXPECT_EQ(ComputeFileDigest(2, "", out, &size), kSigBadArgument);

  // Whole files: exactly 10 MiB is read, one byte more is refused, an empty
  // file is not a file read to its end.
  std::string big = dir / "big";
  for (off_t length : {off_t{10485760}, off_t{10485761}}) {
    // The same name is truncated and reused, and ftruncate sets the length without writing 10 MiB
    // of data.
    int fd = open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);
    FileReader reader;
    // Open accepts both lengths; the limit is applied by ReadAll.
    ASSERT_EQ(reader.Open(big.c_str()), kSigOk);
    std::unique_ptr<unsigned char[]> buffer;
    size_t got = 0;
    EXPECT_EQ(reader.ReadAll(&buffer, &got), length == 10485760 ? kSigOk : kSigFileTooLarge);
    if (length == 10485760) {
      EXPECT_EQ(got, 10485760u);
    }
  }
  FileReader reader;
  ASSERT_EQ(reader.Open(empty.c_str()), kSigOk);
  std::unique_ptr<unsigned char[]> buffer;
  size_t got = 0;
  // ReadAll counts a file as complete only when its size is above zero.
  EXPECT_EQ(reader.ReadAll(&buffer, &got), kSigShortRead);
  // The failed call above closed the file, so a second one finds nothing open.
  EXPECT_EQ(reader.ReadAll(&buffer, &got), kSigNotReady);
}

// The result of `call` run in a child, or -1 when it has not returned
// within `seconds` (the child is then killed): a read that blocks on a FIFO
// fails the test instead of hanging it.
int ResultWithin(int seconds, const std::function<int()>& call) {
  int fds[2];
  // A result of -2 means the pipe could not be made, which keeps it apart from the -1 of a call
  // that did not return.
  if (pipe2(fds, O_CLOEXEC) != 0) return -2;
  // The child works on a copy of this process, so the callable and what it captures by reference
  // are usable there without being passed.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    int result = call();
    (void)!write(fds[1], &result, sizeof result);
    // _exit leaves at once, without running the test program's exit handlers or flushing stdio
    // buffers copied from the parent.
    _exit(0);
  }
  // The parent must drop its write end, or a child that died without writing would not show as end
  // of file.
  close(fds[1]);
  struct pollfd wait = {fds[0], POLLIN, 0};
  int result = -1;
  // The poll also wakes when the child closes the pipe without an answer; the read then returns 0
  // bytes and the result is -1.
  if (poll(&wait, 1, seconds * 1000) != 1 || read(fds[0], &result, sizeof result) != sizeof result) result = -1;
  close(fds[0]);
  // Done in every case. A child that has already finished is still unreaped, so its process id
  // cannot have passed to another process.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return result;
}

// Guard, signature and set files lie in directories other accounts may
// write: a link is not followed, a FIFO is not waited on, a directory is
// not a file; none of them is read as the file it names.
TEST(SigningFiles, OnlyRegularFilesAreRead) {
  testkit::ScratchDir dir;
  std::string abc = dir / "abc";
  WriteFile(abc, "abc");
  ASSERT_EQ(symlink(abc.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link is refused by open itself through O_NOFOLLOW. The FIFO and ".", the scratch
  // directory, do open but fail the regular-file check; all three end in the same code.
  for (const char* name : {"link", "fifo", "."}) {
    std::string path = dir / name;
    // Twenty seconds is only the bound for a hang; a correct refusal returns at once.
    EXPECT_EQ(ResultWithin(20,
                           [&] {
                             unsigned char out[32];
                             unsigned size = sizeof out;
                             return ComputeFileDigest(2, path.c_str(), out, &size);
                           }),
              kSigOtherFailure)
        << name;
    // Messages are loaded through the same FileReader, so they must be refused with the same code.
    EXPECT_EQ(ResultWithin(20,
                           [&] {
                             Pkcs7Holder message;
                             return message.LoadFromFile(path.c_str());
                           }),
              kSigOtherFailure)
        << name;
  }
  unsigned char out[32];
  unsigned size = sizeof out;
  // A regular file used as a directory gives ENOTDIR, which Open reports like a missing file.
  EXPECT_EQ(ComputeFileDigest(2, (dir / "abc/below").c_str(), out, &size), kSigNotFound);
  // The plain file is still read, so the refusals above come from the kind of file and not from
  // the directory.
  EXPECT_EQ(ComputeFileDigest(2, abc.c_str(), out, &size), kSigOk);
}

TEST(SigningObjects, SerialNumbersCertificatesAndTheStore) {
  SerialNumber zero, big;
  // The setters of SerialNumber return 1 for success, not kSigOk.
  ASSERT_EQ(zero.SetValue(0), 1);
  ASSERT_EQ(big.SetValue(255), 1);
  EXPECT_EQ(zero.Text(), "00");
  EXPECT_EQ(big.Text(), "FF");
  EXPECT_EQ(big.GetValue(), 255);
  // The refusal leaves the value at zero, which the comparison with the copy below relies on.
  EXPECT_EQ(zero.SetValue(-1), 0);
  SerialNumber copy = big;
  EXPECT_TRUE(copy.Equals(big));
  EXPECT_FALSE(copy.Equals(zero));

  Identity root = MakeIdentity("Root", nullptr, true);
  std::vector<unsigned char> der = pkitest::Der(root.cert.get());
  // The same certificate is also written as PEM, so that both encodings can be loaded and
  // compared.
  BIO* memory = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(memory, root.cert.get());
  char* pemData = nullptr;
  long pemLength = BIO_get_mem_data(memory, &pemData);
  std::string pem(pemData, static_cast<size_t>(pemLength));
  BIO_free(memory);

  X509Certificate fromDer, fromPem, broken;
  ASSERT_EQ(fromDer.LoadFromMemory(der.data(), static_cast<uint32_t>(der.size())), kSigOk);
  ASSERT_EQ(fromPem.LoadFromMemory(reinterpret_cast<const unsigned char*>(pem.data()),
                                   static_cast<uint32_t>(pem.size())),
            kSigOk);
  EXPECT_EQ(fromDer.Subject().Text(), "/CN=Root");
  // The root signs itself, so its subject and issuer are the same name; this compares them across
  // the two encodings.
  EXPECT_TRUE(fromDer.Subject() == fromPem.Issuer());
  EXPECT_TRUE(fromDer.Serial().Equals(fromPem.Serial()));
  // Cut in half, the bytes parse neither as DER nor as PEM.
  EXPECT_EQ(broken.LoadFromMemory(der.data(), static_cast<uint32_t>(der.size() / 2)), kSigNotPkcs7);
  EXPECT_EQ(broken.LoadFromMemory(nullptr, 3), kSigBadArgument);

  X509Store store;
  EXPECT_TRUE(store.AddCertificate(fromDer));
  EXPECT_TRUE(store.AddCertificate(fromPem));
  EXPECT_EQ(store.Count(), 1u) << "the same anchor twice counts once";
  // Both loads into this object failed, so it holds no certificate to add.
  EXPECT_FALSE(store.AddCertificate(broken));
}

// Counts the reports of a verification.
class Recorder : public IVerificationCallback {
 public:
  // Sorts reports by the flag, so that a test can count errors apart from notes such as an ignored
  // expiry.
  void notify(bool bError, const std::string& text) override {
    (bError ? errors : notes).push_back(text);
  }
  std::vector<std::string> errors;
  std::vector<std::string> notes;
};

// Two separate trees of test certificates. Members are initialised in the order declared, so an
// issuer must stand above the identities it signs.
struct Pki {
  Identity root = MakeIdentity("Root", nullptr, true);
  Identity otherRoot = MakeIdentity("Other Root", nullptr, true);
  Identity intermediate = MakeIdentity("Intermediate", &root, true);
  // Two steps below the root: its chain can be built only if the message also carries the
  // intermediate.
  Identity signer = MakeIdentity("Signer", &intermediate, false);
  Identity second = MakeIdentity("Second Signer", &root, false);
  // Valid from thirty days ago until yesterday.
  Identity expired = MakeIdentity("Expired Signer", &root, false, -30, -1);
  Identity stranger = MakeIdentity("Stranger", &otherRoot, false);
};

int Verify(X509Store& store, const std::vector<unsigned char>& message, const std::string& data,
           Recorder* recorder) {
  Pkcs7Holder holder;
  int rc = holder.LoadFromMemory(message.data(), message.size());
  // A message that does not parse returns here, before the recorder is handed over, so it records
  // nothing.
  if (rc != kSigOk) return rc;
  return SignatureVerifier::verify(store, holder, reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<uint32_t>(data.size()), recorder);
}

// Only the first root goes into the store. Each case then pairs a message and data with the
// expected result and number of errors.
TEST(SigningVerify, DetachedSignaturesAgainstTheStore) {
  Pki pki;
  X509Certificate root;
  std::vector<unsigned char> rootDer = pkitest::Der(pki.root.cert.get());
  ASSERT_EQ(root.LoadFromMemory(rootDer.data(), static_cast<uint32_t>(rootDer.size())), kSigOk);
  X509Store store;
  ASSERT_TRUE(store.AddCertificate(root));
  const std::string data = "[Files]\nvirscan1.dat=1\n";

  // Signer infos are a DER set, stored sorted: find which of two signers a
  // message holds first, and make the messages with the roles that way round.
  auto firstIs = [](const std::vector<unsigned char>& der, const Identity& who) {
    const unsigned char* at = der.data();
    pkitest::Message parsed(d2i_PKCS7(nullptr, &at, static_cast<long>(der.size())));
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(parsed.get()), 0);
    // Comparing the serial alone is enough, since MakeIdentity gives each certificate its own.
    return ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get_serialNumber(who.cert.get())) == 0;
  };
  const Identity* a = &pki.signer;
  const Identity* b = &pki.second;
  // After this, a is the signer stored first and b the second, whatever order the encoding chose.
  // The cases that depend on order use these two names.
  if (!firstIs(pkitest::Der(Sign(data, {{a}, {b}}, {&pki.intermediate}).get()), *a)) std::swap(a, b);
  // The first signer's signature fails: its digest bytes flipped after signing.
  pkitest::Message twoSigners = Sign(data, {{a}, {b}}, {&pki.intermediate});
  PKCS7_SIGNER_INFO* first = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(twoSigners.get()), 0);
  // Flipping one bit in the middle keeps the length, so the message still parses and only the
  // signature check fails.
  first->enc_digest->data[first->enc_digest->length / 2] ^= 0x01;
  // Encoding sorts the signers again, so this confirms that the damaged one is still first.
  ASSERT_TRUE(firstIs(pkitest::Der(twoSigners.get()), *a));

  // The first signer chains to a root not in the store, the second is good:
  // the chain failure ends the check (the issuer with the shorter name is
  // stored first).
  Identity shortRoot = MakeIdentity("O", nullptr, true);
  // Issued directly by its root, so no intermediate is needed and the chain fails only because
  // that root is not in the store.
  Identity outsider = MakeIdentity("Outsider", &shortRoot, false);
  pkitest::Message outsiderFirst = Sign(data, {{&outsider}, {&pki.second}});
  ASSERT_TRUE(firstIs(pkitest::Der(outsiderFirst.get()), outsider));

  std::string pem = pkitest::Pem(Sign(data, {{&pki.signer}}, {&pki.intermediate}).get());
  // The errors field counts reports flagged as errors, not notes.
  struct Case {
    const char* what;
    std::vector<unsigned char> message;
    std::string data;
    int result;
    size_t errors;
  };
  // A signature that does not match gives kSigNoSignerVerified once no signer is left, while a
  // chain failure ends the check at once. Both report one error. A missing certificate, attached
  // content and unreadable bytes are refused without any report.
  const Case cases[] = {
      {"good", pkitest::Der(Sign(data, {{&pki.signer}}, {&pki.intermediate}).get()), data, kSigOk, 0},
      {"PEM", std::vector<unsigned char>(pem.begin(), pem.end()), data, kSigOk, 0},
      {"changed data", pkitest::Der(Sign(data, {{&pki.signer}}, {&pki.intermediate}).get()), data + " ",
       kSigNoSignerVerified, 1},
      {"expired signer", pkitest::Der(Sign(data, {{&pki.expired}}).get()), data, kSigOk, 0},
      {"another root", pkitest::Der(Sign(data, {{&pki.stranger}}).get()), data, kSigChainFailed, 1},
      {"missing intermediate", pkitest::Der(Sign(data, {{&pki.signer}}).get()), data, kSigChainFailed, 1},
      {"content carried along", pkitest::Der(Sign(data, {{&pki.signer}}, {&pki.intermediate}, false).get()), data,
       kSigNotSignedData, 0},
      {"first of two fails", pkitest::Der(twoSigners.get()), data, kSigOk, 1},
      {"first of two chains to another root", pkitest::Der(outsiderFirst.get()), data, kSigChainFailed, 1},
      {"first signer's certificate missing",
       pkitest::Der(Sign(data, {{a, false}, {b}}, {&pki.intermediate}).get()), data,
       kSigSignerCertMissing, 0},
      {"random bytes", std::vector<unsigned char>{0x30, 0x03, 0x02, 0x01, 0x05, 'x'}, data, kSigNotPkcs7, 0},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case keeps the counts apart.
    Recorder recorder;
    EXPECT_EQ(Verify(store, c.message, c.data, &recorder), c.result) << c.what;
    EXPECT_EQ(recorder.errors.size(), c.errors) << c.what;
    // The expired signer is accepted, so the note is the only sign that its dates were looked at;
    // the loop accepts the text in any of the notes.
    if (std::string(c.what) == "expired signer") {
      ASSERT_FALSE(recorder.notes.empty());
      bool ignored = false;
      for (const std::string& text : recorder.notes) ignored |= text.find("error will be ignored\n") != std::string::npos;
      EXPECT_TRUE(ignored);
    }
    if (std::string(c.what) == "another root") {
      ASSERT_EQ(recorder.errors.size(), 1u);
      // The text shows that the chain failed for want of the issuer and not for another reason.
      EXPECT_NE(recorder.errors[0].find("unable to get local issuer certificate"), std::string::npos)
          << recorder.errors[0];
    }
  }

  // A message that is not signed data is never verified.
  pkitest::Message plain(PKCS7_new());
  // The type is plain data, so there are no signers to walk.
  PKCS7_set_type(plain.get(), NID_pkcs7_data);
  Recorder recorder;
  EXPECT_EQ(Verify(store, pkitest::Der(plain.get()), data, &recorder), kSigNotSignedData);
}

// The anchors compiled into the library must load, and a signer below them must verify without any
// other root.
TEST(SigningVerify, BuiltInAnchorsLoadAndVerifyTheirSigner) {
  X509Certificate ca2, ca3;
  ASSERT_EQ(ca2.LoadFromMemory(KorRootCA2, KorRootCA2Length), kSigOk);
  ASSERT_EQ(ca3.LoadFromMemory(KorRootCA3, KorRootCA3Length), kSigOk);
  X509Store store;
  ASSERT_TRUE(store.AddCertificate(ca2));
  ASSERT_TRUE(store.AddCertificate(ca3));

  // The build tree's throw-away signer chains to the second anchor.
  std::string dir = KOR_TRUST_DIR;
  FILE* keyFile = fopen((dir + "/signer.key").c_str(), "r");
  FILE* certFile = fopen((dir + "/signer.pem").c_str(), "r");
  // Either file may be absent; whichever did open is closed before the test is skipped.
  if (keyFile == nullptr || certFile == nullptr) {
    if (keyFile) fclose(keyFile);
    if (certFile) fclose(certFile);
    GTEST_SKIP() << "this build embeds given anchors: no throw-away signer in " << dir;
  }
  // The identity takes ownership of the key and certificate just read; either is null if its file
  // does not parse, which the assertion below catches.
  Identity signer{pkitest::Key(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr)),
                  pkitest::Cert(PEM_read_X509(certFile, nullptr, nullptr, nullptr))};
  fclose(keyFile);
  fclose(certFile);
  ASSERT_TRUE(signer.key && signer.cert);
  Recorder recorder;
  // The message carries no chain certificates, so the signer's issuer must be found in the store
  // itself.
  EXPECT_EQ(Verify(store, pkitest::Der(Sign("guard", {{&signer}}).get()), "guard", &recorder), kSigOk);
}

}  // namespace
