// What every rendering of peer bytes must satisfy, checked from the outside:
// the output is inert on a terminal and reads back to exactly the input.
// Shared by the unit tests and the fuzz target.
#ifndef PLATFORM_TESTS_RENDER_CHECK_H
#define PLATFORM_TESTS_RENDER_CHECK_H

#include "platform/format_chars.h"

#include <stddef.h>
#include <string>

// Whether cp is of category Cf, by a plain walk of the generated table.
inline bool IsFormatCodePoint(unsigned long cp) {
    for (const auto& r : kFormatChars) {
        if (cp >= r[0] && cp <= r[1])
            return true;
    }
    return false;
}

// Undoes the escapes of a rendering. Returns false on an escape that the
// rendering never writes.
inline bool UnrenderText(const std::string& out, std::string* back) {
    back->clear();
    for (size_t i = 0; i < out.size(); i++) {
        char c = out[i];
        if (c != '\\') {
            back->push_back(c);
            continue;
        }
        if (++i >= out.size())
            return false;
        switch (out[i]) {
        case '\\':
            back->push_back('\\');
            break;
        case 't':
            back->push_back('\t');
            break;
        case 'n':
            back->push_back('\n');
            break;
        case 'r':
            back->push_back('\r');
            break;
        case 'x': {
            if (i + 2 >= out.size())
                return false;
            int v = 0;
            for (int k = 1; k <= 2; k++) {
                char h = out[i + k];
                if (h >= '0' && h <= '9')
                    v = v * 16 + (h - '0');
                else if (h >= 'a' && h <= 'f')
                    v = v * 16 + (h - 'a' + 10);
                else
                    return false;
            }
            back->push_back((char)v);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Decodes out as UTF-8 and returns an empty string when it is well formed
// and holds no C0 control (tab and line feed allowed when keep_layout), no
// DEL, no C1 control, no line or paragraph separator and no format character
// (category Cf, the direction controls among them); otherwise a description
// of the first offence.
inline std::string RenderedOffence(const std::string& out, bool keep_layout) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data());
    size_t n = out.size();
    for (size_t i = 0; i < n;) {
        unsigned long cp;
        size_t len;
        unsigned char b = p[i];
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            return "bad UTF-8 lead byte at " + std::to_string(i);
        }
        if (i + len > n)
            return "UTF-8 sequence cut at " + std::to_string(i);
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return "bad UTF-8 continuation at " + std::to_string(i + k);
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return "ill-formed UTF-8 at " + std::to_string(i);
        bool layout = keep_layout && (cp == '\t' || cp == '\n');
        if ((cp < 0x20 && !layout) || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
            IsFormatCodePoint(cp))
            return "code point " + std::to_string(cp) + " at " + std::to_string(i);
        i += len;
    }
    return std::string();
}

// The pieces of in between its backslashes. With PLAT_RENDER_KEEP_BACKSLASH
// a rendering is the pieces' renderings joined by backslashes: a backslash
// is no part of any UTF-8 sequence, so nothing else changes.
inline std::string JoinedAtBackslashes(const std::string& in,
                                       std::string (*render)(const std::string&, unsigned),
                                       unsigned flags) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t at = in.find('\\', start);
        out += render(in.substr(start, at == std::string::npos ? std::string::npos : at - start),
                      flags);
        if (at == std::string::npos)
            return out;
        out += '\\';
        start = at + 1;
    }
}

#endif
