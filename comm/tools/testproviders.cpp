#include "comm/tools/testproviders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "bexutil/crypto.h"
#include "bexutil/util.h"

namespace cvetool {

namespace {

bool ReadAll(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out.clear();
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(got));
  close(fd);
  return got == 0;
}

// Written beside, then renamed: a reader never sees half a file.
bool WriteAll(const std::string& path, const std::string& text, bool append = false) {
  const std::string temp = append ? path : path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) break;
    done += size_t(wrote);
  }
  const bool ok = done == text.size() && fsync(fd) == 0;
  close(fd);
  if (append) return ok;
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

bool SafeGuid(const std::string& guid) {
  if (guid.empty() || guid.size() > 64) return false;
  for (char c : guid)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

FileCommandProvider::FileCommandProvider(const std::string& dataDir, Printer say)
    : dir_(dataDir + "/commands"), say_(std::move(say)) {
  mkdir(dir_.c_str(), 0700);
}

std::string FileCommandProvider::PathOf(const std::string& guid) const { return dir_ + "/" + guid + ".xml"; }

void FileCommandProvider::BeginCommandGUIDs() {
  std::lock_guard<std::mutex> hold(lock_);
  announced_.clear();
}

void FileCommandProvider::HandleCommandGUID(const std::string& guid) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!SafeGuid(guid)) {
    say_("command refused " + std::string(guid.size() > 64 ? "(long)" : "(bad name)"));
    return;
  }
  announced_.push_back(guid);
}

std::vector<std::string> FileCommandProvider::GetNewGUIDs() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> fresh;
  struct stat info;
  for (const auto& guid : announced_)
    if (stat(PathOf(guid).c_str(), &info) != 0) fresh.push_back(guid);
  return fresh;
}

void FileCommandProvider::HandleCommandData(const std::string& guid, const std::string& document) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!SafeGuid(guid)) return;
  if (!WriteAll(PathOf(guid), document)) {
    say_("command " + guid + " not stored");
    return;
  }
  WriteAll(dir_ + "/status.txt", guid + " received\n", true);
  say_("command " + guid);
}

std::string FileCommandProvider::GetCommandStatus() {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  ReadAll(dir_ + "/status.txt", text);
  // Reported until a posting that carried it is accepted, as the host's
  // command manager reports new states.
  if (text == reportedStatus_) return std::string();
  offeredStatus_ = text;
  return text;
}

void FileCommandProvider::CommandStatusPosted() {
  std::lock_guard<std::mutex> hold(lock_);
  reportedStatus_ = offeredStatus_;
}

FileIDSHandler::FileIDSHandler(const std::string& dataDir, Printer say)
    : path_(dataDir + "/ids.dat"), say_(std::move(say)) {}

std::vector<unsigned char> FileIDSHandler::GetMD5() {
  std::string text;
  if (!ReadAll(path_, text)) return {};
  crypto::MD5Digest digest;
  return digest.Digest(text.data(), text.size());
}

bool FileIDSHandler::ApplyIDSFile(const char* content, const std::vector<unsigned char>& digest) {
  const bool ok = WriteAll(path_, std::string(content, strlen(content)));
  say_("ids " + util::BinaryToHex(digest) + (ok ? " applied" : " not stored"));
  return ok;
}

std::string PrintingSettingsProvider::GetSavedPreferredGroup() {
  std::lock_guard<std::mutex> hold(lock_);
  return group_;
}

void PrintingSettingsProvider::SavePreferredGroup(const std::string& group) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    group_ = group;
  }
  say_("preferred group " + group);
}

bool PrintingSettingsProvider::GetSavedPreferredMode(int& mode) {
  std::lock_guard<std::mutex> hold(lock_);
  if (mode_ < 0) return false;
  mode = mode_;
  return true;
}

void PrintingSettingsProvider::SavePreferredMode(const int& mode) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    mode_ = mode;
  }
  say_("preferred mode " + std::to_string(mode));
}

}  // namespace cvetool
