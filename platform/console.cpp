// Console lines, the same on every platform: each line is formatted whole
// and handed to the platform's writer while the console is held, so that
// nothing waits in a buffer and lines of different threads cannot be cut
// into each other. A line never depends on the heap to come out whole.
#include "platform/console_internal.h"
#include "platform/platform.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

void plat_console_write(const char* p, size_t n) {
    plat_console_hold();
    plat_console_put(p, n);
    plat_console_release();
}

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
    va_start(ap, fmt);
    if (big != nullptr) {
        vsnprintf(big, (size_t)n + 1, fmt, ap);
        plat_console_write(big, (size_t)n);
        free(big);
    } else {
        plat_console_hold();
        plat_console_put_format(fmt, ap);
        plat_console_release();
    }
    va_end(ap);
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

static void PutPadding(size_t count) {
    static const char kBlanks[] = "                                ";
    while (count > 0) {
        size_t k = count < sizeof kBlanks - 1 ? count : sizeof kBlanks - 1;
        plat_console_put(kBlanks, k);
        count -= k;
    }
}

static void PutPadded(const char* p, size_t n, long width, bool left) {
    size_t pad = width > 0 && (size_t)width > n ? (size_t)width - n : 0;
    if (!left)
        PutPadding(pad);
    plat_console_put(p, n);
    if (left)
        PutPadding(pad);
}

// Reads a run of decimal digits, held at a bound far beyond any line.
static long ReadCount(const char** s) {
    long v = 0;
    for (; **s >= '0' && **s <= '9'; (*s)++)
        v = v < 100000000 ? v * 10 + (**s - '0') : v;
    return v;
}

void plat_console_put_format(const char* fmt, va_list ap) {
    // Texts are written straight from where they are, padded here; every
    // other conversion is formatted alone into a fixed buffer, with its
    // width and precision already read (a number wider than that buffer
    // would need a width or precision of some hundreds: the lines of this
    // system have none).
    char piece[512];
    char spec[48];
    const char* lit = fmt;
    while (*fmt != '\0') {
        if (*fmt != '%') {
            fmt++;
            continue;
        }
        plat_console_put(lit, (size_t)(fmt - lit));
        fmt++;
        size_t k = 0;
        spec[k++] = '%';
        bool left = false;
        while (*fmt != '\0' && strchr("-+ #0", *fmt) != nullptr) {
            left = left || *fmt == '-';
            if (k < 8) // flags said again say nothing more
                spec[k++] = *fmt;
            fmt++;
        }
        long width = -1;
        if (*fmt == '*') {
            fmt++;
            int w = va_arg(ap, int);
            left = left || w < 0;
            width = w < 0 ? -(long)w : w;
        } else if (*fmt >= '0' && *fmt <= '9') {
            width = ReadCount(&fmt);
        }
        long precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (*fmt == '*') {
                fmt++;
                int p = va_arg(ap, int);
                precision = p < 0 ? -1 : p;
            } else {
                precision = ReadCount(&fmt);
            }
        }
        if (width >= 0)
            k += (size_t)snprintf(spec + k, sizeof spec - k, "%ld", width);
        if (precision >= 0)
            k += (size_t)snprintf(spec + k, sizeof spec - k, ".%ld", precision);
        char size = 0; // 'H' hh, 'h', 'l', 'q' ll, 'j', 'z', 't', 'L'
        while (*fmt != '\0' && strchr("hljztL", *fmt) != nullptr) {
            char c = *fmt++;
            size = (c == 'h' && size == 'h') ? 'H' : (c == 'l' && size == 'l') ? 'q' : c;
            if (k < 40)
                spec[k++] = c;
        }
        char conv = *fmt;
        if (conv == '\0')
            break;
        fmt++;
        lit = fmt;
        spec[k++] = conv;
        spec[k] = '\0';

        int r = 0;
        switch (conv) {
        case '%':
            plat_console_put("%", 1);
            continue;
        case 's': {
            if (size == 'l') {
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, const wchar_t*));
                break;
            }
            const char* s = va_arg(ap, const char*);
            if (s == nullptr)
                s = "(null)";
            const void* end = precision >= 0 ? memchr(s, 0, (size_t)precision) : s + strlen(s);
            size_t n =
                end != nullptr ? (size_t)(static_cast<const char*>(end) - s) : (size_t)precision;
            PutPadded(s, n, width, left);
            continue;
        }
        case 'c': {
            if (size == 'l') {
                r = snprintf(piece, sizeof piece, spec, (wint_t)va_arg(ap, int));
                break;
            }
            char c = (char)va_arg(ap, int);
            PutPadded(&c, 1, width, left);
            continue;
        }
        case 'n':
            (void)va_arg(ap, void*); // counts nothing: nothing reads it back
            continue;
        case 'p':
            r = snprintf(piece, sizeof piece, spec, va_arg(ap, void*));
            break;
        case 'd':
        case 'i':
            if (size == 'l')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, long));
            else if (size == 'q')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, long long));
            else if (size == 'j')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, intmax_t));
            else if (size == 'z' || size == 't')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, ptrdiff_t));
            else
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, int));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (size == 'l')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, unsigned long));
            else if (size == 'q')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, unsigned long long));
            else if (size == 'j')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, uintmax_t));
            else if (size == 'z' || size == 't')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, size_t));
            else
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, unsigned));
            break;
        default: // the floating conversions
            if (size == 'L')
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, long double));
            else
                r = snprintf(piece, sizeof piece, spec, va_arg(ap, double));
            break;
        }
        if (r > 0)
            plat_console_put(piece, (size_t)r < sizeof piece ? (size_t)r : sizeof piece - 1);
    }
    plat_console_put(lit, (size_t)(fmt - lit));
}
