// The record kept for each server command, the table of them, the server's
// command document, and the status file "commandStatus.xml" through which
// the table survives restarts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orb {

// A value with its set marker: only set values reach the file.
template <typename T>
struct Optional {
  T value{};
  bool set = false;
  void Set(const T& v) {
    value = v;
    set = true;
  }
};

// Command states: 0 new, 1 taken by a processor, 4 no processor took it,
// 6 failed; 3 and 5 further final states set by plug-ins.
struct CommandStatus {
  Optional<std::string> CommandID;
  Optional<std::string> SubStateDesc;
  Optional<std::string> Feature;
  Optional<std::string> Name;
  Optional<std::string> Command;
  Optional<int32_t> StateID;
  Optional<int32_t> SubStateID;
  Optional<int32_t> EstimatedDuration;
  Optional<int32_t> PercentComplete;
  Optional<int64_t> ArriveTime;      // seconds since 1970; not stored
  Optional<uint64_t> BeginTime;      // FILETIME; not stored
  Optional<uint64_t> LastUpdateTime; // FILETIME; not stored
  Optional<int64_t> SeqNum;
  bool reported = false;

  // The empty record: the four integers and both times 0 and set, ArriveTime
  // now.
  static CommandStatus Empty();
  bool IsCompleted() const;
};

using CommandStatusList = std::vector<CommandStatus>;

// The attributes of a server command document (root element "Command").
struct CommandDocument {
  Optional<std::string> Description, Feature, Id, Name, NameSpace;
  Optional<int64_t> SeqNumber;
};

// Parses a command document; throws util::XMLRootNodeMismatchException for
// another root and the XML layer's exceptions for bad text.
CommandDocument ReadCommandDocument(const std::string& text);
// The record of a new command: Empty() plus the document's Id, Feature,
// Name, SeqNumber and the whole text.
CommandStatus MakeCommandStatus(const CommandDocument& document, const std::string& text);

// The largest status file read.
inline constexpr size_t kMaxStatusFileBytes = 4u << 20;

// Throws util::IOException when the file cannot be opened (or is too
// large), the XML layer's exceptions and util::XMLRootNodeMismatchException
// for a bad text. An empty file gives an empty list.
CommandStatusList LoadCommandStatusFile(const std::string& path);
// The document text of a table.
std::string CommandStatusText(const CommandStatusList& list);
// Replaces the file atomically: a new file beside it (0600, no link
// followed), written, flushed to disk and renamed over the old one. Throws
// util::IOException on any failure (the old file then stays as it was).
void SaveCommandStatusFile(const CommandStatusList& list, const std::string& path);

}  // namespace orb
