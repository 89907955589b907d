#!/usr/bin/env python3
"""The leaf pages of a table of a store, in the order of their keys, read
from the file's own bytes (no SQLite), and zeroed by the range of their keys:
a damaged stretch of any length, anywhere in the table.

  leaf_pages.py <store file> <table>
      prints each leaf: its page, first key, last key and rows ("None None
      0" for a page that is zeroed already)
  leaf_pages.py <store file> <table> zero <first key> <last key>
      zeroes every leaf whose keys all lie in [first key, last key]

The store must have no log with frames (the file alone is read and written).
"""
import sqlite3, struct, sys

def varint(b, i):
    v = 0
    for k in range(9):
        c = b[i + k]
        if k == 8:
            return (v << 8) | c, i + 9
        v = (v << 7) | (c & 0x7f)
        if c < 0x80:
            return v, i + k + 1

def main():
    path, table = sys.argv[1], sys.argv[2]
    db = sqlite3.connect(path)
    root = db.execute("SELECT rootpage FROM sqlite_schema WHERE name=?", (table,)).fetchone()[0]
    psize = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    data = bytearray(open(path, "rb").read())
    leaves = []
    def page(n):
        off = (n - 1) * psize
        return off, (100 if n == 1 else 0)
    def walk(n):
        off, h = page(n)
        t = data[off + h]
        ncell = struct.unpack(">H", data[off + h + 3: off + h + 5])[0]
        if t == 0x05:
            hdr = 12
            for c in range(ncell):
                ptr = struct.unpack(">H", data[off + h + hdr + 2 * c: off + h + hdr + 2 * c + 2])[0]
                child = struct.unpack(">I", data[off + ptr: off + ptr + 4])[0]
                walk(child)
            walk(struct.unpack(">I", data[off + h + 8: off + h + 12])[0])
        elif t == 0x0d:
            keys = []
            for c in range(ncell):
                ptr = struct.unpack(">H", data[off + h + 8 + 2 * c: off + h + 8 + 2 * c + 2])[0]
                _, i = varint(data, off + ptr)
                k, _ = varint(data, i)
                keys.append(k)
            leaves.append((n, keys[0] if keys else None, keys[-1] if keys else None, len(keys)))
        else:
            leaves.append((n, None, None, 0))
    walk(root)
    if len(sys.argv) > 3 and sys.argv[3] == "zero":
        lo, hi = int(sys.argv[4]), int(sys.argv[5])
        z = rows = 0
        for n, a, b, c in leaves:
            if a is not None and a >= lo and b <= hi:
                off, _ = page(n)
                data[off: off + psize] = bytes(psize)
                z += 1; rows += c
        open(path, "r+b").write(data)
        print("zeroed %d leaf pages, %d rows; %d leaves, %d rows in all" % (z, rows, len(leaves), sum(l[3] for l in leaves)))
    else:
        for l in leaves: print(*l)

main()
