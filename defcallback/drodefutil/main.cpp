// drodefutil: the administrator's tool for the shared definitions store:
// install (-i), register (-n), unregister (-u) and show (-g) an application's
// set, restore the last good set (-r), check a set's signatures (-c), print
// versions, and update through the Java update client (-l full, -m
// micro-definitions). See the help page (-h).
#include <cstdio>

#include "defcallback/drodefutil/commands.h"
#include "defcallback/drodefutil/launcher.h"
#include "defcallback/drodefutil/options.h"

using namespace drodefutil;

int main(int argc, char** argv) {
  CommandLine line;
  ParseResult parsed = ParseCommandLine(argc, argv, &line);
  if (!parsed.ok) {
    std::fputs(parsed.error.c_str(), stderr);
    return 255;
  }
  if (line.version) std::fputs(VersionLine().c_str(), stderr);
  if (line.versionOnly) std::printf("%s\n", kToolVersion);
  if ((line.version || line.versionOnly) && !line.help) return 0;
  if (line.libVersion) return LibVersionCommand();
  if (line.help) {
    std::fputs(HelpPage().c_str(), stdout);
    return 0;
  }
  Outcome result;
  if (line.getCurrent) result = GetCurrentDefsCommand(line);
  if (line.install) result = InstallCommand(line);
  if (line.uninstall) result = {UninstallCommand(line), ""};
  if (line.tidefetch) result = {FullUpdate(line.tidefetchArgument), ""};
  if (line.newest) result = {NewestCommand(line), ""};
  if (line.mdefs) result = {MicroDefsCommand(line), ""};
  if (line.restore) result = {RestoreCommand(line), ""};
  if (line.check) result = CheckCommand(line);
  std::fflush(stdout);
  std::fputs(FailureLine(result).c_str(), stderr);
  return result.code;
}
