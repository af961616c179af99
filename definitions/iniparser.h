// A read-only ini reader that loads whole files into memory once: the guard
// files of a definitions set. Its grammar is not that of the profile calls:
// '#' and ';' start comments anywhere on a line, section names and keys are
// folded to lower case, and lines may hold up to 4096 characters.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace defcompat {

class IniSection {
 public:
  IniSection() = default;
  explicit IniSection(std::string name) : name_(std::move(name)) {}
  virtual ~IniSection() = default;

  void SetName(const std::string& name) { name_ = name; }
  const std::string& Name() const { return name_; }
  // Keeps the first value of a key.
  void AddValue(const std::string& key, const std::string& value);
  // Appends the key's value, if any; the number appended.
  size_t GetValues(const std::string& key, std::vector<std::string>* values) const;

 private:
  std::string name_;
  std::map<std::string, std::string> values_;
};

class IniParser {
 public:
  enum LineKind { kBadLine = 1, kEmptyLine = 2, kCommentLine = 3, kSectionLine = 4, kEntryLine = 5 };

  IniParser() = default;
  explicit IniParser(std::string fileName) : fileName_(std::move(fileName)) {}
  virtual ~IniParser() = default;

  void SetFileName(const std::string& fileName) { fileName_ = fileName; }
  // Adds the file's sections and entries to what is held; false when the file
  // cannot be opened or memory runs out (what was read stays).
  bool Load();
  // Adds the entries of text already read (the verified bytes of a guard file).
  bool LoadFromText(const std::string& text);
  bool GetValue(const std::string& section, const std::string& key, std::string* value) const;
  size_t GetValues(const std::string& section, const std::string& key, std::vector<std::string>* values) const;
  std::vector<std::string> GetSectionNames() const;
  // Classifies a line; trims and rewrites it.
  static LineKind ParseLine(std::string& line, std::string* section, std::string* key, std::string* value);

 private:
  bool LoadStream(std::istream& in);

  std::string fileName_;
  std::map<std::string, std::unique_ptr<IniSection>> sections_;
};

}  // namespace defcompat
