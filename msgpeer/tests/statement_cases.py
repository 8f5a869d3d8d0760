"""What both backends answer alike about a request's statements: the
transaction control refused before it reaches the database, the look-alikes
that reach it, and the texts of the errors."""

OWN = "each request is its own transaction"
TIMED_OUT = "error: statement cancelled after %d s (--statement-timeout)"
ONE_STATEMENT = ("error: one statement per request; this request has more (several run as "
                 "one transaction with --writable)")

# Each spelling, and what serve calls it in the refusal.
CONTROL = [
    ("begin", "BEGIN"),
    ("BEGIN;", "BEGIN"),
    ("Begin Work", "BEGIN"),
    ("-- a comment; begin\nbegin", "BEGIN"),
    ("/* a */ begin transaction", "BEGIN"),
    ("  \t\nSTART TRANSACTION READ WRITE", "START TRANSACTION"),
    ("start/**/transaction", "START TRANSACTION"),
    ("commit", "COMMIT"),
    ("COMMIT TRANSACTION", "COMMIT"),
    ("commit prepared 'x'", "COMMIT"),
    ("end", "END"),
    ("End Transaction", "END"),
    ("rollback", "ROLLBACK"),
    ("rollback transaction", "ROLLBACK"),
    ("rollback to a", "ROLLBACK"),
    ("ROLLBACK TO SAVEPOINT a", "ROLLBACK"),
    ("rollback transaction to savepoint a", "ROLLBACK"),
    ("rollback prepared 'x'", "ROLLBACK"),
    ("abort", "ABORT"),
    ("savepoint a", "SAVEPOINT"),
    ("release a", "RELEASE"),
    ("release savepoint a", "RELEASE"),
    ("prepare transaction 'x'", "PREPARE TRANSACTION"),
]
# SQLite's own forms.
SQLITE_CONTROL = [
    ("begin deferred", "BEGIN"),
    ("begin immediate transaction", "BEGIN"),
    ("BEGIN EXCLUSIVE", "BEGIN"),
]


def refusal(name, statement=0):
    text = "error: %s is refused: %s" % (name, OWN)
    return text.replace("error: ", "error: statement %d: " % statement) if statement else text


# Look-alikes: they reach the database, and its answer is its own.
LOOK_ALIKES = [
    ("select 'begin'", "begin"),
    ("select 'commit; rollback'", "commit; rollback"),
    ('select 1 as "end"', "1"),
    ("/* begin */ select 2", "2"),
    ("-- commit\nselect 3", "3"),
]
# Look-alikes that are no statement: the database refuses them, not serve.
NOT_STATEMENTS = ["begin_x", '"begin"', "commits", "savepoints a", "endx"]


def check_refusals(case, ask, control, syntax_error):
    """Asks every spelling of control, the look-alikes and the non-statements
    through ask, as a backend's test case; syntax_error matches the
    backend's own answer to a statement it cannot read."""
    for sql, name in control:
        with case.subTest(sql=sql):
            case.assertEqual(ask(sql), refusal(name))
    for sql, want in LOOK_ALIKES:
        with case.subTest(sql=sql):
            case.assertEqual(ask(sql), want)
    for sql in NOT_STATEMENTS:
        with case.subTest(sql=sql):
            answer = ask(sql)
            case.assertRegex(answer, syntax_error, answer)
