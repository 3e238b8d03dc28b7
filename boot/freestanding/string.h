/* The loader's <string.h> for the LZMA SDK decoder, which includes it for
 * memcpy: the C library's header would pull in the rest of the C library's
 * configuration, which the freestanding build does not have. runtime.cpp
 * provides both routines. */
#ifndef BRISOLT_BOOT_FREESTANDING_STRING_H
#define BRISOLT_BOOT_FREESTANDING_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
#ifdef __cplusplus
}
#endif

#endif
