#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own, or
from the layer beside it.

The layers, lowest first: base, async, api, then store and transport side by
side, core, desktop, host, ui, app. A file may include from its own layer and
from the layers below it; store and transport stand on one step and never
include each other. An include is attributed to the layer of the file it
resolves to: first beside the including file, then under the source root, then
by its first path component.

  check_layers.py SRC_ROOT      check a tree; prints each offence
  check_layers.py --self-test   check trees made up on the spot, with and
                                without offences, so that a checker that
                                stopped seeing anything fails too
"""

import os
import re
import sys
import tempfile

# The steps, lowest first; layers on one step stand side by side.
STEPS = [["base"], ["async"], ["api"], ["store", "transport"], ["core"], ["desktop"], ["host"], ["ui"], ["app"]]
LAYERS = [layer for step in STEPS for layer in step]


def _forbidden():
    """For each layer, the layers it must never include from: every layer on a
    higher step and its neighbours on its own step."""
    step_of = {layer: number for number, step in enumerate(STEPS) for layer in step}
    return {
        own: [other for other in LAYERS if other != own and step_of[other] >= step_of[own]]
        for own in LAYERS
    }


FORBIDDEN = _forbidden()

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_of(path, src_root):
    """The layer folder a path lies in, or None outside the source root."""
    rel = os.path.relpath(os.path.normpath(path), src_root)
    if rel.startswith(".."):
        return None
    first = rel.split(os.sep, 1)[0]
    return first if first in LAYERS else None


def included_layer(including_file, target, src_root):
    for base in (os.path.dirname(including_file), src_root):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(candidate):
            return layer_of(candidate, src_root)
    first = os.path.normpath(target).split(os.sep, 1)[0]
    return first if first in LAYERS else None


def strip_comments(text):
    """Drops block comments, so that an include quoted in one is not read."""
    return re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)


def offences(src_root):
    src_root = os.path.abspath(src_root)
    found = []
    for directory, _, names in os.walk(src_root):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            own = layer_of(path, src_root)
            if own is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                lines = strip_comments(source.read()).splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                theirs = included_layer(path, target, src_root)
                if theirs in FORBIDDEN[own]:
                    rel = os.path.relpath(path, src_root)
                    found.append("%s:%d: %s includes \"%s\" from %s" % (rel, number, own, target, theirs))
    return sorted(found)


def self_test():
    """Builds small trees and checks what the checker makes of them."""
    cases = [
        # (files: {path: text}, offending "file:line" expected)
        ({"base/log.h": '#include <glib.h>\n#include "base/other.h"\n', "base/other.h": ""}, []),
        ({"base/a.h": '#include "async/task.h"\n', "async/task.h": ""}, ["base/a.h:1"]),
        ({"async/a.h": '#include "base/log.h"\n#include "api/record.h"\n'}, ["async/a.h:2"]),
        ({"store/s.cpp": '#include "api/x.h"\n#include "transport/t.h"\n#include "core/c.h"\n'},
         ["store/s.cpp:2", "store/s.cpp:3"]),
        ({"transport/t.cpp": '#include "api/x.h"\n#include "store/s.h"\n#include "host/h.h"\n'},
         ["transport/t.cpp:2", "transport/t.cpp:3"]),
        # The API model sits below the store and the transport.
        ({"api/a.cpp": '#include "async/task.h"\n#include "store/s.h"\n'}, ["api/a.cpp:2"]),
        ({"api/a.h": '#include "base/log.h"\n#include <transport/http.h>\n'}, ["api/a.h:2"]),
        ({"api/a.cpp": '#include "../store/s.h"\n', "store/s.h": ""}, ["api/a.cpp:1"]),
        ({"api/a.cpp": '#include "ui/w.h"\n'}, ["api/a.cpp:1"]),
        # Every layer may reach all the way down.
        ({"core/c.cpp": '#include "base/b.h"\n#include "async/t.h"\n#include "api/r.h"\n'
                        '#include "store/s.h"\n#include "transport/h.h"\n'}, []),
        ({"app/m.cpp": '#include "ui/w.h"\n#include "host/h.h"\n#include "desktop/d.h"\n'
                       '#include "core/c.h"\n#include "api/r.h"\n#include "base/b.h"\n'}, []),
        ({"core/c.cpp": '#include "desktop/d.h"\n#include "store/s.h"\n'}, ["core/c.cpp:1"]),
        ({"desktop/d.cpp": '  #  include "host/h.h"\n'}, ["desktop/d.cpp:1"]),
        ({"host/h.cpp": '#include "app/a.h"\n'}, ["host/h.cpp:1"]),
        ({"host/h.cpp": '#include "core/c.h"\n#include "desktop/d.h"\n'}, []),
        # A relative include is judged by where it lands.
        ({"store/s.cpp": '#include "../core/c.h"\n', "core/c.h": ""}, ["store/s.cpp:1"]),
        ({"core/c.cpp": '#include "c.h"\n', "core/c.h": ""}, []),
        # Commented out: not an include.
        ({"base/b.h": '/* #include "core/c.h" */\n// #include "ui/u.h"\n'}, []),
    ]
    failures = 0
    for number, (files, expected) in enumerate(cases, 1):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
            got = [line.split(": ", 1)[0] for line in offences(root)]
            if got != expected:
                failures += 1
                print("self-test case %d: expected %s, got %s" % (number, expected, got))
    print("%d self-test cases, %d failed" % (len(cases), failures))
    return 1 if failures else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: check_layers.py SRC_ROOT | --self-test", file=sys.stderr)
        return 2
    found = offences(argv[1])
    for line in found:
        print(line)
    if found:
        print("%d include(s) point upward or sideways" % len(found))
        return 1
    print("no include points upward or sideways")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
