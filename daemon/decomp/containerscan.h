// Container scanning: which files go to the decomposer, the walk of one
// container with its event sink, each member scanned as a memory file
// through the adapter's scan routine, and the hooks that plug all this into
// the adapter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/engine/veapi.h"
#include "decomposer/core/deccodes.h"

struct ScanStatus;
struct THREAT_CAT_SETTINGS;

// 0x81 for a regular file outside the pseudo file systems of which at least
// 4 bytes can be read; 0 otherwise.
uint8_t ContainerClassifyFile(const char* path);
// The same for the file `fd` holds open (read with pread; -1: by `path`).
uint8_t ContainerClassifyOpened(int fd, const char* path);
// True when the longest mount point holding the path is a gvfs FUSE mount,
// or when the mount table cannot be read.
bool IsGvfsFuseMount(const char* realPath, const char* mountTable = "/proc/mounts");
VERESULT ContainerScanCompressedFile(ScanStatus* status, THREAT_CAT_SETTINGS* settings);

// What the last container walk of the calling thread met.
struct ContainerSummary {
  uint32_t scanned = 0;     // members scanned
  uint32_t unscanned = 0;   // members reported with an error
  DECRESULT firstCode = 0;  // the first member or engine error
  DECRESULT result = 0;     // the decomposer's result
  uint32_t limits = 0;      // VEWALK_LIMIT_* met
  std::string firstDetail;  // the first member error's cause, in its engine's words
};
const ContainerSummary& LastContainerSummary();

// Where container scanning tells the daemon what an administrator must
// hear of (the options file cannot be read), once until it is mended.
using ContainerNotice = void (*)(const char* text);

// The engine's working directory for the calling thread's scan, from its
// start to its end: made sure of (made again when it is gone, or when a set
// was loaded since) at the first container the scan walks, and taken as it
// is for the others. Without a scope (on access) it is made sure of before
// every container, through a descriptor held open between them.
class ScanWorkDirectoryScope {
 public:
  ScanWorkDirectoryScope();
  ~ScanWorkDirectoryScope();
  ScanWorkDirectoryScope(const ScanWorkDirectoryScope&) = delete;
  ScanWorkDirectoryScope& operator=(const ScanWorkDirectoryScope&) = delete;

 private:
  bool previousInScan_;
  bool previousMadeSure_;
};

// Installs container scanning into the adapter (wardend and vetool).
void InstallContainerScanning(ContainerNotice notice = nullptr);

// The display path of a member (">>" separated, cut to 48 characters).
std::string ContainerDisplayPath(const std::vector<std::string>& chain);
