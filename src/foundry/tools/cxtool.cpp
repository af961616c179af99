// cxtool: diagnosis of the foundation library (usage below). libfoundry is
// loaded by name from the product library directory (or DIR), under the
// loader's ownership checks; a failed load names the path it tried and why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "sdk/cx/include/cx_loader"
#include "src/foundry/tools/dumptree.h"

namespace {

constexpr char kUsage[] =
    "usage: cxtool [--libdir DIR] info\n"
    "       cxtool [--libdir DIR] dump [--as string|utf8|memory|kvc|ivc] FILE\n"
    "       cxtool --help | --version\n"
    "Diagnosis of the component foundation library libfoundry.so, loaded from the\n"
    "product library directory (or DIR) when root owns it and its directory and\n"
    "nobody else may write them.\n"
    "  info   the library's version and its count of live objects\n"
    "  dump   loads FILE as a saved object of that class (default kvc, a\n"
    "         key-value collection) and prints it\n"
    "Exit status: 0 done; 1 the library cannot be loaded (the path tried and why),\n"
    "FILE cannot be read or is not a saved object of that class; 2 a usage error.\n";

constexpr kor::cli::Tool kTool{"cxtool", kUsage};

// Takes the size from fstat and reads until that many bytes have arrived, since one read may
// return fewer. If the file ends sooner, data is cut to what was read. Anything but a regular file
// is refused, because only there does st_size tell how much there is to read.
bool ReadWholeFile(const std::string& path, std::string& data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The upper limit is the largest 32-bit number, because Dump passes the size to the stream's
  // Write as a uint32_t.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 0xFFFFFFFFLL;
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = read(fd, data.data() + done, data.size() - done);
      // A read interrupted by a signal has transferred nothing, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    data.resize(done);
  }
  close(fd);
  return ok;
}

// Keeps the library and what is known about loading it for one run. Create hands module, loaded
// and dir to the loader; LoadFailed then reads loaded to tell a library that did not load from one
// that loaded but refused the object. It therefore makes sense only after a failed Create, with
// that call's result.
struct Foundry {
  cx::CKorInterfaceModule module;
  bool loaded = false;
  std::string dir;
  KORCXRESULT Create(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) {
    return cx::CreateObject(module, loaded, dir, "libfoundry.so", clsid, iid, out);
  }
  // Where the library was looked for and why it did not load.
  int LoadFailed(KORCXRESULT r) {
    const std::string path = cx::ModulePath(dir, "libfoundry.so");
    std::string reason;
    if (loaded) {
      char code[16];
      snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(r));
      reason = std::string("it refused to create the object (") + code + ")";
    } else {
      reason = cx::ModuleLoadFailure(path);
    }
    return kTool.Error("cannot load " + path + ": " + reason);
  }
};

// Creates a string object only to get the library loaded, since the version and count functions
// are looked up in the module afterwards.
int Info(Foundry& f) {
  cx::CKorPtr<cx::IKorBase> probe;
  KORCXRESULT r = f.Create(cx::Foundation::OBJID_STRING, cx::IID_KorBase, probe.out());
  if (r < 0) return f.LoadFailed(r);
  // Released before the count is read, so that the probe does not show up among the live objects.
  probe.Release();
  using VersionFn = int (*)(uint32_t*);
  auto version = reinterpret_cast<VersionFn>(f.module.Library().GetProcAddress("GetfoundryVersion"));
  uint32_t v[4] = {0, 0, 0, 0};
  // The version function fills four numbers and returns nonzero on success; a library without the
  // function ends in the same error.
  if (!version || !version(v)) return kTool.Error(cx::ModulePath(f.dir, "libfoundry.so") + ": no version");
  std::cout << "libfoundry " << v[0] << "." << v[1] << "." << v[2] << "." << v[3] << "\n";
  if (f.module.CountEntry()) std::cout << "live objects " << f.module.CountEntry()() << "\n";
  return 0;
}

// Checks the class name and reads the file before it touches the library, so a wrong argument or
// unreadable file is reported without loading anything. The bytes then go into a memory stream,
// from which a new object of the chosen class loads itself.
int Dump(Foundry& f, const std::string& kind, const std::string& path) {
  static const std::map<std::string, _KORCXGUID> kClasses = {
      {"string", cx::Foundation::OBJID_STRING}, {"utf8", cx::Foundation::OBJID_UTF8STRING},
      {"memory", cx::Foundation::OBJID_MEMORY}, {"kvc", cx::Foundation::OBJID_KVC},
      {"ivc", cx::Foundation::OBJID_IVC}};
  auto cls = kClasses.find(kind);
  if (cls == kClasses.end()) return kTool.UsageError("--as takes string, utf8, memory, kvc or ivc, not '" + kind + "'");
  const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
  if (!in.ok) return kTool.Error(path + ": " + in.cause);
  std::string data;
  // A file refused for its type or size involves no failed system call, so errno can be 0 here;
  // EIO then stands in to give an error to report.
  if (!ReadWholeFile(path, data)) return kTool.FileError(path, errno ? errno : EIO);
  cx::CKorPtr<cx::IStream> stream;
  if (KORCXRESULT r = f.Create(cx::Foundation::OBJID_MEMORYSTREAM, cx::IID_Stream, stream.out()); r < 0)
    return f.LoadFailed(r);
  // Writing leaves the position at the end, so it has to go back to 0 or Load would find nothing
  // to read. An empty file skips both calls, and Load decides what to make of an empty stream.
  if (!data.empty() && (!stream->Write(data.data(), static_cast<uint32_t>(data.size())) || !stream->SetPosition(0)))
    return kTool.Error(path + ": out of memory");
  cx::CKorPtr<cx::ISerialize> object;
  if (KORCXRESULT r = f.Create(cls->second, cx::IID_Serialize, object.out()); r < 0) return f.LoadFailed(r);
  if (!object->Load(stream.get())) return kTool.Error(path + ": not a valid saved " + kind);
  cxtool::PrintObject(std::cout, object.get(), 0);
  return 0;
}

}  // namespace

// Arguments are read strictly left to right with i as the next one: --libdir counts only before
// the command and --as only directly after dump. For "--libdir D dump --as memory F", i goes 0, 2,
// 3, 5, and F at index 5 must be the last of the 6.
int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The loader's own messages (why a library was refused) go to cxtool's log,
  // configured by "cxtool.logging.conf".
  cx::Util::DebugLogging::SetModuleName("cxtool");
  // Lives until main returns, while the objects made in Info and Dump are local to those
  // functions. They are thus released before the module that holds their code goes away.
  Foundry foundry;
  size_t i = 0;
  if (i < args.size() && args[i] == "--libdir") {
    if (i + 1 >= args.size()) return kTool.MissingArgument("--libdir");
    foundry.dir = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) return kTool.UsageError("missing command");
  std::string command = args[i++];
  if (command == "info") {
    if (i != args.size()) return kTool.UsageError("extra operand '" + args[i] + "'");
    status = Info(foundry);
  } else if (command == "dump") {
    std::string kind = "kvc";
    if (i < args.size() && args[i] == "--as") {
      if (i + 1 >= args.size()) return kTool.MissingArgument("--as");
      kind = args[i + 1];
      i += 2;
    }
    // The length test lets a lone "-" through as a file operand; longer words starting with a dash
    // are taken for options.
    if (i < args.size() && args[i].size() > 1 && args[i][0] == '-') return kTool.UnknownOption(args[i]);
    if (i >= args.size()) return kTool.UsageError("missing file operand");
    if (i + 1 != args.size()) return kTool.UsageError("extra operand '" + args[i + 1] + "'");
    status = Dump(foundry, kind, args[i]);
  } else {
    return command[0] == '-' ? kTool.UnknownOption(command) : kTool.UsageError("unknown command '" + command + "'");
  }
  std::cout.flush();
  return status;
}
