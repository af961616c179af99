// korpolicy: runs the policy translator on a profile file.
//
//   korpolicy grc [--build sb|tf] PROFILE OUT   settings text into OUT (0600,
//                                               through a temporary file)
//   korpolicy registry PROFILE                  values into korcfgd
//   korpolicy keymap [--build sb|tf] PROFILE    the registry form's key map
//
// Errors go to standard error; exit 1 on failure with nothing written.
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

#include "tfman/translator/builds.h"
#include "tfman/translator/tools/fdstream.h"

namespace {

constexpr size_t kMaxProfileSize = 32u * 1024 * 1024;

int Usage() {
  std::cerr << "usage: korpolicy grc [--build sb|tf] PROFILE OUT\n"
               "       korpolicy registry PROFILE\n"
               "       korpolicy keymap [--build sb|tf] PROFILE\n";
  return 2;
}

int Fail(const std::string& message) {
  std::cerr << "korpolicy: " << message << "\n";
  return 1;
}

// The profile, mapped read-only; a file over the translator's limit is
// refused before any of it is read.
class Profile {
 public:
  Profile() = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  ~Profile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  bool Open(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      *error = path + " is not a regular file";
      ok = false;
    } else if (static_cast<uint64_t>(st.st_size) > kMaxProfileSize) {
      *error = "value too large: " + path + " is over 32 MiB";
      ok = false;
    } else if (st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        ok = false;
      } else {
        data_ = p;
      }
    }
    ::close(fd);
    return ok;
  }

  const char* data() const { return data_ != nullptr ? static_cast<const char*>(data_) : ""; }
  size_t size() const { return data_ != nullptr ? size_ : 0; }
  std::string Text() const { return std::string(data(), size()); }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

struct Args {
  std::string build = "sb";
  bool buildGiven = false;
  std::vector<std::string> files;
};

bool ParseArgs(int argc, char** argv, int first, Args* args) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--build" && i + 1 < argc) {
      args->build = argv[++i];
      args->buildGiven = true;
      if (args->build != "sb" && args->build != "tf") return false;
    } else if (a.starts_with("--")) {
      return false;
    } else {
      args->files.push_back(a);
    }
  }
  return true;
}

int Grc(const Args& args) {
  if (args.files.size() != 2) return Usage();
  const std::string& out = args.files[1];
  Profile text;
  std::string error;
  if (!text.Open(args.files[0], &error)) return Fail(error);

  std::string temp = out + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail("cannot create a temporary file beside " + out + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  if (!ok) error = std::string("cannot set the mode of ") + temp + ": " + std::strerror(errno);
  if (ok) {
    FdStreamBuf buffer(fd);
    std::ostream stream(&buffer);
    std::string reason;
    bool translated = args.build == "sb" ? PolicyTranslator::sb::TranslatePolicyToStream(text.data(), text.size(),
                                                                                         stream, &reason)
                                         : PolicyTranslator::tf::TranslatePolicyToStream(text.data(), text.size(),
                                                                                         stream, &reason);
    if (!translated) {
      ok = false;
      error = reason;
    } else if (!buffer.Finish() || !stream.good()) {
      ok = false;
      error = "write error on the settings text";
    }
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = "cannot write " + temp + ": " + std::strerror(errno);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = "cannot write " + temp + ": " + std::strerror(errno);
  }
  if (ok && ::rename(temp.c_str(), out.c_str()) != 0) {
    ok = false;
    error = "cannot rename " + temp + " to " + out + ": " + std::strerror(errno);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(error);
  }
  return 0;
}

int Registry(const Args& args) {
  if (args.files.size() != 1 || args.buildGiven) return Usage();
  Profile text;
  std::string error;
  if (!text.Open(args.files[0], &error)) return Fail(error);
  // The registry form is the content-update plug-in's.
  if (PolicyTranslator::tf::TranslatePolicyToRegistry(text.Text(), &error) != 0) return Fail(error);
  return 0;
}

int KeyMap(const Args& args) {
  if (args.files.size() != 1) return Usage();
  Profile text;
  std::string error;
  if (!text.Open(args.files[0], &error)) return Fail(error);
  bool ok = args.build == "sb" ? PolicyTranslator::sb::WriteKeyMap(text.data(), text.size(), std::cout, &error)
                               : PolicyTranslator::tf::WriteKeyMap(text.data(), text.size(), std::cout, &error);
  return ok ? 0 : Fail(error);
}

}  // namespace

int main(int argc, char** argv) {
  // A large profile makes many small allocations at once: grow the heap in
  // big steps rather than one system call a few pages at a time.
  mallopt(M_TOP_PAD, 16 << 20);
  if (argc < 2) return Usage();
  std::string command = argv[1];
  Args args;
  if (!ParseArgs(argc, argv, 2, &args)) return Usage();
  if (command == "grc") return Grc(args);
  if (command == "registry") return Registry(args);
  if (command == "keymap") return KeyMap(args);
  return Usage();
}
