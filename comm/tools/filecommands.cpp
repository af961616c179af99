/*
 * Runs the commands that work on files and on this host's data, and prints what they find. main
 * asks IsFileCommand about the first word and then calls RunFileCommand, which sorts the other
 * words into an Options and hands that to one handler. A handler returns 0, 1 or 2, and a standard
 * exception that leaves it becomes a line on standard error and status 1. Documents pass through a
 * FileManager or ReadOnly into a model, and from there back into text or out as printed fields.
 * ReadFileText stands apart from the commands and also serves the http and link commands.
 */
#include "comm/tools/filecommands.h"

#include <sys/resource.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "bexutil/util.h"
#include "comm/registration/svmregistration.h"
#include "comm/store/envvalidator.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/pathfinder.h"
#include "comm/store/settingsstore.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/index2info.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"
#include "comm/xml/serverinfo.h"

namespace cvetool {

namespace {

// FileManager and FileDataStore are given a function that yields their path, not the path itself.
// The lambda keeps its own copy of the string, so it stays valid after the caller's argument is
// gone.
boost::function<std::string()> Fixed(const std::string& path) {
  return [path] { return path; };
}

// "--name value" options after the positional arguments.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
};

// Sorts the words into out and returns false for an unknown "--" word or a missing value. The
// command decides which options mean something to it; here an option only has to be in one of the
// two lists. Options and positional words may be mixed: "get --data-dir D key" gives the
// positional words "get" and "key".
bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flagged, Options& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      out.positional.push_back(arg);
      continue;
    }
    bool known = false;
    for (const auto& name : valued)
      if (arg == name) {
        if (i + 1 >= args.size()) return false;
        // The next word is taken as the value whatever it looks like, so "--root --stats" stores
        // "--stats" under "--root". A repeated option keeps its last value.
        out.values[name] = args[++i];
        known = true;
      }
    for (const auto& name : flagged)
      if (arg == name) {
        out.flags[name] = true;
        known = true;
      }
    if (!known) return false;
  }
  return true;
}

void PrintText(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

std::string Hex(const std::vector<unsigned char>& bytes) { return util::BinaryToHex(bytes); }

int Failed(const std::exception& e) {
  fprintf(stderr, "cvetool: %s\n", e.what());
  return 1;
}

// The positional words are the verb, the key and, for put, the value. The word count is checked
// with the verb, so "get" with a value or "put" without one is a usage error and leaves the
// settings alone.
int State(const Options& o) {
  auto dir = o.values.find("--data-dir");
  if (o.positional.size() < 2 || dir == o.values.end()) return 2;
  cve::PathSetting setting;
  setting.dataDir = dir->second;
  cve::ConfigDataFinder finder(setting);
  auto store = boost::make_shared<cve::FileDataStore>(
      cve::CreateResolver(finder, cve::ConfigDataFinder::Data, "state.xml", ""));
  cve::SettingsStore settings(store);
  if (o.positional[0] == "get" && o.positional.size() == 2) {
    printf("%s\n", settings.Get(o.positional[1]).c_str());
    return 0;
  }
  if (o.positional[0] == "put" && o.positional.size() == 3) {
    settings.Put(o.positional[1], o.positional[2]);
    return 0;
  }
  return 2;
}

int Store(const Options& o) {
  if (o.positional.size() != 2) return 2;
  cve::FileDataStore store(Fixed(o.positional[1]));
  if (o.positional[0] == "md5") {
    printf("%s\n", Hex(store.GetMD5()).c_str());
    return 0;
  }
  if (o.positional[0] == "delete") {
    store.Delete();
    return 0;
  }
  return 2;
}

// Read, write, read again and write again: the two texts must agree.
template <typename T>
int CheckWritable(const std::string& path) {
  // The path is bound to the manager, which reads the file in Load. An exception from reading or
  // parsing goes up to RunFileCommand and ends as status 1.
  cve::FileManager<T> manager(Fixed(path));
  T model = manager.Load(cve::LoadParams(true));
  // This text, not the file, is what the second pass is compared with. A file with different
  // spacing can therefore pass, as long as writing its model twice gives the same text.
  std::string text = util::ToText(model);
  T again;
  cve::FileManager<T>::Parse(reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<unsigned int>(text.size()), again);
  if (util::ToText(again) != text) {
    fputs("cvetool: the document does not read back as written\n", stderr);
    return 1;
  }
  PrintText(text);
  // The digest is calculated over the rewritten text printed above, not over the bytes found in
  // the file.
  printf("md5: %s\n", Hex(manager.CalcMD5(std::vector<unsigned char>(text.begin(), text.end()))).c_str());
  return 0;
}

// Parses a document straight from its bytes for the kinds that are only shown and not written
// back. The byte vector is declared before the stream, so it outlives the stream that was given
// its address.
template <typename T>
T ReadOnly(const std::string& path) {
  std::vector<unsigned char> bytes = cve::ReadWholeFile(path);
  util::XMLStream stream(reinterpret_cast<const char*>(bytes.data()), bytes.size(), util::GetDefaultXMLErrorHandler());
  T model;
  util::Convert(stream.GetDoc(), model);
  return model;
}

// Keeps an attribute that is present but empty apart from one that is absent: the first prints
// "name=", the second "name unset".
void Field(const char* name, const util::AttributeValue<std::string>& value) {
  if (value.isSet)
    printf("%s=%s\n", name, value.value.c_str());
  else
    printf("%s unset\n", name);
}

int XmlCheck(const std::string& kind, const std::string& path) {
  if (kind == "kolink") return CheckWritable<cve::kolinkInfo::KolinkInfo>(path);
  if (kind == "index") return CheckWritable<cve::index2Info::Index2Info>(path);
  if (kind == "reginfo") return CheckWritable<cve::registrationInfo::RegistrationInfo>(path);
  if (kind == "regresult") return CheckWritable<cve::registrationResponseInfo::RegistrationResponseInfo>(path);
  if (kind == "globalindex") {
    auto model = ReadOnly<cve::globalIndex::GlobalIndex>(path);
    printf("GupList exists=%d\n", model.gupList.exists ? 1 : 0);
    Field("GupList.FileName", model.gupList.FileName);
    Field("GupList.Checksum", model.gupList.Checksum);
    Field("GupList.LastModifiedTime", model.gupList.LastModifiedTime);
    return 0;
  }
  if (kind == "omtinfo") {
    auto model = ReadOnly<cve::omtInfo::OMTInfo>(path);
    printf("Enrollment exists=%d\n", model.enrollment.exists ? 1 : 0);
    Field("Enrollment.DeviceID", model.enrollment.DeviceID);
    // A credential: only whether it is there.
    printf("Enrollment.Password %s\n", model.enrollment.Password.isSet ? "present" : "unset");
    return 0;
  }
  return 2;
}

template <typename T>
int Current(const std::string& path, const std::string& md5) {
  cve::FileManager<T> manager(Fixed(path));
  bool current = manager.IsMD5Current(util::HexToBinary(md5));
  printf("%s\n", current ? "current" : "not current");
  // "not current" is a normal answer, yet it gives status 1 so that a script can test it without
  // reading the output.
  return current ? 0 : 1;
}

int XmlCurrent(const std::string& kind, const std::string& path, const std::string& md5) {
  if (kind == "kolink") return Current<cve::kolinkInfo::KolinkInfo>(path, md5);
  if (kind == "index") return Current<cve::index2Info::Index2Info>(path, md5);
  if (kind == "reginfo") return Current<cve::registrationInfo::RegistrationInfo>(path, md5);
  if (kind == "regresult") return Current<cve::registrationResponseInfo::RegistrationResponseInfo>(path, md5);
  return 2;
}

// The word count is exact for both forms: "check" takes three words with itself, "current" four.
// Any other shape leaves status at 2.
int Xml(const Options& o) {
  int status = 2;
  if (o.positional.size() == 3 && o.positional[0] == "check") status = XmlCheck(o.positional[1], o.positional[2]);
  if (o.positional.size() == 4 && o.positional[0] == "current")
    status = XmlCurrent(o.positional[1], o.positional[2], o.positional[3]);
  return status;
}

int Dirs(const Options& o) {
  if (!o.positional.empty()) return 2;
  cve::PathSetting setting;
  // An option that was not given becomes an empty string in the PathSetting, which leaves the
  // choice of that directory to the ConfigDataFinder.
  auto get = [&o](const char* name) {
    auto it = o.values.find(name);
    return it == o.values.end() ? std::string() : it->second;
  };
  setting.configDir = get("--config-dir");
  setting.dataDir = get("--data-dir");
  setting.logDir = get("--log-dir");
  setting.tempDir = get("--temp-dir");
  setting.upgradeDir = get("--upgrade-dir");
  cve::ConfigDataFinder finder(setting);
  const char* names[] = {"config", "data", "log", "temp", "upgrade"};
  // The loop number is used both as index into names and as ConfigDataFinder::Type, so names must
  // stay in the order of the enumerators with the values 0 to 4.
  for (int type = 0; type <= 4; ++type)
    printf("%s: %s\n", names[type], finder.GetPath(static_cast<cve::ConfigDataFinder::Type>(type), "", "").c_str());
  printf("state: %s\n", finder.GetPath(cve::ConfigDataFinder::Data, "state.xml", "").c_str());
  printf("kolink: %s\n", finder.GetPath(cve::ConfigDataFinder::Config, cve::kolinkFileName, "").c_str());
  // A missing folder is a finding of this command, so it is caught here and printed on standard
  // output after the paths. Other exceptions go on to RunFileCommand.
  try {
    cve::EnvironmentValidator::CheckFolders(finder);
    printf("folders: present\n");
    return 0;
  } catch (const util::FileNotFoundException&) {
    printf("folders: missing\n");
    return 1;
  }
}

int HostInfo(const Options& o) {
  if (!o.positional.empty()) return 2;
  auto root = o.values.find("--root");
  // The root is changed before the registration is built, so that the host data is taken from the
  // given tree.
  if (root != o.values.end()) util::HardwareInfo::SetRoot(root->second);
  cve::kolinkInfo::KolinkInfo settings;
  auto kolink = o.values.find("--kolink");
  if (kolink != o.values.end()) {
    cve::FileManager<cve::kolinkInfo::KolinkInfo> manager(Fixed(kolink->second));
    settings = manager.Load(cve::LoadParams(true));
  }
  // The daemon's placeholder domain when the settings name none.
  if (settings.DomainId.value.empty()) settings.DomainId.Set("local");
  cve::SVMRegistration registration(settings, cve::ConfigDataFinder(std::string()),
                                    boost::shared_ptr<cve::SettingsProvider>(), "", "", "", "", "",
                                    !o.flags.count("--no-encode"));
  PrintText(registration.GetRegistrationXML());
  return 0;
}

}  // namespace

bool IsFileCommand(const std::string& name) {
  return name == "state" || name == "store" || name == "xml" || name == "dirs" || name == "hostinfo";
}

const char* FileCommandsUsage() {
  return
      "       cvetool state get|put KEY [VALUE] --data-dir D\n"
      "       cvetool store md5|delete FILE\n"
      "       cvetool xml check kolink|index|reginfo|regresult|globalindex|omtinfo FILE [--stats]\n"
      "       cvetool xml current kolink|index|reginfo|regresult FILE MD5\n"
      "       cvetool dirs [--config-dir C] [--data-dir D] [--log-dir L] [--temp-dir T] [--upgrade-dir U]\n"
      "       cvetool hostinfo [--root DIR] [--kolink FILE] [--no-encode]\n";
}

int RunFileCommand(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (!ParseOptions(rest,
                    {"--data-dir", "--config-dir", "--log-dir", "--temp-dir", "--upgrade-dir", "--root", "--kolink"},
                    {"--no-encode", "--stats"}, o))
    return 2;
  // Status 2 stands until a handler replaces it, so a name that matches none of the tests below
  // comes out as a usage error.
  int status = 2;
  try {
    const std::string& name = args[0];
    if (name == "state") status = State(o);
    if (name == "store") status = Store(o);
    if (name == "xml") status = Xml(o);
    if (name == "dirs") status = Dirs(o);
    if (name == "hostinfo") status = HostInfo(o);
  } catch (const std::exception& e) {
    status = Failed(e);
  }
  // This comes after the catch, so the figure is printed for a failed command too. Linux gives
  // ru_maxrss in KiB.
  if (o.flags.count("--stats")) {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    printf("peak-rss-kib: %ld\n", usage.ru_maxrss);
  }
  return status;
}

bool ReadFileText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  // For an empty file no character is inserted and text gets its fail bit set. That is not tested,
  // so the result is an empty string and true.
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace cvetool
