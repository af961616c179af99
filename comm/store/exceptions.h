// The one exception family of the management link. Classes carry no message:
// the class is the message, and what() returns its unqualified name. The
// network family carries the transfer library's result code, the server
// family the HTTP status. Header-only so that the utility library and the
// link library throw and catch the very same types.
#pragma once

#include <exception>

// Exported with default visibility so that type identity holds across the
// shared libraries that throw and catch these classes.
#define KOR_EXC_API __attribute__((visibility("default")))

#define KOR_NAMED_EXCEPTION(Name, Base)                          \
  class KOR_EXC_API Name : public Base {                         \
   public:                                                       \
    const char* what() const noexcept override { return #Name; } \
  }

#define KOR_CODED_EXCEPTION(Name, Base, field)                   \
  class KOR_EXC_API Name : public Base {                         \
   public:                                                       \
    explicit Name(int value) : Base(value) {}                    \
    const char* what() const noexcept override { return #Name; } \
  }

namespace util {

// Keeps the standard library's what().
class KOR_EXC_API Exception : public std::exception {};

KOR_NAMED_EXCEPTION(IllegalStateException, Exception);
KOR_NAMED_EXCEPTION(IllegalArgumentException, Exception);
KOR_NAMED_EXCEPTION(NameNotFoundException, Exception);
KOR_NAMED_EXCEPTION(NullPointerException, Exception);
KOR_NAMED_EXCEPTION(XMLRootNodeMismatchException, Exception);
// Keeps the standard library's what() too.
class KOR_EXC_API ConversionException : public Exception {};

KOR_NAMED_EXCEPTION(IOException, Exception);
KOR_NAMED_EXCEPTION(FileNotFoundException, IOException);
KOR_NAMED_EXCEPTION(FileDeletionException, IOException);

class KOR_EXC_API NetException : public IOException {
 public:
  explicit NetException(int value) : code(value) {}
  const char* what() const noexcept override { return "NetException"; }
  int code;  // result code of the failed transfer
};
KOR_CODED_EXCEPTION(TimeoutException, NetException, code);
KOR_CODED_EXCEPTION(ConnectException, NetException, code);
KOR_CODED_EXCEPTION(UnknownHostException, NetException, code);
KOR_CODED_EXCEPTION(NetEOFException, NetException, code);
KOR_CODED_EXCEPTION(OperationAbortedException, NetException, code);

KOR_NAMED_EXCEPTION(XMLException, Exception);
KOR_NAMED_EXCEPTION(XMLAttributeWrongTypeException, XMLException);
KOR_NAMED_EXCEPTION(XMLUnexpectedException, XMLException);
KOR_NAMED_EXCEPTION(XMLCannotCreateDocException, XMLException);
KOR_NAMED_EXCEPTION(XMLCannotCreateNodeException, XMLException);

}  // namespace util

namespace crypto {
KOR_NAMED_EXCEPTION(GeneralSecurityException, util::Exception);
KOR_NAMED_EXCEPTION(SignatureException, GeneralSecurityException);
}  // namespace crypto

namespace http {

class KOR_EXC_API ServerException : public util::Exception {
 public:
  explicit ServerException(int value) : status(value) {}
  const char* what() const noexcept override { return "ServerException"; }
  int status;  // HTTP status of the answer, 0 without a status line
};
KOR_CODED_EXCEPTION(ServiceUnavailableException, ServerException, status);
KOR_CODED_EXCEPTION(DuplicatedHardwareIDException, ServerException, status);
KOR_CODED_EXCEPTION(ContentPendingException, ServerException, status);
KOR_CODED_EXCEPTION(TooManyRequestsException, ServerException, status);
KOR_CODED_EXCEPTION(ServerDownException, ServerException, status);
KOR_CODED_EXCEPTION(RegistrationRequiredException, ServerException, status);
KOR_CODED_EXCEPTION(InternalServerException, ServerException, status);
KOR_CODED_EXCEPTION(RequestNotSupportException, ServerException, status);

}  // namespace http

#undef KOR_NAMED_EXCEPTION
#undef KOR_CODED_EXCEPTION
