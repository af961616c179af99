// The update engine's interfaces: for the definitions callback, its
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

// ---------------------------------------------------------------------------
// The update engine's session, data store, server and proxy, which the update
// manager plug-in drives.

// {A6D45CDE-59A9-48BE-AE37-916E1EABDC4F}
inline constexpr _KORCXGUID OBJID_UpdateSession =
    {0xA6D45CDE, 0x59A9, 0x48BE, {0xAE, 0x37, 0x91, 0x6E, 0x1E, 0xAB, 0xDC, 0x4F}};
// {8B105856-01B3-4C13-B80A-71655C0B47BF}
inline constexpr _KORCXGUID IID_UpdateSession =
    {0x8B105856, 0x01B3, 0x4C13, {0xB8, 0x0A, 0x71, 0x65, 0x5C, 0x0B, 0x47, 0xBF}};
// {F3FCB7FD-35E0-4C9A-880C-FED5DCDA872D}
inline constexpr _KORCXGUID OBJID_DataStoreAccess =
    {0xF3FCB7FD, 0x35E0, 0x4C9A, {0x88, 0x0C, 0xFE, 0xD5, 0xDC, 0xDA, 0x87, 0x2D}};
// {58E25F81-242D-4830-BC1F-F435DA47B854}
inline constexpr _KORCXGUID IID_DataStoreAccess =
    {0x58E25F81, 0x242D, 0x4830, {0xBC, 0x1F, 0xF4, 0x35, 0xDA, 0x47, 0xB8, 0x54}};
// {AC5A4399-18A4-4452-8CCE-1C267D62AF49}: class and interface id of a server.
inline constexpr _KORCXGUID IID_Server =
    {0xAC5A4399, 0x18A4, 0x4452, {0x8C, 0xCE, 0x1C, 0x26, 0x7D, 0x62, 0xAF, 0x49}};
// {0BA63D0B-F760-4B55-8FF9-1DF447F8F373}: class and interface id of a proxy.
inline constexpr _KORCXGUID IID_Proxy =
    {0x0BA63D0B, 0xF760, 0x4B55, {0x8F, 0xF9, 0x1D, 0xF4, 0x47, 0xF8, 0xF3, 0x73}};
// {9F634534-BAF4-444B-B823-F14C1C80A8FD}: the session parameters' key 101.
inline constexpr _KORCXGUID SessionClientId =
    {0x9F634534, 0xBAF4, 0x444B, {0xB8, 0x23, 0xF1, 0x4C, 0x1C, 0x80, 0xA8, 0xFD}};

// Keys of the session parameters and of the data store's collections.
enum SessionKey : unsigned {
  WorkingPathKey = 100,       // string object: the engine's working directory
  ClientIdKey = 101,          // GUID
  LibraryPathKey = 105,       // string object
  DownloadPathKey = 106,      // string object
  ControlFlagKey = 107,       // unsigned 32-bit, 0 to 2
  CABundlePathKey = 112,      // string object, only when set
  CABundleFileKey = 113,      // string object, only when set
  SettingsRequestKey = 300,   // bool: GetData answers under 400
  ServersKey = 301,           // bool for GetData; index-value collection for SetData and DeleteData
  ProxiesKey = 306,           // the same for proxies
  SettingsAnswerKey = 400,
  ServersAnswerKey = 401,     // index-value collection of servers
  ProxiesAnswerKey = 406,     // index-value collection of proxies
};

// Results of a session's Run besides success (KORCX_S_OK) and failures.
inline constexpr KORCXRESULT KORCX_S_NO_UPDATES = 0x00010600;

// Protocol numbers of a server.
enum ServerProtocol : int32_t { ProtocolOther = 0, ProtocolHttp = 1, ProtocolHttps = 2, ProtocolFtp = 4 };

class IUpdateSession : public cx::IKorBase {
 public:
  virtual KORCXRESULT Run(cx::IKeyValueCollection* parameters) = 0;  // 3

 protected:
  ~IUpdateSession() = default;
};

class IDataStoreAccess : public cx::IKorBase {
 public:
  virtual KORCXRESULT GetData(cx::IKeyValueCollection* collection) = 0;     // 3
  virtual KORCXRESULT SetData(cx::IKeyValueCollection* collection) = 0;     // 4
  virtual KORCXRESULT DeleteData(cx::IKeyValueCollection* collection) = 0;  // 5

 protected:
  ~IDataStoreAccess() = default;
};

// A content server. Text getters return the object's own narrow text.
class IServer : public cx::IKorBase {
 public:
  virtual const _KORCXGUID* GetId() const = 0;            // 3
  virtual bool SetId(const _KORCXGUID& id) = 0;           // 4
  virtual const uint8_t* GetSecondId() const = 0;         // 5: 16 bytes
  virtual bool SetSecondId(const uint8_t* id) = 0;        // 6: 16 bytes
  virtual bool GetFlag() const = 0;                       // 7
  virtual const char* GetHost() const = 0;                // 8
  virtual bool SetHost(cx::IString* host) = 0;            // 9
  virtual int32_t GetProtocol() const = 0;                // 10
  virtual bool SetProtocol(int32_t protocol) = 0;         // 11
  virtual uint32_t GetPort() const = 0;                   // 12
  virtual bool SetPort(uint32_t port) = 0;                // 13
  virtual const char* GetPath() const = 0;                // 14
  virtual bool SetPath(cx::IString* path) = 0;            // 15
  virtual const char* GetUser() const = 0;                // 16
  virtual bool SetUser(cx::IString* user) = 0;            // 17
  virtual const char* GetPassword() const = 0;            // 18
  virtual bool SetPassword(cx::IString* password) = 0;    // 19

 protected:
  ~IServer() = default;
};

class IProxy : public cx::IKorBase {
 public:
  virtual const _KORCXGUID* GetId() const = 0;            // 3
  virtual bool SetId(const _KORCXGUID& id) = 0;           // 4
  virtual const char* GetHost() const = 0;                // 5
  virtual bool SetHost(cx::IString* host) = 0;            // 6
  virtual int32_t GetFirstSetting() const = 0;            // 7
  virtual bool SetFirstSetting(int32_t value) = 0;        // 8
  virtual uint32_t GetPort() const = 0;                   // 9
  virtual bool SetPort(uint32_t port) = 0;                // 10
  virtual const char* GetUser() const = 0;                // 11
  virtual bool SetUser(cx::IString* user) = 0;            // 12
  virtual const char* GetPassword() const = 0;            // 13
  virtual bool SetPassword(cx::IString* password) = 0;    // 14
  virtual int32_t GetSecondSetting() const = 0;           // 15
  virtual bool SetSecondSetting(int32_t value) = 0;       // 16

 protected:
  ~IProxy() = default;
};

}  // namespace tfx
