// The update settings in "Korvalis Bexguard\Tidefetch" that the server's
// update policy wrote: the list of update sources with their accounts, and
// the HTTP proxy with its account. Results are the registry client's codes
// and these: 13 a value of the wrong type, 22 a negative source index,
// 99 a URL of no known kind, 1 an unsupported proxy authentication, 12 no
// memory (or a stored text past the size limit).
#pragma once

#include <string>
#include <vector>

#include "base/registry/registry.h"

namespace tfman {

// The kind of an update source, taken from the start of its URL.
enum TfSourceKind : int32_t { kTfFtp = 0, kTfHttp = 1, kTfHttps = 2, kTfNetworkPath = 3 };

inline constexpr int kTfWrongType = 13;
inline constexpr int kTfBadIndex = 22;
inline constexpr int kTfInvalidSource = 99;
inline constexpr int kTfUnsupportedAuth = 1;
inline constexpr int kTfNoMemory = 12;

struct TfSourceInfo {
  int32_t kind = kTfHttp;
  // "FTPMode" for FTP sources, "trusted" or "nontrusted" for HTTPS ones.
  std::string transportOption;
  std::string name;
  std::string description;
  std::string url;
  std::string userName;
  std::string password;  // plain text after reading
};

struct TfProxySource {
  std::string port;
  std::string host;
  std::string userName;  // plain text after reading
  std::string password;  // plain text after reading
};

// The built-in source list (server type 0): two HTTP hosts and one FTP host
// with its account, from the root-only file
// "/etc/korvalis/tidefetch/sources.conf" (lines HttpHost1=, HttpHost2=,
// FtpHost=, FtpUser=, FtpPassword=, each optional). The shipped defaults
// name hosts under ".invalid", so nothing leaves the machine until an
// administrator names real ones.
struct TfBuiltinSources {
  std::string httpHost1;
  std::string httpHost2;
  std::string ftpHost;
  std::string ftpUser;
  std::string ftpPassword;

  static constexpr char kDefaultFile[] = "/etc/korvalis/tidefetch/sources.conf";
  static TfBuiltinSources Defaults();
  // A refused file (not root's alone, a bad or unknown line) keeps the
  // defaults whole and sets `error`.
  static TfBuiltinSources Load(const std::string& path, std::string* error = nullptr);
  std::vector<TfSourceInfo> Records() const;
};

// "https" 2, "http" 1, "ftp" 0 (any case), "\\" 3; -1 for anything else.
int32_t ClassifyTfSourceUrl(const std::string& url);

class CTfRegMgr {
 public:
  static constexpr char kTidefetchKey[] = "Korvalis Bexguard\\Tidefetch";

  // Opens (or creates) the Tidefetch key into the caller's holder, which the
  // caller finally closes with closeRegKey.
  explicit CTfRegMgr(HKEY& holder);

  LONG setPolicyHash(const std::string& hash);
  LONG getPolicyHash(std::string* hash);
  bool isHttpProxyEnabled();
  int getProxySource(TfProxySource* proxy);
  int getTfSources(std::vector<TfSourceInfo>* sources);
  int getTfSource(int index, TfSourceInfo* source, HKEY& subkey);
  int getDefaultTfSources(std::vector<TfSourceInfo>* sources);
  // The built-in list used by getDefaultTfSources (default: the file's).
  void setBuiltinSources(const TfBuiltinSources& builtin);

  // The plain text of a stored credential under a key text; 0, or the
  // decryption's failure (credential.h) with an empty text.
  static int decryptValue(const std::string& keyText, const std::string& stored, std::string* plain);
  // The text is empty unless the read succeeded.
  static LONG getStringValue(HKEY& holder, const char* name, std::string* out);
  // 13 when the stored type is not a 4-byte number.
  static LONG getDwordValue(HKEY& holder, const char* name, DWORD* out);

 private:
  HKEY& holder_;
  bool builtinSet_ = false;
  TfBuiltinSources builtin_;
};

// Closes the holder's key when it has one and clears the holder.
void closeRegKey(HKEY& holder);

}  // namespace tfman
