// The static XML binding of the link's documents. A node type is a plain
// struct that derives from util::AttributeList<T, V> for each value type V
// of its attributes; its element name is util::Node<T>::tag_ and its
// attribute tables util::AttributeList<T, V>::elements_, all filled once when
// the library is loaded. Generic routines walk the tables; each node type
// with children has hand-written Visit overloads (found by argument-
// dependent lookup in the model's namespace) that walk its children in
// document order.
//
// Writing: a node's set attributes go out 32-bit numbers first, then 64-bit
// numbers, then strings (a node may ask for strings first), each in table
// order. Reading: strings, then 32-bit, then 64-bit numbers. Only attributes
// whose isSet flag is true are written; reading never fails on a missing
// element or attribute.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "bexutil/xml.h"
#include "comm/store/exceptions.h"

namespace util {

template <typename V>
struct AttributeValue {
  AttributeValue() : value(), isSet(false) {}
  explicit AttributeValue(V initial) : value(std::move(initial)), isSet(false) {}
  void Set(V v) {
    value = std::move(v);
    isSet = true;
  }
  V value;
  bool isSet;
};

template <typename T, typename V>
struct AttributeElement {
  AttributeValue<V> T::*member;  // null ends a table
  const char* name;
  int textAccessor;
};

template <typename T>
struct Node {
  static const std::string tag_;
};

template <typename T, typename V>
struct AttributeList {
  static const AttributeElement<T, V> elements_[];
};

// A node type whose strings are written before its numbers.
template <typename T>
struct WritesStringsFirst : std::false_type {};

namespace xmlVisitorHelpers {

template <typename T>
struct ConvertToXML {
  const T& node;
  XMLNode& element;
};
template <typename T>
struct ConvertFromXML {
  T& node;
  const XMLNode& element;
};
template <typename T>
struct NodeExists {
  const T& node;
  bool& result;
};

template <typename T, typename V>
constexpr bool HasList = std::is_base_of_v<AttributeList<T, V>, T>;

template <typename T, typename V>
void AddList(const T& node, XMLNode& element) {
  if constexpr (HasList<T, V>) {
    for (const auto* e = AttributeList<T, V>::elements_; e->member; ++e) {
      const AttributeValue<V>& attribute = node.*(e->member);
      if (attribute.isSet) element.SetAttribute(e->name, attribute.value);
    }
  }
}

template <typename T, typename V>
void ExtractList(T& node, const XMLNode& element) {
  if constexpr (HasList<T, V>) {
    for (const auto* e = AttributeList<T, V>::elements_; e->member; ++e) {
      AttributeValue<V>& attribute = node.*(e->member);
      if constexpr (std::is_same_v<V, std::string>) {
        if (!element.FindAttribute(e->name, attribute.value)) continue;
      } else {
        if (!element.AttributeExists(e->name)) continue;
        if constexpr (std::is_same_v<V, int>) attribute.value = element.GetIntegerAttribute(e->name);
        if constexpr (std::is_same_v<V, long long>) attribute.value = element.GetInt64Attribute(e->name);
      }
      attribute.isSet = true;
    }
  }
}

template <typename T, typename V>
bool AnySetIn(const T& node) {
  if constexpr (HasList<T, V>) {
    for (const auto* e = AttributeList<T, V>::elements_; e->member; ++e)
      if ((node.*(e->member)).isSet) return true;
  }
  return false;
}

template <typename T>
void AddStringAttributeList(const T& node, XMLNode& element) { AddList<T, std::string>(node, element); }
template <typename T>
void AddInt32AttributeList(const T& node, XMLNode& element) { AddList<T, int>(node, element); }
template <typename T>
void AddInt64AttributeList(const T& node, XMLNode& element) { AddList<T, long long>(node, element); }
template <typename T>
void ExtractStringAttributeList(T& node, const XMLNode& element) { ExtractList<T, std::string>(node, element); }
template <typename T>
void ExtractInt32AttributeList(T& node, const XMLNode& element) { ExtractList<T, int>(node, element); }
template <typename T>
void ExtractInt64AttributeList(T& node, const XMLNode& element) { ExtractList<T, long long>(node, element); }

template <typename T>
void AddAttributes(const T& node, XMLNode& element) {
  if constexpr (WritesStringsFirst<T>::value) AddStringAttributeList(node, element);
  AddInt32AttributeList(node, element);
  AddInt64AttributeList(node, element);
  if constexpr (!WritesStringsFirst<T>::value) AddStringAttributeList(node, element);
}

template <typename T>
void ExtractAttributes(T& node, const XMLNode& element) {
  ExtractStringAttributeList(node, element);
  ExtractInt32AttributeList(node, element);
  ExtractInt64AttributeList(node, element);
}

template <typename T>
bool AnyAttributeSet(const T& node) {
  return AnySetIn<T, std::string>(node) || AnySetIn<T, int>(node) || AnySetIn<T, long long>(node);
}

// Defaults for node types without children: nothing to visit, and an
// optional child is written when flagged or when an attribute is set.
template <typename T>
void Visit(ConvertToXML<T>&) {}
template <typename T>
void Visit(ConvertFromXML<T>&) {}
template <typename T>
void Visit(NodeExists<T>& v) {
  v.result = v.node.exists || AnyAttributeSet(v.node);
}

template <typename T>
bool ShouldWrite(const T& node) {
  bool result = false;
  NodeExists<T> visitor{node, result};
  Visit(visitor);
  return result;
}

// One element for a node: attributes, then its own children.
template <typename T>
void WriteElement(const T& node, XMLNode& element) {
  AddAttributes(node, element);
  ConvertToXML<T> visitor{node, element};
  Visit(visitor);
}

template <typename T>
void ReadElement(T& node, const XMLNode& element) {
  ExtractAttributes(node, element);
  ConvertFromXML<T> visitor{node, element};
  Visit(visitor);
}

// An optional single child.
template <typename T>
void WriteChild(const T& child, XMLNode& parent) {
  if (!ShouldWrite(child)) return;
  XMLNode element = parent.AddChild(Node<T>::tag_);
  WriteElement(child, element);
}

template <typename T>
void ReadChild(T& child, const XMLNode& parent) {
  XMLNode element = parent.GetChild(Node<T>::tag_);
  ReadElement(child, element);
  if (element) child.exists = true;
}

// A repeated child: every entry, whatever its flags.
template <typename T>
void WriteList(const std::vector<T>& list, XMLNode& parent) {
  for (const T& item : list) {
    XMLNode element = parent.AddChild(Node<T>::tag_);
    WriteElement(item, element);
  }
}

template <typename T>
void ReadList(std::vector<T>& list, const XMLNode& parent) {
  for (XMLNode element = parent.GetChild(Node<T>::tag_); element; element = element.GetNext(Node<T>::tag_)) {
    T item;
    ReadElement(item, element);
    list.push_back(std::move(item));
  }
}

}  // namespace xmlVisitorHelpers

// Writes the model into an empty document.
template <typename T>
void Convert(const T& model, XMLDoc& doc) {
  XMLNode root = doc.SetRoot(Node<T>::tag_);
  xmlVisitorHelpers::WriteElement(model, root);
}

// Reads a document into a freshly constructed model; another root element
// raises XMLRootNodeMismatchException and leaves the model untouched.
template <typename T>
void Convert(const XMLDoc& doc, T& model) {
  XMLNode root = doc.GetRoot();
  if (!root || root.GetName() != Node<T>::tag_) throw XMLRootNodeMismatchException();
  xmlVisitorHelpers::ReadElement(model, root);
}

// The model's serialisation, as ToStream gives it.
template <typename T>
std::string ToText(const T& model) {
  XMLNewDoc doc;
  Convert(model, doc);
  return doc.ToStream();
}

}  // namespace util

// Declarations of one node type's binding data, for a model's header (used
// inside namespace util).
#define KOR_XML_TAG(T) \
  template <>          \
  const std::string Node<T>::tag_;
#define KOR_XML_ATTRS(T, V) \
  template <>               \
  const AttributeElement<T, V> AttributeList<T, V>::elements_[];
