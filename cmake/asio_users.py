#!/usr/bin/env python3
"""Prints, one per line, the sources of the tree that include Boost.Asio, directly or through a
header of ours: they get the shared Asio precompiled header, the others are spared its cost."""
import os
import re
import sys

top = sys.argv[1]
roots = [os.path.join(top, r) for r in ("libs", "apps", "platform/wexel-core", "tests", "")]
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
cache = {}


def resolve(name, here):
    for base in [here] + roots:
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


def uses_asio(path, seen):
    if path in cache:
        return cache[path]
    if path in seen:
        return False
    seen.add(path)
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return False
    found = False
    for kind, name in include.findall(text):
        if name.startswith("boost/asio"):
            found = True
            break
        if kind == '"':
            dep = resolve(name, os.path.dirname(path))
            if dep and uses_asio(dep, seen):
                found = True
                break
    cache[path] = found
    return found


for area in ("libs", "apps", "platform", "tests"):
    for root, dirs, files in os.walk(os.path.join(top, area)):
        dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.startswith("."))
        for f in sorted(files):
            if f.endswith(".cpp"):
                p = os.path.join(root, f)
                if uses_asio(p, set()):
                    print(p)
