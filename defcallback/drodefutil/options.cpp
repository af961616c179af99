/*
 * Turns argv into a CommandLine by looking each word up in one table. ParseCommandLine walks from
 * left to right and lets Remember store each option with its value; the first word that is neither
 * ends the walk and becomes the content type. Words after it are read only for the full update,
 * whose whole line CheckTidefetchLine goes over again. Errors come back as text and nothing is
 * printed here.
 */
#include "defcallback/drodefutil/options.h"

#include <cstring>

namespace drodefutil {
namespace {

enum ValueKind { kValueRequired = 0, kValueOptional = 1, kNoValue = 2 };

enum Command {
  kVersionOnly,
  kVersion,
  kLibVersion,
  kHelp,
  kGetCurrent,
  kInstall,
  kUninstall,
  kTidefetchCommand,
  kNewest,
  kMdefs,
  kRestore,
  kAuthenticate,
  kCheck,
  kJavaArgs,
};

struct OptionRow {
  const char* shortName;  // null when the option has only a long name
  const char* longName;
  ValueKind kind;
  Command command;
};

constexpr OptionRow kOptions[] = {
    {nullptr, "--versiononly", kNoValue, kVersionOnly},
    {"-v", "--version", kNoValue, kVersion},
    {"-lv", "--libversion", kNoValue, kLibVersion},
    {"-h", "--help", kNoValue, kHelp},
    {"-g", "--getcurrentdefs", kValueRequired, kGetCurrent},
    {"-i", "--install", kValueRequired, kInstall},
    {"-u", "--uninstall", kValueRequired, kUninstall},
    {"-l", "--tidefetch", kValueOptional, kTidefetchCommand},
    {"-n", "--newest", kValueRequired, kNewest},
    {"-m", "--mdefs", kValueRequired, kMdefs},
    {"-r", "--restorelastdefs", kValueOptional, kRestore},
    {"-a", "--authenticate", kValueRequired, kAuthenticate},
    {"-c", "--checkdefs", kValueRequired, kCheck},
    {"-j", "--jtfargs", kValueRequired, kJavaArgs},
};

// Short names first, then long names, as whole words.
const OptionRow* Lookup(const char* word) {
  // Whole-word comparison keeps "-lv" apart from "-l" followed by a value "v".
  for (const OptionRow& row : kOptions)
    if (row.shortName != nullptr && std::strcmp(row.shortName, word) == 0) return &row;
  for (const OptionRow& row : kOptions)
    if (std::strcmp(row.longName, word) == 0) return &row;
  return nullptr;
}

bool StartsWithProductWord(const std::string& word) {
  // Only the start of the word counts, so "-Pname" matches as well as "-P"; case matters, so the
  // option "-l" does not match.
  return word.rfind("-P", 0) == 0 || word.rfind("-V", 0) == 0 || word.rfind("-L", 0) == 0;
}

void Remember(CommandLine* line, Command command, bool hasValue, const std::string& value) {
  switch (command) {
    case kVersionOnly: line->versionOnly = true; break;
    case kVersion: line->version = true; break;
    case kLibVersion: line->libVersion = true; break;
    case kHelp: line->help = true; break;
    case kGetCurrent: line->getCurrent = true; line->appId = value; break;
    case kInstall: line->install = true; line->sourceDir = value; break;
    case kUninstall: line->uninstall = true; line->appId = value; break;
    case kTidefetchCommand:
      line->tidefetch = true;
      line->hasTidefetchArgument = hasValue;
      line->tidefetchArgument = value;
      break;
    case kNewest: line->newest = true; line->appId = value; break;
    case kMdefs: line->mdefs = true; line->appId = value; break;
    case kRestore: line->restore = true; break;  // its value is not used
    case kAuthenticate: line->authenticate = true; break;
    case kCheck: line->check = true; line->checkPath = value; break;
    case kJavaArgs: line->hasJavaOptions = true; line->javaOptions = value; break;
  }
}

// The full update's -P, -V and -L words: accepted, checked, not used.
ParseResult CheckTidefetchLine(int argc, const char* const* argv, const CommandLine& line) {
  const bool plain = line.hasTidefetchArgument && !StartsWithProductWord(line.tidefetchArgument);
  const int after = argc - 1;
  // "-l" alone and "-l extra" need no product words and pass at once.
  if (after == 1 || (after == 2 && plain)) return {};
  bool invalid = false;
  bool haveProduct = false, haveVersion = false, haveLanguage = false;
  // The scan starts at the program path, so that path and "-l" first set invalid and a following
  // pair clears it. What remains at the end tells whether an unknown word came after the last
  // pair: "-l -P p -V v -L e" passes, the same line with one more word gets the usage hint.
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    if (StartsWithProductWord(word)) {
      if (i + 1 < argc) {
        (word[1] == 'P' ? haveProduct : word[1] == 'V' ? haveVersion : haveLanguage) = true;
        invalid = false;
        ++i;
      }
    } else if (!plain) {
      invalid = true;
    }
  }
  if (!haveProduct || !haveVersion || !haveLanguage)
    return {false, std::string(argv[0]) + ": Arguments required. See --help.\n"};
  if (invalid) return {false, kUsageHint};
  return {};
}

}  // namespace

ParseResult ParseCommandLine(int argc, const char* const* argv, CommandLine* line) {
  *line = CommandLine{};
  const std::string program = argc > 0 ? argv[0] : "drodefutil";
  if (argc < 2) return {false, program + ": Arguments required. See --help.\n"};
  int cursor = 1;
  while (cursor < argc) {
    const OptionRow* row = Lookup(argv[cursor]);
    if (row == nullptr) break;
    bool hasValue = false;
    std::string value;
    // A word that is itself an option is never taken as a value, so "-g -n X" fails for '-g'. Java
    // options such as "-Xmx64m" are not in the table and pass as the value of -j.
    if (row->kind != kNoValue && cursor + 1 < argc && Lookup(argv[cursor + 1]) == nullptr) {
      hasValue = true;
      value = argv[cursor + 1];
    }
    if (row->kind == kValueRequired && !hasValue)
      return {false, program + ": required option missing for '" + argv[cursor] + "'. See --help.\n"};
    Remember(line, row->command, hasValue, value);
    // For "-j opts -m Prod" the cursor goes 1, 3, 5 and the scan ends with no content type.
    cursor += hasValue ? 2 : 1;
  }
  if (cursor < argc) {
    line->hasContentType = true;
    line->contentType = argv[cursor];
  }
  if (line->tidefetch) {
    ParseResult checked = CheckTidefetchLine(argc, argv, *line);
    if (!checked.ok) return checked;
  }
  // -a and -j only modify other commands, so a line with nothing else ends here.
  if (!line->AnyCommand()) return {false, kUsageHint};
  return {};
}

}  // namespace drodefutil
