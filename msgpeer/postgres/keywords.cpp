// libpq's connection keywords, and a connection opened from them.
#include "msgpeer/postgres/keywords.h"

PGconn* Connect(const Keywords& k) {
    std::vector<const char*> keys, values;
    k.Arrays(&keys, &values);
    return PQconnectdbParams(keys.data(), values.data(), 0);
}
