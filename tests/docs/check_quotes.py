#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Holds what the pages, the manual page and the fuzz dictionaries quote to
the sources that define it:

- a quoted log line of the library ("tarnel_init: open() failed: 2", in
  backticks, double quotes or a code block; or its format, "%s: ...") is one
  that a TARNEL_LOGE or TARNEL_LOGE_AS call in src/ writes, with its numbers
  (or a placeholder such as N or R) in the places of the conversions;
- a passage that names two or more services (a paragraph, a table row; code
  blocks are examples, not lists) names every service of
  TARNEL_WIRE_SERVICES in driver/tarnel_wire.h, and a service given with its
  id ("ZAL (0)", "ZAL (id 0)", "0 for ZAL", "service 0 (ZAL)") has its own;
- the README's table of log lines quotes every line that src/ logs;
- a fuzz dictionary that holds a service name holds every one;
- CONTRIBUTING.md's list of what CI runs (its section "What CI runs") names
  every preset and every script that scripts/test runs, and no script that
  scripts/test does not run.

usage: check_quotes.py [ROOT]    (default: the repository)
Prints one line per fault, "FILE:LINE: what", and exits 1 if there is any.
"""
import glob
import os
import re
import sys

# The library's functions, whose names begin the log lines.
FUNCTION = r"tarnel_[a-z_]+"
# What the host's liblog writes before a message: tag, priority, date, time,
# pid, tid.
LIBLOG_PREFIX = r"tarnel [VDIWEF] [0-9-]+ [0-9:.]+ +[0-9]+ +[0-9]+ "


def services(root):
    """[(id, name)] in the order of TARNEL_WIRE_SERVICES."""
    with open(os.path.join(root, "driver", "tarnel_wire.h"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"#define TARNEL_WIRE_SERVICES\(X\)((?:[^\n]*\\\n)*[^\n]*)", text)
    if not match:
        sys.exit("check_quotes: no TARNEL_WIRE_SERVICES in driver/tarnel_wire.h")
    return [(int(i), n) for i, n in re.findall(r'X\(\s*(\d+)\s*,\s*"([^"]+)"\s*\)', match.group(1))]


def c_string(literals):
    """The value of adjacent C string literals."""
    return "".join(bytes(s, "utf-8").decode("unicode_escape") for s in literals)


def log_formats(root):
    """The formats of every log line the library writes."""
    formats = set()
    for path in sorted(glob.glob(os.path.join(root, "src", "*.cpp")) +
                       glob.glob(os.path.join(root, "src", "*.h"))):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for call in re.finditer(r"\bTARNEL_LOGE(_AS)?\s*\(", text):
            if text[:call.start()].rstrip().endswith("#define"):
                continue
            rest = text[call.end():]
            if call.group(1):  # the function's name comes first
                rest = rest[rest.index(",") + 1:]
            literals = re.match(r'\s*((?:"(?:[^"\\]|\\.)*"\s*)+)', rest)
            if literals:
                formats.add(c_string(re.findall(r'"((?:[^"\\]|\\.)*)"', literals.group(1))))
    return formats


def format_pattern(fmt):
    """A regex for the lines a format writes, or the format itself quoted."""
    parts = re.split(r"(%[-0-9.]*(?:z|l|ll|h)?[sdiux])", fmt)
    out = []
    first = True
    for part in parts:
        if not part.startswith("%"):
            out.append(re.escape(part))
        elif part.endswith("s") and first:
            out.append("(?:%s|" + FUNCTION + ")")
        elif part.endswith("s"):
            out.append(r"(?:%s|\S+)")
        else:
            # A number, a placeholder (N, R, E), or the conversion itself.
            out.append(r"(?:%[-0-9.]*(?:z|l|ll|h)?[diux]|-?[0-9a-fA-F]+|[A-Z]{1,3})")
        first = first and not part.startswith("%")
    return re.compile("".join(out))


def roff_text(text):
    """The manual page as text: fonts and escapes gone, .B/.BR words in
    backticks, .EX blocks fenced."""
    lines = []
    def plain(line):
        line = (line.replace("\\-", "-").replace("\\(lq", '"').replace("\\(rq", '"')
                .replace("\\e", "\\").replace("\\&", ""))
        return re.sub(r"\\f[BIRP]", "", line)

    for line in text.split("\n"):
        if line.startswith(".EX"):
            lines.append("```")
            continue
        if line.startswith(".EE"):
            lines.append("```")
            continue
        macro = re.match(r"\.(B|I|BR|RB|IR|RI|BI|IB)\s+(.*)", line)
        if macro:
            # .B: bold words; two letters: the fonts alternate, no spaces.
            fonts, words = macro.group(1), [plain(w.strip('"')) for w in
                                            re.findall(r'"[^"]*"|\S+', macro.group(2))]
            if len(fonts) == 1:
                text = " ".join(words)
                lines.append(f"`{text}`" if fonts == "B" else text)
            else:
                lines.append("".join(f"`{w}`" if fonts[i % 2] == "B" else w
                                     for i, w in enumerate(words)))
            continue
        if line.startswith(".PP") or line.startswith(".TP") or line.startswith(".SH") or \
                line.startswith(".RS") or line.startswith(".RE"):
            lines.append("")
            continue
        if line.startswith(".") or line.startswith("'\\\""):
            continue
        lines.append(plain(line))
    return "\n".join(lines)


def units(text):
    """(line, text, is_code) for each paragraph, table row and code line."""
    out = []
    para, start, code = [], 0, False
    for number, line in enumerate(text.split("\n"), 1):
        if line.strip().startswith("```"):
            if para:
                out.append((start, " ".join(para), False))
                para = []
            code = not code
            continue
        if code:
            out.append((number, line, True))
        elif line.lstrip().startswith("|"):
            if para:
                out.append((start, " ".join(para), False))
                para = []
            out.append((number, line, False))
        elif not line.strip():
            if para:
                out.append((start, " ".join(para), False))
            para = []
        else:
            if not para:
                start = number
            para.append(line.strip())
    if para:
        out.append((start, " ".join(para), False))
    return out


def quoted_log_lines(text, is_code):
    """The quoted texts of a unit that begin as a log line does."""
    begin = re.compile(r"(?:\b" + FUNCTION + r"|%s)(?=: | set)")
    found = []
    for start in begin.finditer(text):
        # A line as the host's liblog writes it ("tarnel E <date> <time> <pid>
        # <tid> <message>") is quoted as the message after that prefix.
        before = re.sub(LIBLOG_PREFIX + "$", "", text[:start.start()])
        if is_code:
            end = len(text)
        elif before.endswith("`") and before.count("`") % 2 == 1:
            end = text.find("`", start.end())
        elif before.endswith('"') and before.count('"') % 2 == 1:
            end = text.find('"', start.end())
        else:
            continue
        if end != -1:
            found.append(text[start.start():end].rstrip())
    return found


def check(root):
    faults = []
    known = services(root)
    names = {name: sid for sid, name in known}
    patterns = [format_pattern(f) for f in log_formats(root)]
    if not known or not patterns:
        sys.exit("check_quotes: no services or no log lines found in the sources")
    word = re.compile(r"\b(" + "|".join(re.escape(n) for n in names) + r")\b")
    with_id = [
        re.compile(r"`?\b([A-Z][A-Z0-9]{1,7})\b`? \((?:id |service )?(\d+)\)"),
        re.compile(r"\b(\d+)() for `?([A-Z][A-Z0-9]{1,7})\b"),
        re.compile(r"\bservice (\d+)() \(`?([A-Z][A-Z0-9]{1,7})\b"),
    ]

    pages = ["README.md", "CONTRIBUTING.md"] + sorted(
        os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    pages.append(os.path.join("docs", "tarnel.1"))
    for page in pages:
        path = os.path.join(root, page)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if page.endswith(".1"):
            text = roff_text(text)
        for line, unit, is_code in units(text):
            # The manual page's lines are those of its text, not of its source.
            at = f"{page}:{line}" if not page.endswith(".1") else f"{page} (text line {line})"
            for quote in quoted_log_lines(unit, is_code):
                if not any(p.fullmatch(quote) for p in patterns):
                    faults.append(f"{at}: quotes \"{quote}\", which the library does not log")
            if is_code:
                continue
            named = set(word.findall(unit))
            if len(named) >= 2 and len(named) < len(names):
                missing = ", ".join(n for _, n in known if n not in named)
                faults.append(f"{at}: names services {', '.join(sorted(named))} but not {missing}"
                              f": \"{unit[:100]}\"")
            for pattern in with_id:
                for match in pattern.finditer(unit):
                    groups = [g for g in match.groups() if g]
                    name = next(g for g in groups if not g.isdigit())
                    sid = int(next(g for g in groups if g.isdigit()))
                    if name in names and names[name] != sid:
                        faults.append(f"{at}: gives {name} the id {sid}, not {names[name]}")

    faults += check_log_table(root, log_formats(root))

    for path in sorted(glob.glob(os.path.join(root, "fuzz", "*.dict"))):
        with open(path, encoding="utf-8") as f:
            entries = [line for line in f.read().split("\n") if line.startswith('"')]
        has = {n for n in names if any(n.lower() in e.lower() for e in entries)}
        if has and has != set(names):
            missing = ", ".join(n for _, n in known if n not in has)
            faults.append(f"{os.path.relpath(path, root)}: holds services "
                          f"{', '.join(sorted(has))} but not {missing}")
    return faults


def check_log_table(root, formats):
    """The README's section "The log lines" quotes every line the library logs."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## The log lines\n(.*?)(?=^## |\Z)", text, re.MULTILINE | re.DOTALL)
    if not section:
        return ["README.md: no section \"The log lines\""]
    quotes = [q for _, unit, is_code in units(section.group(1))
              for q in quoted_log_lines(unit, is_code)]
    return [f"README.md: the table of log lines lacks \"{fmt}\", which the library logs"
            for fmt in sorted(formats)
            if not any(format_pattern(fmt).fullmatch(q) for q in quotes)]


def ci_steps(root):
    """The presets and the scripts that scripts/test runs."""
    with open(os.path.join(root, "scripts", "test"), encoding="utf-8") as f:
        lines = [line.split("#")[0] for line in f.read().split("\n")
                 if not line.lstrip().startswith("#")]
    presets, scripts = [], []
    for line in lines:
        loop = re.match(r"\s*for (preset|check) in ([^;]*);", line)
        if loop and loop.group(1) == "preset":
            presets += loop.group(2).split()
        elif loop:
            scripts += ["scripts/" + name for name in loop.group(2).split()]
        for script in re.findall(r"(?<![\w/.$])((?:scripts|rust)/[a-z][a-z-]*)\b", line):
            if script not in ("scripts/lib", ) and script not in scripts:
                scripts.append(script)
    return presets, scripts


def check_contributing(root):
    faults = []
    path = os.path.join(root, "CONTRIBUTING.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^#+ What CI runs.*?(?=^#)", text, re.MULTILINE | re.DOTALL)
    if not section:
        return ["CONTRIBUTING.md: no section \"What CI runs\""]
    listed = section.group(0)
    presets, scripts = ci_steps(root)
    for preset in presets:
        if f"`{preset}`" not in listed:
            faults.append(f"CONTRIBUTING.md: the list of what CI runs lacks the preset {preset}")
    for script in scripts:
        if f"`{script}" not in listed:
            faults.append(f"CONTRIBUTING.md: the list of what CI runs lacks {script}, "
                          "which scripts/test runs")
    table = [row.split("|")[1] for row in listed.split("\n") if row.startswith("| `")]
    for cell in table:
        for script in re.findall(r"`((?:scripts|rust)/[a-z][a-z-]*)", cell):
            if script not in scripts:
                faults.append(f"CONTRIBUTING.md: the list of what CI runs names {script}, "
                              "which scripts/test does not run")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults = check(root) + check_contributing(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_quotes: {len(faults)} quotes that the sources do not hold "
              "(log lines: src/; services: driver/tarnel_wire.h)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
