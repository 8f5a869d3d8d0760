// Secrets: reading a password without echo, taking one out of the
// environment, wiping it, and keeping the process's memory from others.
#ifndef PLATFORM_SECRET_H
#define PLATFORM_SECRET_H

#include <stddef.h>

// True when standard input is a terminal (a console on Windows).
int plat_stdin_is_terminal(void);

// Reads what standard input has, up to size bytes, as soon as any is there
// (a pipe's bytes are not held back to fill buf). Returns the number read,
// 0 at the end of input, or -1 when it cannot be read.
long plat_read_stdin(char* buf, size_t size);

// Shows prompt on the terminal and reads one line from standard input
// without echoing it, into buf (size bytes, zero-terminated, without the
// line end). Returns the line's length (size or more when it did not fit;
// buf then holds its start), or -1 when nothing could be read.
int plat_read_secret(const char* prompt, char* buf, size_t size);

// Overwrites n bytes at p with zeros, in a way that the compiler does not
// drop as stores to memory that is never read again.
void plat_wipe(void* p, size_t n);

// A secret text, a password, in a buffer of its own that is wiped when it
// goes, whichever way its scope is left: it is never copied or moved, and no
// heap block ever holds it. Size bytes hold Size - 1 characters and the
// terminating zero.
template <size_t Size> struct plat_secret {
    char text[Size] = {0};
    plat_secret() = default;
    plat_secret(const plat_secret&) = delete;
    plat_secret& operator=(const plat_secret&) = delete;
    ~plat_secret() { plat_wipe(text, sizeof text); }
};

// Takes a secret out of the environment: copies the value of variable name
// into buf (size bytes, zero-terminated), then overwrites the value where the
// process's environment holds it and removes the variable, so that neither a
// child nor what the system shows of the process's environment
// (/proc/PID/environ) holds it any more. Returns the value's length (size or
// more when it did not fit: buf then holds its start), or -1 when the
// variable is not set. Call it before any other thread runs.
int plat_take_secret_env(const char* name, char* buf, size_t size);

// Keeps this process's memory from other processes of the same user where
// the system has such a switch: on Linux no core dump, and /proc/PID/mem,
// environ and the like are readable by root alone. Elsewhere it does nothing.
void plat_keep_memory_private(void);

#endif
