// Definitions of node types' binding data, for a model's source file (used
// inside namespace util).
#pragma once

#define KOR_XML_TAG_DEF(T, name) \
  template <>                    \
  const std::string Node<T>::tag_ = name;
#define KOR_XML_A(T, m) {&T::m, #m, 0}
#define KOR_XML_END {nullptr, nullptr, 0}
#define KOR_XML_TABLE(T, V) \
  template <>               \
  const AttributeElement<T, V> AttributeList<T, V>::elements_[]
