#!/usr/bin/env python3
"""Makes the index on the match id of a store lack the rows of the ids given,
as a copy of the store taken during a large save can leave it: the index is
rebuilt as a partial index without those rows, and its definition then put
back as it was (SQLite's writable schema), so the file says a whole index
and its integrity check finds the rows missing from it.

  match_index_lacking.py <store file> <id> [<id> ...]
"""
import sqlite3
import sys

INDEX = "Z_INDEX_Match_matchId"


def main():
    path, ids = sys.argv[1], sys.argv[2:]
    db = sqlite3.connect(path, isolation_level=None)
    (whole,) = db.execute("SELECT sql FROM sqlite_schema WHERE name = ?", (INDEX,)).fetchone()
    listed = ", ".join("'" + i.replace("'", "''") + "'" for i in ids)
    partial = f'{whole} WHERE "matchId" NOT IN ({listed})'
    db.execute("PRAGMA writable_schema = ON")
    db.execute("UPDATE sqlite_schema SET sql = ? WHERE name = ?", (partial, INDEX))
    db.close()
    db = sqlite3.connect(path, isolation_level=None)
    db.execute(f'REINDEX "{INDEX}"')
    db.execute("PRAGMA writable_schema = ON")
    db.execute("UPDATE sqlite_schema SET sql = ? WHERE name = ?", (whole, INDEX))
    db.close()
    db = sqlite3.connect(path)
    print("; ".join(r[0] for r in db.execute("PRAGMA integrity_check").fetchall()[:4]))


if __name__ == "__main__":
    main()
