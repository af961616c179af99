// The interfaces of the component contract, each in its fixed slot order
// (declaration order is table order under the Itanium ABI). Interfaces have
// no destructor entries: objects die through Release.
#pragma once

#include <cstdint>

#include "sdk/cx/include/cx_ids.h"
#include "sdk/cx/include/cx_types.h"

namespace cx {

// Root of all the interfaces here. It takes table slots 0 to 2, so the first method of an
// interface derived directly from it is in slot 3. The methods are const so that references can be
// counted through a const pointer.
class IKorBase {
 public:
  // The result is untyped, and iid alone decides which table it points to. A caller must cast it
  // to the interface it asked for, or its calls go through the wrong slots.
  virtual KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const = 0;
  virtual int32_t AddRef() const = 0;
  virtual int32_t Release() const = 0;

 protected:
  // Protected and not virtual: deleting through an interface pointer does not compile, and the
  // table gets no destructor entries that would shift the slots.
  ~IKorBase() = default;
};

class IKorFactory : public IKorBase {
 public:
  // Slot 3. There is no class id, so a factory object has to know by itself what it creates.
  virtual KORCXRESULT CreateInstance(const _KORCXGUID& iid, void** out) = 0;

 protected:
  ~IKorFactory() = default;
};

// Needed because the next interface takes a pointer to this type before its definition.
class IModuleLifetimeMgr;

class IKorFactory2 : public IKorFactory {
 public:
  using IKorFactory::CreateInstance;
  // Slot 4, after the inherited form, so code that knows only IKorFactory still works with this
  // table. Without the using declaration this overload would hide the two-argument one.
  virtual KORCXRESULT CreateInstance(const _KORCXGUID& iid, void** out, IModuleLifetimeMgr* manager) = 0;

 protected:
  ~IKorFactory2() = default;
};

// Implemented by a host outside the system. The component model calls only
// UnlockModule (entry 10) and LockModule (entry 11); the entries between
// belong to the host.
class IModuleLifetimeMgr : public IKorBase {
 public:
  // This entry and the five after it hold slots 3 to 8. They have to stay even though nothing here
  // calls them, since removing one would move the two module methods.
  virtual KORCXRESULT HostEntry3() = 0;
  virtual KORCXRESULT HostEntry4() = 0;
  virtual KORCXRESULT HostEntry5() = 0;
  virtual KORCXRESULT HostEntry6() = 0;
  virtual KORCXRESULT HostEntry7() = 0;
  virtual KORCXRESULT HostEntry8() = 0;
  // Slot 9 when counted from 0, with LockModule in slot 10. Unlock comes before Lock in the table,
  // and swapping the two would compile but reverse their effect.
  virtual KORCXRESULT UnlockModule(const void* module) = 0;
  virtual KORCXRESULT LockModule(const void* module) = 0;

 protected:
  ~IModuleLifetimeMgr() = default;
};

// Copy changes the object it is called on and takes a const source; Clone is const and hands out
// an object through its parameter.
class IClone : public IKorBase {
 public:
  virtual bool Copy(const IKorBase* source) = 0;
  // The reference binds only to a variable of type IKorBase* itself, not to a pointer to a derived
  // interface.
  virtual bool Clone(IKorBase*& out) const = 0;

 protected:
  ~IClone() = default;
};

// Takes slots 3 to 8. Sizes and positions have 64 bits and come back through references, because
// the return value carries only success or failure.
class IStream : public IKorBase {
 public:
  virtual bool GetSize(uint64_t& size) const = 0;
  virtual bool SetSize(uint64_t size) = 0;
  virtual bool GetPosition(uint64_t& position) const = 0;
  virtual bool SetPosition(uint64_t position) = 0;
  // The count has 32 bits, so a transfer of 4 GiB or more must be split. Neither Write nor Read
  // has a way to report how many bytes were moved.
  virtual bool Write(const void* data, uint32_t count) = 0;
  virtual bool Read(void* data, uint32_t count) = 0;

 protected:
  ~IStream() = default;
};

// Continues IStream's table with slots 9 to 13, so a file stream can be passed wherever an IStream
// is expected.
class IFileStream : public IStream {
 public:
  // The two overloads differ only in character type and have slots of their own, 9 and 10. A
  // literal nullptr as path is ambiguous and does not compile.
  virtual int OpenFile(const char* path, int mode) = 0;
  virtual int OpenFile(const wchar_t* path, int mode) = 0;
  virtual bool CloseFile() = 0;
  virtual bool Attach(int fd) = 0;
  virtual int Detach() = 0;

 protected:
  ~IFileStream() = default;
};

// Its one method has slot 9, the same as the first OpenFile of IFileStream, so a pointer cast to
// the wrong one of the two calls an unrelated method.
class IMemoryStream : public IStream {
 public:
  virtual bool Reserve(uint32_t size) = 0;

 protected:
  ~IMemoryStream() = default;
};

// Holds slots 3 to 11, with separate entries for narrow and wide text. Both sides of a call must
// be built with the same width of wchar_t.
class IString : public IKorBase {
 public:
  virtual void Free() = 0;
  virtual int32_t GetType() const = 0;
  virtual uint32_t GetLength() const = 0;
  virtual const char* GetStringA() const = 0;
  virtual bool SetStringA(const char* text) = 0;
  // Slot 8, apart from SetStringA in slot 7; the wide overload of the same name is in slot 11. The
  // argument type picks the slot at compile time.
  virtual bool SetString(const char* text) = 0;
  virtual const wchar_t* GetStringW() const = 0;
  virtual bool SetStringW(const wchar_t* text) = 0;
  virtual bool SetString(const wchar_t* text) = 0;

 protected:
  ~IString() = default;
};

// Resembles IString but is not interchangeable with it: slot 4 is GetLength here and GetType
// there.
class IUTF8String : public IKorBase {
 public:
  virtual void Free() = 0;
  virtual uint32_t GetLength() const = 0;
  virtual const char* GetString() const = 0;
  virtual bool SetString(const char* text) = 0;
  // The caller states the length, while the form above has only the terminator to go by.
  virtual bool SetString(const char* text, uint32_t length) = 0;
  // The wide length is separate because the same text can differ in size: U+00E9 takes two bytes
  // in UTF-8 but one wchar_t.
  virtual uint32_t GetLengthW() const = 0;
  virtual const wchar_t* GetStringW() const = 0;
  virtual bool SetStringW(const wchar_t* text) = 0;
  virtual bool SetStringW(const wchar_t* text, uint32_t length) = 0;

 protected:
  ~IUTF8String() = default;
};

// An object stands for one block of memory, which is why Free, GetSize and GetMemory take no
// argument to select one.
class IMemory : public IKorBase {
 public:
  virtual void* Alloc(uint32_t size) = 0;
  // Takes no old pointer, since the object knows its block. Callers should go on with the address
  // returned here, not with one they kept.
  virtual void* ReAlloc(uint32_t size) = 0;
  virtual void Free() = 0;
  virtual uint32_t GetSize() const = 0;
  virtual void* GetMemory() const = 0;
  virtual void* SetMemory(const void* source, uint32_t length) = 0;

 protected:
  ~IMemory() = default;
};

// Works on any IStream, whether file or memory. The size has 64 bits, as in IStream::SetSize, so
// it can be handed on without narrowing.
class ISerialize : public IKorBase {
 public:
  virtual bool GetSerializedSize(uint64_t* size) = 0;
  virtual bool Save(IStream* stream) = 0;
  virtual bool Load(IStream* stream) = 0;
  virtual bool IsDirty() = 0;
  virtual bool SetDirty(bool dirty) = 0;
  virtual bool GetClassID(_KORCXGUID* id) = 0;

 protected:
  ~ISerialize() = default;
};

// Values of many types under unsigned keys, with overloads in place of one method per type name.
// The numbers at the line ends are table slots counted from 0, after the three of IKorBase. A new
// overload anywhere but at the end would move every slot behind it, here and in the derived
// interfaces.
class IValueCollection : public IKorBase {
 public:
  // The fixed underlying type keeps the result of GetValueType at 32 bits in every module. The
  // numbers are part of the binary contract and cannot be reordered.
  enum ValueType : int32_t {
    eUnknownValue = 0,
    eBoolValue = 1,
    eInt8Value = 2,
    eUInt8Value = 3,
    eInt16Value = 4,
    eUInt16Value = 5,
    eInt32Value = 6,
    eUInt32Value = 7,
    eInt64Value = 8,
    eUInt64Value = 9,
    eDoubleValue = 10,
    eGuidValue = 11,
    eSystemTimeValue = 12,
    eStringValue = 13,
    eWStringValue = 14,
    eBufferValue = 15,
    eVariantValue = 16,
    eInterfaceValue = 17,
  };

  virtual unsigned GetCount() = 0;                                      // 3
  virtual bool HasValue(unsigned key) = 0;                              // 4
  virtual unsigned GetValueSize(unsigned key) = 0;                      // 5
  virtual ValueType GetValueType(unsigned key) = 0;                     // 6
  virtual bool RemoveValue(unsigned key) = 0;                           // 7
  virtual bool RemoveAllValues() = 0;                                   // 8
  virtual bool GetReservedFlag() = 0;                                   // 9
  virtual bool SetReservedFlag(bool flag) = 0;                          // 10
  virtual bool GetCloneObjects() = 0;                                   // 11
  virtual bool SetCloneObjects(bool clone) = 0;                         // 12
  // Getters take a non-const reference, so the variable must have exactly the listed type. A long
  // fits neither int& nor long long&, and a uint64_t that is an unsigned long does not bind to
  // slot 29.
  virtual bool GetValue(unsigned key, bool& value) = 0;                 // 13
  // A pointer whose type has no overload of its own can convert to bool and end up here without an
  // error.
  virtual bool SetValue(unsigned key, bool value) = 0;                  // 14
  virtual bool GetValue(unsigned key, signed char& value) = 0;          // 15
  virtual bool SetValue(unsigned key, signed char value) = 0;           // 16
  virtual bool GetValue(unsigned key, unsigned char& value) = 0;        // 17
  virtual bool SetValue(unsigned key, unsigned char value) = 0;         // 18
  virtual bool GetValue(unsigned key, short& value) = 0;                // 19
  virtual bool SetValue(unsigned key, short value) = 0;                 // 20
  virtual bool GetValue(unsigned key, unsigned short& value) = 0;       // 21
  virtual bool SetValue(unsigned key, unsigned short value) = 0;        // 22
  virtual bool GetValue(unsigned key, int& value) = 0;                  // 23
  virtual bool SetValue(unsigned key, int value) = 0;                   // 24
  virtual bool GetValue(unsigned key, unsigned int& value) = 0;         // 25
  virtual bool SetValue(unsigned key, unsigned int value) = 0;          // 26
  virtual bool GetValue(unsigned key, long long& value) = 0;            // 27
  virtual bool SetValue(unsigned key, long long value) = 0;             // 28
  virtual bool GetValue(unsigned key, unsigned long long& value) = 0;   // 29
  virtual bool SetValue(unsigned key, unsigned long long value) = 0;    // 30
  virtual bool GetValue(unsigned key, double& value) = 0;               // 31
  virtual bool SetValue(unsigned key, double value) = 0;                // 32
  virtual bool GetValue(unsigned key, _KORCXGUID& value) = 0;           // 33
  virtual bool SetValue(unsigned key, const _KORCXGUID& value) = 0;     // 34
  virtual bool GetValue(unsigned key, _SYSTEMTIME& value) = 0;          // 35
  virtual bool SetValue(unsigned key, const _SYSTEMTIME& value) = 0;    // 36
  // A char buffer selects this text form, while an array of unsigned char with the same size
  // argument goes to the raw form in slot 43. Cast to void* to read raw bytes into a char array.
  virtual bool GetValue(unsigned key, char* text, unsigned size) = 0;   // 37
  virtual bool GetValue(unsigned key, char* text, unsigned size, unsigned& needed) = 0;  // 38
  virtual bool SetValue(unsigned key, const char* text) = 0;            // 39
  virtual bool GetValue(unsigned key, wchar_t* text, unsigned size) = 0;  // 40
  virtual bool GetValue(unsigned key, wchar_t* text, unsigned size, unsigned& needed) = 0;  // 41
  virtual bool SetValue(unsigned key, const wchar_t* text) = 0;         // 42
  virtual bool GetValue(unsigned key, void* data, unsigned size) = 0;   // 43
  virtual bool GetValue(unsigned key, void* data, unsigned size, unsigned& needed) = 0;  // 44
  virtual bool SetValue(unsigned key, const void* data, unsigned size) = 0;  // 45
  virtual bool GetValue(unsigned key, _VARIANT& value) = 0;             // 46
  virtual bool SetValue(unsigned key, const _VARIANT& value) = 0;       // 47
  // The variable must be declared as IKorBase*; a pointer to a derived interface does not bind to
  // the reference.
  virtual bool GetValue(unsigned key, IKorBase*& object) = 0;           // 48
  // Derived interface pointers convert to this parameter, and the language prefers that conversion
  // to the one to bool.
  virtual bool SetValue(unsigned key, const IKorBase* object) = 0;      // 49

 protected:
  ~IValueCollection() = default;
};

class IKeyValueCollection : public IValueCollection {
 public:
  // Makes the keys enumerable. With the base interface alone a caller would have to try HasValue
  // on every possible key.
  virtual bool GetKeyAtIndex(unsigned index, unsigned& key) const = 0;  // 50

 protected:
  ~IKeyValueCollection() = default;
};

// Adds values without naming a key. Its own methods begin at slot 50, as does GetKeyAtIndex in
// IKeyValueCollection, so the two tables agree only up to slot 49.
class IIndexValueCollection : public IValueCollection {
 public:
  virtual bool AddValue(bool value) = 0;                 // 50
  virtual bool AddValue(signed char value) = 0;          // 51
  virtual bool AddValue(unsigned char value) = 0;        // 52
  virtual bool AddValue(short value) = 0;                // 53
  virtual bool AddValue(unsigned short value) = 0;       // 54
  virtual bool AddValue(int value) = 0;                  // 55
  virtual bool AddValue(unsigned int value) = 0;         // 56
  virtual bool AddValue(long long value) = 0;            // 57
  virtual bool AddValue(unsigned long long value) = 0;   // 58
  virtual bool AddValue(double value) = 0;               // 59
  virtual bool AddValue(const _GUID& value) = 0;         // 60
  virtual bool AddValue(const _SYSTEMTIME& value) = 0;   // 61
  virtual bool AddValue(const char* text) = 0;           // 62
  virtual bool AddValue(const wchar_t* text) = 0;        // 63
  // The only form with two arguments. If the size is left out, a void pointer can still convert to
  // bool and be added as one.
  virtual bool AddValue(const void* data, unsigned size) = 0;  // 64
  virtual bool AddValue(const _VARIANT& value) = 0;      // 65
  virtual bool AddValue(const IKorBase* object) = 0;     // 66

 protected:
  ~IIndexValueCollection() = default;
};

// Takes no interface id and returns the base type, so any other interface has to be asked for
// through QueryInterface.
typedef IKorBase* (*PFN_KORCX_CREATOR)();

class IInstanceFactory : public IKorBase {
 public:
  // A class id can be bound to a plain function or, in the next slot, to a factory object. A
  // literal nullptr matches both and does not compile.
  virtual KORCXRESULT RegisterFactory(const _KORCXGUID& clsid, PFN_KORCX_CREATOR creator) = 0;
  virtual KORCXRESULT RegisterFactory(const _KORCXGUID& clsid, IKorFactory* factory) = 0;
  virtual KORCXRESULT UnregisterFactory(const _KORCXGUID& clsid) = 0;
  // Unlike IKorFactory::CreateInstance this needs the class id as well. Both ids have the same
  // type, so swapping them compiles.
  virtual KORCXRESULT CreateInstance(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) = 0;

 protected:
  ~IInstanceFactory() = default;
};

}  // namespace cx

// The two exports of every component library.
extern "C" {
// These are pointer types for functions with C linkage, whose names are not mangled and can be
// looked up in a loaded library by plain name.
typedef KORCXRESULT (*PFN_GetCXFactory)(const _KORCXGUID& clsid, void** out);
typedef int32_t (*PFN_GetCXObjectCount)();
}
