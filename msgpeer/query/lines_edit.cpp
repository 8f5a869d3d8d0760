// Lines typed at a terminal, through libedit: line editing, and a history
// kept in a file as psql keeps its own. Characters are read through the
// platform's interruptible read, so that Ctrl-C drops the line being typed.
#include "msgpeer/query/lines.h"

#include "msgpeer/common/limits.h"

#include "platform/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <histedit.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

namespace {

// Whether the history may be written at path: a file of its own or none
// yet, never a device such as /dev/null, which saving would make its owner's
// alone.
bool PlainFileOrNone(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
}

} // namespace

std::string HistoryFile() {
    const char* set = getenv("MSGPEER_HISTORY");
    if (set != nullptr)
        return set;
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0')
        return std::string();
    return std::string(home) + "/.msgpeer_history";
}

struct LineReader::Editor {
    EditLine* el = nullptr;
    History* hist = nullptr;
    std::string file;
    std::string prompt;
    bool interrupted = false;

    static char* Prompt(EditLine* el) {
        Editor* self = nullptr;
        el_get(el, EL_CLIENTDATA, &self);
        return const_cast<char*>(self->prompt.c_str());
    }

    // One character, decoded in the locale's encoding: 1, or 0 at the end
    // of input or at Ctrl-C, or -1 when standard input fails.
    static int GetChar(EditLine* el, wchar_t* wc) {
        Editor* self = nullptr;
        el_get(el, EL_CLIENTDATA, &self);
        char bytes[MB_LEN_MAX];
        size_t have = 0;
        for (;;) {
            long n = plat_read_stdin_or_interrupt(bytes + have, 1);
            if (n == -2) {
                self->interrupted = true;
                return 0;
            }
            if (n <= 0)
                return (int)n;
            have++;
            mbstate_t state;
            memset(&state, 0, sizeof state);
            size_t used = mbrtowc(wc, bytes, have, &state);
            if (used == (size_t)-2 && have < sizeof bytes)
                continue; // a character goes on
            if (used == (size_t)-1 || used == (size_t)-2) {
                have = 0; // not a character: dropped
                continue;
            }
            return 1;
        }
    }
};

LineReader::LineReader(const std::string& history_file) : ed_(new Editor) {
    ed_->file = history_file;
    // Characters as the terminal's locale has them; statements go out as
    // UTF-8, so a locale of single bytes gives way to UTF-8.
    setlocale(LC_CTYPE, "");
    if (MB_CUR_MAX == 1)
        setlocale(LC_CTYPE, "C.UTF-8");
    ed_->el = el_init("msgpeer", stdin, stdout, stderr);
    ed_->hist = history_init();
    if (ed_->el == nullptr || ed_->hist == nullptr)
        return;
    HistEvent ev;
    history(ed_->hist, &ev, H_SETSIZE, kHistorySize);
    history(ed_->hist, &ev, H_SETUNIQUE, 1);
    el_set(ed_->el, EL_CLIENTDATA, ed_.get());
    el_set(ed_->el, EL_PROMPT, &Editor::Prompt);
    el_set(ed_->el, EL_EDITOR, "emacs");
    el_set(ed_->el, EL_HIST, history, ed_->hist);
    el_set(ed_->el, EL_GETCFN, &Editor::GetChar);
    el_source(ed_->el, nullptr); // the user's ~/.editrc
    if (!ed_->file.empty())
        history(ed_->hist, &ev, H_LOAD, ed_->file.c_str());
}

LineReader::~LineReader() {
    if (ed_->el != nullptr)
        el_end(ed_->el);
    if (ed_->hist != nullptr)
        history_end(ed_->hist);
}

LineRead LineReader::Read(const char* prompt, std::string* line) {
    if (ed_->el == nullptr)
        return LineRead::kEnd;
    ed_->prompt = prompt;
    ed_->interrupted = false;
    int count = 0;
    const char* got = el_gets(ed_->el, &count);
    // Ctrl-C gave up the read, or came as the line ended: the line goes.
    bool interrupted = plat_interrupt_take() != 0 || ed_->interrupted;
    ed_->interrupted = false;
    if (interrupted)
        return LineRead::kInterrupted;
    if (got == nullptr || count <= 0)
        return LineRead::kEnd;
    line->assign(got, (size_t)count);
    if (!line->empty() && line->back() == '\n')
        line->pop_back();
    return LineRead::kLine;
}

void LineReader::Remember(const std::string& statement) {
    if (statement.empty() || ed_->hist == nullptr)
        return;
    HistEvent ev;
    history(ed_->hist, &ev, H_ENTER, statement.c_str());
    if (ed_->file.empty() || !PlainFileOrNone(ed_->file))
        return;
    // Statements hold data: the file is its owner's alone, from the start.
    int fd = open(ed_->file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0)
        close(fd);
    history(ed_->hist, &ev, H_SAVE, ed_->file.c_str());
}
