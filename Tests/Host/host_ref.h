/*
 * The host C library's own functions under other names (host_ref.cpp is
 * built without the kernel renames), so tests can hold the kernel's
 * library against it where the two agree.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Parsers: *Err receives the host errno after the call (0 when untouched).
unsigned long long ref_strtoull(const char *s, char **end, int base, int *Err);
unsigned long ref_strtoul(const char *s, char **end, int base, int *Err);
long long ref_strtoll(const char *s, char **end, int base, int *Err);
long ref_strtol(const char *s, char **end, int base, int *Err);

size_t ref_strlen(const char *s);
int ref_strcmp(const char *a, const char *b);
int ref_strncmp(const char *a, const char *b, size_t n);
const char *ref_strchr(const char *s, int c);
const char *ref_strrchr(const char *s, int c);
char *ref_strcat(char *dst, const char *src);
char *ref_strncat(char *dst, const char *src, size_t n);
void *ref_memmove(void *dst, const void *src, size_t n);

int ref_snprintf(char *s, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int ref_vsnprintf(char *s, size_t n, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));

// Character classes of the "C" locale, for 0-255 and EOF.
int ref_isalpha(int c);
int ref_isalnum(int c);
int ref_isdigit(int c);
int ref_isxdigit(int c);
int ref_islower(int c);
int ref_isupper(int c);
int ref_isblank(int c);
int ref_tolower(int c);
int ref_toupper(int c);
