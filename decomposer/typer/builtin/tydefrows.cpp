/*
 * Holds the table of content types that are recognised by fixed bytes at given offsets, and the
 * parser that turns the table's notation into raw bytes. BuiltinRows hands the patterns out as
 * text and checks nothing; a mistake in a row shows only when PatternBytes is run on it.
 * BuildImage does that for each pattern, and takes a row's place in the table as its number.
 */
#include "decomposer/typer/builtin/tydefrows.h"

namespace DecTyper {
namespace builtin {

// Reads from left to right and appends as it goes: FF FB "p" gives the three bytes FF FB 70. After
// a syntax error out still holds what was read up to there, so look at the result before using it.
// An empty notation succeeds with no bytes, which BuildImage refuses for the first pattern of a
// row.
bool PatternBytes(const char* notation, std::string& out) {
  out.clear();
  // Takes small letters too, unlike the Hex of the quick signatures. The terminating null gives -1
  // like any other character that is no digit.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // There is no step here: each branch moves p past what it has read.
  for (const char* p = notation; *p;) {
    // Spaces between items are optional, so FFD8 reads like FF D8; inside quotes they are data, as
    // in "ZOO ".
    if (*p == ' ') {
      ++p;
    } else if (*p == '"') {
      const char* end = p + 1;
      while (*end && *end != '"') ++end;
      // Without a closing quote end rests on the terminating null, and going on from end + 1 would
      // leave the string.
      if (!*end) return false;
      // The text is copied as it stands, with no escapes, so a quote character has to be written
      // as the byte 22.
      out.append(p + 1, end);
      p = end + 1;
    } else {
      int high = hex(p[0]);
      // The second character is read only when the first is a digit. At worst it is then the
      // terminating null, so a single digit at the end fails without a read past the string.
      int low = high < 0 ? -1 : hex(p[1]);
      if (low < 0) return false;
      out.push_back(char(high << 4 | low));
      p += 2;
    }
  }
  return true;
}

// The order of the rows is part of the data. BuildImage stores a row's position as its number and
// lists rows that share an offset and first byte in ascending order, so the PNG rows with a range
// check, 30 and 31, stay ahead of row 32, which has none. Adding or moving a row renumbers those
// after it, and the numbers written beside the rows must follow.
const std::vector<TypeRow>& BuiltinRows() {
  // A row is indexed by the offset and first byte of its first pattern alone, so that pattern must
  // not be empty. The first patterns here start at offsets 0, 4, 14, 20, 25 and 44, which makes
  // six index nodes; another offset would add one. In a range check, {3, 1, 2, 4} in row 0 wants
  // the one byte at offset 3 to be 2, 3 or 4.
  static const std::vector<TypeRow> rows = {
      /* 0 */ {"media", "audio", "mp3", false, {{0, R"("ID3")"}, {4, "00"}, {6, "00"}}, {{3, 1, 2, 4}}},
      /* 1 */ {"media", "audio", "mp3", false, {{0, R"(FF FA 80 "D")"}, {6, "00 00 01"}}, {}},
      /* 2 */ {"media", "audio", "mp3", false, {{0, "FF FA 90"}, {6, "00"}}, {}},
      /* 3 */ {"media", "audio", "mp3", false, {{0, "FF FA"}, {6, "00 00"}}, {}},
      /* 4 */ {"media", "audio", "mp3", false, {{0, "FF FB"}, {4, "00 0F F0 00"}}, {}},
      /* 5 */ {"media", "audio", "mp3", false, {{0, R"(FF FB "p")"}, {4, "00"}}, {}},
      /* 6 */ {"media", "audio", "mp3", false, {{0, R"(FF FB 90 "l" 00)"}, {6, "F0"}}, {}},
      /* 7 */ {"media", "audio", "mp3", false, {{0, R"(FF FB 90 "L" 00)"}}, {}},
      /* 8 */ {"media", "audio", "mp3", false, {{0, "FF FB"}, {5, "00 00 00"}}, {}},
      /* 9 */ {"media", "audio", "mp3", false, {{0, "FF FB A0"}, {4, "00"}}, {}},
      /* 10 */ {"media", "audio", "mp3", false, {{0, R"(FF FB B0 "d" 00)"}}, {}},
      /* 11 */ {"media", "audio", "mp3", false, {{0, R"(FF FB D0 "l" 00)"}}, {}},
      /* 12 */ {"media", "audio", "mp3", false, {{0, "FF FB"}, {3, "00 00"}}, {}},
      /* 13 */ {"media", "audio", "mp3", false, {{0, "FF FB"}, {4, "00 00"}}, {}},
      /* 14 */ {"media", "audio", "mp3", false, {{0, "FF FD 82 00"}, {6, "22"}}, {}},
      /* 15 */ {"media", "audio", "mp3", false, {{0, "FF F3 C0 04 00 11 1D 87"}}, {}},
      /* 16 */ {"media", "audio", "mp3", false, {{0, "FF F3"}, {4, "00 00 00"}}, {}},
      /* 17 */ {"media", "audio", "mp3", false, {{0, R"(FF F3 "pT" 00)"}}, {}},
      /* 18 */ {"media", "audio", "mp4", false, {{4, R"("ftypM4A")"}}, {}},
      /* 19 */ {"media", "video", "mp4", false, {{4, R"("ftypmp4")"}}, {{11, 1, 49, 50}}},
      /* 20 */ {"media", "video", "mp4", false, {{4, R"("ftypisom")"}}, {}},
      /* 21 */ {"media", "video", "mp4", false, {{4, R"("ftypiso2")"}}, {}},
      /* 22 */ {"media", "image", "jpeg", false, {{0, "FF D8 FF E0"}, {6, R"("JFIF" 00)"}},
                {{11, 1, 0, 2}, {12, 1, 0, 2}, {13, 1, 0, 2}}},
      /* 23 */ {"media", "image", "jpeg", false, {{0, "FF D8 FF E1"}, {6, R"("Exif" 00 00 "MM")"}}, {}},
      /* 24 */ {"media", "image", "jpeg", false, {{0, "FF D8 FF E1"}, {6, R"("Exif" 00 00 "II")"}}, {}},
      /* 25 */ {"media", "image", "bmp", false, {{0, R"("BM")"}, {6, "00 00 00 00"}}, {}},
      /* 26 */ {"media", "image", "gif", false, {{0, R"("GIF89a")"}}, {}},
      /* 27 */ {"media", "image", "gif", false, {{0, R"("GIF87a")"}}, {}},
      /* 28 */ {"media", "image", "tiff", false, {{0, R"("II*" 00)"}}, {}},
      /* 29 */ {"media", "image", "tiff", true, {{0, R"("MM" 00 "*")"}}, {}},
      /* 30 */ {"media", "image", "x-png", false, {{0, R"(89 "PNG" 0D 0A 1A 0A)"}}, {{28, 1, 0, 1}}},
      /* 31 */ {"media", "image", "x-png", false, {{0, R"(89 "PNG" 0D 0A 1A 0A)"}}, {{25, 1, 0, 6}}},
      /* 32 */ {"media", "image", "x-png", false, {{0, R"(89 "PNG" 0D 0A 1A 0A)"}}, {}},
      /* 33 */ {"media", "image", "x-rgb", true, {{0, "01 DA"}}, {{2, 1, 0, 1}, {11, 1, 1, 4}, {103, 1, 0, 4}}},
      /* 34 */ {"media", "image", "x-pixmap", false, {{0, R"("/* XPM */")"}}, {}},
      /* 35 */ {"media", "image", "x-ico", false, {{0, "00 00 01 00"}}, {}},
      /* 36 */ {"media", "audio", "x-aiff", true, {{0, R"("FORM")"}, {8, R"("AIFF")"}}, {}},
      /* 37 */ {"media", "audio", "x-aiff", true, {{0, R"("FORM")"}, {8, R"("AIFC")"}}, {}},
      /* 38 */ {"media", "audio", "x-au", true, {{0, R"(".snd")"}}, {{4, 4, 24, 512}, {12, 4, 1, 27}}},
      /* 39 */ {"media", "audio", "x-au", false, {{0, R"("dns.")"}}, {}},
      /* 40 */ {"media", "audio", "midi", true, {{0, R"("MThd" 00 00 00 06)"}}, {}},
      /* 41 */ {"media", "audio", "x-wav", false, {{0, R"("RIFF")"}, {8, R"("WAVEfmt ")"}}, {}},
      /* 42 */ {"media", "audio", "x-mid", true, {{0, R"("RIFF")"}, {8, R"("RMID")"}, {20, R"("MThd")"}}, {}},
      /* 43 */ {"media", "audio", "x-realaudio", false, {{0, R"(".RMF" 00 00 00 12 00)"}}, {}},
      /* 44 */ {"media", "audio", "x-s3m", false, {{25, "00 00 00 1A 10 00 00"}}, {}},
      /* 45 */ {"media", "audio", "x-s3m", false, {{44, R"("SCRM")"}}, {}},
      /* 46 */ {"media", "audio", "shn", false, {{0, R"("ajkg" 02 FB)"}}, {}},
      /* 47 */ {"media", "audio", "x-stx", false, {{20, R"("!Scream!")"}}, {}},
      /* 48 */ {"media", "audio", "it", false, {{0, R"("IMPM")"}}, {}},
      /* 49 */ {"media", "audio", "x-mod", false, {{0, R"("MMD")"}}, {{4, 1, 0, 3}}},
      /* 50 */ {"media", "audio", "med", false, {{0, R"("OctaMEDCmpr")"}}, {}},
      /* 51 */ {"media", "audio", "mtm", false, {{0, R"("MTM")"}, {31, "00"}}, {}},
      /* 52 */ {"media", "video", "x-msvideo", false,
                {{0, R"("RIFF")"}, {8, R"("AVI LIST")"}, {20, R"("hdrlavih8" 00 00 00)"}}, {}},
      /* 53 */ {"media", "video", "mpeg", true, {{0, "00 00 01 BA"}}, {}},
      /* 54 */ {"media", "video", "mpeg", false, {{0, "00 00 01 B3"}}, {}},
      /* 55 */ {"media", "video", "x-ms-wmv", false,
                {{0, R"("0&" B2 "u" 8E "f" CF 11 A6 D9 00 AA 00 "b" CE "l")"}}, {}},
      /* 56 */ {"media", "video", "quicktime", false, {{4, R"("moov")"}}, {}},
      /* 57 */ {"media", "video", "quicktime", false, {{4, R"("mdat")"}}, {}},
      /* 58 */ {"media", "video", "quicktime", false, {{4, R"("wide")"}}, {}},
      /* 59 */ {"media", "video", "quicktime", false, {{4, R"("pnot")"}}, {}},
      /* 60 */ {"media", "application", "pcx", false, {{0, "0A"}, {2, "01"}, {9, R"("H")"}},
                {{1, 1, 0, 5}, {3, 1, 1, 24}}},
      /* 61 */ {"container", "application", "graphicconverter", false, {{0, "BA BE EB EA"}}, {}},
      /* 62 */ {"container", "application", "ani", false, {{0, R"("RIFF")"}}, {}},
      /* 63 */ {"container", "application", "bh", false, {{0, R"("BH" 05 07)"}}, {}},
      /* 64 */ {"media", "audio", "ogg", false, {{0, R"("OggS" 00)"}}, {{5, 1, 1, 2}}},
      /* 65 */ {"media", "audio", "ogg", false, {{0, R"("OggS" 00 04)"}}, {}},
      /* 66 */ {"container", "application", "x-sit", false, {{0, R"("StuffIt (c)1997-")"}}, {}},
      /* 67 */ {"container", "application", "x-sit", false, {{0, R"("SIT!" 00)"}}, {}},
      /* 68 */ {"container", "application", "x-sitx", false, {{0, R"("StuffIt!" A1)"}}, {}},
      /* 69 */ {"container", "application", "x-zoo", false, {{0, R"("ZOO ")"}}, {}},
      /* 70 */ {"container", "application", "x-zoo", false, {{14, R"(0F DC "J}")"}}, {}},
      /* 71 */ {"container", "application", "x-zoo", false, {{0, R"(0F DC "J}")"}}, {{5, 1, 0, 1}}},
      /* 72 */ {"container", "application", "postscript", false, {{0, R"("%!PS")"}}, {}},
      /* 73 */ {"media", "application", "x-director", false, {{0, R"("RIFX" 00)"}}, {}},
      /* 74 */ {"media", "application", "x-director", false, {{0, R"("XFIR")"}}, {}},
  };
  // The rows are built on the first call and live until the program ends, so callers may keep the
  // reference.
  return rows;
}

}  // namespace builtin
}  // namespace DecTyper
