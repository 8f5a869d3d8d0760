// Lines typed at a terminal, read plainly: a build without libedit, and
// Windows. No history is kept.
#include "msgpeer/query/lines.h"

#include "platform/interrupt.h"

#include <stdio.h>

struct LineReader::Editor {
    std::string ahead; // bytes read beyond the last line
};

std::string HistoryFile() { return std::string(); }

LineReader::LineReader(const std::string&) : ed_(new Editor) {}

LineReader::~LineReader() = default;

LineRead LineReader::Read(const char* prompt, std::string* line) {
    fputs(prompt, stdout);
    fflush(stdout);
    for (;;) {
        size_t end = ed_->ahead.find('\n');
        if (end != std::string::npos) {
            line->assign(ed_->ahead, 0, end);
            ed_->ahead.erase(0, end + 1);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return LineRead::kLine;
        }
        char buf[4096];
        long n = plat_read_stdin_or_interrupt(buf, sizeof buf);
        if (n == -2) {
            plat_interrupt_take();
            ed_->ahead.clear();
            return LineRead::kInterrupted;
        }
        if (n <= 0) {
            // A last line without its line end still counts.
            if (ed_->ahead.empty())
                return LineRead::kEnd;
            line->swap(ed_->ahead);
            ed_->ahead.clear();
            return LineRead::kLine;
        }
        ed_->ahead.append(buf, (size_t)n);
    }
}

void LineReader::Remember(const std::string&) {}
