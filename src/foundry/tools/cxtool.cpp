// cxtool: diagnosis of the foundation library.
//   cxtool [--libdir DIR] info
//   cxtool [--libdir DIR] dump [--as string|utf8|memory|kvc|ivc] FILE
// libfoundry is loaded by name from the product library directory (or DIR),
// under the loader's ownership checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "sdk/cx/include/cx_loader"
#include "src/foundry/tools/dumptree.h"

namespace {

int Usage() {
  std::cerr << "usage: cxtool [--libdir DIR] info\n"
               "       cxtool [--libdir DIR] dump [--as string|utf8|memory|kvc|ivc] FILE\n";
  return 2;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 0xFFFFFFFFLL;
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    data.resize(done);
  }
  close(fd);
  return ok;
}

struct Foundry {
  cx::CKorInterfaceModule module;
  bool loaded = false;
  std::string dir;
  KORCXRESULT Create(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) {
    return cx::CreateObject(module, loaded, dir, "libfoundry.so", clsid, iid, out);
  }
};

int Info(Foundry& f) {
  cx::CKorPtr<cx::IKorBase> probe;
  KORCXRESULT r = f.Create(cx::Foundation::OBJID_STRING, cx::IID_KorBase, probe.out());
  if (r < 0) {
    std::cerr << "cxtool: cannot load libfoundry.so (0x" << std::hex << static_cast<uint32_t>(r) << ")\n";
    return 1;
  }
  probe.Release();
  using VersionFn = int (*)(uint32_t*);
  auto version = reinterpret_cast<VersionFn>(f.module.Library().GetProcAddress("GetfoundryVersion"));
  uint32_t v[4] = {0, 0, 0, 0};
  if (!version || !version(v)) {
    std::cerr << "cxtool: no version\n";
    return 1;
  }
  std::cout << "libfoundry " << v[0] << "." << v[1] << "." << v[2] << "." << v[3] << "\n";
  if (f.module.CountEntry()) std::cout << "live objects " << f.module.CountEntry()() << "\n";
  return 0;
}

int Dump(Foundry& f, const std::string& kind, const std::string& path) {
  static const std::map<std::string, _KORCXGUID> kClasses = {
      {"string", cx::Foundation::OBJID_STRING}, {"utf8", cx::Foundation::OBJID_UTF8STRING},
      {"memory", cx::Foundation::OBJID_MEMORY}, {"kvc", cx::Foundation::OBJID_KVC},
      {"ivc", cx::Foundation::OBJID_IVC}};
  auto cls = kClasses.find(kind);
  if (cls == kClasses.end()) return Usage();
  std::string data;
  if (!ReadWholeFile(path, data)) {
    std::cerr << "cxtool: cannot read " << path << "\n";
    return 1;
  }
  cx::CKorPtr<cx::IStream> stream;
  if (f.Create(cx::Foundation::OBJID_MEMORYSTREAM, cx::IID_Stream, stream.out()) < 0) {
    std::cerr << "cxtool: cannot load libfoundry.so\n";
    return 1;
  }
  if (!data.empty() && (!stream->Write(data.data(), static_cast<uint32_t>(data.size())) || !stream->SetPosition(0))) {
    std::cerr << "cxtool: out of memory\n";
    return 1;
  }
  cx::CKorPtr<cx::ISerialize> object;
  if (f.Create(cls->second, cx::IID_Serialize, object.out()) < 0) {
    std::cerr << "cxtool: cannot create the object\n";
    return 1;
  }
  if (!object->Load(stream.get())) {
    std::cerr << "cxtool: " << path << " is not a valid saved " << kind << "\n";
    return 1;
  }
  cxtool::PrintObject(std::cout, object.get(), 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The loader's own messages (why a library was refused) go to cxtool's log,
  // configured by "cxtool.logging.conf".
  cx::Util::DebugLogging::SetModuleName("cxtool");
  Foundry foundry;
  size_t i = 0;
  if (i + 1 < args.size() && args[i] == "--libdir") {
    foundry.dir = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) return Usage();
  std::string command = args[i++];
  int status;
  if (command == "info" && i == args.size()) {
    status = Info(foundry);
  } else if (command == "dump") {
    std::string kind = "kvc";
    if (i + 1 < args.size() && args[i] == "--as") {
      kind = args[i + 1];
      i += 2;
    }
    if (i + 1 != args.size()) return Usage();
    status = Dump(foundry, kind, args[i]);
  } else {
    return Usage();
  }
  std::cout.flush();
  return status;
}
