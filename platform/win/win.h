/* Windows services over POSIX: files and raw partitions, the registry and
 * system error codes. */
#ifndef KRG_PLATFORM_WIN_H
#define KRG_PLATFORM_WIN_H

#include <stdarg.h>
#include <stdint.h>

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Windows file and device services ------------------------------------ */
/* Files and raw partitions over POSIX.  A name "\\.\NAME" is a raw
 * partition registered with krg_device_create; any other name is a path.
 * CreateFileA opens existing objects only, and only a regular file or a
 * block device (ERROR_ACCESS_DENIED for anything else, a directory, a FIFO
 * or a character device such as /dev/null, without waiting on a FIFO's
 * peer).  Write-through maps to O_DSYNC;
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

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_WIN_H */
