// Puts the calling thread in a locale for the span of a test.
#pragma once

#include <locale.h>

namespace testkit {

class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : locale_(newlocale(LC_ALL_MASK, name, nullptr)) {
    if (locale_) previous_ = uselocale(locale_);
  }
  ~ScopedLocale() {
    if (locale_) {
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool ok() const { return locale_ != nullptr; }

 private:
  locale_t locale_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

}  // namespace testkit
