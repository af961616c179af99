// dectool loads libcrypto and libb2 when a RAR archive first needs them
// (AES and HMAC-SHA256 of encrypted archives, SHA-256 password checks,
// BLAKE2sp checksums) or a rebuilt container is checked (SHA-256 of its
// members), not at start. Linked at start they (and libgomp,
// which libb2 brings) cost every run about half of the program's own
// start-up, which a diagnosis tool run once per file, and the benchmarks
// timing it, pay for every archive of every other format.
//
// The functions below stand in for the library functions of the same name
// in this program only (the link drops a library whose functions all have
// a stand-in); each finds its namesake on first call. When a library
// cannot be loaded the functions fail as the library's own do on error.
#include <blake2.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <string.h>

#include <cstdio>
#include <mutex>

namespace {

#define LAZY_TEXT(x) #x
#define LAZY_SONAME(prefix, major) prefix LAZY_TEXT(major)

class LazyLibrary {
 public:
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  void* Find(const char* name) {
    std::call_once(once_, [this] {
      handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (!handle_) fprintf(stderr, "dectool: cannot load %s: %s\n", soname_, dlerror());
    });
    return handle_ ? dlsym(handle_, name) : nullptr;
  }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
};

LazyLibrary g_crypto(LAZY_SONAME("libcrypto.so.", OPENSSL_VERSION_MAJOR));
LazyLibrary g_blake2("libb2.so.1");

}  // namespace

#define LAZY_CALL(library, ret, failed, name, params, args)                           \
  extern "C" __attribute__((visibility("hidden"))) ret name params {                  \
    using Function = ret params;                                                      \
    static Function* const function = reinterpret_cast<Function*>(library.Find(#name)); \
    return function ? function args : failed;                                         \
  }

LAZY_CALL(g_crypto, EVP_CIPHER_CTX*, nullptr, EVP_CIPHER_CTX_new, (void), ())
LAZY_CALL(g_crypto, int, 0, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX * c, int pad), (c, pad))
LAZY_CALL(g_crypto, int, 0, EVP_DecryptInit_ex,
          (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
           const unsigned char* iv),
          (ctx, cipher, impl, key, iv))
LAZY_CALL(g_crypto, int, 0, EVP_DecryptUpdate,
          (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
          (ctx, out, outl, in, inl))
LAZY_CALL(g_crypto, int, 0, EVP_Digest,
          (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),
          (data, count, md, size, type, impl))
LAZY_CALL(g_crypto, const EVP_CIPHER*, nullptr, EVP_aes_128_cbc, (void), ())
LAZY_CALL(g_crypto, const EVP_CIPHER*, nullptr, EVP_aes_256_cbc, (void), ())
LAZY_CALL(g_crypto, const EVP_MD*, nullptr, EVP_sha256, (void), ())
LAZY_CALL(g_crypto, EVP_MD_CTX*, nullptr, EVP_MD_CTX_new, (void), ())
LAZY_CALL(g_crypto, int, 0, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
          (ctx, type, impl))
LAZY_CALL(g_crypto, int, 0, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t count), (ctx, data, count))
LAZY_CALL(g_crypto, int, 0, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* size),
          (ctx, md, size))
LAZY_CALL(g_crypto, unsigned char*, nullptr, HMAC,
          (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
           unsigned char* md, unsigned int* md_len),
          (evp_md, key, key_len, data, data_len, md, md_len))
LAZY_CALL(g_blake2, int, -1, blake2sp_init, (blake2sp_state * S, size_t outlen), (S, outlen))
LAZY_CALL(g_blake2, int, -1, blake2sp_update, (blake2sp_state * S, const uint8_t* in, size_t inlen), (S, in, inlen))
LAZY_CALL(g_blake2, int, -1, blake2sp_final, (blake2sp_state * S, uint8_t* out, size_t outlen), (S, out, outlen))

extern "C" __attribute__((visibility("hidden"))) void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) {
  using Function = void(EVP_CIPHER_CTX*);
  static Function* const function = reinterpret_cast<Function*>(g_crypto.Find("EVP_CIPHER_CTX_free"));
  if (function && c) function(c);
}

extern "C" __attribute__((visibility("hidden"))) void EVP_MD_CTX_free(EVP_MD_CTX* c) {
  using Function = void(EVP_MD_CTX*);
  static Function* const function = reinterpret_cast<Function*>(g_crypto.Find("EVP_MD_CTX_free"));
  if (function && c) function(c);
}

extern "C" __attribute__((visibility("hidden"))) void OPENSSL_cleanse(void* ptr, size_t len) {
  // Nothing to ask the library for: clearing that the compiler keeps.
  explicit_bzero(ptr, len);
}
