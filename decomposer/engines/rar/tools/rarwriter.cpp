/*
 * Builds a RAR archive in memory as one string, in one of three on-disk formats picked by
 * layout.format. Write hands the layout to Write14, Write15 or Write50; each appends the sfx
 * bytes, a marker and then the headers, with a member's data directly behind its header. Headers
 * of the two later formats are first collected in a string of their own, because Block15 and
 * Block50 need the complete body to fill in its size and checksum. Declared sizes, checksums and
 * flags go out as the layout asks, even where they contradict the data.
 */
#include "decomposer/engines/rar/tools/rarwriter.h"

#include <blake2.h>
#include <zlib.h>

#include <cwchar>

namespace rarwrite {

namespace {

// Integers are stored low byte first: Put8 keeps the low eight bits and the wider writers pass on
// the shifted rest, so Put16 of 0x1234 appends 34 12.
void Put8(std::string& s, uint32_t v) { s += char(uint8_t(v)); }
void Put16(std::string& s, uint32_t v) {
  Put8(s, v);
  Put8(s, v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v);
  Put16(s, v >> 16);
}
// Seven bits per byte, lowest group first, with the top bit set while more follow: 300 becomes AC
// 02. The loop tests at its end so that zero still writes one byte.
void PutVint(std::string& s, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s += char(b);
  } while (v);
}
uint32_t Crc(const std::string& s, size_t from = 0) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()) + from, uInt(s.size() - from)));
}

// UTF-8 to 32-bit characters (valid input assumed: these are our names).
std::u32string Decode(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    // n is the number of continuation bytes, told from the lead byte, and 0x3F >> n masks the
    // lead's payload bits. C3 A9 gives n = 1 and 3 << 6 | 0x29 = 0xE9.
    int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    uint32_t v = n == 0 ? c : c & (0x3F >> n);
    for (int k = 1; k <= n && i + size_t(k) < text.size(); ++k) v = v << 6 | (uint8_t(text[i + size_t(k)]) & 0x3F);
    out += char32_t(v);
    i += size_t(n) + 1;
  }
  return out;
}

// RAR 1.5 name field: ASCII names as they stand; others the narrow form, a
// zero and the encoded wide form (every character as a 16-bit unit).
std::string Name15(const std::string& name, bool* unicode) {
  std::u32string wide = Decode(name);
  bool ascii = true;
  for (char32_t c : wide) ascii = ascii && c < 0x80;
  *unicode = !ascii;
  if (ascii) return name;
  std::string out;
  for (char32_t c : wide) out += c < 0x80 ? char(c) : '_';
  out += '\0';
  Put8(out, 0);  // high byte
  for (size_t i = 0; i < wide.size(); i += 4) {
    size_t n = wide.size() - i < 4 ? wide.size() - i : 4;
    uint8_t flags = 0;
    // Each character takes two flag bits, the first one the highest, and the value 2 announces a
    // 16-bit unit. Four characters give 0xAA; a last group of one gives 0x80.
    for (size_t k = 0; k < n; ++k) flags |= uint8_t(2 << (6 - 2 * k));
    Put8(out, flags);
    for (size_t k = 0; k < n; ++k) Put16(out, uint32_t(wide[i + k]));
  }
  return out;
}

// Appends one 1.5 header: checksum, type, flags, size, then the rest of the body. The checksum is
// the low half of a CRC-32 over everything behind it, so the size has to be in place before it is
// computed.
void Block15(std::string& out, std::string body, bool badCrc) {
  // body starts at the type byte; the size field is filled here.
  body.insert(3, 2, '\0');
  // The two bytes added are the checksum in front of the body. An end block of type and flags is 3
  // bytes, 5 with the size field, and so declares 7.
  uint32_t size = uint32_t(body.size() + 2);
  body[3] = char(size & 0xFF);
  body[4] = char(size >> 8);
  uint32_t crc = Crc(body) & 0xFFFF;
  if (badCrc) crc ^= 0x5555;
  Put16(out, crc);
  out += body;
}

std::string Write15(const Layout& layout) {
  std::string out = layout.sfx;
  // The explicit length keeps the marker's final zero byte, at which a plain C string would stop.
  out += std::string("Rar!\x1A\x07\x00", 7);
  std::string main;
  Put8(main, 0x73);
  Put16(main, (layout.volume ? 0x0001 : 0) | (layout.solid ? 0x0008 : 0) | (layout.encryptedHeaders ? 0x0080 : 0) |
                  (layout.volume ? 0x0010 : 0));
  Put16(main, 0);
  Put32(main, 0);
  Block15(out, main, false);
  auto service = [&](const std::string& name, const std::string& data) {
    std::string b;
    Put8(b, 0x7A);
    Put16(b, 0x8000);
    Put32(b, uint32_t(data.size()));
    Put32(b, uint32_t(data.size()));
    Put8(b, 3);
    Put32(b, Crc(data));
    Put32(b, 0);
    Put8(b, 29);
    Put8(b, 0x30);
    Put16(b, uint32_t(name.size()));
    Put32(b, 0);
    b += name;
    Block15(out, b, false);
    out += data;
  };
  if (layout.comment) service("CMT", "a comment");
  for (const Member& m : layout.members) {
    std::string b;
    Put8(b, 0x74);
    bool unicode = false;
    std::string name = Name15(m.name, &unicode);
    uint64_t unpacked = m.unpackedSize ? *m.unpackedSize : m.data.size();
    uint64_t packed = m.packedSize ? *m.packedSize : m.data.size();
    bool large = unpacked > 0xFFFFFFFFu || packed > 0xFFFFFFFFu;
    // The solid bit is left off the first member, which has no predecessor to continue from. A
    // directory sets all three bits of 0xE0, a file just 0x20.
    uint32_t flags = 0x8000 | (m.splitBefore ? 0x01 : 0) | (m.splitAfter ? 0x02 : 0) | (m.encrypted ? 0x04 : 0) |
                     (layout.solid && &m != &layout.members[0] ? 0x10 : 0) | (m.directory ? 0xE0 : 0x20) |
                     (large ? 0x100 : 0) | (unicode ? 0x200 : 0);
    Put16(b, flags);
    Put32(b, uint32_t(packed));
    Put32(b, uint32_t(unpacked));
    Put8(b, 3);  // Unix
    uint32_t crc = m.crc ? *m.crc : Crc(m.data);
    Put32(b, m.badCrc ? ~crc : crc);
    Put32(b, m.dosTime);
    Put8(b, 29);
    Put8(b, 0x30 + m.method);
    Put16(b, uint32_t(name.size()));
    Put32(b, m.directory ? 0x41ED : 0x81A4);
    // The high halves of both sizes come between the attributes and the name, and must be present
    // exactly when flag 0x100 is set. One size above 0xFFFFFFFF is enough to write both.
    if (large) {
      Put32(b, uint32_t(packed >> 32));
      Put32(b, uint32_t(unpacked >> 32));
    }
    b += name;
    Block15(out, b, m.badHeaderCrc);
    out += m.data;
  }
  if (layout.recovery) service("RR", std::string(16, '\0'));
  if (layout.endBlock) {
    std::string b;
    Put8(b, 0x7B);
    Put16(b, 0x4000 | (layout.volume ? 0x0001 : 0));
    Block15(out, b, false);
  }
  return out;
}

std::string Write14(const Layout& layout) {
  std::string out = layout.sfx;
  out += "RE~^";
  // The main header's size counts the marker too: 4 bytes of marker, 2 of size and 1 of flags make
  // 7.
  Put16(out, 7);
  Put8(out, layout.solid ? 0x08 : 0);
  for (const Member& m : layout.members) {
    uint16_t sum = 0;
    for (unsigned char c : m.data) {
      sum = uint16_t(sum + c);
      // The 16-bit sum is rotated left by one after each byte, so the order of the bytes matters:
      // a lone 0x61 gives 0x00C2.
      sum = uint16_t(sum << 1 | sum >> 15);
    }
    uint64_t unpacked = m.unpackedSize ? *m.unpackedSize : m.data.size();
    Put32(out, uint32_t(m.packedSize ? *m.packedSize : m.data.size()));
    Put32(out, uint32_t(unpacked));
    Put16(out, m.badCrc ? uint16_t(~sum) : sum);
    // The fixed fields from the packed size to the method add up to 21 bytes. The name's length
    // has a single byte further down, so a name must not exceed 255 bytes.
    Put16(out, uint32_t(21 + m.name.size()));
    Put32(out, m.dosTime);
    Put8(out, m.directory ? 0x10 : 0x20);
    Put8(out, (m.splitBefore ? 1 : 0) | (m.splitAfter ? 2 : 0) | (m.encrypted ? 4 : 0));
    Put8(out, 2);
    Put8(out, uint32_t(m.name.size()));
    Put8(out, m.method);
    out += m.name;
    out += m.data;
  }
  return out;
}

// Appends one 5.0 header: CRC-32, size, body. The size counts the body alone, while the checksum
// covers the size field as well.
void Block50(std::string& out, const std::string& body, bool badCrc, bool vint4) {
  std::string sized;
  if (vint4) {
    uint64_t v = body.size();
    // Three bytes with the continuation bit and a closing zero make a valid but longer than needed
    // number. A body of 50 bytes is written as B2 80 80 00; sizes must stay below 2^21.
    Put8(sized, 0x80 | (v & 0x7F));
    Put8(sized, 0x80 | ((v >> 7) & 0x7F));
    Put8(sized, 0x80 | ((v >> 14) & 0x7F));
    Put8(sized, 0);
  } else {
    PutVint(sized, body.size());
  }
  sized += body;
  uint32_t crc = Crc(sized);
  Put32(out, badCrc ? ~crc : crc);
  out += sized;
}

std::string Write50(const Layout& layout) {
  std::string out = layout.sfx;
  out += std::string("Rar!\x1A\x07\x01\x00", 8);
  if (layout.encryptedHeaders) {
    std::string c;
    PutVint(c, 4);
    PutVint(c, 0);
    PutVint(c, 0);  // version
    PutVint(c, 0);  // flags
    Put8(c, 15);
    c += std::string(16, '\x11');
    Block50(out, c, false, false);
  }
  std::string main;
  PutVint(main, 1);
  PutVint(main, 0);
  PutVint(main, (layout.volume ? 0x0001 : 0) | (layout.solid ? 0x0004 : 0));
  Block50(out, main, false, false);
  auto service = [&](const std::string& name, const std::string& data) {
    std::string b;
    PutVint(b, 3);
    PutVint(b, 0x0002);
    PutVint(b, data.size());
    PutVint(b, 0x0004);
    PutVint(b, data.size());
    PutVint(b, 0);
    Put32(b, Crc(data));
    PutVint(b, 0);
    PutVint(b, 1);
    PutVint(b, name.size());
    b += name;
    Block50(out, b, false, false);
    out += data;
  };
  if (layout.comment) service("CMT", "a comment");
  bool first = true;
  for (const Member& m : layout.members) {
    std::string extra;
    if (m.encrypted) {
      std::string r;
      PutVint(r, 1);
      PutVint(r, 0);
      PutVint(r, 0);
      Put8(r, 15);
      r += std::string(32, '\x22');
      // An extra record is preceded by its size, which counts from the record type onward: 36
      // bytes here, 4 of fields and 32 of filler.
      PutVint(extra, r.size());
      extra += r;
    }
    if (m.blake2) {
      std::string r;
      PutVint(r, 2);
      PutVint(r, 0);
      uint8_t digest[32];
      blake2sp(digest, m.data.data(), nullptr, 32, m.data.size(), 0);
      // With a digest the header carries no CRC-32, so the damage asked for by badCrc has to go
      // into the digest.
      if (m.badCrc) digest[0] ^= 0xFF;
      r.append(reinterpret_cast<const char*>(digest), 32);
      PutVint(extra, r.size());
      extra += r;
    }
    if (m.version) {
      std::string r;
      PutVint(r, 4);
      PutVint(r, 0);
      PutVint(r, m.version);
      PutVint(extra, r.size());
      extra += r;
    }
    std::string b;
    PutVint(b, 2);
    uint64_t packed = m.packedSize ? *m.packedSize : m.data.size();
    // Flag 0x0001 and the extra area's size field go together: an empty area must leave out both,
    // or a reader would misplace the fields that follow.
    PutVint(b, (extra.empty() ? 0 : 0x0001) | 0x0002 | (m.splitBefore ? 0x0008 : 0) | (m.splitAfter ? 0x0010 : 0));
    if (!extra.empty()) PutVint(b, extra.size());
    PutVint(b, packed);
    PutVint(b, (m.directory ? 0x0001 : 0) | 0x0002 | (m.blake2 ? 0 : 0x0004));
    PutVint(b, m.unpackedSize ? *m.unpackedSize : m.data.size());
    PutVint(b, m.directory ? 0x10 : 0x20);
    Put32(b, 1600000000);
    if (!m.blake2) {
      uint32_t crc = m.crc ? *m.crc : Crc(m.data);
      Put32(b, m.badCrc ? ~crc : crc);
    }
    // One number packs the solid bit at 6, the method from bit 7 and the window size from bit 10.
    // Method 3 with 15 dictionary bits gives 0x180 + 0x3C00 = 0x3D80, stored as 80 7B.
    PutVint(b, uint64_t(layout.solid && !first ? 0x40 : 0) | uint64_t(m.method) << 7 | uint64_t(m.dictionaryBits) << 10);
    PutVint(b, 0);  // Windows
    PutVint(b, m.name.size());
    b += m.name;
    b += extra;
    Block50(out, b, m.badHeaderCrc, layout.headerVint4 && first);
    out += m.data;
    first = false;
  }
  if (layout.recovery) service("RR", std::string(16, '\0'));
  if (layout.endBlock) {
    std::string e;
    PutVint(e, 5);
    PutVint(e, 0);
    PutVint(e, layout.volume ? 1 : 0);
    Block50(out, e, false, false);
  }
  return out;
}

}  // namespace

std::string Write(const Layout& layout) {
  if (layout.format == 14) return Write14(layout);
  if (layout.format == 15) return Write15(layout);
  // A format other than 14 or 15 falls through to 5.0.
  return Write50(layout);
}

}  // namespace rarwrite
