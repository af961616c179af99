/*
 * Turns a policy into the daemon's settings file and then raises the import flag.
 * ApplyPolicySettings runs the two steps in that order, so the flag is never set for a file that
 * failed to arrive. The text is translated in memory before any file is touched.
 */
#include "scanbroker/broker/plugin/grchandover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "base/platform/uniquefd.h"
#include "base/registry/regutil.h"
#include "scanbroker/broker/plugin/sbglobals.h"
#include "tfman/translator/builds.h"

namespace sb {
namespace {

// Loops because write may take only part: if 4096 of 10000 bytes go, the next call starts at
// offset 4096 with 5904 left. An interrupted call is repeated; a result of 0 counts as failure, so
// the loop cannot spin.
bool WriteAllSb(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteGrcDat(const char* text, size_t length, const std::string& directory, const char* temporaryName,
                 const char* finalName) {
  const std::string temporary = directory + "/" + temporaryName;
  const std::string final = directory + "/" + finalName;
  std::ostringstream settings;
  std::string reason;
  if (!PolicyTranslator::sb::TranslatePolicyToStream(text, length, settings, &reason) || !settings) {
    LogF("ScanBroker: the policy cannot be translated: %.1024s", reason.c_str());
    return false;
  }
  // A stale temporary file (of an interrupted hand-over) goes; the new one
  // is created afresh, never through a link.
  unlink(temporary.c_str());
  kor::UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    LogF("ScanBroker: cannot create the policy settings file (errno %d)", errno);
    return false;
  }
  // The data is flushed before the rename, so that a crash cannot leave the final name on a file
  // whose contents never reached the disk.
  const bool written = WriteAllSb(fd.get(), settings.str()) && fsync(fd.get()) == 0;
  // Release takes the descriptor from the UniqueFd, so it is closed once and the result of close
  // can be checked.
  const bool closed = close(fd.Release()) == 0;
  if (!written || !closed || rename(temporary.c_str(), final.c_str()) != 0) {
    LogF("ScanBroker: cannot put the policy settings file in place (errno %d)", errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool SetProcessGRCNow() {
  HKEY key = 0;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, kProductKeyPath, &key) != ERROR_SUCCESS) return false;
  HKEY control = 0;
  bool result = false;
  if (RegOpenKeyUtf8(key, "ProductControl", &control) == ERROR_SUCCESS) {
    SetKeyDword(control, "ProcessGRCNow", 1);
    RegCloseKey(control);
    result = true;
  }
  RegCloseKey(key);
  return result;
}

int ApplyPolicySettings(const char* text, size_t length) {
  // A 0 from the next line, unlike one from here, means that the new file is already in place and
  // only the flag is missing.
  if (!WriteGrcDat(text, length, HomeDirectory(), "GRC.AVP", "GRC.DAT")) return 0;
  return SetProcessGRCNow() ? 1 : 0;
}

}  // namespace sb
