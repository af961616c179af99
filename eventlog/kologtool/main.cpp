// kologtool: diagnosis of event logs and extension logs.
#include <cstdio>
#include <string>
#include <vector>

#include "eventlog/kologtool/commands.h"

namespace {

void Usage() {
  fputs(
      "usage:\n"
      "  kologtool write LOG --count N [--seed S] [--max-size B] [--max-age D]\n"
      "                      [--text T --source S --data-hex H]\n"
      "  kologtool verify LOG --seed S\n"
      "  kologtool dump LOG [--from N]\n"
      "  kologtool info LOG\n"
      "  kologtool limits LOG [--size B] [--age D]\n"
      "  kologtool clear LOG\n"
      "  kologtool ext DIR NAME add [--count N] [--seed S] [--data-hex H] [--max-size B]\n"
      "  kologtool ext DIR NAME read INDEX | range | dump | verify [--seed S]\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    Usage();
    return 2;
  }
  const std::string& command = args[0];
  if (command == "ext") return kologtool::ExtensionCommand(args);
  if (command == "write" || command == "verify" || command == "dump" || command == "info" ||
      command == "limits" || command == "clear") {
    return kologtool::SystemLogCommand(command, args);
  }
  Usage();
  return 2;
}
