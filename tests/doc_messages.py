#!/usr/bin/env python3
"""Checks that the program's texts the pages quote are the program's texts:
a page that quotes a console line, an error, a reply or a word of the
operator page fails this check when the program's text changes, until the
page changes too.

    tests/doc_messages.py <source dir>

Which quotes count: in README.md and the pages under docs/, every quoted
text that holds Chinese (CJK characters) -- between "double quotes",
`backticks` or “curly quotes” in the prose, and every line of a code block
that is not an INI sample (```ini: a site's own words) -- is a text the
program shows. Each run of Chinese in it (CJK characters with the
full-width punctuation and the spaces between them) must appear whole in one
string literal of src/ (C++ and the operator page; fmt's {} placeholders
split a literal), or in the demo plant's INI files, whose labels (炉膛温度,
℃) the pages' examples show; a run the program puts together from several
literals or values passes when each stretch of it between punctuation and
spaces appears whole in one literal, a placeholder of the literal standing for a
value of up to 8 characters (at the stretch's start or end only beside 4
characters of the literal or more). Texts a page quotes
that are not the program's (an operator's words, a site's input) are listed
in EXCEPTIONS below with the reason.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1])
PAGES = ["README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".md"))

# Quoted runs that are not the program's texts: (page, run) -> why.
EXCEPTIONS = {
    ("docs/notify.md", "一号锅炉房"): "a site's name ([notify] site), the site's own words",
}

CJK = "\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff"
PUNCT = "\u3000-\u303f\uff00-\uffef\u2014\u2026\u201c\u201d\u00b7"
RUN = re.compile(f"[{CJK}](?:[{CJK}{PUNCT} ]*[{CJK}])?")
HAS_CJK = re.compile(f"[{CJK}]")


def literals(text):
    """The string literals of C++ or JavaScript source, escapes undone
    roughly (enough for text: \\n, \\", \\\\)."""
    out = []
    for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"|\'((?:[^\'\\\n]|\\.)*)\'', text):
        s = m.group(1) if m.group(1) is not None else m.group(2)
        s = s.replace('\\"', '"').replace("\\'", "'").replace("\\n", "\n").replace("\\\\", "\\")
        out.append(s)
    return out


def corpus():
    """All literal text in one string, and the patterns of the stretches of
    Chinese that hold a placeholder ("没有{}限频寄存器": a value inside)."""
    pieces, patterns = [], set()
    for base, _, files in os.walk(os.path.join(ROOT, "src")):
        if "vendor" in base:
            continue
        for f in files:
            if not f.endswith((".cpp", ".h", ".htm", ".html", ".js", ".inc")):
                continue
            text = open(os.path.join(base, f), encoding="utf-8", errors="replace").read()
            for lit in literals(text):
                if HAS_CJK.search(lit):
                    # fmt placeholders split a literal; so do page-made joins.
                    pieces.extend(re.split(r"\{[^{}]*\}", lit))
                    for stretch in re.findall(f"(?:[{CJK}]|\\{{[^{{}}]*\\}})+", lit):
                        # Every run of tokens with a placeholder that
                        # begins and ends with text of the literal; one that
                        # begins or ends with a placeholder (a value that
                        # ends the page's stretch) when its texts are 4
                        # characters or more.
                        tokens = [t for t in re.split(r"(\{[^{}]*\})", stretch) if t]
                        for i in range(len(tokens)):
                            for j in range(i + 2, len(tokens) + 1):
                                sub = tokens[i:j]
                                text = "".join(t for t in sub if not t.startswith("{"))
                                if len(text) == len("".join(sub)):
                                    continue
                                if (sub[0].startswith("{") or sub[-1].startswith("{")) and len(text) < 4:
                                    continue
                                patterns.add("".join(".{0,8}" if t.startswith("{") else re.escape(t)
                                                     for t in sub))
    for f in os.listdir(os.path.join(ROOT, "demo")):
        pieces.append(open(os.path.join(ROOT, "demo", f), encoding="utf-8").read())
    return "\x00".join(pieces), [re.compile(p) for p in sorted(patterns)]


def quoted(text):
    """(line number, quoted text) of every quote with Chinese in a page."""
    out = []
    fence = None
    for no, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            fence = None if fence is not None else line[3:].strip()
            continue
        if fence is not None:
            if fence != "ini" and HAS_CJK.search(line):
                out.append((no, line))
            continue
        for m in re.finditer(r'"([^"\n]+)"|`([^`\n]+)`|“([^”\n]+)”', line):
            q = next(g for g in m.groups() if g is not None)
            if HAS_CJK.search(q):
                out.append((no, q))
    return out


def main():
    known, patterns = corpus()
    problems = []
    used = set()
    for page in PAGES:
        text = open(os.path.join(ROOT, page), encoding="utf-8").read()
        for no, q in quoted(text):
            for run in RUN.findall(q):
                if run in known:
                    continue
                # Made of several literals, or with a value between: each
                # stretch between punctuation and spaces on its own.
                for part in re.split(f"[{PUNCT} ]+", run):
                    if not part or part in known or any(p.fullmatch(part) for p in patterns):
                        continue
                    if (page, part) in EXCEPTIONS:
                        used.add((page, part))
                        continue
                    problems.append(f"{page}:{no}: “{part}” (in {q.strip()!r}) is no text of the program")
    for k in EXCEPTIONS.keys() - used:
        problems.append(f"{k[0]}: the exception “{k[1]}” is no longer quoted there: remove it")
    for p in problems:
        print(p)
    print(f"{len(problems)} problem(s)" if problems else "every quoted program text is the program's")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
