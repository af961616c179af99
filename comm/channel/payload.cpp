/*
 * Builds the frame of a request body and undoes that of an answer. WrapPayload makes a zlib stream
 * followed by the original size, or turns hex text into bytes, then encrypts that and appends the
 * length before encryption. UnwrapResponse goes backwards: it decrypts, cuts to the announced
 * length and inflates, but expects gzip. The two sides also derive their keys differently.
 * Wrapping throws when compression fails, while unwrapping logs what it cannot undo and leaves the
 * body as it stood before that step.
 */
#include "comm/channel/payload.h"

#include <zlib.h>

#include <atomic>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

// 64 MiB, or 67108864 bytes. Atomic, so it can be changed while other threads unwrap; each body
// reads it once, before inflating.
std::atomic<uint64_t> maxInflated{64ull << 20};

log4cpp::Category& PayloadLog() {
  static log4cpp::Category& category = logline::Category("cve.commchannel");
  return category;
}

// Lowest byte first: 300 is 0x12C and becomes 2C 01 00 00.
void AppendLE32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

uint32_t ReadLE32(const unsigned char* at) {
  // The casts come before the shifts because a byte promotes to int, and one of 0x80 or more
  // shifted by 24 would not fit. Four bytes must be readable.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// One zlib deflate state for each thread, kept between payloads and reset
// for the next. Made and freed for every request (as compress2 does), its
// 270 KB sat at the top of the heap: each free handed that memory back to
// the kernel (with a TLB flush on every processor the process ran on) and
// the next request faulted it in and cleared it again, which cost more than
// compressing a log block.
class PayloadDeflater {
 public:
  PayloadDeflater() = default;
  // Not copyable: zlib's state points back to its z_stream, and two copies would both free it.
  PayloadDeflater(const PayloadDeflater&) = delete;
  PayloadDeflater& operator=(const PayloadDeflater&) = delete;
  ~PayloadDeflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // Z_OK with `out` holding the zlib stream of `in` (what compress2 makes at
  // the default level), or zlib's error.
  int Compress(const std::string& in, std::vector<unsigned char>& out) {
    // zlib counts one call's input and output in 32 bits.
    if (in.size() > (1u << 30)) return Z_BUF_ERROR;
    // ready_ means that stream_ holds a state which deflateEnd must free; it is set only after
    // deflateInit succeeds.
    if (!ready_) {
      stream_ = z_stream{};
      const int made = deflateInit(&stream_, Z_DEFAULT_COMPRESSION);
      if (made != Z_OK) return made;
      ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
      // Frees the state that would not reset, so the next payload on this thread starts with a new
      // one.
      deflateEnd(&stream_);
      ready_ = false;
      return Z_STREAM_ERROR;
    }
    // The bound is large enough for the whole stream, which lets one deflate call with Z_FINISH
    // complete it.
    out.resize(deflateBound(&stream_, static_cast<uLong>(in.size())));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream_, Z_FINISH);
    // With Z_FINISH, Z_OK means the output ran full before the end, so it must not pass as
    // success.
    if (result != Z_STREAM_END) return result == Z_OK ? Z_BUF_ERROR : result;
    // Cuts the unused rest of the bound; otherwise the size that WrapPayload appends would not
    // follow the stream directly.
    out.resize(stream_.total_out);
    return Z_OK;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

std::vector<unsigned char> PadKey(std::vector<unsigned char> key) {
  while (key.size() < 16) key.push_back(0);
  return key;
}

// Inflates one gzip stream in steps, never past `cap` bytes. False for a
// broken stream or one that grows past the cap.
bool InflateCapped(const std::vector<unsigned char>& in, uint64_t cap, std::vector<unsigned char>& out,
                   std::string& why) {
  z_stream stream{};
  // 31 is the largest window, 15, plus 16, which makes zlib accept only a gzip wrapper.
  if (inflateInit2(&stream, 31) != Z_OK) {
    why = "inflateInit2 failed";
    return false;
  }
  out.clear();
  stream.next_in = const_cast<Bytef*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  unsigned char chunk[65536];
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) break;
    size_t produced = sizeof chunk - stream.avail_out;
    // Tested before the insert, so out never exceeds the cap. With a cap of 100000, a first chunk
    // of 65536 is kept and a second full one, making 131072, ends it.
    if (out.size() + produced > cap) {
      result = Z_BUF_ERROR;
      why = "inflated size exceeds the limit of " + std::to_string(cap) + " bytes";
      inflateEnd(&stream);
      return false;
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (result == Z_OK && produced == 0 && stream.avail_in == 0) break;  // ends early
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    why = "inflate returned " + std::to_string(result == Z_OK ? Z_DATA_ERROR : result);
    return false;
  }
  return true;
}

}  // namespace

uint64_t GetMaxInflatedBytes() { return maxInflated.load(); }
void SetMaxInflatedBytes(uint64_t bytes) { maxInflated.store(bytes); }

// At most 32 hex digits, so 16 bytes, while ResponseKey takes the whole key: 64 digits give 16
// bytes here and 32 there.
std::vector<unsigned char> RequestKey(const std::string& key) {
  return PadKey(util::HexToBinary(key.substr(0, std::min<size_t>(32, key.size()))));
}

std::vector<unsigned char> ResponseKey(const std::string& key) { return PadKey(util::HexToBinary(key)); }

std::vector<unsigned char> EncryptPayload(const std::string& key, const unsigned char* data, unsigned int length) {
  std::vector<unsigned char> bytes = RequestKey(key);
  crypto::TwoFish cipher(bytes.data(), bytes.size());
  return cipher.Encrypt2(data, length);
}

std::vector<unsigned char> EncryptData(const std::string& key, const unsigned char* data, unsigned int length) {
  std::vector<unsigned char> bytes = RequestKey(key);
  crypto::TwoFish cipher(bytes.data(), bytes.size());
  return cipher.Encrypt(data, length);
}

std::vector<unsigned char> DecryptWithKey(const std::string& key, const unsigned char* data, size_t length) {
  std::vector<unsigned char> bytes = ResponseKey(key);
  crypto::TwoFish cipher(bytes.data(), bytes.size());
  return cipher.DecryptUnsignedChar(data, length);
}

std::vector<unsigned char> WrapPayload(const std::string& payload, const std::string& key, bool compress,
                                       bool encrypt) {
  std::vector<unsigned char> buffer;
  if (compress) {
    static thread_local PayloadDeflater deflater;
    const int result = deflater.Compress(payload, buffer);
    if (result == Z_MEM_ERROR) {
      KOR_LINK_LOG(PayloadLog(), WARN, "Memory error during compression operation.");
      throw util::Exception();
    }
    // Also reached for a payload above 1 GiB, which Compress refuses with this code.
    if (result == Z_BUF_ERROR) {
      KOR_LINK_LOG(PayloadLog(), WARN, "Insufficient buffer for compression operation.");
      throw util::Exception();
    }
    if (result != Z_OK) {
      KOR_LINK_LOG(PayloadLog(), WARN, "Unexpected error during compression operation.");
      throw util::Exception();
    }
    KOR_LINK_LOG(PayloadLog(), DEBUG,
                 "Compressed " + std::to_string(payload.size()) + " bytes down to " + std::to_string(buffer.size()));
    // Example: 1000 bytes compressed to 300 make a buffer of 304, whose last four bytes say 1000.
    // If it is then encrypted, the outer trailer says 304.
    AppendLE32(buffer, static_cast<uint32_t>(payload.size()));
  } else {
    buffer = util::HexToBinary(payload);
  }
  if (!encrypt || key.empty()) return buffer;
  std::vector<unsigned char> out = EncryptPayload(key, buffer.data(), static_cast<unsigned int>(buffer.size()));
  AppendLE32(out, static_cast<uint32_t>(buffer.size()));
  return out;
}

void UnwrapResponse(std::vector<unsigned char>& body, const std::string& key, bool encrypted, bool compressed,
                    log4cpp::Category& category) {
  if (encrypted) {
    if (body.size() > 3) {
      // 64 bits wide, so that adding 4 below cannot wrap: in 32 bits, 0xFFFFFFFF + 4 would be 3
      // and pass the test.
      const uint64_t expected = ReadLE32(body.data() + body.size() - 4);
      KOR_LINK_LOG(category, DEBUG, "Expected length is " + std::to_string(expected));
      // The cipher text is the body less its trailer and may exceed the announced length by up to
      // 128 bytes. A body of 324 announcing 304 has 320, 16 more, and passes.
      if (body.size() < expected + 4) {
        KOR_LINK_LOG(category, WARN, "Payload incomplete for decrypted size.");
      } else if (body.size() - 4 - expected > 128) {
        KOR_LINK_LOG(category, WARN, "Payload unexpected decrypted size.");
      } else {
        try {
          std::vector<unsigned char> plain = DecryptWithKey(key, body.data(), body.size() - 4);
          if (plain.size() < expected || plain.size() > expected + 16)
            KOR_LINK_LOG(category, DEBUG,
                         "Decrypted size of " + std::to_string(plain.size()) + " does not match expected value " +
                             std::to_string(expected));
          // Drops what the cipher added. A plain text shorter than announced is kept as it is.
          if (plain.size() > expected) plain.resize(expected);
          body.swap(plain);
        } catch (const util::Exception& e) {
          KOR_LINK_LOG(category, WARN, std::string("Payload does not decrypt: ") + e.what());
        }
      }
    } else {
      KOR_LINK_LOG(category, WARN, "Payload is too short: " + std::to_string(body.size()));
    }
  }
  if (!compressed) return;
  if (body.size() <= 3) {
    KOR_LINK_LOG(category, WARN, "Payload is too short (cmpr): " + std::to_string(body.size()));
    return;
  }
  // The gzip mark 1F 8B and method 8, deflate. A body without them is kept as it is.
  if (body[0] != 0x1F || body[1] != 0x8B || body[2] != 0x08) {
    KOR_LINK_LOG(category, WARN, "Payload does not appear to be compressed.");
    return;
  }
  const uint32_t announced = ReadLE32(body.data() + body.size() - 4);
  KOR_LINK_LOG(category, DEBUG, "Original size is " + std::to_string(announced));
  // The trailer only hints; the inflation itself is bounded by the cap.
  std::vector<unsigned char> out;
  std::string why;
  if (!InflateCapped(body, GetMaxInflatedBytes(), out, why)) {
    KOR_LINK_LOG(category, WARN, "Payload does not decompress (" + why + "); left as received.");
    return;
  }
  KOR_LINK_LOG(category, DEBUG, "Decompress returned 0");
  if (out.size() != announced)
    KOR_LINK_LOG(category, DEBUG,
                 "Decompressed size " + std::to_string(out.size()) + " did not match expected " +
                     std::to_string(announced));
  // Swapped in only after the whole stream has inflated, so a failure never leaves half a body.
  body.swap(out);
}

}  // namespace cve
