// The live event source of koregd: fanotify permission events on the watched
// paths. An open becomes an access of kind read, an exec one of kind exec;
// the kernel holds the opening process until Respond answers the event.
// A watched path is a file, or a directory together with the files directly
// in it (fanotify marks on inodes; a mark never reaches further down).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "standins/koregd/devicecore.h"

namespace koregd {

class LiveSource {
 public:
  LiveSource() = default;
  ~LiveSource();
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;

  // Starts the fanotify group and marks the paths; false with a reason.
  bool Start(const std::vector<std::string>& paths, std::string* error);
  // The descriptor to wait on (readable when events wait), -1 before Start.
  int fd() const { return fd_; }
  // Reads every waiting event and hands each to `submit` (origin: the
  // event's descriptor, which Respond closes).
  void ReadEvents(const std::function<void(Event)>& submit);
  // Answers one event: allowed unless `deny`.
  void Respond(uint64_t origin, bool deny);

 private:
  int fd_ = -1;
};

}  // namespace koregd
