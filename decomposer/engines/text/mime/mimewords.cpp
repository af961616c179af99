/*
 * Turns MIME keywords and charset names into numbers and decodes the encoded forms of header text.
 * Two indexes, built from the keyword tables during static initialization and constant afterwards,
 * narrow a lookup by first letter or by last bytes. DecodeEncodedWords relies on DecodeBase64Text
 * for its B words and DecodeExtendedValue on PercentDecode; both take the charset number from
 * GetCharsetNumber. A call from another file's static initializer could come before the indexes
 * are built.
 */
#include "decomposer/engines/text/mime/mimewords.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace mimewords {

namespace {

// The length is taken when the tables are made: a lookup compares only
// the words of the looked-up word's length (a header name is looked up in
// every header line).
struct Word {
  const char* text;
  uint32_t code;
  size_t length;
  constexpr Word(const char* t, uint32_t c) : text(t), code(c), length(t ? std::char_traits<char>::length(t) : 0) {}
};

// Each table ends with a null text, at which the index loops stop. Words are stored in lower case,
// as EqualNoCase lowers only the other side. In this table a word also needs two characters, since
// LastIndex reads its last two.
const Word kContext0[] = {
    {"return-path", 14}, {"received", 15}, {"reply-to", 16}, {"from", 17}, {"sender", 18}, {"date", 19},
    {"to", 20}, {"cc", 21}, {"bcc", 22}, {"message-id", 23}, {"in-reply-to", 24}, {"references", 25},
    {"keywords", 26}, {"subject", 27}, {"comments", 28}, {"encrypted", 29}, {"content-type", 36},
    {"content-disposition", 37}, {"content-description", 38}, {"content-transfer-encoding", 39},
    {"content-id", 40}, {"mime-version", 41}, {"importance", 42}, {"organization", 131}, {"author", 132},
    {"priority", 133}, {"delivered-to", 134}, {"content-location", 135}, {"thread-topic", 136},
    {"thread-index", 137}, {"mailer", 138}, {"content-length", 139}, {"helo", 144}, {"data", 145},
    {"accept-language", 156}, {"msmail-priority", 157}, {"user-agent", 158}, {"apparently-to", 159},
    {"egroups-return", 160}, {"list-unsubscribe", 161}, {"list-subscribe", 162}, {"auto-submitted", 163},
    {"originating-ip", 164}, {"mailer-version", 165}, {"list-id", 166}, {"list-post", 167}, {"list-help", 168},
    {"errors-to", 169}, {"mailing-list", 170}, {"ms-has-attach", 171}, {"ms-tnef-correlator", 172},
    {"mime-autoconverted", 173}, {"content-class", 174}, {"precedence", 175}, {"originalarrivaltime", 176},
    {"mimeole", 177}, {"list-archive", 178}, {nullptr, 0}};
const Word kContext1[] = {{"from", 17}, {"by", 30}, {"via", 31}, {"with", 32}, {"id", 33}, {"for", 34}, {nullptr, 0}};
// LookupKeyword matches this table by prefix and takes the first hit, so order matters where one
// word begins another: "uuencode" already matches "uue", and both give 46.
const Word kContext2[] = {{"base64", 45}, {"uue", 46}, {"uuencode", 46}, {"7bit", 47}, {"8bit", 48},
                          {"quoted-printable", 49}, {"binary", 50}, {nullptr, 0}};
const Word kContext3[] = {{"attachment", 52}, {"filename", 53}, {"encryption", 142}, {"encryption-flags", 143},
                          {nullptr, 0}};
const Word kContext4[] = {
    {"text", 76}, {"plain", 77}, {"richtext", 78}, {"html", 79}, {"tab-separated-values", 80}, {"multipart", 81},
    {"mixed", 82}, {"alternative", 83}, {"digest", 84}, {"parallel", 85}, {"appledouble", 86}, {"header-set", 87},
    {"message", 88}, {"rfc822", 89}, {"partial", 90}, {"external-body", 91}, {"news", 92}, {"application", 93},
    {"octet-stream", 94}, {"postscript", 95}, {"oda", 96}, {"atomicmail", 97}, {"andrew-inset", 98},
    {"slate", 99}, {"wita", 100}, {"dec-dx", 101}, {"dca-rft", 102}, {"activemessage", 103}, {"rtf", 104},
    {"applefile", 105}, {"mac-binhex40", 106}, {"news-message-id", 107}, {"news-transmission", 108},
    {"wordperfect5.1", 109}, {"pdf", 110}, {"zip", 111}, {"macwriteii", 112}, {"msword", 113},
    {"remote-printing", 114}, {"image", 115}, {"jpeg", 116}, {"gif", 117}, {"ief", 118}, {"tiff", 119},
    {"audio", 120}, {"basic", 121}, {"video", 122}, {"mpeg", 123}, {"quicktime", 124}, {"boundary", 125},
    {"name", 126}, {"charset", 127}, {"access-type", 128}, {"url", 129}, {"enriched", 130}, {"report-type", 141},
    {"smime-type", 182}, {nullptr, 0}};
const Word kContext5[] = {{"mon", 56}, {"tue", 57}, {"wed", 58}, {"thu", 59}, {"fri", 60}, {"sat", 61}, {"sun", 62},
                          {nullptr, 0}};
const Word kContext6[] = {{"jan", 63}, {"feb", 64}, {"mar", 65}, {"apr", 66}, {"may", 67}, {"jun", 68},
                          {"jul", 69}, {"aug", 70}, {"sep", 71}, {"oct", 72}, {"nov", 73}, {"dec", 74},
                          {nullptr, 0}};
const Word kContext7[] = {{"ut", 146}, {"gmt", 147}, {"est", 148}, {"edt", 149}, {"cst", 150}, {"cdt", 151},
                          {"mst", 152}, {"mdt", 153}, {"pst", 154}, {"pdt", 155}, {nullptr, 0}};
// No prefix is removed in this context, so its words are stored with their "x-".
const Word kContext8[] = {{"octet-stream", 94}, {"signed-data", 179}, {"x-pkcs7-mime", 180},
                          {"pgp-encrypted", 181}, {"x-pkcs7-signature", 183}, {nullptr, 0}};
// The position is the context number; the limit of 8 in LookupKeyword must follow when a table is
// added.
const Word* const kContexts[] = {kContext0, kContext1, kContext2, kContext3, kContext4,
                                 kContext5, kContext6, kContext7, kContext8};

// The words of each context by their first letter, each letter's in the
// table's order: a lookup compares only the words that begin as the
// looked-up one does (every word of the tables begins with its own lower
// case letter or digit, and is never empty).
struct WordIndex {
  static constexpr size_t kContextCount = sizeof kContexts / sizeof kContexts[0];
  std::vector<const Word*> byFirst[kContextCount][256];
  WordIndex() {
    for (size_t c = 0; c < kContextCount; ++c) {
      for (const Word* w = kContexts[c]; w->text; ++w) byFirst[c][uint8_t(w->text[0])].push_back(w);
    }
  }
};
const WordIndex kWordIndex;

// The context 0 names by their last byte, for FieldNamesEndingIn.
struct LastIndex {
  // Holds each name three times: as it stands, after "x-" and after "resent-". byPair holds only
  // the plain names.
  std::vector<std::string> byLast[256];
  std::unordered_map<uint32_t, std::vector<std::string>> byPair;  // before << 8 | last
  // Four words of 64 bits give one bit for each possible byte before the last. For "to", 't' is
  // 116 and 'o' is 111, so bit 52 of pairs[111][1] is set and the byPair key is 29807.
  uint64_t pairs[256][4] = {};  // by the last byte, a bit per byte before it
  LastIndex() {
    for (const Word* w = kContext0; w->text; ++w) {
      const uint8_t last = uint8_t(w->text[w->length - 1]), before = uint8_t(w->text[w->length - 2]);
      for (const char* prefix : {"", "x-", "resent-"}) byLast[last].push_back(std::string(prefix) + w->text);
      byPair[uint32_t(before) << 8 | last].push_back(w->text);
      pairs[last][before >> 6] |= uint64_t(1) << (before & 63);
    }
    for (auto& [pair, names] : byPair) {
      // Longer names come first, so a caller that tries the endings in order meets "in-reply-to"
      // before "reply-to" and "to".
      std::stable_sort(names.begin(), names.end(),
                       [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
  }
};
const LastIndex kLastIndex;

// What tolower makes of a byte in the C locale, the one the programs run
// in: a word's first letter picks its bucket.
uint8_t AsciiLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c | 0x20) : c; }

// Tests only the first n characters: a longer a still matches, so callers that want the whole word
// compare the sizes too. b must be in lower case.
bool EqualNoCase(std::string_view a, const char* b, size_t n) {
  if (a.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// A charset's number is its position here, so a name inserted in the middle would shift the
// numbers of those after it. Position 0 is also the answer for an unknown name.
const char* const kCharsets[kCharsetCount] = {
    "us-ascii", "ascii", "iso646-us", "iso_646.irv:1991", "iso-ir-6", "ansi_x3.4-1968",
    "cp367", "ibm367", "us", "csascii", "utf-8", "ucs-2",
    "iso-10646-ucs-2", "csunicode", "ucs-4", "iso-10646-ucs-4", "csucs4", "utf-16",
    "utf-7", "unicode-1-1-utf-7", "csunicode11utf7", "ucs-2-internal", "ucs-2-swapped", "ucs-2-be",
    "unicodebig", "unicode-1-1", "csunicode11", "ucs-2-le", "unicodelittle", "ucs-4-internal",
    "ucs-4-swapped", "ucs-4-be", "ucs-4-le", "java", "iso-8859-1", "iso_8859-1",
    "iso_8859-1:1987", "iso-ir-100", "cp819", "ibm819", "latin1", "l1",
    "csisolatin1", "iso-8859-2", "iso_8859-2", "iso_8859-2:1987", "iso-ir-101", "latin2",
    "l2", "csisolatin2", "iso-8859-3", "iso_8859-3", "iso_8859-3:1988", "iso-ir-109",
    "latin3", "l3", "csisolatin3", "iso-8859-4", "iso_8859-4", "iso_8859-4:1988",
    "iso-ir-110", "latin4", "l4", "csisolatin4", "iso-8859-5", "iso_8859-5",
    "iso_8859-5:1988", "iso-ir-144", "cyrillic", "csisolatincyrillic", "iso-8859-6", "iso_8859-6",
    "iso_8859-6:1987", "iso-ir-127", "ecma-114", "asmo-708", "arabic", "csisolatinarabic",
    "iso-8859-7", "iso_8859-7", "iso_8859-7:1987", "iso-ir-126", "ecma-118", "elot_928",
    "greek8", "greek", "csisolatingreek", "iso-8859-8", "iso_8859-8", "iso_8859-8:1988",
    "iso-ir-138", "hebrew", "csisolatinhebrew", "iso-8859-9", "iso_8859-9", "iso_8859-9:1989",
    "iso-ir-148", "latin5", "l5", "csisolatin5", "iso-8859-10", "iso_8859-10",
    "iso_8859-10:1992", "iso-ir-157", "latin6", "l6", "csisolatin6", "iso-8859-13",
    "iso_8859-13", "iso-ir-179", "latin7", "l7", "iso-8859-14", "iso_8859-14",
    "iso_8859-14:1998", "latin8", "l8", "iso-8859-15", "iso_8859-15", "iso_8859-15:1998",
    "koi8-r", "cskoi8r", "koi8-u", "koi8-ru", "cp1250", "windows-1250",
    "ms-ee", "cp1251", "windows-1251", "ms-cyrl", "cp1252", "windows-1252",
    "ms-ansi", "cp1253", "windows-1253", "ms-greek", "cp1254", "windows-1254",
    "ms-turk", "cp1255", "windows-1255", "ms-hebr", "cp1256", "windows-1256",
    "ms-arab", "cp1257", "windows-1257", "winbaltrim", "cp1258", "windows-1258",
    "cp850", "ibm850", "850", "cspc850multilingual", "cp866", "ibm866",
    "866", "csibm866", "macroman", "macintosh", "mac", "csmacintosh",
    "maccentraleurope", "maciceland", "maccroatian", "macromania", "maccyrillic", "macukraine",
    "macgreek", "macturkish", "machebrew", "macarabic", "macthai", "hp-roman8",
    "roman8", "r8", "cshproman8", "nextstep", "armscii-8", "georgian-academy",
    "georgian-ps", "mulelao-1", "cp1133", "ibm-cp1133", "tis-620", "tis620",
    "tis620-0", "tis620.2529-1", "tis620.2533-0", "tis620.2533-1", "iso-ir-166", "cp874",
    "windows-874", "viscii", "viscii1.1-1", "csviscii", "tcvn", "tcvn-5712",
    "tcvn5712-1", "tcvn5712-1:1993", "jis_x0201", "jisx0201-1976", "jisx0201.1976-0", "x0201",
    "cshalfwidthkatakana", "jis_x0208", "jis_x0208.1983-0", "jis_x0208.1983-1", "jis_x0208-1983", "jis_x0208-1990",
    "jis0208", "x0208", "iso-ir-87", "csiso87jisx0208", "jis_x0212", "jis_x0212.1990-0",
    "jis_x0212-1990", "x0212", "iso-ir-159", "csiso159jisx02121990", "gb_2312-80", "iso-ir-58",
    "csiso58gb231280", "chinese", "ksc_5601", "ksc5601.1987-0", "ks_c_5601-1987", "ks_c_5601-1989",
    "iso-ir-149", "csksc56011987", "korean", "cp949", "euc-jp", "eucjp",
    "extended_unix_code_packed_format_for_japanese", "cseucpkdfmtjapanese", "sjis", "shift_jis", "shift-jis", "ms_kanji",
    "csshiftjis", "cp932", "iso-2022-jp", "csiso2022jp", "iso-2022-jp-1", "iso-2022-jp-2",
    "euc-cn", "euccn", "gb2312", "csgb2312", "gbk", "cp936",
    "iso-2022-cn", "csiso2022cn", "iso-2022-cn-ext", "hz", "hz-gb-2312", "euc-tw",
    "euctw", "cseuctw", "big5", "big-5", "big-five", "bigfive",
    "csbig5", "cp950", "euc-kr", "euckr", "cseuckr", "johab",
    "cp1361", "iso-2022-kr", "csiso2022kr",
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

}  // namespace

// Strips what may surround a keyword, then looks the rest up in the table of the context.
// "X-Mailer" in context 0 loses its "X-" and gives 138 with kFlagXPrefix. At most one prefix is
// removed. A miss leaves code and flags at their defaults, though xPrefix still reports a removed
// "x-".
Lookup LookupKeyword(std::string_view word, uint32_t context) {
  Lookup result;
  if (context > 8) return result;
  uint32_t flags = 0;
  if (context <= 7) {
    if (word.size() >= 2 && (word[0] == 'x' || word[0] == 'X') && word[1] == '-') {
      result.xPrefix = true;
      word.remove_prefix(2);
      flags = kFlagXPrefix;
    } else if (word.size() >= 7 && AsciiLower(uint8_t(word[0])) == 'r' && EqualNoCase(word, "resent-", 7)) {
      word.remove_prefix(7);
      flags = kFlagResent;
    }
  }
  if (context == 3 || context == 4) {
    // "filename*1*" becomes "filename" with section 1 and extended true: the digits after the
    // first star give the section, and a star at the very end sets extended.
    size_t star = word.find('*');
    if (star != std::string_view::npos) {
      std::string_view rest = word.substr(star + 1);
      int32_t section = 0;
      size_t i = 0;
      // The bound is tested before each digit is added, so section can reach 999999 at most and
      // doesn't overflow.
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && section < 100000) {
        section = section * 10 + (rest[i] - '0');
        ++i;
      }
      result.section = section;
      result.extended = !rest.empty() && rest.back() == '*';
      word = word.substr(0, star);
      flags |= kFlagSection;
    }
  }
  // A word can only equal (or, in context 2, begin with) a table word of
  // its own first letter.
  if (!word.empty()) {
    for (const Word* w : kWordIndex.byFirst[context][AsciiLower(uint8_t(word[0]))]) {
      const size_t n = w->length;
      // Context 2 accepts more text after the table word, as in "base64;", while the other
      // contexts need equal length.
      bool match = context == 2 ? EqualNoCase(word, w->text, n) : word.size() == n && EqualNoCase(word, w->text, n);
      if (match) {
        result.code = w->code;
        result.flags = flags;
        return result;
      }
    }
  }
  // A star found in an unknown word must not leave a section behind.
  result.section = -1;
  result.extended = false;
  return result;
}

const std::vector<std::string>& FieldNamesEndingIn(uint8_t last) { return kLastIndex.byLast[last]; }

// Gives the plain names with these last two bytes, or null when there are none. The bit and the
// byPair entry are made in the same loop, so once the bit is found set, find can't miss and its
// result is used unchecked.
const std::vector<std::string>* FieldNamesEndingIn(uint8_t before, uint8_t last) {
  if (!((kLastIndex.pairs[last][before >> 6] >> (before & 63)) & 1)) return nullptr;
  return &kLastIndex.byPair.find(uint32_t(before) << 8 | last)->second;
}

// Skips leading white space (160 is the no-break space of Latin-1), takes one sign and stops at
// the first character that is no digit: " -12abc" gives -12, and text without digits gives 0. The
// sum is unsigned, so long numbers wrap around: "4294967297" gives 1.
int32_t ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == '\t' || text[i] == '\n' || text[i] == '\v' || text[i] == '\f' ||
                             text[i] == '\r' || text[i] == ' ' || static_cast<unsigned char>(text[i]) == 160)) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + uint32_t(text[i++] - '0');
  return negative ? int32_t(0u - value) : int32_t(value);
}

// Matches the whole name without regard to case, so "UTF-8" gives 10. An unknown or empty name
// gives 0, the same as "us-ascii", and a caller can't tell them apart.
uint32_t GetCharsetNumber(std::string_view name) {
  for (uint32_t i = 0; i < kCharsetCount; ++i) {
    size_t n = strlen(kCharsets[i]);
    if (name.size() == n && EqualNoCase(name, kCharsets[i], n)) return i;
  }
  return 0;
}

const char* CharsetName(uint32_t number) { return number < kCharsetCount ? kCharsets[number] : ""; }

// Decodes groups of four characters, passing over white space. It fails on a character outside the
// alphabet or on a group with too much padding, and *out then holds what was decoded before. One
// to three characters left over at the end are dropped without failing.
bool DecodeBase64Text(std::string_view text, std::string* out) {
  out->clear();
  int group[4];
  bool pad[4];
  int n = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int v = Base64Value(c);
    if (v < 0) return false;
    group[n] = v;
    pad[n] = c == '=';
    if (++n < 4) continue;
    n = 0;
    // "TWE=" has the values 19, 22, 4 and 0 and one pad, so count is 2 and "Ma" comes out; "A==="
    // gives 0 and fails. Decoding goes on after a padded group, so "TQ==TQ==" gives "MM".
    int count = (pad[0] ? 2 : 3) - pad[1] - pad[2] - pad[3];
    if (count < 1) return false;
    const uint8_t bytes[3] = {uint8_t(group[0] << 2 | group[1] >> 4), uint8_t((group[1] & 15) << 4 | group[2] >> 2),
                              uint8_t((group[2] & 3) << 6 | group[3])};
    out->append(reinterpret_cast<const char*>(bytes), size_t(count));
  }
  return true;
}

// Replaces each encoded word by its decoded bytes and copies the other text. *seen tells that a
// complete word was met, even if its payload didn't decode; *charset is that of the last word
// decoded. The bytes are not converted to another charset.
std::string DecodeEncodedWords(std::string_view text, uint32_t* charset, bool* seen, std::string_view defaultName) {
  constexpr size_t kCharsetMax = 1000;
  constexpr size_t kTextMax = 16384;
  std::string out;
  *charset = 0;
  *seen = false;
  size_t i = 0;
  size_t pendingSpace = std::string::npos;  // white space after a decoded word, dropped before the next
  while (i < text.size() && text[i] != 0) {
    size_t q = text.find("=?", i);
    if (q == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // charset?E?text?=
    size_t c1 = text.find('?', q + 2);
    size_t c2 = c1 == std::string_view::npos ? c1 : text.find('?', c1 + 1);
    // The search starts after the '?' that follows the encoding letter, so a payload that begins
    // with '=', as in "=?utf-8?Q?=41?=", isn't taken for the end of the word.
    size_t c3 = c2 == std::string_view::npos ? c2 : text.find("?=", c2 + 1);
    if (c3 == std::string_view::npos || c2 != c1 + 2 || c1 - q - 2 > kCharsetMax) {
      // This "=?" opens no encoded word: it is copied and the search resumes right after it, so a
      // word later in the text is still found.
      out.append(text.substr(i, q + 2 - i));
      i = q + 2;
      pendingSpace = std::string::npos;
      continue;
    }
    std::string_view between = text.substr(i, q - i);
    // White space that only separates two decoded words is dropped: "=?utf-8?Q?a?= =?utf-8?Q?b?="
    // gives "ab". pendingSpace serves as a flag; what counts is whether it is npos.
    bool blank = pendingSpace != std::string::npos &&
                 between.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!blank) out.append(between);
    std::string_view name = text.substr(q + 2, c1 - q - 2);
    size_t star = name.find('*');  // RFC 2231 language suffix
    if (star != std::string_view::npos) name = name.substr(0, star);
    char encoding = text[c1 + 1];
    std::string_view payload = text.substr(c2 + 1, c3 - c2 - 1);
    if (payload.size() > kTextMax) payload = payload.substr(0, kTextMax);
    *seen = true;
    std::string decoded;
    bool ok = true;
    if (encoding == 'B' || encoding == 'b') {
      ok = DecodeBase64Text(payload, &decoded);
    } else if (encoding == 'Q' || encoding == 'q') {
      // "a=5Fb_c" gives "a_b c"; an '=' that two hexadecimal digits don't follow is kept as it
      // stands.
      for (size_t k = 0; k < payload.size(); ++k) {
        char c = payload[k];
        if (c == '_') {
          decoded += ' ';
        } else if (c == '=' && k + 2 < payload.size() && HexValue(payload[k + 1]) >= 0 &&
                   HexValue(payload[k + 2]) >= 0) {
          decoded += char(HexValue(payload[k + 1]) * 16 + HexValue(payload[k + 2]));
          k += 2;
        } else {
          decoded += c;
        }
      }
    } else {
      ok = false;
    }
    if (!ok) {
      // The failed word is copied whole, markers included, and clearing pendingSpace keeps the
      // white space after it.
      out.append(text.substr(q, c3 + 2 - q));
      i = c3 + 2;
      pendingSpace = std::string::npos;
      continue;
    }
    *charset = GetCharsetNumber(name);
    if (decoded.empty()) {
      // A word that decodes to nothing puts defaultName in its place and ends the decoding; the
      // text after it is not copied.
      out.append(defaultName);
      return out;
    }
    out += decoded;
    i = c3 + 2;
    pendingSpace = i;
  }
  return out;
}

// Decodes %XX and drops broken escapes: "%41b" gives "Ab", "%zz" gives "z" and "%4g1" gives "1".
// An escape cut off by the end of the text is dropped as well.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) break;
    int hi = HexValue(text[i + 1]);
    if (hi < 0) {
      ++i;  // the percent sign and the bad byte are dropped
      continue;
    }
    if (i + 2 >= text.size()) break;
    int lo = HexValue(text[i + 2]);
    if (lo < 0) {
      i += 2;
      continue;
    }
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits charset'language'value at the first two quotes and ignores the language; further quotes
// belong to the value. Without two quotes it returns false and leaves *out and *charset as they
// were.
bool DecodeExtendedValue(std::string_view text, std::string* out, uint32_t* charset) {
  size_t a1 = text.find('\'');
  if (a1 == std::string_view::npos) return false;
  size_t a2 = text.find('\'', a1 + 1);
  if (a2 == std::string_view::npos) return false;
  *charset = GetCharsetNumber(text.substr(0, a1));
  *out = PercentDecode(text.substr(a2 + 1));
  return true;
}

}  // namespace mimewords
