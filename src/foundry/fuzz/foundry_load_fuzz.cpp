// libFuzzer target: Load of the five saved classes (string, UTF-8 string,
// memory, key-value and index-value collections) from a memory stream. The
// first input byte picks the class, the rest is the saved form.
#include <cstddef>
#include <cstdint>

#include "src/foundry/instancefactory.h"
#include "src/foundry/ivcimpl.h"
#include "src/foundry/kvcimpl.h"
#include "src/foundry/memoryimpl.h"
#include "src/foundry/streamimpl.h"
#include "src/foundry/stringimpl.h"

extern "C" {
int32_t __ImageBase = 0;
int32_t g_DLLObjectCount = 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nested objects are made through the registry, as in the library.
  cx::Foundation::Static_Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cx::Foundation;
  if (size < 1) return 0;
  static const cx::PFN_KORCX_CREATOR creators[] = {
      &CStringImpl::CreateObject, &CUTF8StringImpl::CreateObject, &CMemoryImpl::CreateObject,
      &CKeyValueCollectionImpl::CreateObject, &CIndexValueCollectionImpl::CreateObject};
  cx::CKorPtr<cx::IKorBase> object;
  object.Attach(creators[data[0] % 5]());
  cx::CKorPtr<cx::ISerialize> serialize;
  if (!object || object->QueryInterface(cx::IID_Serialize, serialize.out()) < 0) return 0;
  CStackObject<CMemoryStreamImpl> stream;
  if (size > 1) stream.Write(data + 1, static_cast<uint32_t>(size - 1));
  stream.SetPosition(0);
  if (serialize->Load(&stream)) {
    // What loaded must save and measure consistently.
    uint64_t counted = 0;
    CStackObject<CMemoryStreamImpl> out;
    if (serialize->GetSerializedSize(&counted) && serialize->Save(&out)) {
      uint64_t written = 0;
      out.GetSize(written);
      if (written != counted) __builtin_trap();
    }
  }
  return 0;
}
