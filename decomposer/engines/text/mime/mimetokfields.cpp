// The field grammars of the MIME token machine: Received and Date in the
// main header, and the content fields (type and parameters, disposition,
// transfer encoding) in every header block.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "decomposer/core/idecobject.h"
#include "decomposer/engines/text/mime/mimeparser.h"
#include "decomposer/engines/text/mime/mimetokparser.h"
#include "decomposer/engines/text/mime/mimeattr.h"
#include "decomposer/engines/text/mime/mimewords.h"

namespace mimetok {

namespace {

// BoundaryValue cuts the kept text back to this many bytes after each piece it appends, so an
// endless unquoted value cannot grow the entry without bound.
constexpr size_t kCandidateLimitForBoundary = 32768;

// A number as the date grammar reads it: leading white space, an optional
// sign, decimal digits up to the first other byte; none gives 0.
int64_t TokenNumber(std::string_view text) {
  // strchr also finds the terminating zero of its list, so a NUL byte would count as white space;
  // the last test of the loop stops there instead.
  size_t i = 0;
  while (i < text.size() && (strchr("\t\n\v\f\r ", text[i]) || uint8_t(text[i]) == 0xA0) && text[i] != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once nine digits are in, further ones are stepped over but not added, so the value stays
    // below 1000000000: "12345678901" gives 123456789.
    if (value < 100000000) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// The codes are those of keyword table 7. A daylight zone shares its value with the standard zone
// to its east, which is why CDT stands with EST at -5.
int32_t ZoneHours(uint32_t code) {
  switch (code) {
    case 146: case 147: return 0;   // UT, GMT
    case 149: return -4;            // EDT
    case 148: case 151: return -5;  // EST, CDT
    case 150: case 153: return -6;  // CST, MDT
    case 152: case 155: return -7;  // MST, PDT
    case 154: return -8;            // PST
    default: return 0;
  }
}

// The signs are those of RFC 822: A to M count down from -1 to -12, N to Y up from 1 to 12. J is
// skipped, so the second range starts again at 10: K gives -10, M gives -12.
int32_t MilitaryZone(char letter) {
  char c = char(toupper(uint8_t(letter)));
  if (c >= 'A' && c <= 'I') return -(c - 'A' + 1);
  if (c >= 'K' && c <= 'M') return -(c - 'K' + 10);
  if (c >= 'N' && c <= 'Y') return c - 'N' + 1;
  return 0;  // J and Z
}

}  // namespace

// Walks the clauses of a Received field: state 9 looks at a clause word, 13 waits for a word that
// introduces a host, 15 for the host itself, and 16 passes over the rest of the host. Semicolon,
// line end and input end are handled before the switch, so they close the field the same way from
// whichever state it is in.
int32_t MIMETokenParser::Received() {
  auto endAtEof = [&]() {
    int32_t r = WriteRecordAt(kRecFieldEnd, start_);
    state_ = 0;
    return r;
  };
  // A token that does not fit ends the field at once: its end record is written and the machine
  // goes back to state 0, leaving the rest of the line unparsed here.
  auto broken = [&]() {
    AddWarning(10000, 15);
    int32_t r = WriteRecordAt(kRecFieldEnd, start_);
    state_ = 0;
    return r;
  };
  const bool semicolon = code_ == kTokSpecial && text_[0] == ';';
  if (code_ == kTokEol) return EndOfField();
  if (code_ == kTokEof) return endAtEof();
  if (semicolon) {
    state_ = 12;  // the date part is skipped to the line end
    return 1;
  }
  switch (state_) {
    case 9: {
      if (code_ == 1 || code_ == 2) return broken();
      if (code_ != kTokAtom) return 1;
      const uint32_t word = mimewords::LookupKeyword(Token(), 1).code;
      int32_t r;
      // Codes 17 and 30 are followed by a host, 31 and 32 first need one of those two words, and
      // 33 and 34 are recorded without leaving state 9. Other words get the generic record.
      if (word == 17 || word == 30) {
        r = WriteRecordAt(word, start_);
        state_ = 15;
      } else if (word == 31 || word == 32) {
        r = WriteRecordAt(word, start_);
        state_ = 13;
      } else if (word == 33 || word == 34) {
        r = WriteRecordAt(word, start_);
      } else {
        r = WriteRecordAt(kRecReceivedWord, start_);
      }
      return r;
    }
    // Blanks and other tokens are passed over until an atom comes; only codes 17 and 30 move on to
    // the host.
    case 13: {
      if (code_ != kTokAtom) return 1;
      const uint32_t word = mimewords::LookupKeyword(Token(), 1).code;
      if (word == 17 || word == 30) state_ = 15;
      return WriteRecordAt(word, start_);
    }
    case 15:
      // The comparison relies on the numeric order of the token codes from kTokAtom to kTokAngle.
      // The host record is written for the first such token only; state 16 swallows the following
      // ones, so a host made of several tokens gives one record.
      if (code_ >= kTokAtom && code_ <= kTokAngle) {
        state_ = 16;
        return WriteRecordAt(kRecHost, start_);
      }
      if (code_ == kTokLwsp) return 1;
      return broken();
    default:  // 16
      if (code_ == kTokLwsp) {
        state_ = 9;
        return 1;
      }
      if (code_ >= kTokAtom && code_ <= kTokAngle) return 1;
      return broken();
  }
}

// Yields 1 in every case so that Date can return it directly. 99 becomes 1999 and 2004 stays,
// while 24 becomes 1924, falls below 1980 and is stored as 1980 with a warning.
int32_t MIMETokenParser::DateYear(uint32_t value) {
  // Two-digit years are of the 1900s; a four-digit year stands as written.
  uint32_t year = value < 100 ? value + 1900 : value;
  if (year < 1980 || year > 9999) {
    year = 1980;
    AddWarning(10008, 19);
  }
  date_.year = year;
  return 1;
}

// Reads a date one token at a time: 20 day name, 21 day, 22 month, 23 year, 24 hour, 25 colon, 26
// minute, 27 colon or zone, 29 second, 28 done; 30 is the day of a month/day date. A result of 3
// with a changed state offers the same token to the new state. Blanks are ignored throughout, and
// an atom's number is worked out beforehand for all states.
int32_t MIMETokenParser::Date() {
  if (code_ == kTokEol) {
    if (state_ == 28) {
      // The line's start is read before EndOfField runs, so the length test does not depend on
      // what that call changes. The first half of the test keeps the unsigned subtraction from
      // wrapping.
      const uint32_t from = fieldLineStart_;
      int32_t r = EndOfField();
      if (start_ > from && start_ - from > 80) AddWarning(10012, 19);
      return r;
    }
    return EndOfField();
  }
  if (code_ == kTokEof) {
    int32_t r = WriteRecordAt(kRecFieldEnd, start_);
    if (r == 1) r = WriteRecordAt(kRecEnd, start_);
    return r;
  }
  // Once the zone is read, everything up to the line end is ignored, such as a zone name in
  // parentheses after the numeric one.
  if (state_ == 28) return 1;
  if (code_ == kTokLwsp) return 1;
  const bool special = code_ == kTokSpecial;
  const bool atom = code_ == kTokAtom;
  const char c = special ? text_[0] : 0;
  const int64_t number = atom ? TokenNumber(Token()) : 0;
  // Negative numbers become 0 and large ones are capped, so the value fits 32 bits. A word without
  // leading digits gives 0 too, which state 21 uses to notice a month name.
  const uint32_t value = number < 0 ? 0 : uint32_t(std::min<int64_t>(number, 0xFFFFFFF));
  switch (state_) {
    case 20:
      if (atom) {
        // Three letters are enough for the lookup, so "Thu" and "Thursday" are the same. An atom
        // that is no day name is left for state 21, because the day name is optional.
        const uint32_t day = mimewords::LookupKeyword(Token().substr(0, 3), 5).code;
        if (day >= 56 && day <= 62) {
          state_ = 21;
          return WriteRecordAt(day, start_);
        }
        state_ = 21;
        return 3;
      }
      break;
    case 21:
      if (special) {
        if (c != '/' && c != ',') AddWarning(10001, 19);
        return 1;
      }
      if (atom) {
        state_ = 22;
        if (value > 31) {
          date_.day = 1;
          AddWarning(10006, 19);
        } else if (value == 0) {
          // Day 0 marks the day as still open; state 23 fills it when the number after the month
          // arrives.
          date_.day = 0;
          return 3;  // a month name where the day was expected
        } else {
          date_.day = value;
        }
        return 1;
      }
      break;
    case 22:
      if (atom) {
        const uint32_t month = mimewords::LookupKeyword(Token().substr(0, 3), 6).code;
        state_ = 23;
        if (month >= 63 && month <= 74) {
          // Codes 63 to 74 map to months 1 to 12. An unknown name only warns and leaves the month
          // as it was, but the grammar still moves on to the year.
          date_.month = month - 62;
          return WriteRecordAt(month, start_);
        }
        AddWarning(10007, 19);
        return 1;
      }
      if (special) {
        if (c == '/') {
          // A slash shows that the number already read was the month: in "12/25" the 12 stored as
          // the day becomes month 12, and state 30 then reads 25 as the day. A first number
          // outside 1 to 12 gives month 1.
          date_.month = date_.day >= 1 && date_.day <= 12 ? date_.day : 1;
          state_ = 30;
        }
        return 1;
      }
      break;
    case 30:
      if (special) return 1;
      if (atom) {
        if (value >= 1 && value <= 31) {
          date_.day = value;
        } else {
          date_.day = 1;
          AddWarning(10006, 19);
        }
        state_ = 23;
        return 1;
      }
      break;
    // A number above 31 cannot be a day, so it is the year. Otherwise 1980 is stored as a mark
    // that the year is still to come. In "Mon Jan 5 10:20:30 2004" the 5 fills the open day and
    // the state stays 23; the 10 then finds the day set and is passed to state 24 as the hour;
    // 2004 is picked up in state 27.
    case 23:
      if (atom) {
        if (value > 31) {
          state_ = 24;
          return DateYear(value);
        }
        date_.year = 1980;
        if (date_.day == 0) {
          date_.day = value;
          return 1;
        }
        state_ = 24;
        return 3;
      }
      break;
    case 24:
      if (atom) {
        // An hour out of range is stored as 0 with a warning, and parsing goes on; minutes and
        // seconds are treated alike, so a leap second of 60 is stored as 0.
        date_.hour = value > 23 ? 0 : value;
        if (value > 23) AddWarning(10009, 19);
        state_ = 25;
        return 1;
      }
      break;
    case 25:
      // Whatever token stands here is used up as the separator; one other than a colon only adds a
      // warning.
      if (!(special && c == ':')) AddWarning(10001, 19);
      state_ = 26;
      return 1;
    case 26:
      if (atom) {
        date_.minute = value > 59 ? 0 : value;
        if (value > 59) AddWarning(10010, 19);
        state_ = 27;
        return 1;
      }
      break;
    case 29:
      if (atom) {
        date_.second = value > 59 ? 0 : value;
        if (value > 59) AddWarning(10011, 19);
        state_ = 27;
        return 1;
      }
      break;
    // Reached after the minutes and again after the seconds, so the seconds may be missing: a
    // colon leads to state 29, which returns here, and an atom is the zone or a late year.
    case 27:
      if (special) {
        if (c == ':') {
          state_ = 29;
        } else {
          AddWarning(10001, 19);
        }
        return 1;
      }
      if (atom) {
        // The zone names are tried before the single letters; otherwise "EST" would be taken for
        // the military zone E.
        const uint32_t zone = mimewords::LookupKeyword(Token(), 7).code;
        if (zone >= 146 && zone <= 155) {
          date_.zone = ZoneHours(zone);
        } else if (isalpha(uint8_t(text_[0]))) {
          date_.zone = MilitaryZone(text_[0]);
        } else if (text_[0] != '+' && text_[0] != '-' && date_.year == 1980) {
          // The state stays 27, so a zone may still follow the year.
          return DateYear(value);  // asctime order: the year comes last
        } else {
          // +hhmm or -hhmm, in minutes.
          size_t i = 0;
          int sign = 1;
          if (text_[0] == '+' || text_[0] == '-') {
            sign = text_[0] == '-' ? -1 : 1;
            i = 1;
          }
          int32_t digits[4] = {0, 0, 0, 0};
          // Digits that are missing count as 0: "+0530" gives (0 * 10 + 5) * 60 + 30 = 330,
          // "-0800" gives -480, and "+05" gives 300.
          for (int k = 0; k < 4 && i + size_t(k) < length_ && isdigit(uint8_t(text_[i + size_t(k)])); ++k) {
            digits[k] = text_[i + size_t(k)] - '0';
          }
          date_.zone = sign * ((digits[0] * 10 + digits[1]) * 60 + digits[2] * 10 + digits[3]);
        }
        state_ = 28;
        return 1;
      }
      break;
    default:
      break;
  }
  // A token that fits no case leaves the state alone, so a later token can still supply what is
  // being waited for.
  AddWarning(10000, 19);
  return 1;
}

// Content-Type.
int32_t MIMETokenParser::WriteTypeWord(uint32_t code) {
  // Used for a word that ends without a value. For code 126 the name is emptied first, so that the
  // string record written after it cannot carry an earlier name.
  int32_t r = WriteRecordAt(code, start_);
  if (r == 1 && code == 126) {
    // A name record is always followed by its string.
    name_.clear();
    hasName_ = false;
    r = WriteStringRecord();
  }
  return r;
}

// The flag is copied into a boundary entry when ContentType declares one, so it takes effect only
// for a boundary parameter that comes after the subtype.
void MIMETokenParser::NoteDigestSubtype(uint32_t word) {
  if (fieldMultipart_ && word == 84) fieldDigest_ = true;
}

// Sets the mode in which CheckSmimeName later reads a part name. Kind 1 is provisional: a more
// precise kind from the smime-type value or the name replaces it. Code 94 sets the signature mode
// without reporting a kind.
void MIMETokenParser::NoteSubtypeWord() {
  const uint32_t word = mimewords::LookupKeyword(value_, 8).code;
  if (word == 180 || word == 183) {
    if (word == 180) smimeNameMode_ = true;
    if (word == 183) signatureMode_ = true;
    ReportKind(1);
  } else if (word == 94) {
    signatureMode_ = true;
  } else if (word == 181) {
    ReportKind(8);
  }
}

// The latest call wins. The kind is kept here even when there is no container or reporting is
// switched off.
void MIMETokenParser::ReportKind(uint32_t kind) {
  secureKind_ = kind;
  if (container_ && reportKinds) container_->SetProtectionKind(kind);
}

// The conventional S/MIME part names decide the kind unless an smime-type
// value did.
void MIMETokenParser::CheckSmimeName(std::string_view value) {
  if (kindReported_ || !(smimeNameMode_ || signatureMode_)) return;
  auto is = [&](const char* name) { return value.size() == strlen(name) && strncasecmp(value.data(), name, value.size()) == 0; };
  // The mode decides what a name means: smime.p7m is kind 4 and encrypted in the name mode, but
  // kind 3 in the signature mode, and smime.p7s counts only in the latter. The name mode goes
  // first when both are set.
  if (smimeNameMode_) {
    if (is("smime.p7m")) {
      encrypted_ = true;
      ReportKind(4);
    } else if (is("smime.p7c")) {
      ReportKind(6);
    } else if (is("smime.p7z")) {
      ReportKind(7);
    }
  } else if (is("smime.p7s")) {
    ReportKind(5);
  } else if (is("smime.p7m")) {
    ReportKind(3);
  } else if (is("smime.p7c")) {
    ReportKind(6);
  } else if (is("smime.p7z")) {
    ReportKind(7);
  }
}

void MIMETokenParser::AppendValue() {
  // The length is tested before the append, so the limit is soft: a value of 127 bytes still takes
  // one more whole token.
  if (value_.size() <= 127) value_.append(text_, length_);
}

// Collects a word in value_ and decides what it is by the special that follows: a slash makes it a
// type and leads to the subtype, an equals sign makes it a parameter name and leads to the state
// that reads its value. Value states come back to state 41 at a semicolon, where the next name
// begins.
int32_t MIMETokenParser::ContentType() {
  if (code_ == kTokAtom) {
    AppendValue();
    return 1;
  }
  if (code_ == kTokLwsp || code_ == kTokComment) return 1;
  if (code_ == kTokQuoted || code_ == kTokDomainLiteral || code_ == kTokAngle) {
    AddWarning(10000, 36);
    return 1;
  }
  if (code_ == kTokEof) {
    int32_t r = WriteRecordAt(kRecFieldEnd, start_);
    return r == 1 ? WriteRecordAt(kRecEnd, start_) : r;
  }
  if (code_ == kTokEol) {
    int32_t r = 1;
    if (!value_.empty()) {
      // A word that ends the line without slash or equals sign is tried as an S/MIME or PGP
      // subtype first, then as an ordinary type word. EndOfField is reached only if the record was
      // accepted.
      const uint32_t word = mimewords::LookupKeyword(value_, 8).code;
      if (word == 180 || word == 183 || word == 94 || word == 181) {
        NoteSubtypeWord();
      } else {
        const uint32_t type = mimewords::LookupKeyword(value_, 4).code;
        if (type != mimewords::kUnknownWord) r = WriteTypeWord(type);
      }
      value_.clear();
    }
    return r == 1 ? EndOfField() : r;
  }
  if (code_ != kTokSpecial) return 1;
  const char c = text_[0];
  // Nothing has been collected, as at the semicolon after a quoted boundary, so the special is
  // just a separator.
  if (value_.empty()) return 1;
  const mimewords::Lookup lookup = mimewords::LookupKeyword(value_, 4);
  if (c != '/' && c != '=') {
    if (lookup.code != mimewords::kUnknownWord) AddWarning(lookup.code == 125 ? 10022 : 10001, 36);
    value_.clear();
    return 1;
  }
  int32_t r = 1;
  if (c == '/') {
    if (collection_) collection_->RecordContentTypeSlash(start_);
    state_ = 44;
  } else {
    // These are the settings for an unknown parameter; the cases below replace the state for names
    // whose value is wanted. The switch to structured reading has to be on before the value's
    // first byte, so that quoted strings come as tokens of their own.
    structured = true;
    state_ = 42;
  }
  switch (lookup.code) {
    case mimewords::kUnknownWord:
      break;
    case 81:
      multipart = true;
      fieldMultipart_ = true;
      r = WriteRecordAt(81, start_);
      break;
    case 125: {
      uint8_t encoded = 0, numbered = 0;
      uint32_t section = 0;
      extendedBoundary_ = false;
      // RFC 2231 forms of the name: "boundary*=" marks an encoded value that EndBoundaryValue
      // decodes once it is complete, while a numbered section such as "boundary*0=" only warns and
      // is not decoded.
      if (mimeparse::CMIMEParser::ParseSectionSuffix(value_.data(), uint32_t(value_.size()), &encoded, &numbered,
                                                     &section)) {
        if (numbered) AddWarning(10022, 36);
        if (encoded && !numbered) extendedBoundary_ = true;
      }
      if (!smimeNameMode_) {
        multipart = true;
        r = WriteRecordAt(125, start_);
      }
      if (c == '=') {
        // Cleared for each declaration. If it is set again below, the value methods must not touch
        // boundaries_.back(), which then belongs to an earlier declaration.
        boundaryDropped_ = false;
        if (!smimeNameMode_) {
          if (collection_) collection_->RecordParameterEquals(start_);
          // This count includes the dropped declarations and warns from the 31st on; depth_ and
          // declarations_ grow only for entries that are kept.
          if (allDeclarations_ >= 30) AddWarning(10003, 36);
          ++allDeclarations_;
          if (boundaries_.size() >= options_.maxBoundaries) {
            boundaryDropped_ = true;  // kept no more: its value is passed over
            boundariesDropped_ = true;
          } else {
            boundaries_.emplace_back();
            boundaries_.back().digest = fieldDigest_;
            ++depth_;
            ++declarations_;
          }
        }
        structured = true;
        state_ = 46;
      } else {
        AddWarning(10001, 36);
        state_ = 41;
      }
      break;
    }
    case 126:
      if (lookup.section > 20) AddWarning(10026, 36);
      // The third word carries the RFC 2231 section number.
      if ((r = WriteRecordAt(126, start_, lookup.section > 0 ? uint32_t(lookup.section) : 0, 1 | lookup.flags)) != 1) {
        break;
      }
      name_.clear();
      hasName_ = false;
      if (c == '=') {
        structured = true;
        state_ = 48;
      } else {
        // Only a slash gets here, since other specials were turned away above. The name record is
        // still completed with an empty string and its end; the test on start_ keeps the position
        // before it from wrapping at 0.
        AddWarning(10001, 36);
        if ((r = WriteStringRecord()) != 1) break;
        if ((r = WriteRecordAt(kRecNameEnd, start_ > 0 ? start_ - 1 : 0)) != 1) break;
        r = WriteRecordAt(kRecFieldEnd, start_);
        state_ = 41;
      }
      break;
    case 127:
      r = WriteRecordAt(127, start_);
      if (c == '=') {
        structured = true;
        state_ = 50;
      } else {
        AddWarning(10001, 36);
        state_ = 41;
      }
      break;
    case 182:
      // Set before the value is known, so a part name later in the field is judged in this mode
      // even when the value is a word SmimeTypeValue does not know.
      smimeNameMode_ = true;
      r = WriteRecordAt(182, start_);
      if (c == '=') {
        structured = true;
        state_ = 52;
      } else {
        AddWarning(10001, 182);
        state_ = 41;
      }
      break;
    default:
      r = WriteRecordAt(lookup.code, start_, 0, 1 | lookup.flags);
      break;
  }
  value_.clear();
  return r;
}

// Joins atoms and specials into one word until a semicolon, or a blank after at least one piece,
// ends it. Blanks before the first piece are skipped, so "type / subtype" reads like
// "type/subtype".
int32_t MIMETokenParser::ContentSubtype() {
  if (code_ == kTokAtom || (code_ == kTokSpecial && text_[0] != ';')) {
    AppendValue();
    return 1;
  }
  if (code_ == kTokComment) return 1;
  if ((code_ == kTokSpecial && text_[0] == ';') || (code_ == kTokLwsp && !value_.empty())) {
    int32_t r = 1;
    const uint32_t word = mimewords::LookupKeyword(value_, 8).code;
    if (word == 180 || word == 183 || word == 94 || word == 181) {
      NoteSubtypeWord();
    } else {
      const uint32_t type = mimewords::LookupKeyword(value_, 4).code;
      if (type != mimewords::kUnknownWord) r = WriteTypeWord(type);
      NoteDigestSubtype(type);
    }
    value_.clear();
    state_ = 41;
    return r;
  }
  if (code_ == kTokLwsp) return 1;
  if (code_ == kTokEol || code_ == kTokEof) {
    // A subtype that ends its line decides no S/MIME mode; a PGP message
    // is known by its subtype wherever it stands.
    if (!value_.empty() && mimewords::LookupKeyword(value_, 8).code == 181) NoteSubtypeWord();
    if (!value_.empty()) NoteDigestSubtype(mimewords::LookupKeyword(value_, 4).code);
    if (code_ == kTokEol) return EndOfField();
    return WriteRecordAt(kRecFieldEnd, start_);
  }
  AddWarning(10000, 36);
  state_ = 41;
  return 1;
}

// Passes over a value nobody needs. Structured reading is still on, so a semicolon inside quotes
// is part of a quoted token and does not end the parameter.
int32_t MIMETokenParser::UnknownParameter() {
  if (code_ == kTokSpecial && text_[0] == ';') {
    structured = false;
    state_ = 41;
    return 1;
  }
  if (code_ == kTokEol) return EndOfField();
  if (code_ == kTokEof) {
    int32_t r = WriteRecordAt(kRecFieldEnd, start_);
    return r == 1 ? WriteRecordAt(kRecEnd, start_) : r;
  }
  return 1;
}

int32_t MIMETokenParser::BoundaryFirst() {
  if (code_ == kTokEol) {
    // The line ended before a value came: the entry stays, with empty text marked as present and
    // its depth filled in, so that it does not look unfinished.
    if (!boundaryDropped_ && !boundaries_.empty() && !boundaries_.back().hasText) {
      boundaries_.back().hasText = true;
      boundaries_.back().depth = depth_;
      AddWarning(10017, 55);
    }
    return EndOfField();
  }
  if (code_ == kTokSpecial || code_ == kTokAtom || code_ == kTokQuoted) {
    // The first real token is not used here but offered again to state 51, where BoundaryValue
    // reads it together with those that follow.
    state_ = 51;
    return 3;
  }
  if (code_ == kTokLwsp || code_ == kTokComment) return 1;
  if (code_ == kTokEof) return WriteRecordAt(kRecFieldEnd, start_);
  AddWarning(10000, 36);
  structured = false;
  state_ = 41;
  return 1;
}

void MIMETokenParser::EndBoundaryValue() {
  if (boundaryDropped_ || boundaries_.empty()) return;
  Boundary& b = boundaries_.back();
  // Decoding waits for the end of the value because a percent escape could be split between two
  // tokens.
  if (extendedBoundary_ && b.hasText && !b.text.empty()) {
    std::string text = b.text;
    uint32_t length = uint32_t(text.size());
    mimeparse::CMIMEParser::PercentDecode(text.data(), &length);
    b.text.assign(text.data(), length);
  }
}

int32_t MIMETokenParser::BoundaryValue() {
  // Null when the declaration was dropped; tokens are then still consumed up to the end of the
  // value, but nothing is stored.
  Boundary* b = boundaryDropped_ || boundaries_.empty() ? nullptr : &boundaries_.back();
  if (code_ == kTokComment) return 1;
  if (code_ == kTokEof) return WriteRecordAt(kRecFieldEnd, start_);
  // A quoted token of length 2 is just the pair of quotes, an empty boundary.
  if (code_ == kTokQuoted && length_ == 2) AddWarning(10021, 36);
  if ((code_ == kTokSpecial && text_[0] == ';') || code_ == kTokEol) {
    EndBoundaryValue();
    int32_t r = 1;
    if (code_ == kTokEol) {
      r = WriteRecordAt(kRecFieldEnd, start_);
      if (r != 1) return r;
    }
    CollapseBoundaries();
    structured = false;
    if (code_ == kTokEol) {
      state_ = inPartHeader_ ? 66 : 0;
      return 1;
    }
    state_ = 41;
    // Looked up again because CollapseBoundaries works on the list and the earlier pointer may no
    // longer hold. For "boundary=;" the semicolon arrives here as the first token, so the entry
    // has no text yet and is marked as empty with a warning.
    b = boundaryDropped_ || boundaries_.empty() ? nullptr : &boundaries_.back();
    if (b && !b->hasText) {
      b->hasText = true;
      b->depth = depth_;
      AddWarning(10017, 55);
    }
    return 1;
  }
  if (code_ == kTokSpecial && text_[0] == ':') AddWarning(10001, 36);
  if (!smimeNameMode_ && b) {
    // A quoted string after text has been read is not added. An equals sign before the text is
    // left out as well, so a doubled "==" does not become part of the boundary.
    if (code_ == kTokQuoted && b->hasText) {
      AddWarning(10021, 36);
    } else if (!(code_ == kTokSpecial && text_[0] == '=' && !b->hasText)) {
      if (code_ == kTokQuoted) {
        if (length_ >= 3) {
          // A quoted quote or backslash stands for itself, as Python's
          // email package reads the value (other backslashes stay).
          for (uint32_t k = 1; k + 1 < length_; ++k) {
            // The bound on k keeps the closing quote from being taken as the escaped byte: the
            // quoted form a\"b is stored as a"b, while a backslash right before the closing quote
            // stays.
            if (text_[k] == '\\' && k + 2 < length_ && (text_[k + 1] == '"' || text_[k + 1] == '\\')) ++k;
            b->text += text_[k];
          }
          b->hasText = true;
        }
      } else if (code_ != kTokLwsp) {
        // Blanks between unquoted pieces are dropped, so "ab cd" is stored as "abcd".
        b->text.append(text_, length_);
        b->hasText = true;
      }
      b->depth = depth_;
      if (b->text.size() > kCandidateLimitForBoundary) b->text.resize(kCandidateLimitForBoundary);
    }
  }
  smimeNameMode_ = false;
  // A quoted string completes the value without waiting for the semicolon, which ContentType then
  // ignores because value_ is empty.
  if (code_ == kTokQuoted) {
    CollapseBoundaries();
    structured = false;
    state_ = 41;
  }
  return 1;
}

// Serves two parameters: the file name of a disposition in state 55, and the name of a content
// type otherwise. They differ in the warning argument, in the state returned to, and in that only
// the latter is checked against the S/MIME names.
int32_t MIMETokenParser::NameValue() {
  const bool filename = state_ == 55;
  const uint32_t argument = filename ? 37 : 36;
  if (filename && afterDispositionWord_ && code_ == kTokAtom) AddWarning(10001, 37);
  afterDispositionWord_ = false;
  // Writes the string and then the end of the name, one byte before the current token. With
  // special set it also leaves the value state; the line end and input end callers write the end
  // of the field themselves.
  auto end = [&](bool special) -> int32_t {
    // The whole value: an unquoted name comes in several tokens.
    if (!filename && hasName_) CheckSmimeName(name_);
    int32_t r = WriteStringRecord();
    if (r != 1) return r;
    if ((r = WriteRecordAt(kRecNameEnd, start_ > 0 ? start_ - 1 : 0)) != 1) return r;
    if (special) {
      structured = false;
      state_ = filename ? 53 : 41;
      return 1;
    }
    return 1;
  };
  if (code_ == kTokSpecial && text_[0] == ';') return end(true);
  if (code_ == kTokEol) {
    int32_t r = end(false);
    return r == 1 ? EndOfField() : r;
  }
  if (code_ == kTokEof) {
    int32_t r = end(false);
    return r == 1 ? WriteRecordAt(kRecFieldEnd, start_) : r;
  }
  if (code_ == kTokLwsp || (!filename && code_ == kTokComment)) return 1;
  if (code_ != kTokAtom && code_ != kTokQuoted && code_ != kTokSpecial) {
    AddWarning(10000, argument);
    return end(true);
  }
  // The name grows by the value's pieces, up to what the stream keeps.
  const char* piece = text_;
  uint32_t pieceLength = length_;
  if (code_ == kTokQuoted && length_ >= 2) {
    ++piece;
    pieceLength -= 2;
  }
  // Passing 4096 bytes only warns; it is kNameStringLimit that stops the name from growing.
  if (name_.size() + pieceLength > 4096) AddWarning(10014, argument);
  hasName_ = true;
  for (uint32_t i = 0; i < pieceLength && name_.size() < kNameStringLimit; ++i) {
    char ch = piece[i];
    // Line breaks and tabs inside quotes are dropped, so a name folded over two lines is joined
    // again.
    if (code_ == kTokQuoted && (ch == '\r' || ch == '\n' || ch == '\t')) continue;
    if (ch == 0 && options_.translateNull) ch = char(options_.translateNull);
    name_ += ch;
  }
  return 1;
}

int32_t MIMETokenParser::CharsetValue() {
  auto store = [&]() { charset_.clear(); };
  if (code_ == kTokSpecial && text_[0] == ';') {
    NoteCharsetAttribute();
    structured = false;
    state_ = 41;
    return 1;
  }
  if (code_ == kTokEol) {
    // The attribute has to be noted before the text is cleared.
    NoteCharsetAttribute();
    store();
    return EndOfField();
  }
  if (code_ == kTokEof) {
    NoteCharsetAttribute();
    return WriteRecordAt(kRecFieldEnd, start_);
  }
  if (code_ == kTokSpecial && text_[0] != '.') AddWarning(10001, 36);
  if (code_ == kTokAtom || code_ == kTokSpecial || code_ == kTokQuoted) {
    const char* piece = text_;
    uint32_t pieceLength = length_;
    if (code_ == kTokQuoted && length_ >= 2) {
      ++piece;
      pieceLength -= 2;
    }
    // Remembers where the first piece began, because the value may come in several tokens.
    if (charset_.empty()) charsetStart_ = start_;
    // Bytes past 80 are dropped without a warning.
    for (uint32_t i = 0; i < pieceLength && charset_.size() < 80; ++i) {
      if (code_ == kTokQuoted && (piece[i] == '\r' || piece[i] == '\n' || piece[i] == '\t')) continue;
      charset_ += piece[i];
    }
  }
  return 1;
}

int32_t MIMETokenParser::SmimeTypeValue() {
  if (code_ == kTokSpecial && text_[0] == ';') {
    structured = false;
    state_ = 41;
    return 1;
  }
  if (code_ == kTokLwsp || code_ == kTokComment) return 1;
  if (code_ == kTokEol) return EndOfField();
  if (code_ == kTokEof) return WriteRecordAt(kRecFieldEnd, start_);
  if (code_ == kTokSpecial) AddWarning(10001, 182);
  if (code_ == kTokAtom || code_ == kTokQuoted || code_ == kTokSpecial) {
    // The smime-type word names the kind of a secure message.
    std::string_view word = Token();
    if (code_ == kTokQuoted && word.size() >= 2) word = word.substr(1, word.size() - 2);
    auto is = [&](const char* value) {
      return word.size() == strlen(value) && strncasecmp(word.data(), value, word.size()) == 0;
    };
    if (is("enveloped-data")) {
      kindReported_ = true;
      encrypted_ = true;
      ReportKind(2);
    } else if (is("signed-data")) {
      kindReported_ = true;
      ReportKind(3);
    } else if (is("certs-only")) {
      kindReported_ = true;
      ReportKind(6);
    } else if (is("compressed-data")) {
      kindReported_ = true;
      ReportKind(7);
    }
    return 1;
  }
  AddWarning(10000, 182);
  state_ = 41;
  return 1;
}

int32_t MIMETokenParser::Disposition() {
  // The value of an unknown parameter is passed over up to the semicolon, where the next word
  // begins.
  if (state_ == 54) {
    if (code_ == kTokSpecial && text_[0] == ';') {
      state_ = 53;
      return 1;
    }
    if (code_ == kTokEol) return EndOfField();
    if (code_ == kTokEof) {
      int32_t r = WriteRecordAt(kRecFieldEnd, start_);
      return r == 1 ? WriteRecordAt(kRecEnd, start_) : r;
    }
    return 1;
  }
  // Words are collected here and judged at the next blank, special or line end. The flag is set by
  // a known word followed by a blank, so "attachment foo" warns at "foo" for the missing
  // separator.
  if (code_ == kTokAtom) {
    if (afterDispositionWord_) AddWarning(10001, 37);
    AppendValue();
    return 1;
  }
  if (code_ == kTokComment) return 1;
  if (code_ == kTokEof) {
    int32_t r = WriteRecordAt(kRecFieldEnd, start_);
    return r == 1 ? WriteRecordAt(kRecEnd, start_) : r;
  }
  if (code_ != kTokLwsp && code_ != kTokSpecial && code_ != kTokEol) {
    AddWarning(10000, 37);
    return 1;
  }
  int32_t r = 1;
  afterDispositionWord_ = false;
  if (!value_.empty()) {
    const mimewords::Lookup lookup = mimewords::LookupKeyword(value_, 3);
    const uint32_t word = lookup.code;
    // Code 53 is the file name parameter: its record carries the section number and flags, and
    // NameValue reads its value in state 55. If the line ends right after the word, an empty
    // string is written so the record still has one.
    if (word != mimewords::kUnknownWord) {
      r = word == 53 ? WriteRecordAt(word, start_, lookup.section > 0 ? uint32_t(lookup.section) : 0, 1 | lookup.flags)
                     : WriteRecordAt(word, start_);
      if (r != 1) return r;
      if (code_ == kTokLwsp) dispositionWordSeen_ = true;
      if (word == 142 || word == 143) encrypted_ = true;
      if (word == 53) {
        name_.clear();
        hasName_ = false;
        if (code_ == kTokEol) {
          AddWarning(10000, 37);
          if ((r = WriteStringRecord()) != 1) return r;
          dispositionWordSeen_ = false;
          return EndOfField();
        }
        if (!(code_ == kTokSpecial && text_[0] == '=')) AddWarning(10001, 37);
        value_.clear();
        structured = true;
        state_ = 55;
        return 1;
      }
      afterDispositionWord_ = code_ == kTokLwsp;
    } else if (code_ == kTokSpecial && text_[0] == '=') {
      value_.clear();
      structured = true;
      state_ = 54;
      return 1;
    }
    if (code_ == kTokSpecial) value_.clear();
  }
  if (code_ == kTokEol) {
    dispositionWordSeen_ = false;
    return EndOfField();
  }
  if (code_ == kTokLwsp) value_.clear();
  return r;
}

void MIMETokenParser::EvaluateEncoding() {
  std::string word = value_;
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
  if (word.empty()) return;
  const uint32_t code = mimewords::LookupKeyword(word, 2).code;
  if (code == mimewords::kUnknownWord) {
    // Only a blank sets the flag: another word may follow, and TransferEncoding then drops the
    // unknown one. At a line end there is nothing left to replace it.
    if (code_ == kTokLwsp) unknownEncodingWord_ = true;
    return;
  }
  // 51 stands for an encoding not yet decided. The first known word sets it; a different one later
  // only warns and does not replace it.
  if (encoding_ == 51) {
    encoding_ = code;
  } else if (encoding_ != code) {
    AddWarning(10018, code_);
  }
  // The result is not passed on, so TransferEncoding looks at capped_ after the call to learn
  // whether it must stop.
  WriteRecordAt(code, start_);
}

int32_t MIMETokenParser::TransferEncoding() {
  if (code_ == kTokAtom || code_ == kTokQuoted) {
    if (code_ == kTokQuoted) AddWarning(10020, code_);
    // The word before was unknown, so this one gets a fresh start instead of being joined to it.
    if (unknownEncodingWord_) {
      AddWarning(10019, code_);
      unknownEncodingWord_ = false;
      value_.clear();
    }
    if (encoding_ == 51) {
      AppendValue();
    } else {
      AddWarning(10019, code_);
    }
    return 1;
  }
  if (code_ == kTokSpecial) {
    AppendValue();
    return 1;
  }
  // A blank triggers the lookup only while the encoding is open, the line end in any case. A blank
  // before the first word does no harm, as an empty value is passed over.
  if ((code_ == kTokLwsp && encoding_ == 51) || code_ == kTokEol) {
    EvaluateEncoding();
    if (capped_) return 0;
    if (code_ == kTokEol) {
      unknownEncodingWord_ = false;
      return EndOfField();
    }
  }
  return 1;
}

}  // namespace mimetok
