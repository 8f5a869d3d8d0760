#!/usr/bin/env python3
"""Tests of layers.py: include lines of made-up files against the real table
of layers, and the verdicts."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers  # noqa: E402

# A tree that holds one file of each layer and the headers they include.
FILES = {
    "platform/platform.h", "message/records.h", "msgpeer/common/answer.h",
    "msgpeer/sql/lexers.h", "msgpeer/backend/backend.h", "msgpeer/postgres/postgres.h",
    "msgpeer/postgres/session.h", "msgpeer/sqlite/sqlite.h", "msgpeer/serve/backends.h",
    "msgpeer/serve/backends.cpp", "msgpeer/serve/serve.h", "msgpeer/serve/serve.cpp",
    "msgpeer/serve/core/door.h", "msgpeer/serve/core/door.cpp",
    "msgpeer/serve/core/tests/door_test.cpp", "msgpeer/serve/io/loop.h",
    "msgpeer/serve/io/loop.cpp", "msgpeer/query/query.cpp", "msgpeer/main.cpp",
    "msgpeer/tests/shell_lexers.cpp", "msgpeer/stray.cpp", "server/args.h",
}

# (including file, included text, a piece of the verdict; None: allowed)
CASES = [
    ("msgpeer/common/answer.h", "platform/platform.h", None),
    ("msgpeer/common/answer.h", "message/records.h", None),
    ("msgpeer/backend/backend.h", "msgpeer/common/answer.h", None),
    ("msgpeer/postgres/session.h", "msgpeer/backend/backend.h", None),
    ("msgpeer/postgres/session.h", "postgres.h", None),  # beside it, found as the compiler does
    ("msgpeer/postgres/session.h", "libpq-fe.h", None),  # from outside the repository
    ("msgpeer/serve/core/door.cpp", "msgpeer/serve/backends.h", None),
    ("msgpeer/serve/core/tests/door_test.cpp", "msgpeer/serve/core/door.h", None),
    ("msgpeer/serve/io/loop.cpp", "msgpeer/serve/core/door.h", None),
    ("msgpeer/serve/backends.cpp", "msgpeer/postgres/postgres.h", None),
    ("msgpeer/serve/backends.cpp", "msgpeer/sqlite/sqlite.h", None),
    ("msgpeer/query/query.cpp", "msgpeer/sql/lexers.h", None),
    ("msgpeer/main.cpp", "msgpeer/serve/serve.h", None),
    ("msgpeer/main.cpp", "msgpeer/sqlite/sqlite.h", None),
    ("msgpeer/tests/shell_lexers.cpp", "msgpeer/sql/lexers.h", None),
    # back up the layers
    ("msgpeer/common/answer.h", "msgpeer/sql/lexers.h", "common includes sql: back up"),
    ("msgpeer/backend/backend.h", "msgpeer/serve/core/door.h", "backend includes serve/core: back up"),
    ("msgpeer/serve/core/door.h", "msgpeer/serve/serve.h", "serve/core includes serve: back up"),
    ("msgpeer/serve/core/door.h", "../io/loop.h", "serve/core includes serve/io: back up"),
    ("msgpeer/serve/backends.h", "msgpeer/serve/core/door.h", "serve/backends.h includes serve/core: back up"),
    ("msgpeer/sql/lexers.h", "msgpeer/main.cpp", "sql includes main: back up"),
    # sideways
    ("msgpeer/postgres/session.h", "msgpeer/sqlite/sqlite.h", "postgres includes sqlite: sideways"),
    ("msgpeer/sqlite/sqlite.h", "msgpeer/postgres/postgres.h", "sqlite includes postgres: sideways"),
    ("msgpeer/serve/core/door.cpp", "msgpeer/postgres/postgres.h", "serve/core includes postgres: sideways"),
    ("msgpeer/serve/io/loop.cpp", "msgpeer/sqlite/sqlite.h", "serve/io includes sqlite: sideways"),
    ("msgpeer/serve/serve.h", "msgpeer/postgres/postgres.h", "serve includes postgres: sideways"),
    ("msgpeer/serve/backends.h", "msgpeer/sqlite/sqlite.h", "serve/backends.h includes sqlite: sideways"),
    ("msgpeer/query/query.cpp", "msgpeer/backend/backend.h", "query includes backend: sideways"),
    ("msgpeer/query/query.cpp", "msgpeer/serve/serve.h", "query includes serve: sideways"),
    # outside every layer
    ("msgpeer/common/answer.h", "server/args.h", "server/args.h, which is in no layer"),
    ("msgpeer/stray.cpp", "msgpeer/common/answer.h", "msgpeer/stray.cpp is in no layer"),
]


class Verdicts(unittest.TestCase):
    def test_each_include(self):
        for path, target, want in CASES:
            with self.subTest(path=path, target=target):
                faults, _ = layers.check({path: [(7, target)]}, FILES, known=[])
                if want is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertTrue(faults[0].startswith('%s:7: #include "%s": ' % (path, target)),
                                    faults[0])
                    self.assertIn(want, faults[0])

    def test_a_known_exception_passes_and_a_stale_one_is_named(self):
        sources = {"msgpeer/serve/core/door.cpp": [(3, "msgpeer/postgres/postgres.h")]}
        known = [("msgpeer/serve/core/door.cpp", "msgpeer/postgres/postgres.h"),
                 ("msgpeer/serve/io/loop.cpp", "msgpeer/sqlite/sqlite.h")]
        faults, unused = layers.check(sources, FILES, known=known)
        self.assertEqual(faults, [])
        self.assertEqual(unused, ["msgpeer/serve/io/loop.cpp -> msgpeer/sqlite/sqlite.h"])
        # The exception is for that file alone.
        faults, _ = layers.check({"msgpeer/serve/core/door.h": [(3, "msgpeer/postgres/postgres.h")]},
                                 FILES, known=known)
        self.assertEqual(len(faults), 1, faults)

    def test_circles(self):
        sources = {
            "msgpeer/serve/core/door.h": [(2, "msgpeer/serve/core/door.cpp")],
            "msgpeer/serve/core/door.cpp": [(4, "door.h")],
            "msgpeer/common/answer.h": [(1, "msgpeer/common/answer.h")],
            "msgpeer/sql/lexers.h": [(1, "msgpeer/common/answer.h")],  # into a circle, not on it
        }
        faults, _ = layers.check(sources, FILES, known=[])
        self.assertEqual(faults, [
            "msgpeer/common/answer.h:1: a circle of includes: "
            "msgpeer/common/answer.h -> msgpeer/common/answer.h",
            "msgpeer/serve/core/door.h:2: a circle of includes: msgpeer/serve/core/door.cpp -> "
            "msgpeer/serve/core/door.h -> msgpeer/serve/core/door.cpp",
        ])

    def test_the_table_itself(self):
        may = layers.closure(layers.LAYERS)
        self.assertNotIn("sqlite", may["postgres"])
        self.assertNotIn("postgres", may["serve/core"] | may["serve/io"] | may["serve"])
        self.assertEqual(may["query"], {"query", "sql", "common", "message", "platform"})
        with self.assertRaisesRegex(ValueError, "circle: a -> b -> a"):
            layers.closure([("a", ["a/"], ["b"]), ("b", ["b/"], ["a"])])
        with self.assertRaisesRegex(ValueError, "unknown layer c"):
            layers.closure([("a", ["a/"], ["c"])])
        for path, rights in layers.FILE_RIGHTS.items():
            self.assertIsNotNone(layers.layer_of(path, layers.LAYERS), path)
            for r in rights:
                self.assertIn(r, may, path)

    def test_read_includes(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "a.cpp"), "w") as f:
                f.write('#include "x.h"\n  #  include "y/z.h" // why\n#include <vector>\n'
                        '// #include "not.h"\n#define Q "#include \\"no.h\\""\n')
            self.assertEqual(layers.read_includes(root, "a.cpp"), [(1, "x.h"), (2, "y/z.h")])


if __name__ == "__main__":
    unittest.main()
