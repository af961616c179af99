// Typed reads of the objects a collection holds: each asks the stored
// object for one interface and hands it back with a reference of its own
// (the caller releases it), or null when there is no object or it is of
// another kind.
#pragma once

#include "sdk/cx/include/cx_ids.h"
#include "sdk/cx/include/cx_interfaces.h"

namespace cx {

// `object` (null allowed) as interface `iid`; the reference the object came
// with is released either way.
template <class I>
I* TakeObjectAs(IKorBase* object, const _KORCXGUID& iid) {
  if (!object) return nullptr;
  I* typed = nullptr;
  if (object->QueryInterface(iid, reinterpret_cast<void**>(&typed)) < 0) typed = nullptr;
  object->Release();
  return typed;
}

// The object under `key` of a key-value collection, as interface `iid`.
template <class I>
I* KeyedObjectAs(IKeyValueCollection* collection, unsigned key, const _KORCXGUID& iid) {
  IKorBase* object = nullptr;
  if (!collection || !collection->HasValue(key) || !collection->GetValue(key, object)) return nullptr;
  return TakeObjectAs<I>(object, iid);
}

// The index-value collection under `key`.
inline IIndexValueCollection* KeyedListOf(IKeyValueCollection* collection, unsigned key) {
  return KeyedObjectAs<IIndexValueCollection>(collection, key, IID_IndexValueCollection);
}

// The item at `index` of an index-value collection, as interface `iid`.
template <class I>
I* IndexedObjectAs(IIndexValueCollection* list, unsigned index, const _KORCXGUID& iid) {
  IKorBase* object = nullptr;
  if (!list || !list->GetValue(index, object)) return nullptr;
  return TakeObjectAs<I>(object, iid);
}

}  // namespace cx
