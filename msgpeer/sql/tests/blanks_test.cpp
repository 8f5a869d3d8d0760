// Where each reading of SQL text finds the first token: the cases where
// PostgreSQL, SQLite and the two shells part ways, side by side.
#include "msgpeer/sql/blanks.h"

#include <ctype.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const size_t kEnd = std::string::npos; // stands for text.size()

struct Case {
    const char* name;
    std::string text;
    // Offsets in text of the first token's first byte, one for each reading.
    size_t postgres, sqlite, shells;
};

const Case kCases[] = {
    {"nothing", "", kEnd, kEnd, kEnd},
    {"a token at once", "x", 0, 0, 0},
    {"blanks", " \t\r\n\fx", 5, 5, 5},
    {"a vertical tab is no blank of the shells", "\v x", 2, 2, 0},
    {"a line comment to a LF", "-- c\nx", 5, 5, 5},
    {"a line comment to a CR LF", "-- c\r\nx", 6, 6, 6},
    {"a line comment to a lone CR", "-- c\rx", 5, kEnd, 0},
    {"a lone CR, then a LF later", "-- c\rx\ny", 5, 7, 0},
    {"a line comment to the end", "  -- c", kEnd, kEnd, kEnd},
    {"a minus alone", "- x", 0, 0, 0},
    {"a minus at the end", " -", 1, 1, 1},
    {"a block comment", "/* c */x", 7, 7, 7},
    {"an empty block comment", "/**/x", 4, 4, 4},
    {"stars before the close", "/* ***/x", 7, 7, 7},
    {"a nested block comment", "/* a /* b */ c */x", 17, 13, 0},
    {"a slash and star inside", "/* / * */x", 9, 9, 9},
    {"an unclosed block comment", " /* c", kEnd, kEnd, 1},
    {"a bare opening at the end", " /*", kEnd, 1, 1},
    {"a slash alone", "/ x", 0, 0, 0},
    {"a slash at the end", " /", 1, 1, 1},
    {"comments and blanks in turn", "--a\n /*b*/ \n-- c\n\tx", 18, 18, 18},
    {"a quote is a token", "'/*' x", 0, 0, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Case's namespace; a
// failure then shows the case's name instead of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Readings : public ::testing::TestWithParam<Case> {};

// SkipBlanksAndComments returns the text's size, not npos, when it finds no token; for the empty
// text that is 0.
size_t Expected(const std::string& text, size_t want) { return want == kEnd ? text.size() : want; }

TEST_P(Readings, FindTheFirstToken) {
    const Case& c = GetParam();
    EXPECT_EQ(SkipBlanksAndComments(c.text, 0, SqlReading::kPostgres),
              Expected(c.text, c.postgres));
    EXPECT_EQ(SkipBlanksAndComments(c.text, 0, SqlReading::kSqlite), Expected(c.text, c.sqlite));
    EXPECT_EQ(SkipBlanksAndComments(c.text, 0, SqlReading::kShells), Expected(c.text, c.shells));
}

INSTANTIATE_TEST_SUITE_P(Cases, Readings, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter's name, and no name twice. "a line comment to a LF"
                             // becomes "a_line_comment_to_a_LF", so two cases must not differ in
                             // punctuation alone.
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; p++)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

// A start within the text reads from there: serve reads a statement's words
// one after another.
TEST(Blanks, StartsWhereItIsTold) {
    const std::string text = "prepare /* a */ transaction";
    // Offset 7 is just past "prepare"; the blank, the seven bytes of comment and another blank
    // lead to the "t" at 16.
    EXPECT_EQ(SkipBlanksAndComments(text, 7, SqlReading::kPostgres), 16u);
    // Starting at the end is allowed and stays there.
    EXPECT_EQ(SkipBlanksAndComments(text, text.size(), SqlReading::kPostgres), text.size());
}

} // namespace
