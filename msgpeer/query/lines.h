// Lines typed at a terminal: with line editing and a history kept in a
// file where the build has libedit, else read plainly.
#ifndef MSGPEER_QUERY_LINES_H
#define MSGPEER_QUERY_LINES_H

#include <memory>
#include <string>

// The file the history is kept in: MSGPEER_HISTORY when set (empty: none),
// else .msgpeer_history in the home folder; empty when there is none.
std::string HistoryFile();

// What a read gave.
enum class LineRead {
    kLine,       // a line
    kEnd,        // the end of input (Ctrl-D)
    kInterrupted // Ctrl-C: the line typed so far is dropped
};

// Reads the lines of one interactive session.
class LineReader {
  public:
    // Loads the history from file (none when empty).
    explicit LineReader(const std::string& history_file);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Shows prompt and reads one line, without its line end.
    LineRead Read(const char* prompt, std::string* line);

    // Adds a whole statement, as typed, to the history and its file.
    void Remember(const std::string& statement);

  private:
    struct Editor;
    std::unique_ptr<Editor> ed_;
};

#endif
