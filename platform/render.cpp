// The one rendering of bytes that came from a peer, for every console line
// that shows them.
#include "platform/platform.h"

#include "platform/format_chars.h"

static const char kHex[] = "0123456789abcdef";

static size_t PutHex(char* out, unsigned char b) {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHex[b >> 4];
    out[3] = kHex[b & 15];
    return 4;
}

// The length of the well-formed UTF-8 sequence at in[0..n) (shortest form,
// no surrogate, at most U+10FFFF) and its code point, or 0 when the bytes
// there are no such sequence, whole.
static size_t DecodeUtf8(const unsigned char* in, size_t n, unsigned long* cp) {
    unsigned char b = in[0];
    size_t len;
    unsigned long min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        min = 0x80;
        *cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        min = 0x800;
        *cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        min = 0x10000;
        *cp = b & 0x07u;
    } else {
        return 0;
    }
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((in[i] & 0xC0) != 0x80)
            return 0;
        *cp = (*cp << 6) | (in[i] & 0x3Fu);
    }
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF))
        return 0;
    return len;
}

static bool IsFormatChar(unsigned long cp) {
    size_t lo = 0;
    size_t hi = sizeof kFormatChars / sizeof kFormatChars[0];
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (cp < kFormatChars[mid][0])
            hi = mid;
        else if (cp > kFormatChars[mid][1])
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

// Code points that pass as text although a terminal or a log viewer acts on
// them or shows nothing for them: C1 controls, the line and paragraph
// separators, and the format characters (the direction controls, zero-width
// characters, the soft hyphen, the tags and the rest of category Cf).
static bool ActsOnDisplay(unsigned long cp) {
    return cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || IsFormatChar(cp);
}

size_t plat_render_text(char* out, const char* in, size_t n, unsigned flags) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    const bool keep_layout = (flags & PLAT_RENDER_KEEP_LAYOUT) != 0;
    const bool keep_backslash = (flags & PLAT_RENDER_KEEP_BACKSLASH) != 0;
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b >= 0x80) {
            unsigned long cp = 0;
            size_t len = DecodeUtf8(p + i, n - i, &cp);
            if (len > 0 && !ActsOnDisplay(cp)) {
                for (size_t k = 0; k < len; k++)
                    out[o++] = (char)p[i + k];
                i += len;
            } else {
                // Byte by byte: what follows a refused lead byte is looked
                // at again on its own.
                o += PutHex(out + o, b);
                i++;
            }
            continue;
        }
        i++;
        if (((b == '\t' || b == '\n') && keep_layout) || (b == '\\' && keep_backslash)) {
            out[o++] = (char)b;
        } else if (b == '\\' || b == '\t' || b == '\n' || b == '\r') {
            out[o++] = '\\';
            out[o++] = b == '\\' ? '\\' : b == '\t' ? 't' : b == '\n' ? 'n' : 'r';
        } else if (b < 0x20 || b == 0x7F) {
            o += PutHex(out + o, b);
        } else {
            out[o++] = (char)b;
        }
    }
    out[o] = '\0';
    return o;
}
