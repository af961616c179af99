/*
 * Turns the build tree into an installed product in two stages. RefreshStage lets cmake install
 * both packages into stage directories, then InstallProduct mounts an overlay of their
 * /opt/Korvalis trees and has CopyStaged put the remaining files under the root. ConfigureProduct
 * runs the postinst scripts from the source tree and is meant to follow InstallProduct. Failures
 * come back as false with a reason in the caller's string.
 */
#include "testkit/installed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "testkit/process.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

const char* const kPackages[] = {"korvalis", "korvalis-standins"};

std::string StageOf(const std::string& package) { return std::string(KOR_BUILD_DIR) + "/stage/" + package; }

// Brings <build>/stage/<package> up to date with `cmake --install`, one
// process at a time.
bool RefreshStage(std::string* error) {
  fs::create_directories(std::string(KOR_BUILD_DIR) + "/stage");
  const std::string lockPath = std::string(KOR_BUILD_DIR) + "/stage/.lock";
  // An flock belongs to the open file description, so a child that inherited the descriptor could
  // keep the lock held after close() here. O_CLOEXEC keeps it out of the programs run below.
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *error = "cannot lock " + lockPath + ": " + strerror(errno);
    if (lock >= 0) close(lock);
    return false;
  }
  bool ok = true;
  for (const char* package : kPackages) {
    // DESTDIR is put in front of the install prefix, so a file meant for /opt/Korvalis lands in
    // stage/<package>/opt/Korvalis.
    RunResult r = Run({KOR_CMAKE_COMMAND, "--install", KOR_BUILD_DIR, "--component", package}, "", 300s,
                      {"DESTDIR=" + StageOf(package)});
    if (r.status != 0) {
      *error = std::string("cmake --install of ") + package + " failed: " + r.out + r.err;
      ok = false;
      break;
    }
  }
  close(lock);
  return ok;
}

// Copies the staged tree `from` into `to` (directories made as needed,
// through the host's links such as /lib -> usr/lib), except `skip`; a
// configuration file (below /etc) the test wrote already stays.
bool CopyStaged(const fs::path& from, const fs::path& to, const fs::path& skip, std::string* error) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path() == skip) {
      // Without this the iterator would pass over the directory entry itself but still descend
      // into its contents.
      it.disable_recursion_pending();
      continue;
    }
    const fs::path target = to / it->path().lexically_relative(from);
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) {
      // exists() follows links, so a host link to a directory counts as present and is kept, and
      // files below it are written through it. The mode of a directory already there is left alone
      // as well.
      if (!fs::exists(target)) {
        fs::create_directories(target, ec);
        fs::permissions(target, status.permissions(), ec);
      }
    } else if (fs::is_symlink(status)) {
      // create_symlink fails when the name is taken, so an old entry has to go first.
      fs::remove(target, ec);
      fs::create_symlink(fs::read_symlink(it->path()), target, ec);
    } else if (!(fs::exists(target) && target.string().rfind("/etc/", 0) == 0)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::permissions(target, status.permissions(), ec);
    }
    if (ec) break;
  }
  if (ec) *error = "copying " + from.string() + ": " + ec.message();
  return !ec;
}

}  // namespace

std::string InstalledProgram(const std::string& name) { return kInstalledPrograms + "/" + name; }

bool InstallProduct(std::string* error) {
  std::string ignored;
  // From here on error can be written without a null check, here and in the helpers.
  if (!error) error = &ignored;
  // /opt/Korvalis: an overlay on both packages' staged trees (under what
  // the test wrote there already), its writes in the sandbox's scratch
  // memory. Laid out once per sandbox.
  const std::string scratch = "/run/.sandbox/korvalis";
  if (fs::exists(scratch)) return true;
  if (!RefreshStage(error)) return false;
  std::string lower;
  // In an overlay the leftmost lower directory is the top one. Putting the existing /opt/Korvalis
  // first lets a test's own file hide a staged file of the same name, and korvalis likewise comes
  // before korvalis-standins.
  if (fs::is_directory(kInstallBase) && !fs::is_empty(kInstallBase)) lower = kInstallBase;
  for (const char* package : kPackages) {
    const std::string staged = StageOf(package) + kInstallBase;
    if (fs::is_directory(staged)) lower += (lower.empty() ? "" : ":") + staged;
  }
  std::error_code ec;
  // Overlayfs needs its upper and work directories on the same file system, hence the common
  // parent.
  fs::create_directories(scratch + "/upper", ec);
  fs::create_directories(scratch + "/work", ec);
  fs::create_directories(kInstallBase, ec);
  // The mounted root shows the mode of the upper directory. chmod sets it exactly, whereas
  // create_directories is subject to the umask.
  chmod((scratch + "/upper").c_str(), 0755);
  const std::string options = "lowerdir=" + lower + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
  if (mount("overlay", kInstallBase.c_str(), "overlay", 0, options.c_str()) != 0) {
    *error = "mount the staged product on " + kInstallBase + ": " + strerror(errno);
    return false;
  }
  for (const char* package : kPackages) {
    const fs::path stage = StageOf(package);
    // The stage's opt tree is left out because the overlay already provides it.
    if (!CopyStaged(stage, "/", stage / "opt", error)) return false;
  }
  return true;
}

bool ConfigureProduct(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  // dpkg configures what korvalis depends on first.
  for (const char* package : {"korvalis-standins", "korvalis"}) {
    const std::string script = std::string(KOR_SOURCE_DIR) + "/packaging/" + package + "/postinst";
    RunResult r = Run({"/bin/sh", script, "configure"}, "", 120s);
    if (r.status != 0) {
      *error = std::string(package) + " postinst failed (" + std::to_string(r.status) + "): " + r.out + r.err;
      return false;
    }
  }
  return true;
}

}  // namespace testkit
