// The one safe rendering of bytes that came from a peer, and the console
// line that shows them.
#ifndef PLATFORM_RENDER_H
#define PLATFORM_RENDER_H

#include <stddef.h>

// Flags of plat_render_text.
#define PLAT_RENDER_KEEP_LAYOUT 1u // tab and line feed pass through unescaped
// Backslash passes through: for a text that its sender has escaped already,
// shown once more only for what would act on the terminal or hide text.
// Undoing the escapes then no longer gives back the bytes.
#define PLAT_RENDER_KEEP_BACKSLASH 2u
// Bytes out for n bytes in, at most, with the terminating zero.
#define PLAT_RENDER_SIZE(n) (4 * (size_t)(n) + 1)
// Renders n bytes that came from a peer so that no byte of them can drive a terminal or start
// a line or hide text: backslash, C0/DEL/C1 controls, bad UTF-8, the line/paragraph
// separators and the format characters (category Cf: direction controls, zero-width
// characters, soft hyphen, tags) become escapes, well-formed UTF-8 text stays as it is. Writes at
// most PLAT_RENDER_SIZE(n) bytes to out, zero-terminated, and returns the length without the zero.
size_t plat_render_text(char* out, const char* in, size_t n, unsigned flags);

// Writes one console line: label, the n bytes of text as plat_render_text
// renders them with flags, and the line end. The line goes out whole, with
// nothing of another thread inside it, however long the text; it takes
// neither the heap nor a buffer the size of its rendering.
void plat_print_text(const char* label, const char* text, size_t n, unsigned flags);

#endif
