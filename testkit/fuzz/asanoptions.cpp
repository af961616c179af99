// The sanitizer options every fuzz program starts with (ASAN_OPTIONS still
// overrides them).
//
// Our shared libraries (libKoLog, libbex-cve) carry their own copy of the
// static base library, as do the programs that link them; the dynamic linker
// binds both copies to one definition, yet the strictest one-definition check
// reports every such pair. Level 1 still reports two definitions of different
// sizes, the case that is a real fault.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=1"; }
