// Console lines, the same on every platform: each line is formatted whole
// and handed to the platform's writer while the console is held, so that
// nothing waits in a buffer and lines of different threads cannot be cut
// into each other. A line never depends on the heap to come out whole: one
// that the heap cannot hold comes out cut, and says so.
#include "platform/console_internal.h"
#include "platform/platform.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void plat_console_write(const char* p, size_t n) {
    plat_console_hold();
    plat_console_put(p, n);
    plat_console_release();
}

// Every held client is a thread, and each stack page it touches stays
// resident while it waits: a small buffer, and longer lines take the heap.
static const size_t kLineOnStack = 256;

static const char kCutMark[] = " [cut: no memory for the whole line]\n";
static_assert(sizeof kCutMark + 3 < kLineOnStack, "a cut line keeps some of its text");

size_t plat_console_cut(char* line, size_t size) {
    size_t keep = size - sizeof kCutMark;
    // Back to the start of a UTF-8 sequence, so that none is left half.
    for (size_t j = keep; j > 0 && j + 3 >= keep; j--) {
        unsigned char c = (unsigned char)line[j];
        if (c < 0x80 || c >= 0xC0) {
            keep = j;
            break;
        }
    }
    memcpy(line + keep, kCutMark, sizeof kCutMark);
    return keep + sizeof kCutMark - 1;
}

// Formats fmt into small (kLineOnStack bytes), or a longer line into the
// heap (*big, to be freed), or when the heap cannot hold it, the line's
// start marked as cut into small. Returns the line's length; *line says
// where it is.
static size_t FormatLine(char* small, char** big, const char** line, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, kLineOnStack, fmt, ap);
    *big = nullptr;
    *line = small;
    size_t len = 0;
    if (n >= 0 && (size_t)n < kLineOnStack) {
        len = (size_t)n;
    } else if (n > 0) {
        *big = static_cast<char*>(malloc((size_t)n + 1));
        if (*big != nullptr) {
            vsnprintf(*big, (size_t)n + 1, fmt, again);
            *line = *big;
            len = (size_t)n;
        } else {
            len = plat_console_cut(small, kLineOnStack);
        }
    }
    va_end(again);
    return len;
}

void plat_printf(const char* fmt, ...) {
    char small[kLineOnStack];
    char* big;
    const char* line;
    va_list ap;
    va_start(ap, fmt);
    size_t n = FormatLine(small, &big, &line, fmt, ap);
    va_end(ap);
    plat_console_write(line, n);
    free(big);
}

void plat_console_put_format(const char* fmt, va_list ap) {
    char small[kLineOnStack];
    char* big;
    const char* line;
    size_t n = FormatLine(small, &big, &line, fmt, ap);
    plat_console_put(line, n);
    free(big);
}

void plat_print_text(const char* label, const char* text, size_t n, unsigned flags) {
    // Rendered a slice at a time into a fixed buffer, which goes out only
    // when the next slice might not fit: a line of up to 100 bytes of text
    // is one write. A slice never ends inside the few bytes that a UTF-8
    // sequence may span, so that each slice renders as it would within the
    // whole text.
    const size_t kSlice = 64;
    char line[512];
    static_assert(sizeof line > PLAT_RENDER_SIZE(kSlice), "a rendered slice and the line end fit");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t used = strlen(label);
    plat_console_hold();
    if (used > sizeof line - PLAT_RENDER_SIZE(kSlice)) {
        plat_console_put(label, used);
        used = 0;
    } else {
        memcpy(line, label, used);
    }
    size_t i = 0;
    while (i < n) {
        size_t end = n - i > kSlice ? i + kSlice : n;
        if (end < n) {
            for (size_t j = end - 1; j + 3 >= end; j--) {
                if (p[j] < 0x80)
                    break;
                if (p[j] >= 0xC0) {
                    end = j;
                    break;
                }
            }
        }
        if (sizeof line - used < PLAT_RENDER_SIZE(end - i)) {
            plat_console_put(line, used);
            used = 0;
        }
        // The rendering's terminating zero leaves room for the line end.
        used += plat_render_text(line + used, text + i, end - i, flags);
        i = end;
    }
    line[used++] = '\n';
    plat_console_put(line, used);
    plat_console_release();
}
