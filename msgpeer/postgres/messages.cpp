// libpq's messages, as serve shows them, and the notices it drops.
#include "msgpeer/postgres/messages.h"

#include "msgpeer/common/answer.h"

std::string FirstLine(const char* message) {
    std::string text = message != nullptr ? message : "";
    size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text.empty() ? "the connection failed" : text;
}

std::string ConsoleText(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return Rendered(text, 0);
}

void DropNotice(void*, const char*) {
    // Notices (RAISE NOTICE, warnings) are text the client chose: they
    // never reach the console, and libpq must not print them either.
}
