// The command framework of the command-line tools (korcfg, veltfwrap): each
// thing a tool can do is a CAction subclass that reads its own options,
// runs and returns the process exit status. The base class carries the
// quiet and recursive switches and the message, error and log output, and a
// few shared utilities.
#pragma once

#include <getopt.h>

#include <string>

// Something that takes log lines.
class IDebugLog {
 public:
  virtual void Log(int level, const char* module, const char* text) = 0;

 protected:
  ~IDebugLog() = default;
};

class CAction : public IDebugLog {
 public:
  CAction() = default;
  CAction(const CAction&) = delete;
  CAction& operator=(const CAction&) = delete;

  // "module: text" (either part may be missing); levels below 3 go to
  // standard output, 3 and above through PrintError. Nothing when quiet.
  void Log(int level, const char* module, const char* text) override;
  virtual ~CAction() = default;
  // Carries out the command; the process exit status.
  virtual int Run() = 0;
  // Reads the command's options; argv[0] stands in for the program name.
  virtual bool ParseOptions(int argc, char** argv) = 0;

  void SetVerbose(bool verbose) { verbose_ = verbose; }
  void SetRecursive(bool recursive) { recursive_ = recursive; }
  bool verbose() const { return verbose_; }
  bool recursive() const { return recursive_; }

  // One line on standard output, when not quiet.
  void PrintMessage(const std::string& text);
  // One line on standard error, when not quiet, followed by "Error N: text"
  // when errno (read first) was not 0.
  void PrintError(const std::string& text);
  // True for the superuser; otherwise reports the refusal and returns false.
  bool CheckRoot();
  static bool IsSuperUser();
  // Reports when the scanning daemon does not run or its state cannot be
  // told. Only a program that root alone can have put there is run, with a
  // minimal environment.
  void CheckScanDaemon();
  // The BaseDir setting of /etc/Korvalis.conf, or empty.
  static std::string ReadBaseDir();
  // Backslash, blank, control and non-ASCII bytes escaped for display.
  static std::string EscapeText(const char* text);
  // The getopt short-option string for a long-option table.
  static std::string BuildShortOptions(const struct option* table);

 private:
  bool recursive_ = false;
  bool verbose_ = true;
};

// When *value equals `expected`, stores `newValue` and returns 1; else 0.
// Not atomic.
int CompareAndSet(int* value, int newValue, int expected);
