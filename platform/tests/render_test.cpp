// plat_render_text: the table of what each kind of peer byte becomes, and
// the two promises behind it (inert on a terminal, reads back exactly) over
// every short input and many random ones.
#include "platform/platform.h"
#include "render_check.h"

#include <gtest/gtest.h>

#include <random>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Renders from and into heap blocks of exactly the allowed sizes, so that
// the address sanitizer sees a byte read or written too far.
std::string Render(const std::string& in, unsigned flags = 0) {
    char* src = static_cast<char*>(malloc(in.size() + 1));
    memcpy(src, in.data(), in.size());
    // The macro's size counts the terminating zero too, which is why the length returned must stay
    // strictly below it.
    size_t cap = PLAT_RENDER_SIZE(in.size());
    char* out = static_cast<char*>(malloc(cap));
    size_t len = plat_render_text(out, src, in.size(), flags);
    // Copied by length and before the blocks are freed, so a zero byte left raw in the output
    // would still reach the comparison.
    std::string s(out, len);
    // These checks are EXPECT because Google Test allows ASSERT only in functions returning void;
    // going on after a failure also lets both blocks be freed.
    EXPECT_LT(len, cap);
    EXPECT_EQ(out[len], '\0');
    // The two lengths agree only if the output holds no raw zero byte: an input zero has to come
    // out as the four characters \x00.
    EXPECT_EQ(strlen(out), len);
    free(out);
    free(src);
    return s;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores; the texts are std::string because they may hold zero bytes.
struct RenderCase {
    const char* name;
    std::string in;
    std::string out;
};

// Google Test finds this by argument-dependent lookup, so it must stay in the namespace of
// RenderCase; a failure then shows the row's name.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// Takes the length explicitly, since building a string from a bare literal would stop at its first
// zero byte.
std::string B(const char* s, size_t n) { return std::string(s, n); }

// Encodes by size alone and refuses nothing, surrogates included. For example 0x200B takes the
// three-byte branch and gives e2 80 8b.
std::string Utf8(unsigned long cp) {
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        // 0xE0001 gives f3 a0 80 81: the top bits are 3, then come the six-bit groups 0x20, 0 and
        // 1.
        s += (char)(0xF0 | (cp >> 18));
        s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

// An input literal is split where the text after a \x escape begins with a hex digit: in "\x9b2J"
// the 2 would be read as part of the escape. In the expected column a doubled backslash is one
// character of output.
const std::vector<RenderCase> kCases = {
    {"Plain", "hello, world", "hello, world"},
    {"Empty", "", ""},
    {"Backslash", "a\\b\\\\", "a\\\\b\\\\\\\\"},
    {"PrintfDirectives", "%s%n%x%%", "%s%n%x%%"},
    {"TitleAndClearScreen", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
    {"ForgedLine", "x\r\nAccepted client: 10.9.9.9:4444", "x\\r\\nAccepted client: 10.9.9.9:4444"},
    {"TabAndOtherC0", B("\t\x01\x1f\x00", 4), "\\t\\x01\\x1f\\x00"},
    {"Del", "a\x7f", "a\\x7f"},
    {"C1Raw",
     "\x9b"
     "2J",
     "\\x9b2J"},
    {"C1Encoded",
     "\xc2\x9b"
     "2J",
     "\\xc2\\x9b2J"},
    {"LastC1Encoded", "\xc2\x9f", "\\xc2\\x9f"},
    {"NoBreakSpaceIsText", "\xc2\xa0", "\xc2\xa0"},
    {"Cafe", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"FourBytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"LastCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"BeyondLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
    {"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"ByteFF", "\xff", "\\xff"},
    {"StrayContinuation",
     "\x80"
     "a",
     "\\x80a"},
    {"CutAtEnd", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"CutByText",
     "\xe2\x82"
     "A\xc3\xa9",
     "\\xe2\\x82A\xc3\xa9"},
    {"LineSeparator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
    {"ParagraphSeparator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
    {"LeftToRightMark", "\xe2\x80\x8e", "\\xe2\\x80\\x8e"},
    {"RightToLeftMark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f"},
    {"RightToLeftOverride",
     "txt\xe2\x80\xae"
     "cod",
     "txt\\xe2\\x80\\xaecod"},
    {"EmbeddingFirst", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
    {"IsolateFirstAndLast", "\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
    {"SoftHyphen", "in\xc2\xadvisible", "in\\xc2\\xadvisible"},
    {"ArabicLetterMark", "\xd8\x9c", "\\xd8\\x9c"},
    {"ZeroWidthSpaceToJoiner", "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d",
     "\\xe2\\x80\\x8b\\xe2\\x80\\x8c\\xe2\\x80\\x8d"},
    {"WordJoinerAndInvisiblePlus", "\xe2\x81\xa0\xe2\x81\xa4", "\\xe2\\x81\\xa0\\xe2\\x81\\xa4"},
    {"DeprecatedFormatLast", "\xe2\x81\xaf", "\\xe2\\x81\\xaf"},
    {"ByteOrderMark", "\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
    {"InterlinearAnnotation", "\xef\xbf\xb9\xef\xbf\xbb", "\\xef\\xbf\\xb9\\xef\\xbf\\xbb"},
    {"LanguageTag", "\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},
    {"TagsFirstAndCancel", "\xf3\xa0\x80\xa0\xf3\xa0\x81\xbf",
     "\\xf3\\xa0\\x80\\xa0\\xf3\\xa0\\x81\\xbf"},
    {"NeighboursStayText",
     "\xc2\xac\xc2\xae\xd8\x9b\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xb0\xef\xbf\xbc"
     "\xf3\xa0\x84\x80",
     "\xc2\xac\xc2\xae\xd8\x9b\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xb0\xef\xbf\xbc"
     "\xf3\xa0\x84\x80"},
};

class RenderTable : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTable, RendersAsTheTableSays) {
    const RenderCase& c = GetParam();
    // Rendered with no flags, so tab, line feed and backslash are escaped here as well.
    EXPECT_EQ(Render(c.in), c.out);
}

// Names each instance after its row instead of its index, so that a failure or a filter points at
// the row.
INSTANTIATE_TEST_SUITE_P(Bytes, RenderTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RenderCase>& i) { return i.param.name; });

TEST(RenderText, KeepLayoutPassesTabAndLineFeedOnly) {
    // Carriage return and vertical tab stay escaped, and the backslash is still doubled, so the
    // output can be read back.
    EXPECT_EQ(Render("a\tb\nc\rd\x0b\\", PLAT_RENDER_KEEP_LAYOUT), "a\tb\nc\\rd\\x0b\\\\");
    EXPECT_EQ(Render("\xe2\x80\xa8\x1b[2J", PLAT_RENDER_KEEP_LAYOUT), "\\xe2\\x80\\xa8\\x1b[2J");
}

// A text that its sender has escaped already is shown once: its backslashes
// pass, and only what acts on the terminal or hides text is escaped.
TEST(RenderText, KeepBackslashEscapesOnlyWhatActs) {
    const unsigned both = PLAT_RENDER_KEEP_LAYOUT | PLAT_RENDER_KEEP_BACKSLASH;
    // The typed backslashes and the letter t after one pass unchanged, the real tab and line feed
    // pass as layout, and ESC and carriage return are escaped.
    EXPECT_EQ(Render("C:\\\\dir\\t\t\x1b[2J\r\n", both), "C:\\\\dir\\t\t\\x1b[2J\\r\n");
    // The kept backslash now stands right before the one that opens \xe2, which looks like a
    // doubled backslash. Output made with this flag therefore can't be read back unambiguously.
    EXPECT_EQ(Render("a\\\xe2\x80\x8b\xc3\xa9\\", both), "a\\\\xe2\\x80\\x8b\xc3\xa9\\");
    EXPECT_EQ(Render("\\\t", PLAT_RENDER_KEEP_BACKSLASH), "\\\\t");
}

// Every format character is escaped, byte by byte; the code points just
// outside each range of them are text (or escaped for a reason of their own).
TEST(RenderText, EveryFormatCharacterIsEscaped) {
    for (const auto& r : kFormatChars) {
        // Starts one before the range and ends one after it. At 0 there is no code point before,
        // and subtracting would wrap to the largest unsigned long and skip the whole range.
        for (unsigned long cp = r[0] == 0 ? 0 : r[0] - 1; cp <= r[1] + 1; cp++) {
            std::string in = Utf8(cp);
            std::string out = Render(in);
            std::string escaped;
            // The bytes must be unsigned: a negative char would index kHex out of bounds.
            for (unsigned char b : in) {
                static const char kHex[] = "0123456789abcdef";
                escaped += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
            }
            bool format = cp >= r[0] && cp <= r[1];
            if (format) {
                EXPECT_EQ(out, escaped) << std::hex << cp;
            } else if (!IsFormatCodePoint(cp) && cp >= 0xA0 && cp != 0x2028 && cp != 0x2029) {
                // A neighbour is expected unchanged only if it isn't in another range, isn't below
                // 0xA0, where controls and the backslash lie, and isn't the line or paragraph
                // separator.
                EXPECT_EQ(out, in) << std::hex << cp;
            }
        }
    }
}

TEST(RenderText, EveryByteEscapedFillsTheBoundExactly) {
    std::string in(100, '\x1b');
    std::string out = Render(in);
    // ESC takes four characters, the longest form, so 100 bytes give 400 characters and the bound
    // is 401 with the terminator.
    EXPECT_EQ(out.size() + 1, PLAT_RENDER_SIZE(in.size()));
}

// A failed ASSERT leaves only this helper; the loops that call it go on with their next input.
void ExpectSound(const std::string& in, unsigned flags) {
    std::string out = Render(in, flags);
    std::string back;
    ASSERT_TRUE(UnrenderText(out, &back)) << testing::PrintToString(out);
    ASSERT_EQ(back, in) << testing::PrintToString(out);
    // The checker is told whether layout was kept, because a raw tab or line feed is then allowed.
    ASSERT_EQ(RenderedOffence(out, (flags & PLAT_RENDER_KEEP_LAYOUT) != 0), "")
        << testing::PrintToString(in) << " -> " << testing::PrintToString(out);
    // Reading back would be ambiguous with backslashes kept, so this mode is compared with what
    // JoinedAtBackslashes builds using Render and the flags without that one.
    ASSERT_EQ(Render(in, flags | PLAT_RENDER_KEEP_BACKSLASH),
              JoinedAtBackslashes(in, Render, flags))
        << testing::PrintToString(in);
}

// Every input of up to two bytes, and every three-byte input that starts
// with a lead byte of a longer sequence: all the places where a sequence
// can begin, end or be cut.
TEST(RenderText, EveryShortInputIsInertAndReadsBack) {
    for (unsigned flags : {0u, PLAT_RENDER_KEEP_LAYOUT}) {
        for (int a = 0; a < 256; a++) {
            ExpectSound(std::string(1, (char)a), flags);
            for (int b = 0; b < 256; b++) {
                ExpectSound(std::string{(char)a, (char)b}, flags);
                // Only a second byte from 0x80 to 0xBF can continue the sequence; others are
                // covered by the two-byte inputs. That leaves 21 * 64 * 256 = 344064 three-byte
                // inputs for each flag value.
                if (a >= 0xE0 && a <= 0xF4 && (b & 0xC0) == 0x80) {
                    for (int c = 0; c < 256; c++)
                        ExpectSound(std::string{(char)a, (char)b, (char)c}, flags);
                }
            }
        }
    }
}

// Random texts weighted towards the bytes that matter.
TEST(RenderText, RandomInputsAreInertAndReadBack) {
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(8);
    const unsigned char kPick[] = {0x00, 0x09, 0x0a, 0x0d, 0x1b, 0x5c, 0x7f, 0x80, 0x9b, 0xa0,
                                   0xa8, 0xae, 0xbf, 0xc0, 0xc2, 0xe2, 0xed, 0xf0, 0xf4, 0xff,
                                   0xad, 0xd8, 0x9c, 0xef, 0xbb, 0xf3, 0xa0, 0x81, 0x8b};
    for (int round = 0; round < 20000; round++) {
        // Lengths run from 0 to 39; about half the bytes then come from kPick, the rest from the
        // full byte range.
        std::string in(rng() % 40, '\0');
        for (char& c : in)
            c = (char)(rng() % 2 ? kPick[rng() % sizeof kPick] : rng() % 256);
        // Odd rounds keep layout and even ones don't, 10000 of each.
        ExpectSound(in, round % 2 ? PLAT_RENDER_KEEP_LAYOUT : 0);
    }
}

} // namespace
