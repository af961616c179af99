// The built product laid out in the sandbox as its Debian packages install
// it, so that end-to-end tests run the installed files and exercise the
// install rules (packaging/CMakeLists.txt).
//
// `cmake --install` of this build tree stages each package in
// <build>/stage/<package> (brought up to date under a lock: parallel tests
// share one stage, and an unchanged file is not copied again).
// InstallProduct then lays the stage into the sandbox: /opt/Korvalis (the
// programs, libraries and plug-ins) is an overlay on the staged trees, so
// nothing is copied and what a test changes there stays in its sandbox; the
// packages' few files elsewhere (/etc, /usr/sbin links, units, documents)
// are copied in. ConfigureProduct then does what dpkg does next: it runs the
// packages' postinst scripts.
#pragma once

#include <string>

namespace testkit {

inline const std::string kInstallBase = "/opt/Korvalis";
// The program directory: every installed program, vel and plugins/.
inline const std::string kInstalledPrograms = kInstallBase + "/korvalis_antivirus";
inline const std::string kInstalledPlugins = kInstalledPrograms + "/plugins";
inline const std::string kInstalledLibs = kInstallBase + "/lib";

// The installed program `name` (in the program directory).
std::string InstalledProgram(const std::string& name);

// Lays out both packages' files (see above), once per sandbox: what the
// test wrote below /opt/Korvalis or in /etc before stays over them. False
// with a reason.
bool InstallProduct(std::string* error);

// Runs both packages' postinst scripts with "configure", as dpkg does after
// unpacking: the avdefs group, the data directories, the definitions
// store's configuration, a settings database seeded from the shipped
// settings, the first definitions set. False with a reason.
bool ConfigureProduct(std::string* error);

}  // namespace testkit
