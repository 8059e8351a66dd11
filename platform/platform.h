/* Stand-ins for the platform services the back end calls: memory manager,
 * thread services, core library, language support, cluster library and the
 * Windows file, device and registry services.  They behave for real (files
 * persist, a failed write fails), keep their files under one node root, and
 * take injected faults (krg_fault_*; KRG_FAULTS in the environment). */
#ifndef KRG_PLATFORM_H
#define KRG_PLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "krgstore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Node root and fault injection --------------------------------------- */

/* Directory that holds every file the stand-ins keep (registry, devices,
 * trace): the last krg_set_node_root() value, else $KRG_NODE_ROOT, else
 * "/tmp/krg-node-<uid>".  Created on first use.  krg_set_node_root(NULL)
 * goes back to the environment or the default.  Returned pointers stay
 * valid for the life of the process. */
const char *krg_node_root(void);
void krg_set_node_root(const char *dir);
/* mkdir -p with mode 0700; 0 on success, -1 on failure (errno set). */
int krg_mkdirs(const char *path);

/* Fault injection.  A rule says: the Nth call of stand-in function CALL
 * (optionally only calls on the object NAME) does ACTION.  Counting:
 *  - every call of CALL counts once in CALL's own counter, whatever its name;
 *  - a call made on a named object also counts in the counter of CALL:NAME;
 *  - a rule without a name uses CALL's counter, a rule with a name uses the
 *    CALL:NAME counter and never matches calls on other or no objects.
 * N is 1-based from the last reset (or process start); 0 ('*') is every
 * call.  When several rules match, every delay applies and the first added
 * fail/crash/torn rule decides.
 * The environment variable KRG_FAULTS, read once at first use, adds rules:
 * a comma-separated list of CALL[:NAME]@N=ACTION with N a number from 1 or
 * '*', ACTION one of fail, fail:CODE, crash, torn, delay:USEC.  Malformed
 * entries are reported on stderr and skipped. */
enum { KRG_FAULT_NONE = 0, KRG_FAULT_FAIL = 1, KRG_FAULT_CRASH = 2, KRG_FAULT_TORN = 3 };
/* Exit codes of injected crashes, distinct from any test's own result. */
enum { KRG_FAULT_EXIT_CRASH = 99, KRG_FAULT_EXIT_TORN = 98 };
/* Bytes a torn write puts down before the process exits. */
enum { KRG_FAULT_TORN_BYTES = 512 };

/* Counts one call of `call` (on the object `name`, or NULL) and tells the
 * stand-in what to do.  KRG_FAULT_CRASH never returns: the process exits at
 * once with KRG_FAULT_EXIT_CRASH.  For KRG_FAULT_FAIL, *code receives the
 * rule's error code (0: the stand-in's own realistic code).  KRG_FAULT_TORN:
 * a write stand-in writes the first KRG_FAULT_TORN_BYTES bytes, then calls
 * krg_fault_torn_exit(); a stand-in that does not write treats it as FAIL.
 * A delay rule sleeps and returns NONE.  `code` may be NULL. */
int krg_fault_hit(const char *call, const char *name, int *code);
/* The nth call (1-based; 0 = every call) of `call`, optionally only on the
 * object `name`, gets `action` with error `code`. */
void krg_fault_add(const char *call, unsigned nth, int action, int code, const char *name);
/* Every call of `call` on `name` (NULL: any) sleeps `usec` first. */
void krg_fault_delay(const char *call, const char *name, unsigned usec);
/* Adds the rules of a KRG_FAULTS-style text; returns the count of malformed
 * entries (skipped). */
int krg_fault_parse(const char *spec);
/* Clears every rule (those of KRG_FAULTS too) and every call counter. */
void krg_fault_reset(void);
/* Calls of `call` counted since the last reset, on any object. */
unsigned krg_fault_count(const char *call);
/* Process exits of injected crashes and torn writes; never return. */
__attribute__((noreturn)) void krg_fault_crash_exit(void);
__attribute__((noreturn)) void krg_fault_torn_exit(void);

/* ---- Memory manager ------------------------------------------------------ */

typedef struct lmmctx lmmctx; /* a memory context: the caller's metactx */

lmmctx *lmm_ctx_create(void);
void lmm_ctx_destroy(lmmctx *ctx);
/* Blocks allocated from the context and not yet freed. */
size_t lmm_live_blocks(lmmctx *ctx);

void *lmmtophp(void *metactx); /* the context's top heap */
void *lmmcalloc(void *metactx, void *heap, size_t count, size_t size, u32 flags, const char *tag);
void *lmmmalloc(void *metactx, void *heap, size_t size, u32 flags, const char *tag);
void lmmfree(void *metactx, void *heap, void *ptr, u32 flags);

/* ---- Thread services ----------------------------------------------------- */
/* Every call takes the thread-services context (sctx).  Results: 0 success,
 * negative failure. */

typedef struct sltsctx sltsctx;
sltsctx *sltsini(void);
void sltster(sltsctx *sctx);

typedef struct sltsrw {
  void *impl;
} sltsrw;
int SltsPrInit(void *sctx, sltsrw *lock);
int SltsPrDestroy(void *sctx, sltsrw *lock);
int SltsPrRead(void *sctx, sltsrw *lock);
int SltsPrWrite(void *sctx, sltsrw *lock);
int SltsPrUnlock(void *sctx, sltsrw *lock);

/* sltsmx itself is declared in krgstore.h (the registry context embeds one). */
int sltsmxi(void *sctx, sltsmx *mx);
int sltsmxd(void *sctx, sltsmx *mx);
int sltsmxg(void *sctx, sltsmx *mx); /* acquire */
int sltsmxr(void *sctx, sltsmx *mx); /* release */

typedef struct sltssm {
  void *impl;
} sltssm;
int sltssminit(void *sctx, sltssm *sem, unsigned initial);
int sltssmdestroy(void *sctx, sltssm *sem);
int sltssmpost(void *sctx, sltssm *sem);
int sltssmwait(void *sctx, sltssm *sem);

typedef struct sltstid {
  u64 id;
} sltstid;
typedef void (*sltstfunc)(void *arg);
/* Starts a thread running func(arg); its id goes to *tid. */
int sltstspawn(void *sctx, sltstfunc func, void *arg, sltstid *tid);
int sltstjoin(void *sctx, sltstid *tid);
int sltstidinit(void *sctx, sltstid *tid);
int sltstgi(void *sctx, sltstid *tid); /* the calling thread's id */
/* Renders a thread id as text into buf (at most cap bytes with the NUL). */
int sltstprint(void *sctx, const sltstid *tid, char *buf, size_t cap);

typedef struct sltsky {
  void *impl;
} sltsky;
int sltskyc(void *sctx, sltsky *key, void (*destructor)(void *));
int sltskys(void *sctx, sltsky *key, void *value);
int sltskyg(void *sctx, sltsky *key, void **value);
int sltskydestroy(void *sctx, sltsky *key);

/* Sleeps about usec microseconds; returns the microseconds actually slept. */
u32 sltrusleep(u32 usec);

/* ---- Core library -------------------------------------------------------- */

/* String-keyed hash table.  Search: >= 0 found, -27 not found, -6 bad
 * argument.  Insert and remove: > 0 success. */
typedef struct LhtStr LhtStr;
typedef struct LhtStrIter LhtStrIter;
typedef u32 (*LhtStrSlotFn)(const char *key, u32 nslots);
typedef void *(*LhtStrAllocFn)(void *cbctx, size_t size);
typedef void (*LhtStrFreeFn)(void *cbctx, void *ptr);
typedef void (*LhtStrDestroyFn)(void *cbctx, const char *key, void *element);

LhtStr *LhtStrCreate(LhtStrSlotFn slot, void *metactx, u32 nslots, int a0, int a1, int a2, int a3,
                     LhtStrAllocFn alloc, LhtStrFreeFn release, void *cbctx);
int LhtStrInsert(LhtStr *table, const char *key, void *element);
int LhtStrSearch(LhtStr *table, const char *key, void **element);
int LhtStrRemove(LhtStr *table, const char *key, void **element);
int LhtStrDestroy(LhtStr *table, LhtStrDestroyFn destroy, void *cbctx);
LhtStrIter *LhtStrBeginIter(LhtStr *table);
int LhtStrYield(LhtStrIter *iter, const char **key, void **element);
void LhtStrEndIter(LhtStrIter *iter);

/* Typed formatting.  An argument list is explicit, so a format never reads
 * an argument that was not passed: a missing argument renders empty. */
enum { LSF_INT = 1, LSF_UINT, LSF_STR, LSF_PTR };
typedef struct lsfarg {
  int type;
  union {
    long long i;
    unsigned long long u;
    const char *s;
    const void *p;
  } v;
} lsfarg;
/* Renders fmt (%d %u %x %s %p %c %% with widths) into buf; never writes past
 * cap; always NUL-terminates when cap > 0; returns the length written. */
size_t lsfpv(void *printctx, char *buf, size_t cap, const char *fmt, const lsfarg *args,
             size_t nargs);
/* printf-style, bounded by cap; returns the length written. */
size_t lsfp(void *printctx, char *buf, size_t cap, const char *fmt, ...);

/* Re-entrant tokenizer (strtok_r semantics). */
char *lsttokr(char *str, const char *delims, char **save);
/* Appends src to the NUL-terminated dst of capacity cap; returns the new
 * length, or (size_t)-1 when it did not fit (dst unchanged). */
size_t lstap(char *dst, const char *src, size_t cap);
/* Bounded sprintf; returns the length written. */
size_t lstprintf(char *buf, size_t cap, const char *fmt, ...);

/* Environment: copies the value of name into buf; returns its length, -1 when
 * unset, -2 when it does not fit. */
long slzgetevar(const char *name, char *buf, size_t cap);
/* Decimal text to number; *ok is 1 when the whole text was a number. */
long slmtnatol(const char *text, int *ok);

/* Packs a release version text "a.b.c.d.e" into 32 bits (8, 4, 8, 4, 8
 * bits); 0 when the text cannot be parsed. */
u32 vsnupr(const char *version);

/* Message catalogue: the text of a registry status code, copied into buf;
 * returns its length (0 for an unknown code). */
size_t lmsagbcmt(void *msgs, u32 code, char *buf, size_t cap);

/* ---- Cluster library ----------------------------------------------------- */

u64 clsdcompreg(const char *desc, const char *name, int a0, int a1, int a2, int a3, int a4);
u64 clsdgetcompid(const char *name);
/* Trace lines: component, level (0 errors .. 5 detail), printf format. */
int clsdprft(u64 comp, int level, const char *fmt, ...);
int clsdprintft(u64 comp, int level, const char *fmt, ...);
int clsdwftlv(u64 comp, int level, const char *fmt, va_list ap);
void clsdfflush(int which);
/* Writes the trace log's file name into buf; negative on failure. */
int clsdget_logname(char *buf, size_t cap);
/* Operator alert: id and printf-style arguments. */
int clsd_alertprintft(u32 id, const char *fmt, ...);
typedef int (*clsuprintfn)(u64 comp, const char *fmt, ...);
int clsuhexdump(clsuprintfn print, u64 comp, const char *label, const void *bytes, size_t len);
/* Host name into buf; 0 on success. */
int clsuhost(char *buf, size_t cap);
/* Ends the process at once, running no teardown. */
void scls_exit_fast(int code, int flags);
/* Group membership: *is_member set; 0 on success. */
int scls_iddb_has_privgrp_by_name(void *sclsctx, void *oserr, int flags, const char *user,
                                  const char *group, int *is_member);
/* Publishes the group-private data; 0 on success. */
int clssgsupdategrpprivate(void *grp_handle, const void *data, u32 size, u32 flags);
u32 ztcr2ub4(void);

/* Test and host hooks of the cluster stand-ins. */
void krg_trace_capture(int on);                /* keep trace lines in memory too */
size_t krg_trace_take(char *buf, size_t cap);  /* captured lines; then cleared */
void krg_alert_capture(int on);
size_t krg_alert_take(char *buf, size_t cap);  /* "id|text\n" per alert; then cleared */
void krg_iddb_add(const char *user, const char *group);
void krg_iddb_clear(void);
void krg_set_hostname(const char *name);       /* NULL: the real host name */
void krg_grppriv_last(u32 data[10], u32 *count); /* last published data; count of calls */

/* ---- Windows file and device services ------------------------------------ */
/* Files and raw partitions over POSIX.  A name "\\.\NAME" is a raw
 * partition registered with krg_device_create; any other name is a path.
 * CreateFileA opens existing objects only.  Write-through maps to O_DSYNC;
 * unbuffered is emulated: on a handle opened with FILE_FLAG_NO_BUFFERING an
 * offset or a length that is not a multiple of the sector size fails with
 * ERROR_INVALID_PARAMETER (buffer addresses are not checked).  A partition
 * has a fixed length: a transfer that would end past it fails with
 * ERROR_SECTOR_NOT_FOUND and moves nothing.  Each handle keeps its own file
 * position and lock, so one ReadFile/WriteFile is never split by another
 * thread; an OVERLAPPED argument gives the offset of the transfer itself
 * (positioned I/O; the file position then moves past it, as on a
 * synchronous handle).  GetLastError is per thread.
 *
 * Fault points (krg_fault_hit call names; the object name is the name the
 * handle was opened with, or the device name for QueryDosDeviceA):
 *   CreateFileA      fail: ERROR_ACCESS_DENIED unless the rule gives a code
 *   SetFilePointer   fail: ERROR_SEEK
 *   ReadFile         fail: ERROR_READ_FAULT; fail:38 (ERROR_HANDLE_EOF) is a
 *                    short read: half the bytes are read and the call
 *                    succeeds with that count
 *   WriteFile        fail: ERROR_WRITE_FAULT; fail:38 a short write (half);
 *                    torn: the first KRG_FAULT_TORN_BYTES bytes are written,
 *                    then the process exits (krg_fault_torn_exit)
 *   GetFileSizeEx, DeviceIoControl, CloseHandle   fail: ERROR_GEN_FAILURE
 *                    (a failed CloseHandle leaves the handle open)
 *   QueryDosDeviceA  fail: ERROR_FILE_NOT_FOUND
 *   FormatMessageA   fail: ERROR_NOT_ENOUGH_MEMORY
 * A failed call returns FALSE / INVALID_HANDLE_VALUE / 0 and sets the code
 * for GetLastError. */

typedef void *HANDLE;
typedef u32 DWORD;
typedef int BOOL;
typedef int32_t LONG; /* 32 bits, as the record layouts below need */
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_SEEK 25
#define ERROR_SECTOR_NOT_FOUND 27
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_MORE_DATA 234
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_REGISTRY_IO_FAILED 1016
#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000u
#define IOCTL_DISK_GET_PARTITION_INFO 0x00074004u
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x100u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x1000u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x200u

typedef union LARGE_INTEGER {
  struct {
    u32 LowPart;
    LONG HighPart;
  } u;
  i64 QuadPart;
} LARGE_INTEGER;

/* Offset of a positioned transfer (Offset low, OffsetHigh high part). */
typedef struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED;

/* IOCTL_DISK_GET_PARTITION_INFO answer, 32 bytes: length at offset 8. */
typedef struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD HiddenSectors;
  DWORD PartitionNumber;
  u8 PartitionType;
  u8 BootIndicator;
  u8 RecognizedPartition;
  u8 RewritePartition;
} PARTITION_INFORMATION;

/* IOCTL_DISK_GET_DRIVE_GEOMETRY answer, 24 bytes: sector size at offset 20. */
typedef struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  DWORD MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
} DISK_GEOMETRY;

HANDLE CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
DWORD SetFilePointer(HANDLE h, LONG distance, LONG *distance_high, DWORD method);
BOOL ReadFile(HANDLE h, void *buf, DWORD len, DWORD *read, void *overlapped);
BOOL WriteFile(HANDLE h, const void *buf, DWORD len, DWORD *written, void *overlapped);
BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER *size);
BOOL CloseHandle(HANDLE h);
DWORD GetLastError(void);
void SetLastError(DWORD code);
/* Renders the text of a system error code (no trailing line break).  With
 * FORMAT_MESSAGE_ALLOCATE_BUFFER, buf is really a char** that receives a
 * buffer to release with LocalFree.  Returns the length, 0 on failure
 * (ERROR_MR_MID_NOT_FOUND for a code without text). */
DWORD FormatMessageA(DWORD flags, const void *source, DWORD code, DWORD lang, char *buf,
                     DWORD size, va_list *args);
void *LocalFree(void *mem);
/* For a registered device NAME: its backing path and two NULs, returning the
 * characters stored; 0 with ERROR_FILE_NOT_FOUND for any other name. */
DWORD QueryDosDeviceA(const char *name, char *target, DWORD cap);
/* The two disk ioctls answer for raw partitions only; on a file they fail
 * with ERROR_INVALID_FUNCTION. */
BOOL DeviceIoControl(HANDLE h, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                     DWORD *returned, void *overlapped);

/* Raw partitions "\\.\NAME" (NAME without case): <root>/devices/NAME.img
 * holds the bytes (a file, or a symlink to a block device) and NAME.conf the
 * length and sector size (512 or 4096).  Creating an existing device keeps
 * its bytes and sets its length and sector size.  `name` may carry the
 * "\\.\" prefix.  0 on success, else a system error code. */
int krg_device_create(const char *name, u64 bytes, u32 sector_size);
int krg_device_remove(const char *name);
/* Sector size emulated for unbuffered handles on plain files opened after
 * the call (default 512). */
void krg_set_file_sector_size(u32 bytes);

/* ---- Windows registry services ------------------------------------------- */
/* Keys are directories under <root>/registry/hklm, values files written
 * atomically (new file, fsync, rename); key and value names compare without
 * case.  Results are system error codes, also left for GetLastError.  A key
 * handle grants what was asked: querying needs KEY_QUERY_VALUE, setting and
 * deleting KEY_SET_VALUE (ERROR_ACCESS_DENIED otherwise).  Fault points
 * RegOpenKeyExA (object: the subkey path; default ERROR_ACCESS_DENIED),
 * RegQueryValueExA, RegSetValueExA, RegDeleteValueA (object: the value name;
 * default ERROR_REGISTRY_IO_FAILED) and RegCloseKey (the key is released
 * anyway). */

typedef void *HKEY;
#define HKEY_LOCAL_MACHINE ((HKEY)(intptr_t)0x80000002)
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define KEY_QUERY_VALUE 0x1u
#define KEY_SET_VALUE 0x2u
#define KEY_CREATE_SUB_KEY 0x4u
#define KEY_ENUMERATE_SUB_KEYS 0x8u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_DWORD 4u

LONG RegOpenKeyExA(HKEY root, const char *subkey, DWORD options, DWORD access, HKEY *result);
/* NULL data: *size receives the size needed.  A buffer too small gives
 * ERROR_MORE_DATA with the size needed in *size and the buffer untouched. */
LONG RegQueryValueExA(HKEY key, const char *value, DWORD *reserved, DWORD *type, u8 *data,
                      DWORD *size);
LONG RegSetValueExA(HKEY key, const char *value, DWORD reserved, DWORD type, const u8 *data,
                    DWORD size);
LONG RegDeleteValueA(HKEY key, const char *value);
LONG RegCloseKey(HKEY key);
/* Host hooks: create a key with its parents under HKEY_LOCAL_MACHINE (the
 * installation's job); deny reading or writing it from now on, across
 * processes (0, 0 lifts the denial). */
LONG krg_reg_create_key(const char *subkey);
void krg_reg_deny(const char *subkey, int deny_read, int deny_write);

#ifdef __cplusplus
}
#endif

/* ---- Shared inside the Windows stand-ins (C++) --------------------------- */
#ifdef __cplusplus
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>


namespace krgwin {

// A system error code for errno e; `fallback` when no closer code exists.
DWORD from_errno(int e, DWORD fallback);

// Consults the fault rules for one call.  For an injected failure *err gets
// the rule's code, or `def` when the rule gives none.
int inject(const char *call, const char *name, DWORD def, DWORD *err);

// Lower-cases a name and escapes every byte that is not safe in a file name,
// so names that differ only in letter case map to one file.
std::string encode_name(std::string_view name);

// Replaces dir/name by a new file holding the bytes: write, fsync, rename,
// fsync the folder.  0 or errno.
int write_file_atomic(const std::string &dir, const std::string &name, const void *data,
                      size_t len);

// A registered raw partition.
struct DeviceInfo {
  std::string img;  // backing file or block device
  u64 bytes;        // fixed length
  u32 sector;       // emulated sector size
};
// Looks the device NAME (without "\\.\") up; false when it is not registered.
bool device_lookup(std::string_view name, DeviceInfo *out);

// Objects handed out as opaque handles, so a stale or foreign handle is
// refused instead of dereferenced.
template <class T>
class LiveSet {
 public:
  void add(T *p) {
    std::lock_guard<std::mutex> g(mu_);
    set_.insert(p);
  }
  bool contains(const void *p) {
    std::lock_guard<std::mutex> g(mu_);
    return set_.count(static_cast<T *>(const_cast<void *>(p))) != 0;
  }
  bool remove(const void *p) {
    std::lock_guard<std::mutex> g(mu_);
    return set_.erase(static_cast<T *>(const_cast<void *>(p))) != 0;
  }

 private:
  std::mutex mu_;
  std::unordered_set<T *> set_;
};

}  // namespace krgwin
#endif /* __cplusplus */

#endif /* KRG_PLATFORM_H */
