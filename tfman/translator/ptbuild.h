// The translator is compiled once per plug-in build ("tf": the content-update
// plug-in, "sb": the scan broker), each with its own tables and its own
// element stack. Every name of one build lives in an inline namespace named
// after the build (PT_BUILD_NS, set by the build), so the documented names
// (PolicyTranslator::XMLtoGRC, ...) hold inside a build and both builds can
// be linked into one program (korpolicy) without their symbols meeting.
#pragma once

#ifndef PT_BUILD_NS
#error "PT_BUILD_NS (tf or sb) must be defined by the build"
#endif

#define PT_NAMESPACE_BEGIN \
  namespace PolicyTranslator { \
  inline namespace PT_BUILD_NS {
#define PT_NAMESPACE_END \
  } \
  }
