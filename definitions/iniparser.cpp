/*
 * Reads ini text into named sections of keys and values held in memory. Load and LoadFromText both
 * feed LoadStream, which takes lines from ReadLine, has ParseLine classify them and puts entries
 * into the section opened last. Names are folded to lower case when parsed and again when looked
 * up, so both sides must keep the same folding. Repeated loads add to the same map, and the value
 * stored first for a key stays.
 */
#include "definitions/iniparser.h"

#include <ctype.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <istream>
#include <sstream>
#include <new>

namespace defcompat {

namespace {

constexpr size_t kLongLine = 4097;   // this many characters or more: a bad line
// A line of 4095 characters is read whole; the 4096th sets tooLong, and LoadStream then skips the
// line.
constexpr size_t kReadLimit = 4095;  // characters of a line that are read

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

// The next line of at most kReadLimit characters without its line end; the
// rest of a longer line is read and dropped, so it cannot stall the load.
bool ReadLine(std::istream& in, std::string* line, bool* tooLong) {
  line->clear();
  *tooLong = false;
  // An int, so that the byte 0xFF stays distinct from EOF.
  int c;
  // Tells an empty line from the end of the input: "\n" returns true with an empty text. A last
  // line without a line end is returned too.
  bool any = false;
  while ((c = in.get()) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < kReadLimit)
      line->push_back(static_cast<char>(c));
    else
      *tooLong = true;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

}  // namespace

// emplace leaves an existing key alone. The key is stored as given, so it must arrive in lower
// case, as ParseLine delivers it, for GetValues to find it.
void IniSection::AddValue(const std::string& key, const std::string& value) { values_.emplace(key, value); }

size_t IniSection::GetValues(const std::string& key, std::vector<std::string>* values) const {
  auto it = values_.find(Lower(key));
  if (it == values_.end()) return 0;
  values->push_back(it->second);
  return 1;
}

IniParser::LineKind IniParser::ParseLine(std::string& line, std::string* section, std::string* key,
                                         std::string* value) {
  if (line.empty()) return kEmptyLine;
  if (line[0] == '#' || line[0] == ';') return kCommentLine;
  if (line.size() >= kLongLine) return kBadLine;
  // Comments are cut before the line is trimmed and split, so neither sign can be part of a value:
  // "a = b ; c" gives the value "b".
  size_t cut = line.find('#');
  if (cut != std::string::npos) line.erase(cut);
  cut = line.find(';');
  if (cut != std::string::npos) line.erase(cut);
  line = Trim(line);
  if (line.empty()) return kEmptyLine;
  if (line[0] == '[') {
    // A lone "[" is a bad line, while "[]" opens a section with an empty name.
    if (line.back() != ']' || line.size() < 2) return kBadLine;
    *section = Lower(Trim(line.substr(1, line.size() - 2)));
    return kSectionLine;
  }
  // Splits at the first '=', so "a=b=c" has the value "b=c". An entry without a key is a bad line;
  // an empty value is allowed.
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return kBadLine;
  *key = Lower(Trim(line.substr(0, eq)));
  *value = Trim(line.substr(eq + 1));
  return kEntryLine;
}

bool IniParser::Load() {
  // Guard files lie in directories other accounts may write: opened without
  // following a link or waiting on a FIFO, and read only when regular.
  int fd = open(fileName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  int flags = fcntl(fd, F_GETFL);
  // O_NONBLOCK served the open alone and is cleared once the file is known to be regular. Until
  // the buffer takes over, a failure has to close fd itself.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  // The buffer owns the descriptor from here and closes it.
  __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);
  std::istream in(&buffer);
  return LoadStream(in);
}

bool IniParser::LoadFromText(const std::string& text) {
  // Building the stream copies the text and can run out of memory before LoadStream's own handler
  // is reached.
  try {
    std::istringstream in(text);
    return LoadStream(in);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool IniParser::LoadStream(std::istream& in) {
  try {
    IniSection* current = nullptr;
    std::string line, section, key, value;
    bool tooLong = false;
    while (ReadLine(in, &line, &tooLong)) {
      if (tooLong) continue;
      switch (ParseLine(line, &section, &key, &value)) {
        case kSectionLine: {
          // A section name met again, in this text or a later load, continues the section already
          // held. The objects are held by pointer, so current stays valid while the map grows.
          std::unique_ptr<IniSection>& slot = sections_[section];
          if (!slot) slot = std::make_unique<IniSection>(section);
          current = slot.get();
          break;
        }
        case kEntryLine:
          // Entries before the first section header are dropped.
          if (current != nullptr) current->AddValue(key, value);
          break;
        default:
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool IniParser::GetValue(const std::string& section, const std::string& key, std::string* value) const {
  std::vector<std::string> values;
  if (GetValues(section, key, &values) == 0) return false;
  *value = values.front();
  return true;
}

size_t IniParser::GetValues(const std::string& section, const std::string& key,
                            std::vector<std::string>* values) const {
  // Looks up with find, so asking for an unknown section does not create it.
  auto it = sections_.find(Lower(section));
  return it == sections_.end() ? 0 : it->second->GetValues(key, values);
}

std::vector<std::string> IniParser::GetSectionNames() const {
  std::vector<std::string> names;
  for (const auto& [name, section] : sections_) names.push_back(name);
  return names;
}

}  // namespace defcompat
