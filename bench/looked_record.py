#!/usr/bin/env python3
"""Writes the `-looked` record of a store so that it vouches for the file as
it stands now (its device, inode, size and times), with "opens since: n" as
its second line (none with "-": a record of the builds before that count).
A store changed by hand (match_index_lacking.py, leaf pages zeroed) is then
trusted at the next start as a store whose damage came underneath the file
system would be, and a count of 9 makes that start look at it beside the
saves 60 s later.

  looked_record.py <store file> <n | ->
"""
import os
import sys


def main():
    path, opens = sys.argv[1], sys.argv[2]
    s = os.stat(path, follow_symlinks=False)
    text = "looked whole: device %d inode %d size %d modified %d changed %d\n" % (
        s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns)
    if opens != "-":
        text += "opens since: %d\n" % int(opens)
    with open(path + "-looked", "w") as record:
        record.write(text)


main()
