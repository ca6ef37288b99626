/*
 * The OS/2 kernel services (DOSCALLS) as this platform layer provides them
 * on Linux.  Names, flags, record fields and return codes are OS/2's; only
 * addresses and sizes are 64-bit, kernel handles stay 32-bit.
 */
#ifndef MORVA0_PLATFORM_KERNEL_OS2_H
#define MORVA0_PLATFORM_KERNEL_OS2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types ---------------------------------------------------- */
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef char CHAR;
typedef int64_t LONGLONG;
typedef uint32_t BOOL32;
typedef ULONG APIRET;
typedef void *PVOID;
typedef PVOID *PPVOID;
typedef char *PSZ;
typedef const char *PCSZ;
typedef char *PCHAR;
typedef ULONG *PULONG;
typedef LONGLONG *PLONGLONG;

typedef ULONG LHANDLE;
typedef LHANDLE HMTX, *PHMTX;
typedef LHANDLE HEV, *PHEV;
typedef LHANDLE HSEM;
typedef LHANDLE HTIMER, *PHTIMER;
typedef LHANDLE HFILE, *PHFILE;
typedef LHANDLE HMODULE, *PHMODULE;
typedef ULONG PID, *PPID;
typedef ULONG TID, *PTID;

#define NULLHANDLE ((LHANDLE)0)
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- return codes --------------------------------------------------- */
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_ACCESS 12
#define ERROR_SEEK 25
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INTERRUPT 95
#define ERROR_TOO_MANY_SEMAPHORES 100
#define ERROR_TOO_MANY_SEM_REQUESTS 103
#define ERROR_SEM_OWNER_DIED 105
#define ERROR_BROKEN_PIPE 109
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_TARGET_HANDLE 114
#define ERROR_INVALID_NAME 123
#define ERROR_INVALID_LEVEL 124
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_SEEK_ON_DEVICE 132
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_NO_DATA 232
#define ERROR_SEM_NOT_FOUND 187
#define ERROR_DUPLICATE_NAME 285
#define ERROR_TOO_MANY_HANDLES 290
#define ERROR_TOO_MANY_OPENS 291
#define ERROR_NOT_OWNER 288
#define ERROR_ALREADY_POSTED 299
#define ERROR_ALREADY_RESET 300
#define ERROR_SEM_BUSY 301
#define ERROR_INVALID_PROCID 303
#define ERROR_INVALID_ADDRESS 487
#define ERROR_TIMEOUT 640

/* ---- memory --------------------------------------------------------- */
#define PAG_READ 0x0001
#define PAG_WRITE 0x0002
#define PAG_EXECUTE 0x0004
#define PAG_GUARD 0x0008
#define PAG_COMMIT 0x0010
#define PAG_DECOMMIT 0x0020
#define OBJ_TILE 0x0040
#define OBJ_PROTECTED 0x0080
#define OBJ_GETTABLE 0x0100
#define OBJ_GIVEABLE 0x0200
#define OBJ_ANY 0x0400
/* DosAllocSharedMem, this kernel's own: no page of the object ever loses
 * access (DosSetMem that would decommit a page or take an access away
 * fails with ERROR_ACCESS_DENIED), so its holders need not be told of
 * changes, and a process that holds only such objects runs no thread of
 * the kernel's for them. */
#define OBJ_NOREVOKE 0x00100000
/* DosAllocMem, this kernel's own: pages of the allocation will be
 * committed with DosFillMem, run by run.  The allocation is made so that
 * the runs merge into one host region as they are filled (which costs it
 * a page fault); without it each run keeps a region of its own. */
#define OBJ_FILLED 0x00200000
#define PAG_DEFAULT 0x0400 /* DosSetMem: the access given at allocation */
#define PAG_SHARED 0x2000
#define PAG_FREE 0x4000
#define PAG_BASE 0x10000

APIRET DosAllocMem(PPVOID ppb, size_t cb, ULONG flag);
APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, size_t cb, ULONG flag);
APIRET DosGetNamedSharedMem(PPVOID ppb, PCSZ pszName, ULONG flag);
APIRET DosGiveSharedMem(PVOID pb, PID pid, ULONG flag);
/* An unnamed object allocated with OBJ_GETTABLE, by its address. */
APIRET DosGetSharedMem(PVOID pb, ULONG flag);
APIRET DosFreeMem(PVOID pb);
APIRET DosSetMem(PVOID pb, size_t cb, ULONG flag);
/* In: *pcb the bytes to look at.  Out: *pcb the length of the run of pages,
 * from pb's page, that share the first page's attributes; *pFlag those. */
APIRET DosQueryMem(PVOID pb, size_t *pcb, PULONG pFlag);
/* This kernel's own: commit the pages [pb, pb + cb) of one allocation or
 * shared object, none of them committed yet, with access flag (access
 * bits, or PAG_DEFAULT) and hFile's bytes from ibOffset as their contents
 * (zeros past its end; *pcbActual gets the bytes read).  No thread of any
 * process that holds the pages has access to them before the contents are
 * in place: after a commit with DosSetMem, a read into the pages would
 * overwrite the stores that another thread or holder made meanwhile, and
 * show it zeros until then.  A page already committed: ERROR_ACCESS_DENIED,
 * and nothing changes. */
APIRET DosFillMem(PVOID pb, size_t cb, ULONG flag, HFILE hFile, LONGLONG ibOffset,
                  PULONG pcbActual);

/* ---- semaphores ----------------------------------------------------- */
#define SEM_INDEFINITE_WAIT ((ULONG)-1)
#define SEM_IMMEDIATE_RETURN 0UL
#define DC_SEM_SHARED 0x0001
#define DCE_POSTONE 0x0800
#define DCE_AUTORESET 0x1000

APIRET DosCreateMutexSem(PCSZ pszName, PHMTX phmtx, ULONG flAttr, BOOL32 fState);
APIRET DosOpenMutexSem(PCSZ pszName, PHMTX phmtx);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);
APIRET DosQueryMutexSem(HMTX hmtx, PPID ppid, PTID ptid, PULONG pulCount);

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState);
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev);
APIRET DosPostEventSem(HEV hev);
/* A process has 64 waiting records for all its threads' event waits
 * together: a wait that would need one more returns
 * ERROR_TOO_MANY_SEM_REQUESTS at once and queues nothing; another
 * process's threads have records of their own. */
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt);
APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt);
APIRET DosCloseEventSem(HEV hev);

/* ---- timer ---------------------------------------------------------- */
APIRET DosAsyncTimer(ULONG msec, HSEM hsem, PHTIMER phtimer);
APIRET DosStopTimer(HTIMER htimer);

/* ---- files ---------------------------------------------------------- */
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define FIL_STANDARD 1
#define FIL_STANDARDL 11
#define OPEN_FLAGS_NOINHERIT 0x0080
#define OPEN_FLAGS_FAIL_ON_ERROR 0x2000

typedef struct _FDATE {
    USHORT day : 5;
    USHORT month : 4;
    USHORT year : 7; /* years since 1980 */
} FDATE;
typedef struct _FTIME {
    USHORT twosecs : 5;
    USHORT minutes : 6;
    USHORT hours : 5;
} FTIME;

typedef struct _FILESTATUS3L {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    LONGLONG cbFile;
    LONGLONG cbFileAlloc;
    ULONG attrFile;
} FILESTATUS3L, *PFILESTATUS3L;

APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite, PULONG pcbActual);
APIRET DosSetFilePtrL(HFILE hFile, LONGLONG ib, ULONG method, PLONGLONG ibActual);
APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf);
/* *phfile2 == (HFILE)-1 on input: the system picks a free handle. */
APIRET DosDupHandle(HFILE hFile, PHFILE phfile2);
APIRET DosSetFHState(HFILE hFile, ULONG mode);
APIRET DosClose(HFILE hFile);

/* ---- exceptions ----------------------------------------------------- */
#define XCPT_CONTINUE_SEARCH 0x00000000UL
#define XCPT_CONTINUE_EXECUTION 0xFFFFFFFFUL
#define XCPT_CONTINUE_STOP 0x00716668UL

#define XCPT_ACCESS_VIOLATION 0xC0000005UL
#define XCPT_ILLEGAL_INSTRUCTION 0xC000001CUL
#define XCPT_INTEGER_DIVIDE_BY_ZERO 0xC000009BUL
#define XCPT_FLOAT_INVALID_OPERATION 0xC0000097UL
#define XCPT_IN_PAGE_ERROR 0xC0000006UL
#define XCPT_FLOAT_DENORMAL_OPERAND 0xC0000094UL
#define XCPT_FLOAT_DIVIDE_BY_ZERO 0xC0000095UL
#define XCPT_FLOAT_INEXACT_RESULT 0xC0000096UL
#define XCPT_FLOAT_OVERFLOW 0xC0000098UL
#define XCPT_FLOAT_UNDERFLOW 0xC000009AUL
#define XCPT_INTEGER_OVERFLOW 0xC000009CUL
#define XCPT_PRIVILEGED_INSTRUCTION 0xC000009DUL
#define XCPT_DATATYPE_MISALIGNMENT 0xC000009EUL

/* fHandlerFlags */
#define EH_NONCONTINUABLE 0x01
#define EH_UNWINDING 0x02
#define EH_EXIT_UNWIND 0x04
#define EH_STACK_INVALID 0x08
#define EH_NESTED_CALL 0x10 /* raised while a handler of the thread runs */

/* ExceptionInfo[0] of an access violation */
#define XCPT_UNKNOWN_ACCESS 0x00000000UL
#define XCPT_READ_ACCESS 0x00000001UL
#define XCPT_WRITE_ACCESS 0x00000002UL
#define XCPT_EXECUTE_ACCESS 0x00000004UL

#define EXCEPTION_MAXIMUM_PARAMETERS 4

typedef struct _EXCEPTIONREPORTRECORD {
    ULONG ExceptionNum;
    ULONG fHandlerFlags;
    struct _EXCEPTIONREPORTRECORD *NestedExceptionReportRecord;
    PVOID ExceptionAddress;
    ULONG cParameters;
    uintptr_t ExceptionInfo[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTIONREPORTRECORD, *PEXCEPTIONREPORTRECORD;

/* ContextFlags: which parts of the context are valid (all of them) */
#define CONTEXT_CONTROL 0x00000001UL
#define CONTEXT_INTEGER 0x00000002UL
#define CONTEXT_SEGMENTS 0x00000004UL
#define CONTEXT_FLOATING_POINT 0x00000008UL
#define CONTEXT_FULL 0x0000000FUL

/* The interrupted thread's state: the host's signal context. */
typedef struct _CONTEXT {
    ULONG ContextFlags;
    void *pUContext; /* ucontext_t * of the faulting thread */
} CONTEXTRECORD, *PCONTEXTRECORD;

struct _EXCEPTIONREGISTRATIONRECORD;
typedef ULONG (*_ERR)(PEXCEPTIONREPORTRECORD, struct _EXCEPTIONREGISTRATIONRECORD *,
                      PCONTEXTRECORD, PVOID);
typedef _ERR ERR;

typedef struct _EXCEPTIONREGISTRATIONRECORD {
    struct _EXCEPTIONREGISTRATIONRECORD *prev_structure;
    _ERR ExceptionHandler;
} EXCEPTIONREGISTRATIONRECORD, *PEXCEPTIONREGISTRATIONRECORD;

#define END_OF_CHAIN ((PEXCEPTIONREGISTRATIONRECORD)-1)

APIRET DosSetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD pERegRec);
APIRET DosUnsetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD pERegRec);
APIRET DosEnterMustComplete(PULONG pulNesting);
APIRET DosExitMustComplete(PULONG pulNesting);

/* ---- process -------------------------------------------------------- */
#define EXLST_ADD 1
#define EXLST_REMOVE 2
#define EXLST_EXIT 3

/* termination codes handed to exit-list routines */
#define TC_EXIT 0
#define TC_HARDERROR 1
#define TC_TRAP 2
#define TC_KILLPROCESS 3

typedef void (*PFNEXITLIST)(ULONG);

typedef struct _TIB2 {
    ULONG tib2_ultid;
    ULONG tib2_ulpri;
} TIB2, *PTIB2;

typedef struct _TIB {
    PVOID tib_pexchain; /* head of the thread's exception handler chain */
    PVOID tib_pstack;
    PVOID tib_pstacklimit;
    PTIB2 tib_ptib2;
    ULONG tib_version;
    ULONG tib_ordinal;
} TIB, *PTIB;

typedef struct _PIB {
    ULONG pib_ulpid;
    ULONG pib_ulppid;
    ULONG pib_hmte;
    PCHAR pib_pchcmd;
    PCHAR pib_pchenv;
    ULONG pib_flstatus;
    ULONG pib_ultype;
} PIB, *PPIB;

APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn);
APIRET DosGetInfoBlocks(PTIB *pptib, PPIB *pppib);
APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch);
APIRET DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod);
/* The module whose loaded image holds Address: its handle, the number of
 * the object (loaded segment, from 0) and the offset of Address in it,
 * and its name when BuffLen is not 0.  The address is a pointer here. */
APIRET DosQueryModFromEIP(PHMODULE phMod, PULONG pObjNum, ULONG BuffLen, PCHAR pBuff,
                          PULONG pOffset, PVOID Address);
APIRET DosSleep(ULONG msec);

#ifdef __cplusplus
}
#endif

#endif
