// "cvetool http get|head|post URL [options]": one send through the link's
// HTTP sender, printing the start line, the header lines and the body
// length, or the exception class and code of a failed send.
#pragma once

#include <string>
#include <vector>

namespace cvetool {

// Returns the exit status: 0 when an answer came back, 1 when the send
// failed, 2 for a bad command line.
int RunHttpCommand(const std::vector<std::string>& args);

}  // namespace cvetool
