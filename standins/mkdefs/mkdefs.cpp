// mkdefs: writes a definitions set directory ("virscan1.dat" and
// "catalog.dat") from signature lists and, with --eicar, the standard
// anti-virus test signature.
//
//   mkdefs [--eicar] [--list FILE]... [--date YYYYMMDD] [--revision N]
//          [--sequence N] [--sign CERT KEY | --unsigned]
//          [--callback MODULE FUNC]... [--bad-body] [--format 1] OUTDIR
//
// The catalog lists the set's files in [Files] and in the section every
// platform checks, "Binary Hub Files - Common" (which also names the catalog
// itself, as a hub set keeps its catalog). With --sign the set also gets
// a guard file and its detached signature, made with CERT and KEY (PEM).
// Without --sign or --unsigned, the environment variable KOR_DEFS_SIGNER may
// name a directory holding signer.pem and signer.key to sign with (tests and
// the demo set it to their build tree's throw-away signer). --callback copies
// the shared library MODULE into the set and names it and its function FUNC
// in the catalog's "Callbacks - Linux_x64" entries, in the order given.
// --bad-body breaks the body check of the definitions file before the set
// is signed: a set whose signature checks out but that the engine refuses.
// --format 1 writes the first format, whose signature bytes are stored as
// they are (for tests of the sets installed before the second).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "standins/engine/src/defs_format.h"
#include "standins/mkdefs/eicar.h"
#include "standins/mkdefs/setsigner.h"
#include "standins/mkdefs/siglist.h"

namespace {

constexpr char kUsage[] =
    "usage: mkdefs [--eicar] [--list FILE]... [--date YYYYMMDD] [--revision N]\n"
    "              [--sequence N] [--sign CERT KEY | --unsigned]\n"
    "              [--callback MODULE FUNC]... [--bad-body] [--format 1] OUTDIR\n"
    "       mkdefs --help | --version\n"
    "Writes a definitions set of the stand-in engine into OUTDIR: the EICAR test\n"
    "file's signature and those of the lists, signed with CERT and KEY (or the\n"
    "signer named by KOR_DEFS_SIGNER) unless --unsigned. --bad-body breaks the\n"
    "body check, so the signature holds but the engine refuses the set. --format 1\n"
    "writes the first format, which stores the signatures' bytes as they are.\n"
    "Signature list lines: <id> <name> <categories> <flags> <hex pattern | sha256:HEX>\n"
    "Exit status: 0 written; 1 a bad list, date or signature, or no signatures;\n"
    "2 a usage error, or the set cannot be written or signed.\n";

constexpr kor::cli::Tool kTool{"mkdefs", kUsage};

int Usage(const std::string& why = "invalid arguments") { return kTool.UsageError(why); }

bool ParseUnsigned(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(s);
  if (v > max) return false;
  *out = v;
  return true;
}

// Writes a file in the directory through a temporary name and a rename, so
// a reader never sees half a file.
bool WriteFileAtomic(const std::string& dir, const std::string& name, const void* data, size_t size,
                     std::string* error) {
  std::string tmp = dir + "/." + name + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a file in " + dir + ": " + std::strerror(errno);
    return false;
  }
  const auto* p = static_cast<const char*>(data);
  size_t left = size;
  bool ok = true;
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  std::string path = dir + "/" + name;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  *error = "cannot write " + path + ": " + std::strerror(errno);
  unlink(tmp.c_str());
  return false;
}

umbr::Signature EicarSignature() {
  umbr::Signature sig;
  sig.id = umbr::kEicarVirusId;
  sig.name = umbr::kEicarName;
  sig.categories = {1};
  sig.flags = umbr::kFlagFile | umbr::kFlagRepairable | umbr::kFlagDeleteToClean;
  sig.kind = umbr::SigKind::kPattern;
  std::string s = umbr::EicarTestString();
  sig.data.assign(s.begin(), s.end());
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  bool eicar = false;
  std::vector<std::string> lists;
  std::string outDir, dateText, signCert, signKey;
  unsigned long revision = 1, sequence = 0;
  bool haveSequence = false, unsignedSet = false, badBody = false;
  uint16_t format = umbr::kFormatVersion;
  std::vector<std::pair<std::string, std::string>> callbacks;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--eicar") {
      eicar = true;
    } else if (a == "--list") {
      if (!value(&v)) return Usage();
      lists.push_back(v);
    } else if (a == "--date") {
      if (!value(&dateText)) return Usage();
    } else if (a == "--revision") {
      if (!value(&v) || !ParseUnsigned(v, 999, &revision)) return Usage();
    } else if (a == "--sequence") {
      if (!value(&v) || !ParseUnsigned(v, 0xFFFFFFFFul, &sequence)) return Usage();
      haveSequence = true;
    } else if (a == "--sign") {
      if (!value(&signCert) || !value(&signKey)) return Usage();
    } else if (a == "--unsigned") {
      unsignedSet = true;
    } else if (a == "--bad-body") {
      badBody = true;
    } else if (a == "--format") {
      if (!value(&v) || (v != "1" && v != "2")) return Usage();
      format = static_cast<uint16_t>(std::stoi(v));
    } else if (a == "--callback") {
      std::string module, function;
      if (!value(&module) || !value(&function) || function.empty()) return Usage();
      callbacks.emplace_back(module, function);
    } else if (a.size() > 1 && a[0] == '-') {
      return kTool.UnknownOption(a);
    } else if (outDir.empty()) {
      outDir = a;
    } else {
      return Usage();
    }
  }
  if (outDir.empty() || (unsignedSet && !signCert.empty())) return Usage();
  const char* defaultSigner = getenv("KOR_DEFS_SIGNER");
  if (signCert.empty() && !unsignedSet && defaultSigner != nullptr && *defaultSigner != '\0') {
    signCert = std::string(defaultSigner) + "/signer.pem";
    signKey = std::string(defaultSigner) + "/signer.key";
  }

  umbr::DefsSet set;
  if (dateText.empty()) {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    set.date.year = static_cast<uint16_t>(tm.tm_year + 1900);
    set.date.month = static_cast<uint8_t>(tm.tm_mon + 1);
    set.date.day = static_cast<uint8_t>(tm.tm_mday);
  } else {
    unsigned long ymd;
    if (dateText.size() != 8 || !ParseUnsigned(dateText, 99999999, &ymd)) {
      std::cerr << "mkdefs: --date must be YYYYMMDD\n";
      return 1;
    }
    set.date.year = static_cast<uint16_t>(ymd / 10000);
    set.date.month = static_cast<uint8_t>(ymd / 100 % 100);
    set.date.day = static_cast<uint8_t>(ymd % 100);
  }
  set.date.revision = static_cast<uint32_t>(revision);
  std::string error;
  if (!umbr::ValidateDate(set.date, &error)) {
    std::cerr << "mkdefs: " << error << "\n";
    return 1;
  }
  set.date.sequence = haveSequence ? static_cast<uint32_t>(sequence) : umbr::SequenceNumber(set.date);

  if (eicar) set.signatures.push_back(EicarSignature());
  for (const std::string& path : lists) {
    std::ifstream in(path);
    if (!in) {
      std::cerr << "mkdefs: cannot read " << path << "\n";
      return 1;
    }
    if (!umbr::ReadSignatureList(in, &set.signatures, &error)) {
      std::cerr << "mkdefs: " << path << ": " << error << "\n";
      return 1;
    }
  }
  if (set.signatures.empty()) {
    std::cerr << "mkdefs: no signatures: give --eicar or --list\n";
    return 1;
  }
  std::vector<uint8_t> file;
  if (!umbr::SerializeDefinitions(set, &file, &error, format)) {
    std::cerr << "mkdefs: " << error << "\n";
    return 1;
  }

  // The body check: the first four bytes of the body's digest (header offset 28).
  if (badBody) file[28] ^= 0xFF;
  if (mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::cerr << "mkdefs: cannot create " << outDir << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  char date[16];
  std::snprintf(date, sizeof date, "%04u%02u%02u.%03u", set.date.year, set.date.month, set.date.day,
                set.date.revision);
  std::vector<std::string> signedFiles = {umbr::kDefsFileName, "catalog.dat"};
  std::string listed = std::string(umbr::kDefsFileName) + "\n";
  std::string callbackSection;
  for (size_t i = 0; i < callbacks.size(); ++i) {
    const std::string& module = callbacks[i].first;
    std::string name = module.substr(module.rfind('/') + 1);
    std::ifstream in(module, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "mkdefs: cannot read " << module << "\n";
      return 1;
    }
    if (name.empty() || name == "catalog.dat" || name == umbr::kDefsFileName ||
        !WriteFileAtomic(outDir, name, bytes.data(), bytes.size(), &error)) {
      std::cerr << "mkdefs: cannot add the callback module " << module << (error.empty() ? "" : ": ") << error
                << "\n";
      return 2;
    }
    listed += name + "\n";
    signedFiles.push_back(name);
    callbackSection += "UpdateEx" + std::to_string(i + 1) + "Shlib=" + name + "\nUpdateEx" + std::to_string(i + 1) +
                       "Func=" + callbacks[i].second + "\n";
  }
  if (!signCert.empty()) listed += "defs.grd\ndefs.sig\n";
  std::string catalog = std::string("[verInfo]\nDate=") + date + "\n\n[Files]\n" + listed +
                        "\n[Binary Hub Files - Common]\n" + listed + "catalog.dat\n";
  if (!callbackSection.empty()) catalog += "\n[Callbacks - Linux_x64]\n" + callbackSection;
  if (!WriteFileAtomic(outDir, "virscan1.dat", file.data(), file.size(), &error) ||
      !WriteFileAtomic(outDir, "catalog.dat", catalog.data(), catalog.size(), &error)) {
    std::cerr << "mkdefs: " << error << "\n";
    return 2;
  }
  if (!signCert.empty() && !mkdefs::SignSet(outDir, signedFiles, signCert, signKey, &error)) {
    std::cerr << "mkdefs: " << error << "\n";
    return 2;
  }
  std::cout << "mkdefs: " << set.signatures.size() << " signatures, definitions " << date << " in "
            << outDir << "\n";
  return 0;
}
