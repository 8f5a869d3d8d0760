// Answers to SQL requests, and the texts of received records.
#include "msgpeer/common/answer.h"

#include "platform/render.h"

#include <string.h>

#include <algorithm>
#include <utility>

std::string FieldText(const char* field, size_t width) {
    const void* zero = memchr(field, 0, width);
    size_t len = zero != nullptr ? (size_t)(static_cast<const char*>(zero) - field) : width;
    return std::string(field, len);
}

std::string Rendered(const std::string& bytes, unsigned flags) {
    std::string out(PLAT_RENDER_SIZE(bytes.size()), '\0');
    out.resize(plat_render_text(&out[0], bytes.data(), bytes.size(), flags));
    return out;
}

// The length of the piece of a rendered text that starts at p: an escape
// (\\, \t, \n, \r, \xNN), a whole UTF-8 character or one byte.
namespace {

const char kErrorPrefix[] = "error: ";
const size_t kErrorPrefixLen = sizeof kErrorPrefix - 1;

size_t RenderedPiece(const std::string& text, size_t p) {
    unsigned char c = (unsigned char)text[p];
    size_t len = 1;
    if (c == '\\')
        len = p + 1 < text.size() && text[p + 1] == 'x' ? 4 : 2;
    else if (c >= 0xF0)
        len = 4;
    else if (c >= 0xE0)
        len = 3;
    else if (c >= 0xC0)
        len = 2;
    return std::min(len, text.size() - p);
}

} // namespace

Answer RowsAnswer(std::string rows) {
    Answer answer;
    answer.text = std::move(rows);
    return answer;
}

Answer ErrorAnswer(const std::string& message) {
    // Rendered as a row's values are, so that a client reads one convention
    // whatever the answer.
    std::string answer = kErrorPrefix + Rendered(message, 0);
    if (answer.size() > kAnswerMax) {
        // Cut between pieces, never inside an escape or a character.
        size_t cut = 0;
        for (size_t next = 0; next <= kAnswerMax - 3; next += RenderedPiece(answer, next))
            cut = next;
        answer.resize(cut);
        answer += "...";
    }
    Answer error;
    error.error = true;
    error.text = answer.substr(kErrorPrefixLen);
    return error;
}

std::string WireText(const Answer& answer) {
    return answer.error ? kErrorPrefix + answer.text : answer.text;
}

Answer ReadAnswer(const std::string& text) {
    Answer answer;
    answer.error = text.compare(0, kErrorPrefixLen, kErrorPrefix) == 0;
    answer.text = answer.error ? text.substr(kErrorPrefixLen) : text;
    return answer;
}
