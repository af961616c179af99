// The file typer: which content types do the bytes of a data source match?
// The definitions' index narrows the candidates to the content types whose
// first pattern can match the bytes at a handful of offsets; each candidate
// is then tested rule by rule. The answer lists the matching content types
// in index order, or the single "unknown" content type.
#pragma once

#include <cstdint>

#include "decomposer/datasource/datasource.h"
#include "decomposer/foundation/refcounted.h"
#include "decomposer/typer/contenttype.h"
#include "decomposer/typer/typerdef.h"

namespace DecTyper {

class TyperImpl;

class Typer {
 public:
  Typer() = default;
  Typer(const Typer& other);
  Typer& operator=(const Typer& other);
  virtual ~Typer();

  // Every content type the definitions know, each distinct one once.
  virtual Status GetContentTypes(ContentTypeList& list) const;
  virtual Status Identify(const dataSource::DataSource& data, ContentTypeList& list) const;

  bool IsEmpty() const { return impl_ == nullptr; }

 private:
  friend Status CreateTyper(const TyperDefinition& definitions, Typer& out);
  TyperImpl* impl_ = nullptr;
};

class TyperImpl : public Typer, public foundation::ReferenceCounted {
 public:
  explicit TyperImpl(const TyperDefinition& definitions) : definitions_(definitions) {}

  Status GetContentTypes(ContentTypeList& list) const override;
  Status Identify(const dataSource::DataSource& data, ContentTypeList& list) const override;

 private:
  TyperDefinition definitions_;
};

Status CreateTyper(const TyperDefinition& definitions, Typer& out);

}  // namespace DecTyper
