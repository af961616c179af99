// Content types (a content class, a media type and the MIME type and
// subtype names) and ordered lists of distinct content types. Both are
// handles over reference-counted implementations; copies share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/foundation/refcounted.h"
#include "decomposer/foundation/status.h"

namespace DecTyper {

using foundation::Status;

enum ContentClass : uint32_t {
  CONTENT_CLASS_NONE = 0,
  CONTENT_CLASS_EXECUTABLE = 1,
  CONTENT_CLASS_MEDIA = 2,
  CONTENT_CLASS_DOCUMENT = 3,
  CONTENT_CLASS_CONTAINER = 4,
};

enum MediaType : uint32_t {
  MEDIA_TYPE_NONE = 0,
  MEDIA_TYPE_APPLICATION = 1,
  MEDIA_TYPE_AUDIO = 2,
  MEDIA_TYPE_IMAGE = 3,
  MEDIA_TYPE_MESSAGE = 4,
  MEDIA_TYPE_MODEL = 5,
  MEDIA_TYPE_TEXT = 6,
  MEDIA_TYPE_VIDEO = 7,
  MEDIA_TYPE_X = 8,
  MEDIA_TYPE_BINARY = 9,
};

// Numbers of class and type names, compared without regard to case.
uint32_t ContentClassFromName(const char* name);
uint32_t MediaTypeFromName(const char* name);

class ContentTypeImpl;

class ContentType {
 public:
  ContentType() = default;
  // A null text leaves that name empty; a handle whose implementation
  // cannot be made stays empty.
  ContentType(uint32_t contentClass, uint32_t mediaType, const char* typeName, const char* subtypeName);
  ContentType(const ContentType& other);
  ContentType& operator=(const ContentType& other);
  virtual ~ContentType();

  virtual Status GetMediaType(uint32_t& mediaType) const;
  virtual Status GetTypeName(const char*& name) const;
  virtual Status GetSubtypeName(const char*& name) const;
  virtual uint32_t GetContentClass() const;

  bool IsEmpty() const { return impl_ == nullptr; }
  bool operator==(const ContentType& other) const;
  bool operator!=(const ContentType& other) const { return !(*this == other); }
  // "type/subtype", or "" for an empty handle.
  std::string MimeText() const;

 private:
  ContentTypeImpl* impl_ = nullptr;
};

class ContentTypeImpl : public ContentType, public foundation::ReferenceCounted {
 public:
  ContentTypeImpl(uint32_t contentClass, uint32_t mediaType, const char* typeName, const char* subtypeName);

  Status GetMediaType(uint32_t& mediaType) const override;
  Status GetTypeName(const char*& name) const override;
  Status GetSubtypeName(const char*& name) const override;
  uint32_t GetContentClass() const override { return contentClass_; }
  // Two operations nothing calls: one always fails, one always succeeds.
  virtual Status GetReserved() const;
  virtual Status SetReserved();

  void SetContentClass(uint32_t value) { contentClass_ = value; }
  void SetMediaType(uint32_t value) { mediaType_ = value; }
  void SetTypeName(const char* name) { typeName_ = name ? name : ""; }
  void SetSubtypeName(const char* name) { subtypeName_ = name ? name : ""; }

 private:
  friend class ContentType;
  uint32_t contentClass_;
  uint32_t mediaType_;
  std::string typeName_;
  std::string subtypeName_;
};

class ContentTypeListImpl;

class ContentTypeList {
 public:
  ContentTypeList() = default;
  ContentTypeList(const ContentTypeList& other);
  ContentTypeList& operator=(const ContentTypeList& other);
  virtual ~ContentTypeList();

  virtual uint32_t Count() const;
  virtual Status Get(uint32_t index, ContentType& out) const;
  // Appends a shared copy unless an equal content type is present.
  virtual Status Add(const ContentType& type);

  // Empties the handle (the list it held lives on in other handles).
  void Reset();

 private:
  ContentTypeListImpl* impl_ = nullptr;
};

class ContentTypeListImpl : public ContentTypeList, public foundation::ReferenceCounted {
 public:
  uint32_t Count() const override { return static_cast<uint32_t>(entries_.size()); }
  Status Get(uint32_t index, ContentType& out) const override;
  Status Add(const ContentType& type) override;

 private:
  std::vector<ContentType> entries_;
};

// The content type of data nothing matched.
ContentType UnknownContentType();

}  // namespace DecTyper
