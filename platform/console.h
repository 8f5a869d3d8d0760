// Console lines: each reaches standard output at once and whole, with
// nothing of another thread inside it, even when the process is killed right
// after it. Also the process's immediate end, which relies on that.
#ifndef PLATFORM_CONSOLE_H
#define PLATFORM_CONSOLE_H

#include <stddef.h>

#if defined(__MINGW32__)
// MinGW's C++ runtime formats with its own C99 printf (%zu, %lld); plain
// "printf" here would check formats against the older Microsoft rules.
// stdio.h names the rules that its vsnprintf follows.
#include <stdio.h>
#define PLAT_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#define PLAT_NORETURN __attribute__((noreturn))
#elif defined(__GNUC__) || defined(__clang__)
#define PLAT_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#define PLAT_NORETURN __attribute__((noreturn))
#else
#define PLAT_PRINTF_FORMAT(f, a)
#define PLAT_NORETURN __declspec(noreturn)
#endif

// Ends the process at once with the given status: no exit handlers run and
// nothing is cleaned up. Console lines are never held back, so none is lost.
// C linkage, so that the fuzz build can put its own in its place at link
// time.
extern "C" PLAT_NORETURN void plat_exit_now(int status);

// printf to standard output that reaches the console at once, each call in
// one piece, even when the process is killed right after it.
void plat_printf(const char* fmt, ...) PLAT_PRINTF_FORMAT(1, 2);

// Writes n bytes to standard output at once, in one piece: no other
// console line comes between them, and a standard output that is not ready
// (non-blocking, full) is waited for, never given up.
void plat_console_write(const char* p, size_t n);

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no socket made after it takes their place (a console
// line would go to a peer). Called first in main. Returns -1 when one
// could not be opened.
int plat_std_streams_open(void);

#endif
