// Preloaded before SQLite: a library that refuses one setting of the fence,
// as an older one that does not know it would. MSGPEER_REFUSE names it:
// "attached" (the limit stays as it was), "extensions", "defensive" or
// "trusted_schema".
#include <sqlite3.h>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool Refused(const char* what) {
    const char* refuse = getenv("MSGPEER_REFUSE");
    return refuse != nullptr && strcmp(refuse, what) == 0;
}

} // namespace

extern "C" int sqlite3_limit(sqlite3* db, int id, int value) {
    using Limit = int (*)(sqlite3*, int, int);
    static Limit real = reinterpret_cast<Limit>(dlsym(RTLD_NEXT, "sqlite3_limit"));
    if (id == SQLITE_LIMIT_ATTACHED && value >= 0 && Refused("attached"))
        return real(db, id, -1);
    return real(db, id, value);
}

// msgpeer passes every op it uses an int and an int*.
extern "C" int sqlite3_db_config(sqlite3* db, int op, ...) {
    using Config = int (*)(sqlite3*, int, ...);
    static Config real = reinterpret_cast<Config>(dlsym(RTLD_NEXT, "sqlite3_db_config"));
    va_list ap;
    va_start(ap, op);
    int value = va_arg(ap, int);
    int* now = va_arg(ap, int*);
    va_end(ap);
    if ((op == SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION && Refused("extensions")) ||
        (op == SQLITE_DBCONFIG_DEFENSIVE && Refused("defensive")) ||
        (op == SQLITE_DBCONFIG_TRUSTED_SCHEMA && Refused("trusted_schema")))
        return SQLITE_ERROR;
    return real(db, op, value, now);
}
