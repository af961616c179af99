/*
 * Converts command records between XML and memory and keeps the table in a file. A command
 * document from the server becomes a CommandStatus with zeroed progress, which also keeps the
 * original text. Loading and saving mirror each other attribute by attribute, so a new persistent
 * field has to be added to both LoadCommandStatusFile and CommandStatusText. Failures are reported
 * by exceptions, which the caller must handle.
 */
#include "orbd/commands/commandstatus.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/platform/uniquefd.h"
#include "bexutil/xml.h"
#include "comm/store/exceptions.h"

namespace orb {

namespace {

void ReadText(const util::XMLNode& node, const char* name, Optional<std::string>* field) {
  std::string value;
  if (node.FindAttribute(name, value)) field->Set(value);
}

void ReadInt(const util::XMLNode& node, const char* name, Optional<int32_t>* field) {
  // The existence check keeps an absent attribute from overwriting the default that
  // CommandStatus::Empty gave the field.
  if (node.AttributeExists(name)) field->Set(node.GetIntegerAttribute(name));
}

void ReadInt64(const util::XMLNode& node, const char* name, Optional<int64_t>* field) {
  if (node.AttributeExists(name)) field->Set(node.GetInt64Attribute(name));
}

}  // namespace

CommandStatus CommandStatus::Empty() {
  CommandStatus s;
  s.StateID.Set(0);
  s.SubStateID.Set(0);
  s.EstimatedDuration.Set(0);
  s.PercentComplete.Set(0);
  s.BeginTime.Set(0);
  s.LastUpdateTime.Set(0);
  // Arrival is in Unix seconds, unlike the begin and update times, which count 100 ns steps since
  // 1601.
  s.ArriveTime.Set(int64_t(time(nullptr)));
  return s;
}

// States 3 to 6 are final. Any other value, such as 0, 1 or 2, leaves the command open, so it is
// neither cleared from the table nor skipped as finished after a restart.
bool CommandStatus::IsCompleted() const {
  const int32_t s = StateID.value;
  return s == 3 || s == 4 || s == 5 || s == 6;
}

CommandDocument ReadCommandDocument(const std::string& text) {
  util::XMLStream stream(text.c_str(), text.size(), util::GetDefaultXMLErrorHandler());
  util::XMLNode root = stream.GetRoot();
  if (!root || root.GetName() != "Command") throw util::XMLRootNodeMismatchException();
  CommandDocument d;
  ReadText(root, "Description", &d.Description);
  ReadText(root, "Feature", &d.Feature);
  ReadText(root, "Id", &d.Id);
  ReadText(root, "Name", &d.Name);
  ReadText(root, "NameSpace", &d.NameSpace);
  ReadInt64(root, "SeqNumber", &d.SeqNumber);
  return d;
}

CommandStatus MakeCommandStatus(const CommandDocument& document, const std::string& text) {
  CommandStatus s = CommandStatus::Empty();
  s.CommandID = document.Id;
  s.Feature = document.Feature;
  s.Name = document.Name;
  s.SeqNum = document.SeqNumber;
  s.Command.Set(text);
  return s;
}

CommandStatusList LoadCommandStatusFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The type and
  // size are then checked on the open descriptor, so they describe the very file that is read.
  kor::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxStatusFileBytes)
    throw util::IOException();
  std::string text;
  char block[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::IOException();
    if (n == 0) break;
    text.append(block, size_t(n));
    // The file may grow after the size check, so the limit is enforced again on what was actually
    // read.
    if (text.size() > kMaxStatusFileBytes) throw util::IOException();
  }
  CommandStatusList list;
  // An empty file is a valid empty table and must not reach the parser, which would find no root
  // element.
  if (text.empty()) return list;
  util::XMLStream stream(text.c_str(), text.size(), util::GetDefaultXMLErrorHandler());
  util::XMLNode root = stream.GetRoot();
  if (!root || root.GetName() != "CommandStatusList") throw util::XMLRootNodeMismatchException();
  for (util::XMLNode node = root.GetChild("CommandStatus"); node; node = node.GetNext("CommandStatus")) {
    // Attributes missing from the file keep these defaults. The three times are not stored, so a
    // loaded record has zero begin and update times and the moment of loading as its arrival.
    CommandStatus s = CommandStatus::Empty();
    ReadText(node, "CommandID", &s.CommandID);
    ReadText(node, "SubStateDesc", &s.SubStateDesc);
    ReadText(node, "Feature", &s.Feature);
    ReadText(node, "Name", &s.Name);
    ReadText(node, "Command", &s.Command);
    ReadInt(node, "StateID", &s.StateID);
    ReadInt(node, "SubStateID", &s.SubStateID);
    ReadInt(node, "EstimatedDuration", &s.EstimatedDuration);
    ReadInt(node, "PercentComplete", &s.PercentComplete);
    ReadInt64(node, "SeqNum", &s.SeqNum);
    list.push_back(std::move(s));
  }
  return list;
}

std::string CommandStatusText(const CommandStatusList& list) {
  util::XMLNewDoc doc;
  util::XMLNode root = doc.SetRoot("CommandStatusList");
  for (const CommandStatus& s : list) {
    util::XMLNode node = root.AddChild("CommandStatus");
    if (s.StateID.set) node.SetAttribute("StateID", int(s.StateID.value));
    if (s.SubStateID.set) node.SetAttribute("SubStateID", int(s.SubStateID.value));
    if (s.EstimatedDuration.set) node.SetAttribute("EstimatedDuration", int(s.EstimatedDuration.value));
    if (s.PercentComplete.set) node.SetAttribute("PercentComplete", int(s.PercentComplete.value));
    if (s.CommandID.set) node.SetAttribute("CommandID", s.CommandID.value);
    if (s.SubStateDesc.set) node.SetAttribute("SubStateDesc", s.SubStateDesc.value);
    if (s.Feature.set) node.SetAttribute("Feature", s.Feature.value);
    if (s.Name.set) node.SetAttribute("Name", s.Name.value);
    if (s.Command.set) node.SetAttribute("Command", s.Command.value);
    if (s.SeqNum.set) node.SetAttribute("SeqNum", static_cast<long long>(s.SeqNum.value));
  }
  return doc.ToStream();
}

// Writes a temporary file beside the target and renames it over the old one, so a reader or a
// crash meets either the old table or the new one, not a partial file.
void SaveCommandStatusFile(const CommandStatusList& list, const std::string& path) {
  const std::string text = CommandStatusText(list);
  const size_t slash = path.rfind('/');
  // "/a/b.xml" gives "/a" and "b.xml", "/b.xml" gives "/", and a bare "b.xml" gives the current
  // directory.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  kor::UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) throw util::IOException();
  std::string temp;
  kor::UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
    temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
    out = kor::UniqueFd(openat(dirFd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name already taken, for example by a leftover of an earlier process with the same ID,
    // is worth another number; other errors would simply repeat.
    if (!out.valid() && errno != EEXIST) break;
  }
  if (!out.valid()) throw util::IOException();
  // The umask can remove bits from the mode given to openat; this sets exactly 0600.
  bool ok = fchmod(out.get(), 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(out.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since retrying it could loop forever.
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && fsync(out.get()) != 0) ok = false;
  // Release gives up ownership so the descriptor is not closed twice, and close itself may still
  // report a write error.
  if (close(out.Release()) != 0) ok = false;
  if (!ok || renameat(dirFd.get(), temp.c_str(), dirFd.get(), name.c_str()) != 0) {
    unlinkat(dirFd.get(), temp.c_str(), 0);
    throw util::IOException();
  }
  // Makes the rename itself durable. Its result is not checked, as the new file is already in
  // place.
  fsync(dirFd.get());
}

}  // namespace orb
