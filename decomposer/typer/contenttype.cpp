/*
 * Content types and lists of them are counted implementation objects behind small handles: copying
 * a handle adds a reference, destroying it gives one back. Queries on a handle go through a
 * virtual call to the override in the implementation class, which itself derives from the handle
 * class. An empty handle answers with an uninitialized status, class 0, count 0 or an empty text.
 * A list creates its implementation on the first Add and keeps distinct entries in the order they
 * came. Class and media names become numbers by their position in fixed tables.
 */
#include "decomposer/typer/contenttype.h"

#include <strings.h>

#include <new>

namespace DecTyper {

using foundation::MakeStatus;

namespace {

// Entry 0 stands for no match, so the search starts at 1; a null, empty or unknown name gives 0.
// With the media table, "IMAGE" stops at index 3, which is MEDIA_TYPE_IMAGE.
uint32_t Lookup(const char* name, const char* const* names, uint32_t count) {
  if (!name) return 0;
  for (uint32_t i = 1; i < count; ++i)
    if (strcasecmp(name, names[i]) == 0) return i;
  return 0;
}

}  // namespace

uint32_t ContentClassFromName(const char* name) {
  // The order must follow the ContentClass values, because the index found is returned as the
  // number.
  static const char* const kNames[] = {"", "executable", "media", "document", "container"};
  return Lookup(name, kNames, 5);
}

uint32_t MediaTypeFromName(const char* name) {
  static const char* const kNames[] = {"",     "application", "audio", "image", "message",
                                       "model", "text",        "video", "x",     "binary"};
  // The count passed must equal the table's length; a new media type needs its name, its enum
  // value and this count changed together.
  return Lookup(name, kNames, 10);
}

// --- Content type ---------------------------------------------------------------

ContentType::ContentType(uint32_t contentClass, uint32_t mediaType, const char* typeName, const char* subtypeName) {
  try {
    // Allocation or the string copies may throw; the handler then leaves an empty handle instead
    // of passing the exception on.
    impl_ = new ContentTypeImpl(contentClass, mediaType, typeName, subtypeName);
    impl_->AddRef();
  } catch (...) {
    impl_ = nullptr;
  }
}

ContentType::ContentType(const ContentType& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

ContentType& ContentType::operator=(const ContentType& other) {
  // Covers self-assignment and handles that already share; past this point one object gains a
  // reference and a different one loses its own.
  if (impl_ == other.impl_) return *this;
  if (other.impl_) other.impl_->AddRef();
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  return *this;
}

ContentType::~ContentType() {
  if (impl_) impl_->Release();
}

Status ContentType::GetMediaType(uint32_t& mediaType) const {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "T_ID1");
  return impl_->GetMediaType(mediaType);
}

Status ContentType::GetTypeName(const char*& name) const {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "T_ID2");
  return impl_->GetTypeName(name);
}

Status ContentType::GetSubtypeName(const char*& name) const {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "T_ID3");
  return impl_->GetSubtypeName(name);
}

uint32_t ContentType::GetContentClass() const { return impl_ ? impl_->GetContentClass() : 0; }

bool ContentType::operator==(const ContentType& other) const {
  // Two empty handles are equal, an empty and a filled one are not. Otherwise both numbers and
  // both names must agree, the names with regard to case.
  if (impl_ == other.impl_) return true;
  if (!impl_ || !other.impl_) return false;
  return impl_->mediaType_ == other.impl_->mediaType_ && impl_->contentClass_ == other.impl_->contentClass_ &&
         impl_->typeName_ == other.impl_->typeName_ && impl_->subtypeName_ == other.impl_->subtypeName_;
}

std::string ContentType::MimeText() const {
  if (!impl_) return "";
  return impl_->typeName_ + "/" + impl_->subtypeName_;
}

ContentTypeImpl::ContentTypeImpl(uint32_t contentClass, uint32_t mediaType, const char* typeName,
                                 const char* subtypeName)
    : contentClass_(contentClass),
      mediaType_(mediaType),
      typeName_(typeName ? typeName : ""),
      subtypeName_(subtypeName ? subtypeName : "") {}

Status ContentTypeImpl::GetMediaType(uint32_t& mediaType) const {
  mediaType = mediaType_;
  return Status();
}

Status ContentTypeImpl::GetTypeName(const char*& name) const {
  // The pointer goes into the implementation's own string: it holds only while some handle keeps
  // that object alive and the name is not set again.
  name = typeName_.c_str();
  return Status();
}

Status ContentTypeImpl::GetSubtypeName(const char*& name) const {
  name = subtypeName_.c_str();
  return Status();
}

Status ContentTypeImpl::GetReserved() const { return MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr); }
Status ContentTypeImpl::SetReserved() { return Status(); }

ContentType UnknownContentType() { return ContentType(CONTENT_CLASS_NONE, MEDIA_TYPE_NONE, "unknown", "unknown"); }

// --- Lists ------------------------------------------------------------------------

ContentTypeList::ContentTypeList(const ContentTypeList& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

ContentTypeList& ContentTypeList::operator=(const ContentTypeList& other) {
  if (impl_ == other.impl_) return *this;
  if (other.impl_) other.impl_->AddRef();
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  return *this;
}

ContentTypeList::~ContentTypeList() { Reset(); }

// Clearing the pointer after the release lets the handle be reset again, destroyed or filled anew.
void ContentTypeList::Reset() {
  if (impl_) impl_->Release();
  impl_ = nullptr;
}

uint32_t ContentTypeList::Count() const { return impl_ ? impl_->Count() : 0; }

Status ContentTypeList::Get(uint32_t index, ContentType& out) const {
  if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_UNINITIALIZED, "T_ID4");
  return impl_->Get(index, out);
}

Status ContentTypeList::Add(const ContentType& type) {
  // Copies share a list only once it exists: a copy taken from an empty handle stays empty when
  // the original later gets its first entry.
  if (!impl_) {
    impl_ = new (std::nothrow) ContentTypeListImpl();
    if (!impl_) return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "T_ID5");
    impl_->AddRef();
  }
  return impl_->Add(type);
}

Status ContentTypeListImpl::Get(uint32_t index, ContentType& out) const {
  if (index >= entries_.size()) return MakeStatus(foundation::SYSTEM_STATUS_INDEX_OUT_OF_RANGE, nullptr);
  out = entries_[index];
  return Status();
}

Status ContentTypeListImpl::Add(const ContentType& type) {
  try {
    // A duplicate also returns OK, so a caller that needs to know whether the list grew must
    // compare Count before and after.
    for (const ContentType& e : entries_)
      if (e == type) return Status();
    entries_.push_back(type);
  } catch (const std::bad_alloc&) {
    return MakeStatus(foundation::SYSTEM_STATUS_OUT_OF_MEMORY, "T_ID5");
  } catch (const Status& s) {
    return s;
  }
  return Status();
}

}  // namespace DecTyper
