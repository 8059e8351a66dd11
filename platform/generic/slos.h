/* The platform's operating-system error record: a status code, a dependent
 * error number, two location tags and a text. */
#ifndef KRG_PLATFORM_GENERIC_SLOS_H
#define KRG_PLATFORM_GENERIC_SLOS_H

#include <stdio.h>
#include <string.h>

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct slos {
  u32 code; /* 0: no error */
  u32 dep;  /* dependent error number */
  char tag1[32];
  char tag2[32];
  char text[512];
} slos;

static inline void slosClear(slos *r) {
  if (r == NULL) return;
  r->code = 0;
  r->dep = 0;
  r->tag1[0] = r->tag2[0] = r->text[0] = '\0';
}
static inline void slosFillErr(slos *r, u32 code, u32 dep, const char *tag1, const char *tag2) {
  if (r == NULL) return;
  r->code = code;
  r->dep = dep;
  snprintf(r->tag1, sizeof r->tag1, "%s", tag1 != NULL ? tag1 : "");
  snprintf(r->tag2, sizeof r->tag2, "%s", tag2 != NULL ? tag2 : "");
}
static inline void slosOtherInfo(slos *r, const char *text) {
  if (r != NULL) snprintf(r->text, sizeof r->text, "%s", text != NULL ? text : "");
}

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_GENERIC_SLOS_H */
