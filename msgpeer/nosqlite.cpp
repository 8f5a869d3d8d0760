// A build without SQLite: msgpeer serves scripted answers only.
#include "msgpeer.h"

// Satisfies the SQLite headers without the library: a caller can ask first, and one that does not
// gets a plain failure through whatever channel the function has, an error string, an Answer or
// the console.
bool SqliteAvailable() { return false; }

std::unique_ptr<Database> OpenSqlite(const std::string&, bool, std::string* error) {
    *error = "--sqlite is not available in this build";
    return nullptr;
}
