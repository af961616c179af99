#include "scanbroker/logpipe/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files/writeall.h"
#include "base/platform/uniquefd.h"
#include "scanbroker/logpipe/elements.h"
#include "scanbroker/logpipe/textutil.h"

namespace kor::logpipe {

namespace {
constexpr size_t kStatePathBuffer = 4096;

// The path as locale text, or false.
bool NativePathSf(const std::string& path, std::string& out) {
  char native[kStatePathBuffer];
  uint32_t size = sizeof native;
  if (CopyTextOut(native, &size, path.c_str()) != kTextOk) return false;
  out.assign(native);
  return true;
}
}  // namespace

CVelLogProcessSerializer::~CVelLogProcessSerializer() {
  if (enumerator_) enumerator_->Release();
}

void CVelLogProcessSerializer::SetEnumerator(IVelLogFileEnumerator* enumerator) {
  if (enumerator) enumerator->AddRef();
  if (enumerator_) enumerator_->Release();
  enumerator_ = enumerator;
}

void CVelLogProcessSerializer::SetPath(const std::string& directory, const std::string& fileName) {
  directory_ = directory;
  fileName_ = fileName;
}

std::string CVelLogProcessSerializer::path() const {
  return (directory_.empty() ? std::string(".") : directory_) + "/" +
         (fileName_.empty() ? std::string("serialize.dat") : fileName_);
}

int CVelLogProcessSerializer::BuildImage(std::vector<uint8_t>& image) {
  if (!enumerator_) return kSbFail;
  char position[kPositionBuffer] = {};
  uint32_t size = sizeof position;
  int rc = enumerator_->GetPosition(position, &size);
  if (rc != kSbOk) return rc;
  ElementWriter w;
  w.U32(kStateVersion);
  w.U32(0);
  w.Text(std::string_view(position, size));
  w.U32(static_cast<uint32_t>(maps_.size()));
  for (CAggregatorMap* map : maps_) {
    uint32_t length = 0;
    rc = map->Serialize(nullptr, &length);
    if (rc != kSbOk) return rc;
    std::vector<uint8_t> form(length ? length : 1);
    rc = map->Serialize(form.data(), &length);
    if (rc != kSbOk) return rc;
    w.Text(map->GetName());
    w.Block(form.data(), length);
  }
  image = w.bytes();
  return kSbOk;
}

int CVelLogProcessSerializer::Execute(uint32_t, int64_t) {
  if (!enumerator_) return kSbFail;
  if (enumerator_->IsDirty() == 0) return kSbOk;
  std::vector<uint8_t> image;
  int rc = BuildImage(image);
  if (rc != kSbOk) return rc;
  std::string target;
  if (!NativePathSf(path(), target)) return kSbTextFailed;
  // A fresh file of our own beside the target (never a name someone could
  // have planted), synced and renamed over it: the old state stays whole
  // until the new one is complete, and a link at the target is replaced,
  // not followed.
  std::string temp = target + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Debug("ScanBroker: cannot create the state file");
    return kSbOpenFailed;
  }
  UniqueFd file(fd);
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, image.data(), image.size()) && fsync(fd) == 0 && file.Close();
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    Debug("ScanBroker: cannot write the state file");
    return kSbFail;
  }
  // The rename itself reaches the disk with its directory.
  std::string directory = target.substr(0, target.rfind('/') + 1);
  int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    UniqueFd dirFile(dirFd);
    fsync(dirFd);
  }
  enumerator_->SetDirty(0);
  return kSbOk;
}

int CVelLogProcessSerializer::Load() {
  std::string source;
  if (!NativePathSf(path(), source)) return kSbTextFailed;
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return kSbOpenFailed;
  UniqueFd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return kSbOpenFailed;
  if (static_cast<uint64_t>(st.st_size) > kMaxStateFile) return kSbFail;
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return LoadImage(data.data(), got);
}

int CVelLogProcessSerializer::LoadImage(const uint8_t* data, size_t size) {
  if (!data || size == 0) return kSbOpenFailed;
  ElementReader r(data, size);
  if (size >= 6 && r.At(kElementU32)) {
    uint32_t version = 0;
    if (!r.U32(&version)) return kSbFail;
    if (version != kStateVersion) return kSbOk;  // another format: ignored
    uint32_t reserved;
    if (size >= 12 && r.At(kElementU32) && !r.U32(&reserved)) return kSbFail;
  }
  std::string position;
  if (!r.Text(&position)) return kSbFail;
  if (enumerator_) enumerator_->SetPosition(position.c_str());
  uint32_t count = 0;
  if (!r.At(kElementU32) || !r.U32(&count) || static_cast<int32_t>(count) <= 0) return kSbOk;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    const uint8_t* block;
    size_t length;
    if (!r.Text(&name) || !r.Block(&block, &length)) return kSbFail;
    for (CAggregatorMap* map : maps_) {
      if (name != map->GetName()) continue;
      int rc = map->Deserialize(block, static_cast<uint32_t>(length));
      if (rc < 0) return rc;
    }
  }
  return kSbOk;
}

}  // namespace kor::logpipe
