#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares a library's manual page with its header: what the page says each
function returns with the header's Result lines (every result constant the
header names for a function is named in that function's entry, and a value
the page gives in parentheses after a constant is the header's), and that the
page names every constant the header defines and every field of its structs.

usage: page_matches_header.py HEADER RENDERED-PAGE   (as `man -l` prints it)"""
import re, sys

header = open(sys.argv[1], encoding="utf-8").read()
page = open(sys.argv[2], encoding="utf-8").read().splitlines()
prefix = "HORVEX" if "HORVEX_API" in header else "QUORVAN"
constant = re.compile(r"\b%s_[A-Z][A-Z_]*[A-Z]\b" % prefix)

values = {}
for name, value in re.findall(r"^#define (%s_[A-Z_]+)\s+\(?(-?\d+)\)?" % prefix, header, re.M):
    values[name] = int(value)

# Each prototype with the comment right before it (a struct may stand between).
results = {}
for m in re.finditer(r"/\*(.*?)\*/(?:(?!/\*).)*?%s_API [^;]*? (%s_\w+|\w+)\(" % (prefix, prefix.lower()),
                     header, re.S):
    comment, function = m.group(1), m.group(2)
    if not function.startswith(prefix.lower() + "_"):
        continue
    text = re.sub(r"\s*\n\s*\*\s*", " ", comment)
    r = re.search(r"Result:(.*?)(?:Blocks:|$)", text)
    if r:
        results[function] = set(n for n in constant.findall(r.group(1)) if n in values)

def entry(function):
    """The lines of the function's tagged paragraph in the rendered page."""
    for i, line in enumerate(page):
        if function in [t.strip() for t in line.split(",")]:
            indent = len(line) - len(line.lstrip())
            body = []
            for later in page[i + 1:]:
                if later.strip() and len(later) - len(later.lstrip()) <= indent:
                    break
                body.append(later)
            return " ".join(body)
    return None

status = 0
if not results:
    print("no Result lines found in %s" % sys.argv[1])
    status = 1
for function, names in sorted(results.items()):
    body = entry(function)
    if body is None:
        print("the page has no entry for %s" % function)
        status = 1
        continue
    body = re.sub(r"\s+", " ", body)
    for name in sorted(names - set(constant.findall(body))):
        print("%s: the header's result %s is not in the page's entry" % (function, name))
        status = 1
    for name, value in re.findall(r"\b(%s_[A-Z_]+) ?\((-?\d+)" % prefix, body):
        if name in values and values[name] != int(value.replace("\u2212", "-")):
            print("%s: the page gives %s as %s, the header as %d" % (function, name, value, values[name]))
            status = 1
# Macros of the header's own machinery are not the caller's business.
machinery = re.compile(r"_(H|API|CALL|VERSION_(MAJOR|MINOR|PATCH))$")
words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", " ".join(page)))
for name in sorted(re.findall(r"^#define (%s_[A-Z0-9_]+)" % prefix, header, re.M)):
    if not machinery.search(name) and name not in words:
        print("the page does not name %s" % name)
        status = 1
for struct, body in re.findall(r"typedef struct (\w+) \{(.*?)\}", header, re.S):
    for field in re.findall(r"^\s*\w+ (\w+)(?:\[\d+\])?;", body, re.M):
        if field != "reserved" and field not in words:
            print("the page does not name the field %s of %s" % (field, struct))
            status = 1
sys.exit(status)
