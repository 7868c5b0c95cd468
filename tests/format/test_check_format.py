#!/usr/bin/env python3
"""Runs tools/check-format over small trees made up on the spot, so that a
check that stopped seeing misformatted code, or that read another style than
the repository's, fails here.

  test_check_format.py CHECK_FORMAT
"""

import os
import shutil
import subprocess
import sys
import tempfile

FORMATTED = """#include <string>

namespace demo {

int twice(int value) {
    if (value > 0) {
        return value * 2;
    }
    return 0;
}

}  // namespace demo
"""
# The same code, badly spaced and squeezed onto one line.
MISFORMATTED = "namespace demo {\nint  twice( int value ){ if (value>0) { return value*2; } return 0; }\n}\n"
# Two-space indentation: fine for clang-format's default style, not for ours.
DEFAULT_STYLE = FORMATTED.replace("    ", "  ")
# Includes in one unsorted block: our style regroups and sorts them.
UNSORTED_INCLUDES = '#include "b.h"\n#include <vector>\n#include "a.h"\n'

# (name, files {path: text}, expected status, files named as needing formatting)
CASES = [
    ("formatted tree passes",
     {"src/a.cpp": FORMATTED, "tests/t/b.h": FORMATTED, "bench/c.cpp": FORMATTED}, 0, []),
    ("misformatted source",
     {"src/a.cpp": MISFORMATTED, "src/b.h": FORMATTED}, 1, ["src/a.cpp"]),
    ("misformatted test deep in a folder",
     {"src/a.cpp": FORMATTED, "tests/x/y/z.h": MISFORMATTED}, 1, ["tests/x/y/z.h"]),
    ("misformatted benchmark",
     {"bench/core/b.cpp": MISFORMATTED, "src/ok.hpp": FORMATTED}, 1, ["bench/core/b.cpp"]),
    ("every misformatted file is named",
     {"src/a.cc": MISFORMATTED, "tests/b.cpp": MISFORMATTED, "bench/c.h": FORMATTED}, 1,
     ["src/a.cc", "tests/b.cpp"]),
    ("the repository's style, not clang-format's default",
     {"src/a.cpp": DEFAULT_STYLE}, 1, ["src/a.cpp"]),
    ("include order is part of the style",
     {"src/a.cpp": UNSORTED_INCLUDES}, 1, ["src/a.cpp"]),
    ("only C++ files under src, tests and bench count",
     {"src/a.cpp": FORMATTED, "tools/x.cpp": MISFORMATTED, "src/notes.txt": MISFORMATTED,
      "tests/s.py": MISFORMATTED}, 0, []),
    ("a tree without C++ files is no pass",
     {"src/readme.md": "text\n"}, 2, []),
]


def named_files(output):
    return sorted(line.split(": ", 1)[0] for line in output.splitlines() if line.endswith("place(s) to format"))


def main(argv):
    if len(argv) != 2:
        print("usage: test_check_format.py CHECK_FORMAT", file=sys.stderr)
        return 2
    if not (os.environ.get("CLANG_FORMAT") or shutil.which("clang-format")):
        print("clang-format is not installed")
        return 77
    failures = 0
    for name, files, status, named in CASES:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
            run = subprocess.run([sys.executable, argv[1], root], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
            got = named_files(run.stdout)
            if run.returncode != status or got != sorted(named):
                failures += 1
                print("case %r: expected status %d naming %s, got status %d naming %s\n%s"
                      % (name, status, sorted(named), run.returncode, got, run.stdout))
    print("%d cases, %d failed" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
