/*
 * Rebuilds one target file from a KORPATCH file and, unless the patch needs none, the old file of
 * the same name. OpenPatch loads the whole patch into memory and leaves cursor_ at the instruction
 * stream. ApplyPatch then checks the source's CRC, runs ProcessStream into a temporary file
 * through CTargetFile and hands the result to Install, which renames it over the target.
 * ProcessStream and CopyBytesWithDelta advance the same cursor_ and stay within streamEnd_. A
 * failure comes back as -1, often with its reason in result_; OpenPatch has to succeed before
 * ApplyPatch can do anything.
 */
#include "patch/mendkit/korpatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "src/cx_util/debuglog.h"

namespace mendkit {

namespace {

constexpr const char* kKorpatchSource = "korpatch.cpp";
constexpr uint32_t kBufferSize = 0x200000;
// Bits of the flags word at header offset 40. Delete asks for the target's removal instead of a
// rebuild; with no-source set no old file is opened, and a copy instruction fails the run.
constexpr uint32_t kFlagDelete = 1;
constexpr uint32_t kFlagNoSource = 2;

#define KLOG(level, ...) CX_LOG(kKorpatchSource, level, __VA_ARGS__)

// Logs the exit from its destructor, so early returns are logged too. The name pointer is kept,
// not copied: pass a literal.
struct Trace {
  explicit Trace(const char* name) : name_(name) { KLOG(4, "Entry to %s", name_); }
  ~Trace() { KLOG(4, "Exit from %s", name_); }
  const char* name_;
};

// Operand bytes that follow a delta selector, by kind. CopyBytesWithDelta checks this many against
// the end of the stream before it reads them, so a new kind needs an entry here as well as in its
// switch.
int OperandBytes(int kind) {
  switch (kind) {
    case 2: return 8;
    case 3: return 3;
    case 4: return 4;
    case 5: return 6;
    case 6: return 12;
    case 7: case 8: return 2;
    case 9: return 4;
    default: return 0;
  }
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// The top byte is widened before the shift, since as an int it could reach the sign bit. Header
// and source fields are little-endian; counts, offsets and operands in the instruction stream are
// big-endian.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A temporary file made with mkstemp in `dir`; -1 and an empty name on failure.
int MakeTemp(const std::string& dir, std::string& name) {
  name = dir + "/.korpatch.XXXXXX";
  if (name.size() > kMaxLayerPath) {
    name.clear();
    return -1;
  }
  // The six X characters are replaced inside name, which then holds the path the caller has to
  // unlink.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) name.clear();
  return fd;
}

// Works on the text alone: "a" gives ".", "/a" gives "/", "/x/y" gives "/x".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

CTargetFile::CTargetFile() = default;

CTargetFile::~CTargetFile() {
  if (handle_ >= 0) close(handle_);
}

// Returns 0 or -1. Bytes reach the file only when the buffer is full; the rest waits for
// CloseTarget, so success here doesn't mean the data is written. After a failed write the
// descriptor is closed and later calls with data fail too.
int CTargetFile::WriteTarget(const void* data, unsigned int count) {
  if (count == 0) return 0;
  if (handle_ < 0) return -1;
  if (buffer_.empty()) {
    try {
      buffer_.assign(kBufferSize, 0);
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    // With fill_ at 0x1FFFF0 and 32 bytes to store, the first pass takes 16 and flushes, the
    // second puts 16 at the start of the buffer.
    uint32_t piece = std::min<uint32_t>(count, kBufferSize - fill_);
    std::memcpy(buffer_.data() + fill_, p, piece);
    fill_ += piece;
    p += piece;
    count -= piece;
    if (fill_ == kBufferSize) {
      uint32_t done = 0;
      if (!WriteFile(handle_, buffer_.data(), fill_, &done, nullptr) || done != fill_) {
        KLOG(2, "Unable to write %d bytes to the file", static_cast<int>(fill_));
        close(handle_);
        handle_ = -1;
        return -1;
      }
      fill_ = 0;
    }
  }
  return 0;
}

// Writes what is still buffered and closes. Returns -1 if nothing is attached, which includes the
// case where an earlier write failed, so a caller that checks this result also learns of that
// failure.
int CTargetFile::CloseTarget() {
  if (handle_ < 0) return -1;
  if (fill_ > 0) {
    uint32_t done = 0;
    if (!WriteFile(handle_, buffer_.data(), fill_, &done, nullptr) || done != fill_) {
      KLOG(2, "Unable to write %d bytes to the file", static_cast<int>(fill_));
      close(handle_);
      handle_ = -1;
      return -1;
    }
    fill_ = 0;
  }
  // The member is cleared before the close so that the destructor can't close the same number
  // again.
  int fd = handle_;
  handle_ = -1;
  return close(fd) == 0 ? 0 : -1;
}

CDoduzEduly::CDoduzEduly() = default;

CDoduzEduly::~CDoduzEduly() {
  ClosePatch();
  if (mapping_ != -1) CloseMappingHandle(mapping_);
}

// Records the reason and yields -1, so that callers can write it as a single return.
int CDoduzEduly::Fail(eMDRESULT result) {
  result_ = result;
  return -1;
}

// Reads a 32-bit header field; the offset isn't checked. Used here: 8 and 12 version, 20 source
// CRC, 24 source length, 28 and 32 file time (low, high), 36 stream length, 40 flags. The 16-bit
// name length at 44 is read separately.
uint32_t CDoduzEduly::Word(size_t offset) const { return Le32(header_ + offset); }

int CDoduzEduly::SetPatchResult(eMDRESULT result) {
  result_ = result;
  return 1;
}

int CDoduzEduly::GetPatchResult(eMDRESULT* result) {
  if (!result) return 0;
  *result = result_;
  return 1;
}

// The sink is borrowed: it must stay alive as long as ApplyPatch may run.
int CDoduzEduly::SetNotify(CKORPatchNotify* sink) {
  sink_ = sink;
  return 0;
}

// Null or empty makes ApplyPatch put its temporary file in the target directory. Success is 1
// here, not 0.
int CDoduzEduly::SetTempDirectory(const char* directory) {
  try {
    tempDir_ = directory ? directory : "";
  } catch (const std::bad_alloc&) {
    KLOG(2, "Unable to set temporary folder");
    return 0;
  }
  return 1;
}

// The object destroys itself, so it must come from new and not be touched afterwards.
void CDoduzEduly::Release() {
  ClosePatch();
  delete this;
}

// May be called repeatedly. The swap gives the memory back, which clear() would not. result_ is
// kept, so the reason for a failed open can still be asked for.
int CDoduzEduly::ClosePatch() {
  targetName_.clear();
  haveName_ = false;
  std::vector<uint8_t>().swap(data_);
  if (handle_ != -1) {
    CloseHandle(handle_);
    handle_ = -1;
  }
  return 0;
}

int CDoduzEduly::OpenPatch(const char* path) {
  Trace trace("OpenPatch");
  ClosePatch();
  handle_ = OpenPatchFile(path);
  if (handle_ == -1) {
    KLOG(2, "Unable to open file %s", path ? path : "(null)");
    return -1;
  }
  auto fail = [&](int) {
    ClosePatch();
    return -1;
  };
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    KLOG(2, "Unable to get the size of %s", path);
    return fail(0);
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The limit is tested before the buffer is sized from the file's length.
  if (size > kMaxPatchFile) {
    KLOG(2, "Patch file %s is too large", path);
    return fail(0);
  }
  try {
    data_.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    KLOG(2, "Insufficient memory to allocate %d bytes", static_cast<int>(size));
    return fail(0);
  }
  size_t done = 0;
  // pread may return fewer bytes than asked. A file that shrank meanwhile gives 0, leaves the loop
  // and fails the length test below.
  while (done < data_.size()) {
    ssize_t n = pread(static_cast<int>(handle_), data_.data() + done, data_.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != data_.size()) {
    KLOG(2, "ReadFile(%d) failed", static_cast<int>(size));
    return fail(0);
  }
  if (size < kKorPatchHeaderSize) {
    KLOG(2, "ReadFile(%d) failed", static_cast<int>(kKorPatchHeaderSize));
    return fail(0);
  }
  std::memcpy(header_, data_.data(), kKorPatchHeaderSize);
  if (std::memcmp(header_, "KORPATCH", 8) != 0) {
    KLOG(2, "Patch signature mismatch");
    return fail(0);
  }
  if (Word(8) != 2 || Word(12) != 0) {
    KLOG(2, "Patch version mismatch");
    return fail(0);
  }
  size_t nameLength = Le16(header_ + 44);
  if (kKorPatchHeaderSize + nameLength > size) {
    KLOG(2, "ReadFile(%d) failed", static_cast<int>(nameLength));
    return fail(0);
  }
  // The name is taken with its stated length. The NUL search is separate because PlainName gets a
  // C string and would see just the part before the first NUL.
  targetName_.assign(reinterpret_cast<const char*>(data_.data() + kKorPatchHeaderSize), nameLength);
  // The name becomes a path in two directories: one plain component only.
  if (targetName_.find('\0') != std::string::npos || !PlainName(targetName_.c_str())) {
    KLOG(2, "Target name of %s is not a plain file name", path);
    // Of the failures in this method, this one alone sets result_; CDoduzEdulicationImp::PatchFile
    // uses that to tell a bad name from a patch that can't be opened.
    result_ = MD_SCRIPT_ERROR;
    return fail(0);
  }
  haveName_ = true;
  cursor_ = kKorPatchHeaderSize + nameLength;
  return 0;
}

// Gives the finished file its mode and time and puts it in place. A caller still has to unlink
// temp: when the directories differ it is copied, not moved.
int CDoduzEduly::Install(const std::string& temp, const std::string& target) {
  // The header's file time, whole seconds.
  uint64_t fileTime = (uint64_t{Word(32)} << 32) | Word(28);
  struct timeval times[2] = {};
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(WindowsToLunixDate(fileTime));
  std::string ready = temp;
  std::string besides;
  if (DirectoryOf(temp) != DirectoryOf(target)) {
    // Copied into a temporary beside the target first, so that the target
    // is replaced whole by a rename or not at all.
    int fd = MakeTemp(DirectoryOf(target), besides);
    if (fd < 0) {
      KLOG(2, "Unable to create file %s", target.c_str());
      return -1;
    }
    close(fd);
    if (CopyFile(temp.c_str(), besides.c_str(), 0) != 1) {
      KLOG(2, "Unable to write %s", besides.c_str());
      unlink(besides.c_str());
      return -1;
    }
    ready = besides;
  }
  // Mode and time are set before the rename, so the target never appears under its name with the
  // temporary's 0600 or a wrong date.
  if (chmod(ready.c_str(), 0744) != 0 || utimes(ready.c_str(), times) != 0 || rename(ready.c_str(), target.c_str()) != 0) {
    KLOG(2, "Unable to create file %s", target.c_str());
    if (!besides.empty()) unlink(besides.c_str());
    return -1;
  }
  return 0;
}

// Returns 0 or -1. *sourceMismatch becomes 1 when the source was read but isn't the file the patch
// was made for. Until Install runs, the old target stays as it was, apart from a delete patch.
int CDoduzEduly::ApplyPatch(const char* targetDir, const char* sourceDir, int* sourceMismatch) {
  Trace trace("ApplyPatch");
  if (sourceMismatch) *sourceMismatch = 0;
  if (!haveName_) {
    KLOG(2, "File name is not initialized");
    return -1;
  }
  if (!targetDir || !sourceDir) return Fail(MD_SCRIPT_ERROR);
  std::string sourcePath = std::string(sourceDir) + "/" + targetName_;
  std::string targetPath = std::string(targetDir) + "/" + targetName_;
  if (sourcePath.size() > kMaxLayerPath || targetPath.size() > kMaxLayerPath) {
    KLOG(2, "Path of %s is too long", targetName_.c_str());
    return Fail(MD_SCRIPT_ERROR);
  }
  const uint32_t flags = Word(40);
  const uint32_t sourceLength = Word(24);
  long source = -1;
  if (!(flags & kFlagNoSource)) {
    source = CreateFile(sourcePath.c_str(), kAccessRead, 0, nullptr, kOpenExisting, 0, 0);
    if (source == -1) {
      KLOG(2, "Unable to open file %s", sourcePath.c_str());
      return Fail(MD_SOURCE_OPEN_FAILED);
    }
  }
  auto closeSource = [&] {
    if (source != -1) CloseHandle(source);
    source = -1;
  };
  std::string temp;
  int tempFd = MakeTemp(tempDir_.empty() ? std::string(targetDir) : tempDir_, temp);
  if (tempFd < 0) {
    closeSource();
    KLOG(2, "OpenTarget(%s) failed", temp.c_str());
    return Fail(MD_TARGET_OPEN_FAILED);
  }
  target_.Attach(tempFd);
  // CloseTarget may still flush buffered bytes; that does no harm, as the file is unlinked next.
  auto dropTemp = [&] {
    target_.CloseTarget();
    unlink(temp.c_str());
  };

  // A nonzero source length calls for a CRC match before any instruction runs. With length zero,
  // the branch below demands that the source file be empty.
  if (sourceLength != 0) {
    uint32_t crc = 0;
    if (source == -1 || ComputeFileCRC(source, &crc) != 0) {
      KLOG(2, "ComputeFileCRC() failed");
      closeSource();
      dropTemp();
      return Fail(MD_CRC_COMPUTE_FAILED);
    }
    if (crc != Word(20)) {
      KLOG(2, "CRC mismatch %d != %d", static_cast<int>(crc), static_cast<int>(Word(20)));
      if (sourceMismatch) *sourceMismatch = 1;
      closeSource();
      dropTemp();
      return Fail(MD_SOURCE_CRC_MISMATCH);
    }
  } else if (!(flags & kFlagNoSource)) {
    if (GetFileSize(source, nullptr) != 0) {
      KLOG(2, "Unable to get file size");
      if (sourceMismatch) *sourceMismatch = 1;
      closeSource();
      dropTemp();
      return Fail(MD_SOURCE_CRC_MISMATCH);
    }
  }

  // Reached after the source checks, so a delete patch needs a matching source too. A target that
  // is already gone counts as success.
  if (flags & kFlagDelete) {
    closeSource();
    dropTemp();
    struct stat st;
    if (lstat(targetPath.c_str(), &st) == 0 && DeleteFile(targetPath.c_str()) != 0) {
      KLOG(2, "Unable to delete the file %s", targetPath.c_str());
      return Fail(MD_DELETE_FAILED);
    }
    return 0;
  }

  // The mapping takes over the source descriptor.
  bool viewMade = false;
  int r = ProcessStream(source, viewMade);
  // If a mapping was made, closing it also closes the source. Without one, as for an empty source,
  // closeSource below has to do it.
  if (viewMade) source = -1;
  if (mapping_ != -1) {
    CloseMappingHandle(mapping_);
    mapping_ = -1;
  }
  closeSource();
  if (r != 0) {
    KLOG(2, "ProcessStream() failed");
    dropTemp();
    return -1;
  }
  // The last buffered bytes are written here, so this must succeed before the file may be
  // installed.
  if (target_.CloseTarget() != 0) {
    unlink(temp.c_str());
    return Fail(MD_WRITE_FAILED);
  }
  if (Install(temp, targetPath) != 0) {
    unlink(temp.c_str());
    return Fail(MD_WRITE_FAILED);
  }
  unlink(temp.c_str());
  if (sink_) {
    // The target is already in place by now; an abort at this point changes the result but not the
    // file.
    int abort = 0;
    sink_->Sink(100, &abort);
    if (abort == 1) {
      KLOG(4, "Abort flag is detected");
      return Fail(MD_ABORTED);
    }
  }
  return 0;
}

// Runs the instructions from cursor_ to streamEnd_, each a literal run or a copy from the mapped
// source. A failure leaves partial output in the temporary file, which ApplyPatch drops.
int CDoduzEduly::ProcessStream(long sourceHandle, bool& viewMade) {
  Trace trace("ProcessStream");
  const uint32_t flags = Word(40);
  const uint8_t* view = nullptr;
  uint64_t viewSize = 0;
  if (sourceHandle != -1 && Word(24) != 0) {
    mapping_ = CreateFileMapping(sourceHandle, nullptr, 1, 0, 0, nullptr);
    if (mapping_ == -1) {
      KLOG(2, "CreateFileMapping() failed");
      return Fail(MD_SOURCE_MAPPING_FAILED);
    }
    // Set as soon as the mapping exists, even if the view then fails, or ApplyPatch would close
    // the descriptor a second time.
    viewMade = true;
    view = static_cast<const uint8_t*>(MapViewOfFile(mapping_, 0, 0, 0, 0));
    if (!view) {
      KLOG(2, "MapViewOfFile() failed");
      return Fail(MD_SOURCE_MAP_FAILED);
    }
    viewSize = MappingSize(mapping_);
  }
  const uint32_t streamLength = Word(36);
  if (streamLength > data_.size() - cursor_) {
    KLOG(2, "Instruction stream of %u bytes runs past the patch data", streamLength);
    return Fail(MD_WRITE_FAILED);
  }
  streamEnd_ = cursor_ + streamLength;
  const size_t streamStart = cursor_;
  uint32_t lastReported = 0;
  uint32_t previous = 0;
  // cursor_ never passes streamEnd_, so the difference can't wrap; comparing this way also avoids
  // adding a large n to cursor_.
  auto need = [&](size_t n) { return n <= streamEnd_ - cursor_; };
  auto pastData = [&]() {
    KLOG(2, "Instruction past the end of the patch data");
    return Fail(MD_WRITE_FAILED);
  };
  while (cursor_ < streamEnd_) {
    uint32_t consumed = static_cast<uint32_t>(cursor_ - streamStart);
    // Progress counts stream bytes read, not output written. The test sits between instructions,
    // so an abort never splits one.
    if (consumed - lastReported > 1024) {
      if (sink_) {
        int abort = 0;
        sink_->Sink(static_cast<unsigned>(static_cast<double>(consumed) / streamLength * 100.0), &abort);
        if (abort == 1) {
          KLOG(4, "Abort flag is detected");
          return Fail(MD_ABORTED);
        }
      }
      lastReported = consumed;
    }
    uint8_t b = data_[cursor_++];
    // The top two bits choose the form: 0 short copy, 1 short literal, 2 long copy, 3 long
    // literal. 0x45 is form 1 with count 5, so five literal bytes follow; C0 00 01 00 announces
    // 256 of them.
    uint8_t form = b >> 6;
    if (form == 1 || form == 3) {
      uint32_t count = b & 0x3F;
      if (form == 3) {
        if (!need(3)) return pastData();
        count = (count << 24) | (uint32_t{data_[cursor_]} << 16) | (uint32_t{data_[cursor_ + 1]} << 8) |
                data_[cursor_ + 2];
        cursor_ += 3;
      }
      if (!need(count)) return pastData();
      if (target_.WriteTarget(data_.data() + cursor_, count) != 0) {
        KLOG(2, "CopyBytes(%d) failed", static_cast<int>(count));
        return Fail(MD_WRITE_FAILED);
      }
      cursor_ += count;
      continue;
    }
    // Copies.
    uint32_t count;
    bool withDelta = false;
    if (form == 0) {
      count = b & 0x3F;
    } else {
      // Long copies have a 13-bit count: A1 10 has the delta bit set and a count of 0x110, or 272
      // bytes.
      withDelta = (b & 0x20) != 0;
      if (!need(1)) return pastData();
      count = (uint32_t{b & 0x1Fu} << 8) | data_[cursor_++];
    }
    if (!need(1)) return pastData();
    uint8_t o = data_[cursor_++];
    uint32_t offset;
    // A set top bit means a 31-bit absolute offset; otherwise the low seven bits are a step
    // forward from the previous copy.
    if (o & 0x80) {
      if (!need(3)) return pastData();
      offset = (uint32_t{o & 0x7Fu} << 24) | (uint32_t{data_[cursor_]} << 16) | (uint32_t{data_[cursor_ + 1]} << 8) |
               data_[cursor_ + 2];
      cursor_ += 3;
    } else {
      offset = previous + o;
    }
    if (flags & kFlagNoSource) {
      KLOG(2, "Unknown patch instruction");
      return Fail(MD_COPY_WITHOUT_SOURCE);
    }
    // Added in 64 bits so that a large offset can't wrap past the test.
    if (!view || uint64_t{offset} + count > viewSize) {
      KLOG(2, "CopyBytes(%d,%d) failed", static_cast<int>(count), static_cast<int>(offset));
      return Fail(withDelta ? MD_COPY_DELTA_FAILED : MD_WRITE_FAILED);
    }
    if (withDelta) {
      if (CopyBytesWithDelta(view, viewSize, offset, count) != 0) {
        KLOG(2, "CopyBytesWithDelta(%d,%d) failed", static_cast<int>(count), static_cast<int>(offset));
        return Fail(MD_COPY_DELTA_FAILED);
      }
    } else if (target_.WriteTarget(view + offset, count) != 0) {
      KLOG(2, "CopyBytes(%d,%d) failed", static_cast<int>(count), static_cast<int>(offset));
      return Fail(MD_WRITE_FAILED);
    }
    // The start of this copy, not its end: after a copy at 0x1000, offset byte 0x10 means 0x1010,
    // whatever the count was.
    previous = offset;
  }
  return 0;
}

// Reads the selector and its operands at cursor_, then writes count source bytes with the operands
// added to certain fields. The caller has already checked that offset and count lie inside the
// view.
int CDoduzEduly::CopyBytesWithDelta(const uint8_t* view, uint64_t, uint32_t offset, uint32_t count) {
  if (cursor_ >= streamEnd_) return -1;
  uint8_t s = data_[cursor_++];
  int kind = s & 0x7F;
  bool flag = (s & 0x80) != 0;
  int operands = OperandBytes(kind);
  if (static_cast<size_t>(operands) > streamEnd_ - cursor_) return -1;
  const uint8_t* op = data_.data() + cursor_;
  cursor_ += operands;
  uint16_t w[6] = {};
  // Operand words are big-endian, the fields they are added to little-endian, and sums wrap.
  // Operand 00 10 turns field bytes F8 FF into 08 00.
  for (int i = 0; i < operands / 2 && i < 6; ++i) w[i] = static_cast<uint16_t>((op[2 * i] << 8) | op[2 * i + 1]);
  uint32_t v = 0;
  for (int i = 0; i < operands && (kind == 3 || kind == 4 || kind == 9); ++i) v = (v << 8) | op[i];
  const uint8_t* in = view + offset;
  auto write = [&](const uint8_t* p, uint32_t n) { return target_.WriteTarget(p, n); };

  // Fixed-size units; a short last unit is read over the previous one.
  auto units = [&](uint32_t size, auto transform) -> int {
    // With size 8 and count 10, the second round loads two bytes, transforms all eight and writes
    // two. The zero fill covers a first unit that is already short.
    uint8_t unit[17] = {};
    for (uint32_t at = 0; at < count; at += size) {
      uint32_t n = std::min(size, count - at);
      std::memcpy(unit, in + at, n);
      transform(unit);
      if (write(unit, n) != 0) return -1;
    }
    return 0;
  };
  switch (kind) {
    case 2:
      return units(8, [&](uint8_t* u) {
        for (int i = 0; i < 4; ++i) PutLe16(u + 2 * i, static_cast<uint16_t>(Le16(u + 2 * i) + w[i]));
      });
    case 3:
      return units(3, [&](uint8_t* u) {
        // The three stores cut the sum to 24 bits, so v = 0xFFFFFF lowers the field by one.
        uint32_t x = (u[0] | (u[1] << 8) | (u[2] << 16)) + v;
        u[0] = static_cast<uint8_t>(x);
        u[1] = static_cast<uint8_t>(x >> 8);
        u[2] = static_cast<uint8_t>(x >> 16);
      });
    case 4:
      return units(4, [&](uint8_t* u) {
        uint32_t x = Le32(u);
        // With the flag, a field of all ones stays as it is; kind 6 spares zero words in the same
        // way.
        if (!(flag && x == 0xFFFFFFFFu)) PutLe32(u, x + v);
      });
    case 5:
      return units(6, [&](uint8_t* u) {
        for (int i = 0; i < 3; ++i) PutLe16(u + 2 * i, static_cast<uint16_t>(Le16(u + 2 * i) + w[i]));
      });
    case 6:
      return units(12, [&](uint8_t* u) {
        for (int i = 0; i < 6; ++i) {
          uint16_t x = Le16(u + 2 * i);
          if (!(flag && x == 0)) PutLe16(u + 2 * i, static_cast<uint16_t>(x + w[i]));
        }
      });
    case 8:
      // Just bytes 15 and 16 of each 17 change. A last unit of 16 bytes still gets the right low
      // byte, which doesn't depend on the high one.
      return units(17, [&](uint8_t* u) { PutLe16(u + 15, static_cast<uint16_t>(Le16(u + 15) + w[0])); });
    case 7: {
      uint32_t at = 0;
      while (at < count) {
        // A record is a length byte, that many bytes and a 16-bit field. Length 3 makes a record
        // of 6 with the field in bytes 4 and 5. The largest, 1 + 255 + 2, just fills the buffer.
        uint32_t length = in[at];
        uint32_t record = 1 + length + 2;
        uint32_t n = std::min(record, count - at);
        uint8_t buffer[258];
        std::memcpy(buffer, in + at, n);
        if (n > 1 + length) {
          // The field, or its low byte when only that remains.
          uint8_t high = n == record ? buffer[2 + length] : 0;
          uint16_t x = static_cast<uint16_t>(buffer[1 + length] | (high << 8));
          x = static_cast<uint16_t>(x + w[0]);
          buffer[1 + length] = static_cast<uint8_t>(x);
          if (n == record) buffer[2 + length] = static_cast<uint8_t>(x >> 8);
        }
        if (write(buffer, n) != 0) return -1;
        at += n;
      }
      return 0;
    }
    case 9: {
      uint8_t staging[512];
      uint32_t fill = 0;
      uint32_t at = 0;
      auto flush = [&] {
        int r = write(staging, fill);
        fill = 0;
        return r;
      };
      // A match needs seven bytes, so the last six at most are copied unchanged by the loop below.
      while (count - at > 6) {
        const uint8_t* p = in + at;
        // The three bytes mark a 32-bit field to adjust; without a match one byte is passed on, so
        // a match may start anywhere. With v = 0x10, 2B 00 02 00 01 00 00 becomes 2B 00 02 10 01
        // 00 00.
        if (((p[0] >= 0x2B && p[0] <= 0x35) || p[0] == 0x37) && p[1] == 0 && p[2] == 2) {
          std::memcpy(staging + fill, p, 7);
          PutLe32(staging + fill + 3, Le32(p + 3) + v);
          fill += 7;
          at += 7;
        } else {
          staging[fill++] = *p;
          ++at;
        }
        // fill is at most 499 at the start of a round and grows by up to 7, to 506, within the 512
        // bytes.
        if (fill > 499 && flush() != 0) return -1;
      }
      while (at < count) {
        staging[fill++] = in[at++];
        if (fill > 499 && flush() != 0) return -1;
      }
      return flush();
    }
    default:
      return 0;
  }
}

}  // namespace mendkit

CKORDoduzEduly* CKORDoduzEdulyFactory::CreateInstance() {
  try {
    return new mendkit::CDoduzEduly();
  } catch (...) {
    return nullptr;
  }
}
