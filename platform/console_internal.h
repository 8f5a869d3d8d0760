// What console.cpp needs of each platform's writer, and what the tests of
// the console reach directly. Not for the server or the message layer.
#ifndef PLATFORM_CONSOLE_INTERNAL_H
#define PLATFORM_CONSOLE_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>

// C linkage, so that the fuzz build can put a sink in the place of
// plat_console_put at link time.
extern "C" {

// Takes the console for one line, so that a line written in several pieces
// reaches it with nothing of another thread in between.
void plat_console_hold(void);
void plat_console_release(void);

// Writes all n bytes while the console is held: retries what was cut short
// or interrupted and waits for a standard output that is not ready.
void plat_console_put(const char* p, size_t n);

// Formats fmt while the console is held and writes it in pieces from a
// fixed buffer, without the heap: the way out for a line that the heap
// cannot hold.
void plat_console_put_format(const char* fmt, va_list ap);
}

#endif
