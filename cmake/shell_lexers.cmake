# The two shells' own lexers that judge msgpeer query's statement splitter:
# psql's psql_scan() from libpgfeutils.a (postgresql-server-dev-15 on
# Debian) and SQLite's sqlite3_complete(). Defines the interface library
# shell_lexers when both are found, else SHELL_LEXERS_MISSING, why not.
# Included by msgpeer's tests and by the fuzz targets; found once.
if(TARGET shell_lexers)
  return()
endif()
set(SHELL_LEXERS_MISSING "psql's lexer (libpgfeutils.a of postgresql-server-dev-15 on Debian) or SQLite not found")
if(WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_package(PostgreSQL QUIET)
find_package(SQLite3 QUIET)
set(pg_hints "")
find_program(PG_CONFIG_EXECUTABLE pg_config)
if(PG_CONFIG_EXECUTABLE)
  foreach(what pkglibdir libdir includedir-server includedir)
    execute_process(COMMAND ${PG_CONFIG_EXECUTABLE} --${what} OUTPUT_VARIABLE dir
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    list(APPEND pg_hints ${dir} ${dir}/internal)
  endforeach()
endif()
file(GLOB pg_dirs /usr/lib/postgresql/*/lib /usr/include/postgresql/*/server)
find_path(PSQLSCAN_INCLUDE_DIR fe_utils/psqlscan.h HINTS ${pg_hints} PATHS ${pg_dirs})
find_path(PQEXPBUFFER_INCLUDE_DIR pqexpbuffer.h HINTS ${pg_hints}
          PATH_SUFFIXES postgresql/internal)
foreach(lib pgfeutils pgcommon pgport)
  string(TOUPPER ${lib} var)
  find_library(${var}_LIBRARY NAMES lib${lib}.a HINTS ${pg_hints} PATHS ${pg_dirs})
endforeach()
if(PSQLSCAN_INCLUDE_DIR AND PQEXPBUFFER_INCLUDE_DIR AND PGFEUTILS_LIBRARY AND PGCOMMON_LIBRARY
   AND PGPORT_LIBRARY AND PostgreSQL_FOUND AND SQLite3_FOUND)
  add_library(shell_lexers INTERFACE)
  target_include_directories(shell_lexers SYSTEM INTERFACE ${PSQLSCAN_INCLUDE_DIR}
                             ${PQEXPBUFFER_INCLUDE_DIR})
  target_link_libraries(shell_lexers INTERFACE ${PGFEUTILS_LIBRARY} ${PGCOMMON_LIBRARY}
                        ${PGPORT_LIBRARY} PostgreSQL::PostgreSQL SQLite::SQLite3)
  unset(SHELL_LEXERS_MISSING)
endif()
