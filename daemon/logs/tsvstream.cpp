#include "daemon/logs/tsvstream.h"

#include <algorithm>

namespace Text_aid {

template <typename CharT, CharT Separator>
TsvStream<CharT, Separator>::TsvStream(const CharT* text) : text_(text ? text : String()) {
  const CharT bs = CharT('\\');
  table_.emplace_back(String(2, bs), String(4, bs));
  table_.emplace_back(String(1, bs), String(2, bs));
  table_.emplace_back(String(1, CharT('\t')), String{bs, CharT('\t')});
  table_.emplace_back(String(1, CharT(',')), String{bs, CharT('~')});
  ended_ = text_.empty();
}

// Longest searched form first; equal lengths keep their order, so the first
// entry that matches at a position is the longest one there.
template <typename CharT, CharT Separator>
void TsvStream<CharT, Separator>::OrderTable(bool byEscaped) {
  std::stable_sort(table_.begin(), table_.end(), [byEscaped](const Entry& a, const Entry& b) {
    return (byEscaped ? a.second.size() : a.first.size()) > (byEscaped ? b.second.size() : b.first.size());
  });
}

// The leftmost occurrence of any searched form wins, the earlier entry at
// equal positions; after a replacement the search goes on behind the matched
// form. An occurrence that starts before the end of the field is taken even
// when it reaches over the separator (a backslash and a tab is an escaped tab).
// Walking the source once position by position gives the same result as
// searching every form from the front after each replacement.
template <typename CharT, CharT Separator>
void TsvStream<CharT, Separator>::Transcode(const String& source, int mode, size_t* consumed) {
  const bool escaping = mode == -1;
  const size_t n = source.size();
  size_t stop = escaping ? n : std::min(source.find(separator_), n);
  size_t i = 0;
  while (i < stop) {
    const Entry* hit = nullptr;
    for (const Entry& e : table_) {
      const String& form = escaping ? e.first : e.second;
      if (!form.empty() && source.compare(i, form.size(), form) == 0) {
        hit = &e;
        break;
      }
    }
    if (!hit) {
      scratch_.push_back(source[i]);
      ++i;
      continue;
    }
    scratch_ += escaping ? hit->second : hit->first;
    i += (escaping ? hit->first : hit->second).size();
    if (!escaping && i > stop) stop = std::min(source.find(separator_, i), n);
  }
  *consumed += stop;
}

template <typename CharT, CharT Separator>
void TsvStream<CharT, Separator>::WriteField(const String& text) {
  if (fieldCount_ > 0) text_.push_back(separator_);
  scratch_.clear();
  OrderTable(false);
  size_t consumed = 0;
  Transcode(text, -1, &consumed);
  text_ += scratch_;
  ++fieldCount_;
}

template <typename CharT, CharT Separator>
bool TsvStream<CharT, Separator>::ReadField(String& out) {
  scratch_.clear();
  size_t consumed = 0;
  OrderTable(true);
  Transcode(text_, 1, &consumed);
  out = scratch_;
  if (consumed + 1 > text_.size()) {
    // No separator followed: this was the last field.
    text_.clear();
    ended_ = true;
  } else {
    text_.erase(0, consumed + 1);
  }
  return true;
}

template <typename CharT, CharT Separator>
void TsvStream<CharT, Separator>::TakeField(String& out) {
  if (ended_) throw NoMoreDataException();
  ReadField(out);
}

template class TsvStream<char, '\t'>;

}  // namespace Text_aid
