/* Test and host hooks of the platform stand-ins. */
#ifndef KRG_PLATFORM_HOOKS_H
#define KRG_PLATFORM_HOOKS_H
#include "platform.h"
#endif
