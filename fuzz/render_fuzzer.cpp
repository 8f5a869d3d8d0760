// plat_render_text and plat_print_text on any bytes: the output, decoded as
// UTF-8, holds no C0 control (but tab and line feed when the layout is
// kept), no DEL, no C1 control, no line or paragraph separator and no
// format character (category Cf: direction controls, zero-width characters,
// soft hyphen, tags); undoing its escapes gives back the input; and the
// console line written a slice at a time is the rendering of the whole.
// With backslashes kept, the output is as inert, and is the rendering of the
// pieces between the backslashes joined by them.
//
// Input: one byte of flags (bit 0: PLAT_RENDER_KEEP_LAYOUT, bit 1:
// PLAT_RENDER_KEEP_BACKSLASH), then the text.
#include "console_sink.h"
#include "platform/platform.h"
#include "platform/tests/render_check.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static std::string Render(const std::string& in, unsigned flags) {
    std::string out(PLAT_RENDER_SIZE(in.size()), '\0');
    out.resize(plat_render_text(&out[0], in.data(), in.size(), flags));
    return out;
}

static void Fail(const char* what, const std::string& detail) {
    fprintf(stderr, "%s: %s\n", what, detail.c_str());
    abort();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KeepConsole(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    unsigned flags = data[0] & (PLAT_RENDER_KEEP_LAYOUT | PLAT_RENDER_KEEP_BACKSLASH);
    const unsigned layout = flags & PLAT_RENDER_KEEP_LAYOUT;
    size_t n = size - 1;
    // Heap blocks of exactly the sizes allowed, so that a byte read or
    // written too far is seen.
    char* in = static_cast<char*>(malloc(n + 1));
    memcpy(in, data + 1, n);
    size_t cap = PLAT_RENDER_SIZE(n);
    char* out = static_cast<char*>(malloc(cap));
    size_t len = plat_render_text(out, in, n, flags);
    if (len >= cap || out[len] != '\0' || strlen(out) != len)
        Fail("length", std::to_string(len));
    std::string rendered(out, len);
    free(out);

    std::string offence = RenderedOffence(rendered, layout != 0);
    if (!offence.empty())
        Fail("inert", offence);
    if (flags & PLAT_RENDER_KEEP_BACKSLASH) {
        if (rendered != JoinedAtBackslashes(std::string(in, n), Render, layout))
            Fail("backslashes kept", rendered);
    } else {
        std::string back;
        if (!UnrenderText(rendered, &back) || back != std::string(in, n))
            Fail("reads back", rendered);
    }

    plat_print_text("t: ", in, n, flags);
    std::string line = TakeConsole();
    if (line != "t: " + rendered + "\n")
        Fail("console line", line);
    free(in);
    return 0;
}
