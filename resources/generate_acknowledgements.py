#!/usr/bin/env python3
"""Writes one acknowledgements inventory: the software a part of this build is
really made from, with the versions and licence texts of the installed
packages it came from.

usage: generate_acknowledgements.py --output FILE --compiler CMD...
           [--module PKG-CONFIG-MODULE]... [--library NAME]... [--tool PATH]...

The shared libraries are the ones the named pkg-config modules link (plus
extra libraries named with --library, such as the C++ runtime), resolved by
the compiler like the linker does, and everything those load in turn (ldd).
The tools are the programs that turn the sources into the program: the
compiler and each --tool. Every file is traced to its Debian package
(dpkg -S), grouped by source package, and described from the package
database (version, homepage) and the package's copyright file (upstream
name, source address, licence and licence texts; the full texts of the
common licences come from /usr/share/common-licenses).

The inventory groups the components by licence:
  {"entries": [{"license": SPDX, "name": ..., "text": ..., "components":
     [{"name": ..., "version": ..., "repository": ..., "homepage": ...}]}]}
Output is sorted, so the same build root gives the same bytes.

Without dpkg (a build root that is not Debian's) the inventory is written
empty, with a warning: the about dialog then says it has nothing to list.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys

COMMON_LICENSES = "/usr/share/common-licenses"

# Copyright files that are not in the machine-readable format: the licence
# each package is under, read from the file by hand, and the common licences
# whose full text the file only points to. The file itself (with every notice
# in it) is the licence text shown, followed by those texts.
HAND_READ_LICENSES = {
    "gcc-14": ("GPL-3.0-or-later WITH GCC-exception-3.1",
               "GNU General Public License v3.0 or later with the GCC Runtime Library exception 3.1", ["GPL-3"]),
    "cairo": ("LGPL-2.1-only OR MPL-1.1",
              "GNU Lesser General Public License v2.1 only or Mozilla Public License 1.1", ["LGPL-2.1"]),
    "fontconfig": ("HPND-sell-variant", "Historical Permission Notice and Disclaimer - sell variant", []),
    "gnutls28": ("LGPL-2.1-or-later", "GNU Lesser General Public License v2.1 or later", ["LGPL-2.1"]),
    "krb5": ("LicenseRef-MIT-Kerberos", "MIT Kerberos licence and notices", []),
    "pixman": ("MIT", "MIT License", []),
    "rtmpdump": ("LGPL-2.1-or-later", "GNU Lesser General Public License v2.1 or later", ["LGPL-2.1"]),
    "libtasn1-6": ("LGPL-2.1-or-later", "GNU Lesser General Public License v2.1 or later", ["LGPL-2.1"]),
    "libxau": ("MIT-open-group", "MIT Open Group variant", []),
    "libxdmcp": ("MIT-open-group", "MIT Open Group variant", []),
    "libxcb": ("X11", "X11 License", []),
    "libx11": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxcursor": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxdamage": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxext": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxfixes": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxi": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxinerama": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxrandr": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxrender": ("LicenseRef-X11-notices", "X11-style permission notices", []),
    "libxkbcommon": ("LicenseRef-X11-notices", "X11-style permission notices", []),
}

# Debian's short licence names whose SPDX identifier is certain; anything else
# becomes a LicenseRef of its Debian name.
SPDX_NAMES = {
    "expat": "MIT",
    "mit": "MIT",
    "zlib": "Zlib",
    "curl": "curl",
    "apache-2.0": "Apache-2.0",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "0bsd": "0BSD",
    "isc": "ISC",
    "cc0-1.0": "CC0-1.0",
    "mpl-1.1": "MPL-1.1",
    "mpl-2.0": "MPL-2.0",
    "ftl": "FTL",
    "x11": "X11",
    "openldap-2.8": "OLDAP-2.8",
    "unicode-dfs-2016": "Unicode-DFS-2016",
    "zpl-2.1": "ZPL-2.1",
    "bsl-1.0": "BSL-1.0",
    "ofl-1.1": "OFL-1.1",
}

FULL_NAMES = {
    "MIT": "MIT License",
    "Zlib": "zlib License",
    "curl": "curl License",
    "Apache-2.0": "Apache License 2.0",
    "BSD-2-Clause": "BSD 2-Clause \"Simplified\" License",
    "BSD-3-Clause": "BSD 3-Clause \"New\" or \"Revised\" License",
    "0BSD": "BSD Zero Clause License",
    "ISC": "ISC License",
    "CC0-1.0": "Creative Commons Zero v1.0 Universal",
    "MPL-1.1": "Mozilla Public License 1.1",
    "MPL-2.0": "Mozilla Public License 2.0",
    "FTL": "Freetype Project License",
    "X11": "X11 License",
    "OLDAP-2.8": "Open LDAP Public License v2.8",
    "Unicode-DFS-2016": "Unicode License Agreement - Data Files and Software (2016)",
    "ZPL-2.1": "Zope Public License 2.1",
    "BSL-1.0": "Boost Software License 1.0",
    "OFL-1.1": "SIL Open Font License 1.1",
}

GNU_FAMILIES = {
    "GPL": "GNU General Public License",
    "LGPL": "GNU Lesser General Public License",
    "AGPL": "GNU Affero General Public License",
    "GFDL": "GNU Free Documentation License",
}

# The file under /usr/share/common-licenses that holds a licence's full text.
COMMON_FILES = {
    "Apache-2.0": "Apache-2.0",
    "CC0-1.0": "CC0-1.0",
    "MPL-1.1": "MPL-1.1",
    "MPL-2.0": "MPL-2.0",
    "BSL-1.0": "BSL-1.0",
    "OFL-1.1": "OFL-1.1",
}


def warn(message):
    print("generate_acknowledgements: " + message, file=sys.stderr)


def run(command):
    return subprocess.run(command, check=False, capture_output=True, text=True,
                          env={**os.environ, "LC_ALL": "C"})


# ---------------------------------------------------------------- licences

def gnu_license(name):
    """(SPDX id, full name, common-licenses file) of a GNU licence name such
    as "LGPL-2.1+" or "GPL-3", or None."""
    match = re.fullmatch(r"(AGPL|LGPL|GPL|GFDL)-?(\d(?:\.\d)?)(\+)?", name, re.IGNORECASE)
    if not match:
        return None
    family = match.group(1).upper()
    number = match.group(2)
    version = number if "." in number else number + ".0"
    later = match.group(3) is not None
    spdx = f"{family}-{version}-{'or-later' if later else 'only'}"
    full = f"{GNU_FAMILIES[family]} v{version}{' or later' if later else ' only'}"
    common = f"{family}-{number}"
    if not os.path.exists(os.path.join(COMMON_LICENSES, common)):
        common = f"{family}-{version}"
    return spdx, full, common


def spdx_of(name):
    """(SPDX id, full name, common-licenses file or None) of one Debian
    licence name, with its "with ... exception" part when it has one."""
    match = re.match(r"(.*?)\s+with\s+(.*)$", name.strip(), re.IGNORECASE)
    base, exception = (match.group(1), match.group(2)) if match else (name.strip(), "")
    gnu = gnu_license(base)
    if gnu:
        spdx, full, common = gnu
    elif base.lower() in SPDX_NAMES:
        spdx = SPDX_NAMES[base.lower()]
        full = FULL_NAMES.get(spdx, spdx)
        common = COMMON_FILES.get(spdx)
    else:
        spdx = "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", base).strip("-")
        full = base
        common = None
    if exception:
        words = re.sub(r"\s+exception$", "", exception.strip(), flags=re.IGNORECASE)
        spdx += " WITH AdditionRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", words).strip("-")
        full += " with the " + exception.strip()
    return spdx, full, common


def split_expression(expression):
    """The licence names of a Debian licence expression and the operators
    between them: ["A", "and", "B", "or", "C"]."""
    parts = re.split(r",?\s+(and|or)\s+", expression.strip(), flags=re.IGNORECASE)
    return [part.strip() for part in parts if part.strip()]


# ---------------------------------------------------------------- copyright files

def paragraphs(text):
    """The paragraphs of a machine-readable copyright file: each a list of
    (field, first line, continuation lines)."""
    result = []
    current = []
    field = None
    for line in text.split("\n"):
        if not line.strip():
            if current:
                result.append(current)
            current, field = [], None
            continue
        if line[0] in " \t" and field is not None:
            field[2].append(line)
            continue
        name, colon, value = line.partition(":")
        if not colon:
            continue
        field = (name.strip().lower(), value.strip(), [])
        current.append(field)
    if current:
        result.append(current)
    return result


def field_of(paragraph, name):
    for field in paragraph:
        if field[0] == name:
            return field
    return None


def body_text(lines):
    """The text of continuation lines: one leading blank removed, a line
    holding only "." is an empty line."""
    out = []
    for line in lines:
        stripped = line[1:] if line[:1] in (" ", "\t") else line
        out.append("" if stripped.strip() == "." else stripped.rstrip())
    return "\n".join(out).strip("\n")


def read_common(name):
    path = os.path.join(COMMON_LICENSES, name)
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read().strip("\n")
    except OSError:
        return None


def referenced_common(text):
    names = []
    for match in re.finditer(r"/usr/share/common-licenses/([A-Za-z0-9.+_-]*[A-Za-z0-9+])", text):
        if match.group(1) not in names and os.path.exists(os.path.join(COMMON_LICENSES, match.group(1))):
            names.append(match.group(1))
    return names


class CopyrightFile:
    def __init__(self, path):
        try:
            with open(path, encoding="utf-8", errors="replace") as handle:
                self.text = handle.read()
        except OSError:
            self.text = ""
        self.machine_readable = self.text.startswith("Format:")
        self.paragraphs = paragraphs(self.text) if self.machine_readable else []
        header = self.paragraphs[0] if self.paragraphs else []
        self.upstream_name = (field_of(header, "upstream-name") or (None, None))[1] or None
        source = (field_of(header, "source") or (None, "", []))
        urls = re.findall(r"(?:https?|git)://\S+", " ".join([source[1]] + source[2]))
        self.source_url = urls[0].rstrip(".,;") if urls else None
        self.header = header

    def main_expression(self):
        """The licence the package as a whole is under: the header's, else
        that of "Files: *", else every licence of the upstream files."""
        license_field = field_of(self.header, "license")
        if license_field and license_field[1]:
            return license_field[1]
        files = [p for p in self.paragraphs if field_of(p, "files")]
        for paragraph in files:
            if field_of(paragraph, "files")[1].split() == ["*"]:
                field = field_of(paragraph, "license")
                if field and field[1]:
                    return field[1]
        names = []
        for paragraph in files:
            patterns = field_of(paragraph, "files")[1]
            field = field_of(paragraph, "license")
            if patterns.startswith("debian/") or not field or not field[1]:
                continue
            for name in split_expression(field[1])[::2]:
                if name.lower() not in [n.lower() for n in names]:
                    names.append(name)
        return " and ".join(names) if names else None

    def license_paragraph(self, name):
        """The text given for a licence name: a stand-alone License paragraph,
        else a Files paragraph that spells it out; with its Comment."""
        wanted = name.lower()
        for paragraph in self.paragraphs:
            field = field_of(paragraph, "license")
            if field and field[1].lower() == wanted and field[2] and not field_of(paragraph, "files"):
                return paragraph
        for paragraph in self.paragraphs:
            field = field_of(paragraph, "license")
            if field and field[1].lower() == wanted and field[2]:
                return paragraph
        return None

    def main_copyright(self):
        """The copyright notices of "Files: *", one a line, or None."""
        for paragraph in self.paragraphs:
            files = field_of(paragraph, "files")
            field = field_of(paragraph, "copyright")
            if files and files[1].split() == ["*"] and field:
                lines = [line.strip() for line in [field[1]] + field[2] if line.strip() and line.strip() != "."]
                return "\n".join(line if re.match(r"(?i)(copyright|\(c\)|©)", line) else "Copyright " + line
                                 for line in lines) or None
        return None

    def license_text(self, name, common):
        """The full text of one licence of the package, and whether it is
        spelled out in the copyright file (rather than a common licence)."""
        if common:
            text = read_common(common)
            if text:
                return text, False
        return self.spelled_out_text(name), True

    def spelled_out_text(self, name):
        paragraph = self.license_paragraph(name)
        if paragraph is None and re.search(r"\s+with\s+", name, re.IGNORECASE):
            paragraph = self.license_paragraph(re.split(r"\s+with\s+", name, flags=re.IGNORECASE)[0])
        if paragraph is None:
            return None
        text = body_text(field_of(paragraph, "license")[2])
        comment = field_of(paragraph, "comment")
        mentioned = text + ("\n" + body_text(comment[2]) if comment else "")
        extra = [read_common(n) for n in referenced_common(mentioned)]
        return "\n\n".join([text] + [t for t in extra if t]).strip("\n")


def describe_license(copyright, source_package):
    """(SPDX id, full name, text) of a package's licence."""
    if not copyright.machine_readable or source_package in HAND_READ_LICENSES:
        if source_package in HAND_READ_LICENSES:
            spdx, full, common = HAND_READ_LICENSES[source_package]
        else:
            warn(f"{source_package}: the copyright file is not machine-readable; its whole text is shown")
            spdx, full, common = "LicenseRef-Debian-copyright", "Debian copyright file", []
        extra = [read_common(n) for n in common]
        return spdx, full, "\n\n".join([copyright.text.strip("\n")] + [t for t in extra if t])
    expression = copyright.main_expression()
    if not expression:
        warn(f"{source_package}: no licence found; the copyright file is shown")
        return "LicenseRef-Debian-copyright", "Debian copyright file", copyright.text.strip("\n")
    parts = split_expression(expression)
    spdx_parts, name_parts, texts = [], [], []
    spelled_out = False
    for index, part in enumerate(parts):
        if index % 2 == 1:
            spdx_parts.append(part.upper())
            name_parts.append(part.lower())
            continue
        spdx, full, common = spdx_of(part)
        spdx_parts.append(spdx)
        name_parts.append(full)
        text, own = copyright.license_text(part, common)
        spelled_out = spelled_out or own
        if text is None:
            warn(f"{source_package}: no text for {part}; the copyright file is shown")
            text = copyright.text.strip("\n")
        texts.append((spdx, text))
    if len(texts) == 1:
        body = texts[0][1]
    else:
        seen = set()
        sections = []
        for spdx, text in texts:
            if spdx in seen:
                continue
            seen.add(spdx)
            sections.append(spdx + "\n\n" + text)
        body = "\n\n\n".join(sections)
    # A licence spelled out in the copyright file binds to the holders named
    # there, so their notices go first.
    notices = copyright.main_copyright() if spelled_out else None
    if notices:
        body = notices + "\n\n" + body
    return " ".join(spdx_parts), " ".join(name_parts), body


# ---------------------------------------------------------------- what the build is made from

def compiler_command(words):
    """The compiler itself, past any wrapper such as ccache."""
    words = [w for w in words if os.path.basename(w) not in ("ccache", "sccache")]
    return words[0] if words else None


def library_files(compiler, modules, libraries):
    names = list(libraries)
    if modules:
        result = run(["pkg-config", "--libs"] + modules)
        if result.returncode != 0:
            warn("pkg-config failed: " + result.stderr.strip())
        for word in result.stdout.split():
            if word.startswith("-l") and word[2:] not in names:
                names.append(word[2:])
    files = []
    for name in names:
        result = run([compiler, f"-print-file-name=lib{name}.so"])
        path = result.stdout.strip()
        if result.returncode != 0 or not os.path.isabs(path):
            warn(f"the compiler does not find lib{name}.so")
            continue
        files.append(os.path.realpath(path))
    return files


def loaded_libraries(files):
    """The files and every shared library they load."""
    found = []
    for path in files:
        if path not in found:
            found.append(path)
        result = run(["ldd", path])
        for line in result.stdout.splitlines():
            match = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)\s+\(", line)
            if match:
                real = os.path.realpath(match.group(1))
                if real not in found:
                    found.append(real)
    return found


def owning_packages(paths):
    """The binary packages owning the paths, in the order of the paths."""
    candidates = {}
    for path in paths:
        forms = [path]
        if path.startswith("/usr/"):
            forms.append(path[4:])
        candidates[path] = forms
    queries = sorted({form for forms in candidates.values() for form in forms})
    result = run(["dpkg-query", "-S"] + queries)
    by_path = {}
    for line in result.stdout.splitlines():
        packages, sep, file_path = line.rpartition(": ")
        if not sep or packages.startswith("diversion"):
            continue
        by_path[file_path.strip()] = packages.split(",")[0].strip().split(":")[0]
    packages = []
    for path in paths:
        package = next((by_path[f] for f in candidates[path] if f in by_path), None)
        if package is None:
            warn(f"no package owns {path}")
            continue
        if package not in packages:
            packages.append(package)
    return packages


def package_records(packages):
    fields = "${Package}\t${source:Package}\t${source:Version}\t${Homepage}\n"
    result = run(["dpkg-query", "-W", "-f", fields] + packages)
    records = {}
    for line in result.stdout.splitlines():
        package, source, version, homepage = (line.split("\t") + ["", "", "", ""])[:4]
        records[package] = {"source": source or package, "version": version or None,
                            "homepage": homepage or None}
    return records


def inventory(packages):
    records = package_records(packages)
    by_source = {}
    for package in packages:
        record = records.get(package)
        if record is None:
            warn(f"{package} is not in the package database")
            continue
        if record["source"] in by_source:
            continue
        copyright = CopyrightFile(f"/usr/share/doc/{package}/copyright")
        if not copyright.text:
            warn(f"{package} has no copyright file")
            continue
        license_id, license_name, text = describe_license(copyright, record["source"])
        homepage = record["homepage"]
        repository = copyright.source_url
        by_source[record["source"]] = {
            "license": (license_id, license_name, text),
            "component": {
                "name": copyright.upstream_name or record["source"],
                "version": record["version"],
                "repository": repository,
                "homepage": homepage,
            },
        }
    groups = {}
    for item in by_source.values():
        groups.setdefault(item["license"], []).append(item["component"])
    entries = []
    for (license_id, license_name, text), components in sorted(groups.items()):
        components.sort(key=lambda c: (c["name"].lower(), c["name"]))
        entries.append({"license": license_id, "name": license_name, "text": text, "components": components})
    return {"entries": entries}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", required=True)
    parser.add_argument("--compiler", nargs="+", required=True)
    parser.add_argument("--module", action="append", default=[])
    parser.add_argument("--library", action="append", default=[])
    parser.add_argument("--tool", action="append", default=[])
    args = parser.parse_args()

    document = {"entries": []}
    if shutil.which("dpkg-query") is None:
        warn("dpkg-query is missing: the inventory is empty")
    else:
        compiler = shutil.which(compiler_command(args.compiler) or "")
        if compiler is None:
            sys.exit("generate_acknowledgements: the compiler is not found")
        libraries = loaded_libraries(library_files(compiler, args.module, args.library))
        tools = [os.path.realpath(compiler)] + [os.path.realpath(t) for t in args.tool]
        document = inventory(owning_packages(libraries + tools))

    text = json.dumps(document, ensure_ascii=False, indent=None, separators=(",", ":")) + "\n"
    with open(args.output + ".tmp", "w", encoding="utf-8") as handle:
        handle.write(text)
    os.replace(args.output + ".tmp", args.output)


if __name__ == "__main__":
    main()
