#!/usr/bin/python3
"""Prints the expected results of file::CleanPath for path_test.cc.

POSIX's normpath is the reference. The one deliberate difference: POSIX keeps
exactly two leading slashes ("//a" stays "//a"), which CleanPath folds into
one like any other run, so those inputs are compared after dropping one slash.
Run once and paste the output into kCleanPathCases.
"""
import posixpath

INPUTS = [
    "", ".", "..", "/", "//", "///", "/.", "/..", "/../a", "/../../a/b",
    "a", "a/", "a/.", "./a", "a/..", "a/../..", "a/../../..", "x/../../y",
    "../a/..", "../../a/..", "a//b///c/", "/a/./b/", "a/b/c/../../d",
    "..x/y", "x..", ".../..", "a/.../b", ".a/..b/", "//a", "//a/../..",
    "///a//b", "/a/b/../../..", "a/./././b", "./.", "./..", "../.", "a/b/..",
    "/a/b/c/../../../..", "a/../b/../c/../", "..//..//a", "....//.", "/./../.",
]


def reference(path):
    if path.startswith("//") and not path.startswith("///"):
        path = path[1:]
    return posixpath.normpath(path)


for p in INPUTS:
    print('    {"%s", "%s"},' % (p, reference(p)))
