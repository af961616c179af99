// The narrow logging interface the management-link daemon hands to code that
// does not link its logging library itself (the event-log library, the
// plug-ins). Holders borrow the pointer and never delete it.
#pragma once

class IDebugLog {
 public:
  // level: 0 debug, 1 information, 2 warning, 3 error (any other value is
  // debug). module and text are NUL-terminated, never null, and text is
  // plain text, never a format.
  virtual void Log(int level, const char* module, const char* text) = 0;

 protected:
  ~IDebugLog() = default;
};
