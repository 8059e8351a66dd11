/* Base types shared by the public interface and the platform services. */
#ifndef KRGTYPES_H
#define KRGTYPES_H

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t i32;
typedef uint64_t u64;
typedef int64_t i64;

/* Mutex object of the thread services; the registry context embeds one. */
typedef struct sltsmx {
  void *impl;
} sltsmx;

#endif /* KRGTYPES_H */
