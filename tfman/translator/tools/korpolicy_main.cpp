// korpolicy: runs the policy translator on a profile file (usage below).
// Errors go to standard error with the file and the cause; nothing is
// written on a failure.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "tfman/translator/builds.h"
#include "tfman/translator/tools/fdstream.h"

namespace {

// 33554432 bytes; a file of exactly this size still passes. The usage text and the message in
// Open() spell the limit out, so change all three together.
constexpr size_t kMaxProfileSize = 32u * 1024 * 1024;

constexpr char kUsage[] =
    "usage: korpolicy grc [--build sb|tf] PROFILE OUT\n"
    "       korpolicy registry PROFILE\n"
    "       korpolicy keymap [--build sb|tf] PROFILE\n"
    "       korpolicy --help | --version\n"
    "Translates a policy profile (XML from the management server, at most 32 MiB).\n"
    "  grc        the settings text (\"GRC.DAT\" form) into OUT, mode 0600, written\n"
    "             through a temporary file beside it\n"
    "  registry   the values into the configuration service korcfgd\n"
    "  keymap     the registry form's key map on standard output\n"
    "  --build    the plug-in whose translation is used: sb the scan broker\n"
    "             (default), tf the content-update manager\n"
    "Exit status: 0 translated; 1 the profile cannot be read, is not a profile\n"
    "(the XML error named), or the output cannot be written; 2 a usage error.\n";

constexpr kor::cli::Tool kTool{"korpolicy", kUsage};

int Fail(const std::string& message) { return kTool.Error(message); }

// The profile, mapped read-only; a file over the translator's limit is
// refused before any of it is read.
class Profile {
 public:
  Profile() = default;
  // A copy would unmap the same pages a second time.
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  ~Profile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  // Probes the path first for a clear cause, then checks type and size again on the open
  // descriptor, since the path may name another file by then. The descriptor is closed on every
  // way out; the mapping outlives it. Call it once per object, as the destructor unmaps only the
  // last mapping.
  bool Open(const std::string& path, std::string* error) {
    const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
    if (!in.ok) {
      *error = path + ": " + in.cause;
      return false;
    }
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO; the type check below
    // then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
      *error = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      *error = path + ": not a regular file";
      ok = false;
    } else if (static_cast<uint64_t>(st.st_size) > kMaxProfileSize) {
      *error = path + ": too large for a profile (over 32 MiB)";
      ok = false;
    } else if (st.st_size > 0) {
      // mmap refuses a length of zero, so an empty file is left unmapped. Open() still succeeds,
      // data() gives "" and size() 0, and the translator reports the empty document.
      size_ = static_cast<size_t>(st.st_size);
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        *error = path + ": " + std::strerror(errno);
        ok = false;
      } else {
        data_ = p;
      }
    }
    ::close(fd);
    return ok;
  }

  // The text need not end in a zero byte: a file of exactly 4096 bytes fills its page. Use it only
  // together with size().
  const char* data() const { return data_ != nullptr ? static_cast<const char*>(data_) : ""; }
  // Goes by data_, because size_ is already set when the mapping fails.
  size_t size() const { return data_ != nullptr ? size_ : 0; }
  std::string Text() const { return std::string(data(), size()); }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// build has a default, so buildGiven is what tells an explicit "--build sb" from no option at all;
// Registry() needs the difference.
struct Args {
  std::string build = "sb";
  bool buildGiven = false;
  std::vector<std::string> files;
};

// 0, or the exit status of a usage error (reported).
int ParseArgs(int argc, char** argv, int first, Args* args) {
  // Options and operands may be mixed. A lone "-" counts as an operand, and of several --build
  // options the last one wins.
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--build") {
      if (i + 1 >= argc) return kTool.MissingArgument(a);
      args->build = argv[++i];
      args->buildGiven = true;
      if (args->build != "sb" && args->build != "tf")
        return kTool.UsageError("--build takes sb or tf, not '" + args->build + "'");
    } else if (a.size() > 1 && a[0] == '-') {
      return kTool.UnknownOption(a);
    } else {
      args->files.push_back(a);
    }
  }
  return 0;
}

// A usage error for the wrong number of operands.
int Operands(const Args& args, size_t wanted) {
  // Call this only when the count is wrong, or the index below runs past the end. With two wanted
  // and three given, files[2] is the one named.
  if (args.files.size() < wanted) return kTool.UsageError("missing operand");
  return kTool.UsageError("extra operand '" + args.files[wanted] + "'");
}

// Builds the text in a temporary file and renames it over OUT only after translation, write, fsync
// and close have all succeeded. Up to that point an existing OUT is untouched.
int Grc(const Args& args) {
  if (args.files.size() != 2) return Operands(args, 2);
  const std::string& out = args.files[1];
  Profile text;
  std::string error;
  if (!text.Open(args.files[0], &error)) return Fail(error);

  // It lies in the same directory as OUT because rename cannot cross file systems. mkostemp
  // replaces the six X in place, so afterwards temp holds the real name.
  std::string temp = out + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(temp + ": cannot be created beside " + out + ": " + std::strerror(errno));
  // Sets the mode exactly, whatever the umask took away at creation.
  bool ok = ::fchmod(fd, 0600) == 0;
  if (!ok) error = temp + ": cannot set its mode: " + std::strerror(errno);
  if (ok) {
    FdStreamBuf buffer(fd);
    std::ostream stream(&buffer);
    std::string reason;
    bool translated = args.build == "sb" ? PolicyTranslator::sb::TranslatePolicyToStream(text.data(), text.size(),
                                                                                         stream, &reason)
                                         : PolicyTranslator::tf::TranslatePolicyToStream(text.data(), text.size(),
                                                                                         stream, &reason);
    // The translator's reason comes before any write error. What has already reached the temporary
    // file goes with it below.
    if (!translated) {
      ok = false;
      error = args.files[0] + ": " + reason;
    } else if (!buffer.Finish() || !stream.good()) {
      // Finish() runs first because it writes the tail still in the buffer; a full disk may show
      // only there.
      ok = false;
      error = out + ": write error on the settings text";
    }
  }
  // The data must be on disk before the rename, or a crash could leave OUT naming an incomplete
  // file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = out + ": " + std::strerror(errno);
  }
  // The descriptor is closed even after a failure, but a close error is reported only when nothing
  // failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = out + ": " + std::strerror(errno);
  }
  if (ok && ::rename(temp.c_str(), out.c_str()) != 0) {
    ok = false;
    error = out + ": cannot rename " + temp + " to it: " + std::strerror(errno);
  }
  // From the creation on, every failure ends here, a failed rename included, so the temporary file
  // is removed in one place.
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(error);
  }
  return 0;
}

int Registry(const Args& args) {
  // Refused rather than ignored, since only one build's translation writes to the registry.
  if (args.buildGiven) return kTool.UsageError("registry takes no --build");
  if (args.files.size() != 1) return Operands(args, 1);
  Profile text;
  std::string error;
  if (!text.Open(args.files[0], &error)) return Fail(error);
  // The registry form is the content-update plug-in's.
  if (PolicyTranslator::tf::TranslatePolicyToRegistry(text.Text(), &error) != 0)
    return Fail(args.files[0] + ": " + error);
  return 0;
}

int KeyMap(const Args& args) {
  if (args.files.size() != 1) return Operands(args, 1);
  Profile text;
  std::string error;
  if (!text.Open(args.files[0], &error)) return Fail(error);
  bool ok = args.build == "sb" ? PolicyTranslator::sb::WriteKeyMap(text.data(), text.size(), std::cout, &error)
                               : PolicyTranslator::tf::WriteKeyMap(text.data(), text.size(), std::cout, &error);
  return ok ? 0 : Fail(args.files[0] + ": " + error);
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  // A large profile makes many small allocations at once: grow the heap in
  // big steps rather than one system call a few pages at a time.
  mallopt(M_TOP_PAD, 16 << 20);
  if (argc < 2) return kTool.UsageError("missing command");
  std::string command = argv[1];
  // Checked before the options are parsed, so a mistyped command is reported rather than an option
  // after it. An empty command has a zero byte at index 0 and is reported as unknown.
  if (command != "grc" && command != "registry" && command != "keymap")
    return command[0] == '-' ? kTool.UnknownOption(command) : kTool.UsageError("unknown command '" + command + "'");
  Args args;
  // Any status other than 0 is a usage error already reported.
  if (int usage = ParseArgs(argc, argv, 2, &args)) return usage;
  if (command == "grc") return Grc(args);
  if (command == "registry") return Registry(args);
  return KeyMap(args);
}
