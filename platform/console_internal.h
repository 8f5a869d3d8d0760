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

// Formats fmt and writes it while the console is held, in one piece: from
// a buffer on the stack, from the heap for a longer line, or cut when the
// heap cannot hold it.
void plat_console_put_format(const char* fmt, va_list ap);

// The way out for a line that the heap cannot hold: line holds the first
// size - 1 bytes of it; their end is replaced by a mark that says the line
// was cut, and a line end. Cuts no UTF-8 sequence in two. Returns the
// length. size is more than 64.
size_t plat_console_cut(char* line, size_t size);
}

#endif
