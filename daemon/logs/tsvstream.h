// A line of tab-separated text fields. Inside a field, backslashes, tabs and
// commas are escaped, so that the whole line can itself be one column of the
// comma-separated daily log line. Event custom information is written and
// read through it.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace Text_aid {

template <typename CharT, CharT Separator>
class TsvStream {
 public:
  using String = std::basic_string<CharT>;

  // Raised by the field readers built on the stream (TakeField); the stream's
  // own operations never raise them.
  class BaseException : public std::exception {};
  class NoMoreDataException : public BaseException {};

  // A writer starts empty; a reader starts with the whole line.
  explicit TsvStream(const CharT* text = nullptr);

  // Appends one field: every backslash is doubled, a tab becomes backslash
  // and tab, a comma becomes backslash and "~".
  void WriteField(const String& text);
  // Takes the next field from the front. Always true: an exhausted text
  // gives empty fields.
  bool ReadField(String& out);

  // A field reader: ReadField, raising NoMoreDataException once the last
  // field of the line has been taken.
  void TakeField(String& out);
  // True once the last field has been taken (at once for an empty line).
  bool AtEnd() const { return ended_; }

  // Writing: the line built so far. Reading: the part not yet read.
  const String& Text() const { return text_; }
  int FieldCount() const { return fieldCount_; }

  // The shared escaping (mode -1) and unescaping (any other mode) step: the
  // result goes to the scratch; *consumed grows by the source characters
  // used, excluding the separator that ends a field.
  void Transcode(const String& source, int mode, size_t* consumed);

 private:
  using Entry = std::pair<String, String>;  // raw form, escaped form

  void OrderTable(bool byEscaped);

  String text_;
  int fieldCount_ = 0;
  CharT separator_ = Separator;
  String scratch_;
  std::vector<Entry> table_;
  bool ended_ = false;
};

using TabStream = TsvStream<char, '\t'>;

extern template class TsvStream<char, '\t'>;

}  // namespace Text_aid
