// Starting the Java update client for drodefutil's update commands: the
// class path and the directories the client fills go into the environment,
// java is found on the search path, and the client runs from an argument
// vector through posix_spawn (no shell: product names, Java options and the
// client argument are words, never command text). The tool waits for it;
// only a normal exit with status 0 is success.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "definitions/defutils.h"

namespace drodefutil {

inline constexpr const char* kConfigFile = "/etc/Korvalis.conf";
inline constexpr const char* kDefUtilsConfig = "/etc/korvalis/defutils.conf";
inline constexpr const char* kSharedSection = "Korvalis Shared";
inline constexpr const char* kBaseDirectoryKey = "BaseDir";
inline constexpr const char* kTidefetch = "Tidefetch";
inline constexpr const char* kJtfJar = "jtf.jar";
inline constexpr const char* kJava = "java";
// The full update's product, sent as the three words the product name makes.
inline constexpr const char* kTfProduct = "Quellor1.5 Definitions Linux";
inline constexpr const char* kTfVersion = "1.0";
inline constexpr const char* kLanguage = "English";
inline constexpr const char* kDefUpdateApp = "DEFUPDATE";

// The tool's utilities object on kDefUtilsConfig: a set the store's
// incoming directory held that was refused on the way (not newer than the
// newest set) is reported on standard error.
std::unique_ptr<CDefUtils> MakeToolDefUtils();

// One bracketed product group of the micro-definitions download.
struct ProductGroup {
  std::string version;
  std::string type;
  std::string number;
};

// The words of `text` split at white space (empty words dropped).
std::vector<std::string> SplitWords(const std::string& text);

// The first "<dir>/java" along `path` (":"-separated, empty entries
// skipped) that is an executable regular file; "" when none.
std::string FindJava(const char* path);

// Puts <BaseDir>/Tidefetch/jtf.jar in front of CLASSPATH unless it is
// already listed there; leaves CLASSPATH alone without a base directory.
void SetUpClassPath();

// The micro-definitions client's words after the java path.
std::vector<std::string> MicroArguments(const std::string& javaOptions, const std::string& product,
                                        const std::vector<ProductGroup>& groups);

// The full update client's words after the java path; `date` is the newest
// set's YYYYMMDDRR text.
std::vector<std::string> FullArguments(const std::string& clientArgument, const std::string& date, bool debug);

// Runs `program` with `arguments` (argv[0] is "java") and waits for it;
// true only for a normal exit with status 0.
bool RunClient(const std::string& program, const std::vector<std::string>& arguments);

// The -l command: full update framed by the definitions utilities'
// pre- and post-steps. 0, 2, 3, 5 or 9.
int FullUpdate(const std::string& clientArgument);

// The -m command's client run: 0 or 9.
int MicroDownload(const std::string& javaOptions, const std::string& hubDir, const std::string& directDir,
                  const std::string& product, const std::vector<ProductGroup>& groups);

}  // namespace drodefutil
