// Starts an external program as a child of the host and waits for it. The
// child registers itself with the real-time protection device, gets
// /dev/null as standard input, output and error, keeps no other descriptor
// of the host but the device's, and executes the program by its path with
// the host's environment. Everything the child needs is prepared in the
// parent: between fork and exec the child makes system calls only, since
// another thread of the host may have held any lock at the fork. An exec
// failure travels back through a close-on-exec pipe; the parent logs it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CExecUtil {
 public:
  CExecUtil(const std::string& program, const std::vector<std::string>& arguments);
  CExecUtil(const CExecUtil&) = delete;
  CExecUtil& operator=(const CExecUtil&) = delete;

  // 0 when the child was started (or one is already known), 22 for an empty
  // program path, the errno when no process could be made.
  int run();
  // The child's exit status (0 to 255), or its raw wait status when a signal
  // ended it; 3 when there is no child or the wait fails. Forgets the child.
  int wait();

  pid_t childPid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_program;
  std::vector<std::string> m_arguments;
};
