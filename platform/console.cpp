// Console lines, the same on every platform: each call is formatted whole
// and handed to the platform's writer in one piece, so that nothing waits in
// a buffer and lines of different threads cannot be cut into each other.
#include "platform/platform.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

void plat_printf(const char* fmt, ...) {
    // Every held client is a thread, and each stack page it touches stays
    // resident while it waits: a small buffer, and longer lines take the heap.
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < sizeof small) {
        plat_console_write(small, (size_t)n);
        return;
    }
    char* big = static_cast<char*>(malloc((size_t)n + 1));
    if (big == nullptr) {
        plat_console_write(small, sizeof small - 1);
        return;
    }
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    plat_console_write(big, (size_t)n);
    free(big);
}
