/*
 * Interface of the virus-scanning engine loader libumbrlodrlin.
 *
 * The library exports two functions, UMBRInitialize and
 * UMBRReleaseUnusedResources. Everything else is reached through objects: an
 * object is a pointer to a record whose first member points to a table of
 * functions, and every function of the table takes the object as its first
 * argument. Slots are numbered from 1; the members of each table below are
 * declared in slot order, and the static_asserts at the end pin every slot
 * to its position.
 *
 *   UMBRInitialize(definitions directory, &loader)
 *   loader  slot 4 with number 1  -> provider
 *   provider slot 1 with number 3 -> engine interface
 *   interface slot 5 DRO_EngineInit(...) -> engine handle
 *   ... scans ...
 *   interface slot 6 DRO_EngineClose(engine)
 *   release provider, interface, loader (slot 3 of each),
 *   then UMBRReleaseUnusedResources.
 *
 * 64-bit: the engine's original interface passes handles and pointers as
 * 32-bit values. Here every handle, object and buffer pointer is a full-width
 * pointer; only numbers (counts, ids, sizes, results) keep 32 bits. Nothing
 * declared in this file is ever written to a file or a socket as it is.
 *
 * Thread safety: the objects of one engine handle may be used from many
 * threads at once (scans, information queries, tables), provided the handle
 * is not closed meanwhile. Each threat list, definition handle and table is
 * used by one thread at a time.
 */
#ifndef UMBR_UMBR_API_H
#define UMBR_UMBR_API_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UMBR_EXPORT __attribute__((visibility("default")))

/* ---- Loader results: zero or positive is success, negative is failure. */
#define UMBR_OK 0
#define UMBR_E_FAIL (-1)
#define UMBR_E_INVALIDARG (-2)
#define UMBR_E_OUTOFMEMORY (-3)
#define UMBR_E_NOINTERFACE (-4)
#define UMBR_E_NOTIMPL (-5)

/* Object numbers asked of the loader and of the provider. */
#define UMBR_OBJECT_PROVIDER 1
#define UMBR_OBJECT_ENGINE_INTERFACE 3

/* Longest definitions directory, in characters, without the terminator. */
#define UMBR_MAX_PATH 4096

/* ---- Engine results (DRO_*). */
#define DRO_OK 0
#define DRO_ERROR_GENERAL 1
#define DRO_ERROR_INSUFFICIENT_BUFFER 2
#define DRO_ERROR_INVALID_ARGUMENT 3
#define DRO_ERROR_MEMORY 4
#define DRO_ERROR_NO_ACCESS 5
#define DRO_ERROR_CANNOT_REPAIR 6
#define DRO_ERROR_CANNOT_DELETE 7
#define DRO_ERROR_ENGINE_IN_USE 8
#define DRO_ERROR_DRIVER_START 9
#define DRO_ERROR_DEFINITIONS 10

/* The constant passed as the seventh argument of DRO_EngineInit. */
#define DRO_ENGINE_INIT_LEVEL 3

/* ---- Information numbers of DRO_GetVirusInfo, DRO_QueryVirusDef and
 * DRO_GetVirusDefTableInfo.
 * Text numbers fill the buffer with a terminated text; *size is the buffer
 * size on entry and the bytes written (terminator included) on return. A
 * buffer that is too small gives DRO_ERROR_INSUFFICIENT_BUFFER with the size
 * needed in *size. Flag numbers are asked without a buffer and the result is
 * the flag itself: 1 set, 0 clear. A flag asked of a missing handle answers
 * 0. Every other number gives DRO_ERROR_INVALID_ARGUMENT. */
#define DRO_INFO_VIRUS_NAME 0
#define DRO_INFO_VIRUS_INFORMATION 2 /* text: the virus name as well */
#define DRO_INFO_VIRUS_ID 261        /* text: the virus id in decimal */
#define DRO_INFO_INFECTS_FILES 33
#define DRO_INFO_INFECTS_FLOPPIES 39
#define DRO_INFO_INFECTS_HD_BOOT 40
#define DRO_INFO_MACRO_VIRUS 50
#define DRO_INFO_CLEAN_REQUIRES_DELETE 55
#define DRO_INFO_REPAIRABLE 58
/* Numbers 33 to 69 are flag numbers; those not listed above answer 0. */
#define DRO_INFO_FIRST_FLAG 33
#define DRO_INFO_LAST_FLAG 69

/* Size of a virus name text buffer as the callers use it. */
#define DRO_VIRUS_NAME_BUFFER 256

/* ---- File callbacks: the engine never opens a file itself. Every file is
 * named by the caller's file context (opaque to the engine) and reached
 * through these eight routines, in this order. The handle is the caller's
 * own open-file object. Booleans are int: non-zero true. */
enum {
  DRO_FILE_MODE_READ = 0,
  DRO_FILE_MODE_WRITE = 1,
  DRO_FILE_MODE_READ_WRITE = 2,
  DRO_FILE_MODE_READ_WRITE_ALT = 3
};
enum { DRO_SEEK_SET = 0, DRO_SEEK_CUR = 1, DRO_SEEK_END = 2 };
enum { DRO_DATE_LAST_WRITE = 0, DRO_DATE_LAST_ACCESS = 4, DRO_DATE_STATUS_CHANGE = 6 };

typedef struct DroFileCallbacks {
  int (*Open)(void* fileContext, uint32_t mode, void** handleOut);   /* 1 */
  int (*Close)(void* handle);                                         /* 2 */
  int32_t (*Seek)(void* handle, int32_t offset, int32_t origin);      /* 3: position or -1 */
  int32_t (*Read)(void* handle, void* buffer, uint32_t count);       /* 4: bytes or -1 */
  int32_t (*Write)(void* handle, const void* buffer, uint32_t count); /* 5: 0 truncates */
  int (*Delete)(void* handle);                                        /* 6 */
  int (*GetDateTime)(void* handle, uint32_t which, uint16_t* date, uint16_t* time); /* 7 */
  int (*SetDateTime)(void* handle, uint32_t which, uint16_t date, uint16_t time);   /* 8 */
} DroFileCallbacks;

/* ---- Opaque engine values. */
typedef struct DroEngine DroEngine;             /* one initialised engine */
typedef struct DroVirus DroVirus;               /* virus handle: one finding */
typedef struct DroVirusDef DroVirusDef;         /* one opened definition */
typedef struct DroVirusDefTable DroVirusDefTable; /* table of all definitions */

/* Definitions date record (DRO_GetVirusDBInfoEx). */
#define DRO_VIRUSDBINFOEX_SIZE 20
typedef struct DroVirusDBInfoEx {
  uint32_t size;     /* DRO_VIRUSDBINFOEX_SIZE, set by the caller */
  uint32_t version;  /* definitions revision */
  uint16_t day;
  uint16_t month;
  uint16_t year;     /* full year, e.g. 2024 */
  uint16_t reserved; /* 0 */
  uint32_t sequence; /* definitions sequence number */
} DroVirusDBInfoEx;

/* ---- Threat list: the findings of one DRO_ScanFile. */
typedef struct DroThreatList DroThreatList;
typedef struct DroThreatListVtbl {
  int32_t (*Reserved1)(DroThreatList* self);                   /* 1: answers DRO_ERROR_GENERAL */
  int32_t (*Reserved2)(DroThreatList* self);                   /* 2: answers DRO_ERROR_GENERAL */
  int32_t (*Release)(DroThreatList* self);                     /* 3: frees the list, 0 */
  int32_t (*Count)(DroThreatList* self);                       /* 4: number of threats */
  /* 5: virus handle of threat i; 0, or negative when i has none. */
  int32_t (*GetVirusHandle)(DroThreatList* self, int32_t i, DroVirus** virusOut);
  int32_t (*GetCategoryCount)(DroThreatList* self, int32_t i); /* 6: negative for a bad i */
  int32_t (*GetCategory)(DroThreatList* self, int32_t i, int32_t j); /* 7: negative when bad */
} DroThreatListVtbl;
struct DroThreatList {
  const DroThreatListVtbl* vtbl;
};

/* ---- Engine interface. Entries marked "reserved" answer DRO_ERROR_GENERAL. */
typedef struct DroEngineInterface DroEngineInterface;
typedef struct DroEngineInterfaceVtbl {
  uint32_t (*Reserved1)(DroEngineInterface* self);          /* 1 */
  uint32_t (*Reserved2)(DroEngineInterface* self);          /* 2 */
  uint32_t (*Release)(DroEngineInterface* self);            /* 3 */
  uint32_t (*Reserved4)(DroEngineInterface* self);          /* 4 */
  /* 5: loads the definitions set of defsDir ("virscan1.dat"); infFile must be
   * null; level must be DRO_ENGINE_INIT_LEVEL. Returns the engine, or null
   * with *status set (status may be null). */
  DroEngine* (*EngineInit)(DroEngineInterface* self, const char* defsDir, const char* infFile,
                           const DroFileCallbacks* callbacks, uint16_t heuristicLevel,
                           uint32_t level, uint16_t flags, uint32_t* status);
  uint32_t (*EngineClose)(DroEngine* engine);               /* 6 */
  uint32_t (*Reserved7)(DroEngineInterface* self);          /* 7 */
  /* 8: scans one file; *threats is null when the file is clean. The
   * extension and the keep-last-access word are accepted and not needed:
   * signatures do not depend on the file type, and the caller keeps the
   * file's times. */
  uint32_t (*ScanFile)(DroEngine* engine, void* fileContext, const char* extension,
                       uint32_t keepLastAccess, DroThreatList** threats);
  /* 9, 10, 11: this engine reads no boot records or memory: a valid drive
   * ('A' to 'Z', physical drives 0x80 to 0x8F) is clean, *virus null. */
  uint32_t (*ScanBoot)(DroEngine* engine, char driveLetter, DroVirus** virus);
  uint32_t (*ScanMasterBoot)(DroEngine* engine, uint32_t physicalDrive, DroVirus** virus);
  uint32_t (*ScanMemory)(DroEngine* engine, DroVirus** virus);
  /* 12: overwrites every matched byte range with zeros through the file
   * callbacks and scans again; DRO_ERROR_CANNOT_REPAIR when a finding is not
   * repairable, must be cleaned by deletion, or is still there. A clean file
   * is left alone and gives DRO_OK. */
  uint32_t (*RepairFile)(DroEngine* engine, void* fileContext, const char* extension);
  /* 13: removes the file through the delete callback. */
  uint32_t (*DeleteFile)(DroEngine* engine, void* fileContext, const char* extension);
  uint32_t (*RepairBoot)(DroEngine* engine, char driveLetter);          /* 14 */
  uint32_t (*RepairMasterBoot)(DroEngine* engine, uint32_t physicalDrive); /* 15 */
  /* 16: virus handles belong to their threat list (or to the engine):
   * nothing to free; DRO_OK for any non-null handle. */
  uint32_t (*FreeVirusHandle)(DroVirus* virus);
  uint32_t (*GetVirusInfo)(DroVirus* virus, uint32_t number, char* buffer, uint32_t* size); /* 17 */
  uint32_t (*Reserved18)(DroEngineInterface* self);         /* 18 */
  uint32_t (*GetVirusDefCount)(DroEngine* engine, uint32_t* count);       /* 19 */
  uint32_t (*Reserved20)(DroEngineInterface* self);         /* 20 */
  uint32_t (*GetVirusDefDetectCount)(DroEngine* engine, uint32_t* count); /* 21 */
  DroVirusDef* (*OpenVirusDef)(DroEngine* engine, uint32_t virusId);      /* 22: null when unknown */
  uint32_t (*CloseVirusDef)(DroVirusDef* def);                            /* 23 */
  uint32_t (*QueryVirusDef)(DroVirusDef* def, uint32_t number, char* buffer, uint32_t* size); /* 24 */
  DroVirusDefTable* (*LoadVirusDefTable)(DroEngine* engine);              /* 25: null on failure */
  void (*ReleaseVirusDefTable)(DroVirusDefTable* table);                  /* 26 */
  uint32_t (*GetVirusDefTableCount)(DroVirusDefTable* table, uint32_t* count); /* 27 */
  uint32_t (*GetVirusDefTableInfo)(DroVirusDefTable* table, uint32_t index, uint32_t number,
                                   char* buffer, uint32_t* size);         /* 28 */
  uint32_t (*Reserved29)(DroEngineInterface* self);         /* 29 */
  uint32_t (*Reserved30)(DroEngineInterface* self);         /* 30 */
  uint32_t (*GetVirusDBInfoEx)(DroEngine* engine, DroVirusDBInfoEx* info); /* 31 */
} DroEngineInterfaceVtbl;
struct DroEngineInterface {
  const DroEngineInterfaceVtbl* vtbl;
};

/* ---- Provider and loader. */
typedef struct UmbrProvider UmbrProvider;
typedef struct UmbrProviderVtbl {
  /* 1: number UMBR_OBJECT_ENGINE_INTERFACE gives a new engine interface. */
  int32_t (*GetObject)(UmbrProvider* self, int32_t number, DroEngineInterface** out);
  int32_t (*Reserved2)(UmbrProvider* self); /* 2: answers UMBR_E_NOTIMPL */
  int32_t (*Release)(UmbrProvider* self);   /* 3 */
} UmbrProviderVtbl;
struct UmbrProvider {
  const UmbrProviderVtbl* vtbl;
};

typedef struct UmbrLoader UmbrLoader;
typedef struct UmbrLoaderVtbl {
  int32_t (*Reserved1)(UmbrLoader* self); /* 1: answers UMBR_E_NOTIMPL */
  int32_t (*Reserved2)(UmbrLoader* self); /* 2: answers UMBR_E_NOTIMPL */
  int32_t (*Release)(UmbrLoader* self);   /* 3 */
  /* 4: number UMBR_OBJECT_PROVIDER gives a new provider. */
  int32_t (*GetObject)(UmbrLoader* self, int32_t number, UmbrProvider** out);
  /* 5: the engine's version, four numbers from the most significant down. */
  int32_t (*GetVersion)(UmbrLoader* self, int32_t* v1, int32_t* v2, int32_t* v3, int32_t* v4);
} UmbrLoaderVtbl;
struct UmbrLoader {
  const UmbrLoaderVtbl* vtbl;
};

/* Engine version reported by the loader. */
#define UMBR_VERSION_1 1
#define UMBR_VERSION_2 0
#define UMBR_VERSION_3 0
#define UMBR_VERSION_4 1

/* Starts the loader for a definitions directory (at most UMBR_MAX_PATH wide
 * characters). UMBR_OK with *loader set, or a negative result. */
UMBR_EXPORT int32_t UMBRInitialize(const wchar_t* defsDir, UmbrLoader** loader);

/* Gives back memory that released objects no longer use. The scratch word may
 * be null; when given it receives 0. Returns UMBR_OK. */
UMBR_EXPORT int32_t UMBRReleaseUnusedResources(uint32_t* scratch);

#ifdef __cplusplus
} /* extern "C" */

#define UMBR_SLOT(table, member, slot) \
  static_assert(offsetof(table, member) == ((slot) - 1) * sizeof(void*), #member " is slot " #slot)
UMBR_SLOT(UmbrLoaderVtbl, Release, 3);
UMBR_SLOT(UmbrLoaderVtbl, GetObject, 4);
UMBR_SLOT(UmbrLoaderVtbl, GetVersion, 5);
UMBR_SLOT(UmbrProviderVtbl, GetObject, 1);
UMBR_SLOT(UmbrProviderVtbl, Release, 3);
UMBR_SLOT(DroThreatListVtbl, Release, 3);
UMBR_SLOT(DroThreatListVtbl, Count, 4);
UMBR_SLOT(DroThreatListVtbl, GetVirusHandle, 5);
UMBR_SLOT(DroThreatListVtbl, GetCategoryCount, 6);
UMBR_SLOT(DroThreatListVtbl, GetCategory, 7);
UMBR_SLOT(DroEngineInterfaceVtbl, Release, 3);
UMBR_SLOT(DroEngineInterfaceVtbl, EngineInit, 5);
UMBR_SLOT(DroEngineInterfaceVtbl, EngineClose, 6);
UMBR_SLOT(DroEngineInterfaceVtbl, ScanFile, 8);
UMBR_SLOT(DroEngineInterfaceVtbl, ScanBoot, 9);
UMBR_SLOT(DroEngineInterfaceVtbl, ScanMasterBoot, 10);
UMBR_SLOT(DroEngineInterfaceVtbl, ScanMemory, 11);
UMBR_SLOT(DroEngineInterfaceVtbl, RepairFile, 12);
UMBR_SLOT(DroEngineInterfaceVtbl, DeleteFile, 13);
UMBR_SLOT(DroEngineInterfaceVtbl, RepairBoot, 14);
UMBR_SLOT(DroEngineInterfaceVtbl, RepairMasterBoot, 15);
UMBR_SLOT(DroEngineInterfaceVtbl, FreeVirusHandle, 16);
UMBR_SLOT(DroEngineInterfaceVtbl, GetVirusInfo, 17);
UMBR_SLOT(DroEngineInterfaceVtbl, GetVirusDefCount, 19);
UMBR_SLOT(DroEngineInterfaceVtbl, GetVirusDefDetectCount, 21);
UMBR_SLOT(DroEngineInterfaceVtbl, OpenVirusDef, 22);
UMBR_SLOT(DroEngineInterfaceVtbl, CloseVirusDef, 23);
UMBR_SLOT(DroEngineInterfaceVtbl, QueryVirusDef, 24);
UMBR_SLOT(DroEngineInterfaceVtbl, LoadVirusDefTable, 25);
UMBR_SLOT(DroEngineInterfaceVtbl, ReleaseVirusDefTable, 26);
UMBR_SLOT(DroEngineInterfaceVtbl, GetVirusDefTableCount, 27);
UMBR_SLOT(DroEngineInterfaceVtbl, GetVirusDefTableInfo, 28);
UMBR_SLOT(DroEngineInterfaceVtbl, GetVirusDBInfoEx, 31);
static_assert(sizeof(DroEngineInterfaceVtbl) == 31 * sizeof(void*), "31 engine slots");
static_assert(sizeof(DroVirusDBInfoEx) == DRO_VIRUSDBINFOEX_SIZE, "date record is 20 bytes");
static_assert(offsetof(DroVirusDBInfoEx, day) == 8 && offsetof(DroVirusDBInfoEx, month) == 10 &&
                  offsetof(DroVirusDBInfoEx, year) == 12 && offsetof(DroVirusDBInfoEx, sequence) == 16,
              "date record layout");
#undef UMBR_SLOT
#endif /* __cplusplus */

#endif /* UMBR_UMBR_API_H */
