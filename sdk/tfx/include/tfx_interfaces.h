// The update engine's side of the definitions callback contract: its
// identifiers, notification keys and events, the callback interface it
// drives, and the three engine objects the callback reads and makes, each in
// its fixed slot order (declaration order is table order). Slots the
// callback never calls are placeholders that keep the positions.
#pragma once

#include <cstdint>

#include "sdk/cx/include/cx_interfaces.h"

namespace tfx {

// {3CA18B8F-1AD4-46A4-870F-BDB44B0D9810}
inline constexpr _KORCXGUID IID_CallbackHandler =
    {0x3CA18B8F, 0x1AD4, 0x46A4, {0x87, 0x0F, 0xBD, 0xB4, 0x4B, 0x0D, 0x98, 0x10}};
// {B2E594A6-79B3-46ED-A878-392BE380AFFF}
inline constexpr _KORCXGUID IID_Component =
    {0xB2E594A6, 0x79B3, 0x46ED, {0xA8, 0x78, 0x39, 0x2B, 0xE3, 0x80, 0xAF, 0xFF}};
// {87D62319-7020-4835-AC94-D9A4B6A22D3F}
inline constexpr _KORCXGUID IID_SequenceData =
    {0x87D62319, 0x7020, 0x4835, {0xAC, 0x94, 0xD9, 0xA4, 0xB6, 0xA2, 0x2D, 0x3F}};
// {A599620A-C0C0-4769-9D2C-E70EFF03E753}
inline constexpr _KORCXGUID IID_PackageUpdateInfo =
    {0xA599620A, 0xC0C0, 0x4769, {0x9D, 0x2C, 0xE7, 0x0E, 0xFF, 0x03, 0xE7, 0x53}};
// The class the definitions callback library serves.
// {94995643-164E-4EE6-8A7D-0E7B5B2B6695}
inline constexpr _KORCXGUID OBJID_DEFSCALLBACK =
    {0x94995643, 0x164E, 0x4EE6, {0x8A, 0x7D, 0x0E, 0x7B, 0x5B, 0x2B, 0x66, 0x95}};

// Keys of a notification's key-value collection (interface objects).
enum CallbackKey : uint32_t {
  ComponentInputCallbackKey = 1,
  SequenceDataListInputCallbackKey = 3,
  PackageUpdateInfoInputCallbackKey = 4,
  MetaDataInputCallbackKey = 6,
  ComponentInfoOutputCallbackKey = 12,
  SequenceDataListOutputCallbackKey = 13,
};

enum CallbackEvent : int32_t {
  ComponentSyncEvent = 0,
  PreSessionEvent = 1,
  PostSessionEvent = 2,
  PrePackageEvent = 3,
  PostPackageEvent = 4,
};

class ICallbackHandler : public cx::IKorBase {
 public:
  virtual KORCXRESULT OnNotify(int32_t event, cx::IKeyValueCollection* collection) = 0;  // 3

 protected:
  ~ICallbackHandler() = default;
};

// A component of an update session. The three object properties and the
// numeric property are only copied by the callback.
class IComponent : public cx::IKorBase {
 public:
  virtual const _KORCXGUID* GetId() const = 0;                       // 3
  virtual void SetId(const _KORCXGUID* id) = 0;                      // 4
  virtual bool GetProperty1(cx::IKorBase** out) const = 0;           // 5
  virtual void Placeholder6() = 0;                                   // 6
  virtual void Placeholder7() = 0;                                   // 7
  virtual void Placeholder8() = 0;                                   // 8
  virtual bool SetProperty1(cx::IKorBase* value) = 0;                // 9
  virtual bool GetProperty2(cx::IKorBase** out) const = 0;           // 10
  virtual void Placeholder11() = 0;                                  // 11
  virtual void Placeholder12() = 0;                                  // 12
  virtual void Placeholder13() = 0;                                  // 13
  virtual bool SetProperty2(cx::IKorBase* value) = 0;                // 14
  virtual void Placeholder15() = 0;                                  // 15
  virtual const char* GetVersionText() const = 0;                    // 16
  virtual void Placeholder17() = 0;                                  // 17
  virtual void Placeholder18() = 0;                                  // 18
  virtual bool SetVersion(cx::IString* version) = 0;                 // 19
  virtual bool GetProperty3(cx::IKorBase** out) const = 0;           // 20
  virtual void Placeholder21() = 0;                                  // 21
  virtual void Placeholder22() = 0;                                  // 22
  virtual void Placeholder23() = 0;                                  // 23
  virtual bool SetProperty3(cx::IKorBase* value) = 0;                // 24
  virtual uint32_t GetNumber() const = 0;                            // 25
  virtual void SetNumber(uint32_t value) = 0;                        // 26

 protected:
  ~IComponent() = default;
};

// One sequence of a component: its identifier, a name and a number.
class ISequenceData : public cx::IKorBase {
 public:
  virtual const _KORCXGUID* GetId() const = 0;        // 3
  virtual void SetId(const _KORCXGUID* id) = 0;       // 4
  virtual const char* GetName() const = 0;            // 5
  virtual void Placeholder6() = 0;                    // 6
  virtual void Placeholder7() = 0;                    // 7
  virtual void Placeholder8() = 0;                    // 8
  virtual bool SetName(cx::IString* name) = 0;        // 9
  virtual uint64_t GetSequenceNumber() const = 0;     // 10
  virtual void SetSequenceNumber(uint64_t value) = 0; // 11

 protected:
  ~ISequenceData() = default;
};

// What the engine knows of the package it downloaded.
class IPackageUpdateInfo : public cx::IKorBase {
 public:
  virtual void Placeholder3() = 0;                                        // 3
  virtual bool GetPackageSequenceData(ISequenceData** out) const = 0;     // 4
  virtual void Placeholder5() = 0;                                        // 5
  virtual const char* GetUpdtFileName() const = 0;                        // 6

 protected:
  ~IPackageUpdateInfo() = default;
};

}  // namespace tfx
