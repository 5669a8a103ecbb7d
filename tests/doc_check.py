#!/usr/bin/env python3
"""Checks the pages under docs/ and the README against the tree and the
program, without a plant:
  - every link between the pages resolves (file and #anchor);
  - every repository path a page names in backticks exists;
  - every INI key in the tables of configuration.md is a key torvane reads;
  - every command block of the pages whose examples are run (README.md,
    http-api.md, mqtt.md, operating.md) that calls curl, redis-cli,
    mosquitto_* or torvane is marked ```console example (a picture, ```text,
    and a site's installation steps, ```sh install / ```bat install, aside);
  - every command of the README's command list runs in a short form in
    tests/readme_commands.sh (a CTest readme.* entry), or is named there as
    run elsewhere (make test itself, make fuzz and make soak before CTest,
    the Windows commands in CI), and the other way round;
  - the options of `torvane -h` (on the error output, exit status 2) and the
    option tables of README.md and configuration.md name the same options;
  - the complete sample of configuration.md passes `torvane -check`.

    tests/doc_check.py <source dir> <torvane binary>
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(sys.argv[1])
BINARY = os.path.abspath(sys.argv[2])
PAGES = ["README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".md"))
RUN_PAGES = {"README.md", "docs/http-api.md", "docs/mqtt.md", "docs/operating.md"}
problems = []


def read(path):
    return open(os.path.join(ROOT, path), encoding="utf-8").read()


def anchors(text):
    """GitHub's anchors of a page's headings."""
    out = set()
    for h in re.findall(r"^#+ (.*)$", text, re.M):
        a = re.sub(r"[^\w\- ]", "", h.strip().lower().replace("`", "")).replace(" ", "-")
        out.add(a)
    return out


def without_code(text):
    return re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)


for page in PAGES:
    text = read(page)
    prose = without_code(text)
    # Links to other pages and anchors.
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        file = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if file.startswith("build/screens/"):
            # A picture the browser tests take on every run of make test: the
            # test that names it must exist, the picture only once it ran.
            shot = os.path.basename(file)
            stem = shot[:-len(".png")] if shot.endswith(".png") else shot
            tests = os.path.join(ROOT, "tests", "browser")
            if not any(f.endswith(".mjs") and (f'"{shot}"' in read(os.path.join("tests", "browser", f)) or
                                               f'"{stem}"' in read(os.path.join("tests", "browser", f)) or
                                               f"`{stem.rsplit('-', 1)[0]}-${{w}}x${{h}}.png`" in read(os.path.join("tests", "browser", f)))
                       for f in os.listdir(tests)):
                problems.append(f"{page}: link to {target}: no browser test takes {shot}")
            continue
        if not os.path.exists(os.path.join(ROOT, file)):
            problems.append(f"{page}: link to {target}: no file {file}")
        elif anchor and file.endswith(".md") and anchor not in anchors(read(file)):
            problems.append(f"{page}: link to {target}: no heading #{anchor} in {file}")
    # Repository paths named in backticks.
    for name in re.findall(r"`((?:docs|src|tests|scripts|dist|bench|fuzz|demo)/[^`*<>\s]+)`", prose):
        if not os.path.exists(os.path.join(ROOT, name.rstrip("/"))):
            problems.append(f"{page}: names {name}, which does not exist")
    # Command blocks of the run pages are examples.
    if page in RUN_PAGES:
        for m in re.finditer(r"^```([^\n]*)\n(.*?)^```", text, re.M | re.S):
            # A picture (```text) runs nothing; the steps that install torvane on a site
            # (```sh install, ```bat install) are run by the installation tests instead.
            if m.group(1).strip() not in ("console example", "text", "sh install", "bat install") and re.search(
                    r"(^|\s)(curl|redis-cli|mosquitto_\w+|torvane)\s", m.group(2)):
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{page}:{line}: a command block not marked ```console example")

# INI keys: the tables of configuration.md against the keys the program reads.
schema = read("src/config/ini_schema.cpp") + read("src/updata/mqtt_settings.cpp")
known = set(k.lower() for k in re.findall(r'"([A-Za-z0-9_.-]+)"', schema))
conf = read("docs/configuration.md")
for section, body in re.findall(r"^## `\[(\w+)(?::N)?\]`.*?\n(.*?)(?=^## )", conf, re.M | re.S):
    for key in re.findall(r"^\| `([A-Za-z0-9_.]+)(?:<key>)?`", body, re.M):
        if key.lower() not in known:
            problems.append(f"docs/configuration.md [{section}]: {key} is not a key torvane reads")
for key in re.findall(r"^\| `(res4\d)` … `(res4\d)`", conf, re.M):
    pass

# The README's command list against tests/readme_commands.sh: its cases and
# the commands it names as run elsewhere.
readme_text = read("README.md")
listing = re.search(r"^## Commands\n\n((?:    .*\n)+)", readme_text, re.M)
if not listing:
    problems.append("README.md: no command list under ## Commands")
else:
    commands = []
    for line in listing.group(1).splitlines():
        cmd = line.split("#")[0].strip()
        m = re.fullmatch(r"make(?: ([\w-]+))?", cmd) or re.fullmatch(r"python3 bench/(\w+)\.py", cmd)
        if not m:
            problems.append(f"README.md: command list: cannot read {cmd!r}")
            continue
        commands.append(m.group(1) or "make")
    if commands[:2] != ["demo", "test"]:
        problems.append(f"README.md: the command list must begin with make demo and make test, not {commands[:2]}")
    script = read("tests/readme_commands.sh")
    cases = set()
    for m in re.finditer(r"^  ([\w| -]+)\)$", script, re.M):
        cases.update(c.strip() for c in m.group(1).split("|"))
    cases.discard("*")
    elsewhere = set(re.search(r"^# Run elsewhere: (.*)$", script, re.M).group(1).split())
    for c in commands:
        if c not in cases and c not in elsewhere:
            problems.append(f"README.md: {c} has no short form in tests/readme_commands.sh")
    for c in sorted((cases | elsewhere) - set(commands)):
        problems.append(f"tests/readme_commands.sh: {c} is not in the README's command list")
    cmake_list = set(re.search(r"foreach\(cmd ([\w ]+)\)", read("tests/readme_commands.cmake")).group(1).split())
    if cmake_list != cases:
        problems.append(f"tests/readme_commands.cmake runs {sorted(cmake_list)}, the script has {sorted(cases)}")

# Options: -h against the tables.
r = subprocess.run([BINARY, "-h"], capture_output=True, text=True)
if r.returncode != 2 or r.stdout or not r.stderr.startswith("Usage of torvane:\n"):
    problems.append(f"torvane -h: exit {r.returncode}, usage on the error output expected")
usage = set(re.findall(r"^  -([\w-]+)", r.stderr, re.M))
readme_rows = re.search(r"^## Start modes and options\n(.*?)^## ", read("README.md"), re.M | re.S).group(1)
readme = set(re.findall(r"^\| `-([\w-]+)` \|", readme_rows, re.M))
conf_rows = re.search(r"^## Options\n(.*)", conf, re.M | re.S).group(1)
conf_opts = set(re.findall(r"`-([\w-]+)`", "\n".join(l.split("|")[1] for l in conf_rows.splitlines()
                                                      if l.startswith("| `"))))
for name, opts in (("README.md", readme), ("docs/configuration.md", conf_opts)):
    for o in sorted(usage - opts):
        problems.append(f"{name}: the option table lacks -{o}, which torvane -h lists")
    for o in sorted(opts - usage):
        problems.append(f"{name}: the option table lists -{o}, which torvane -h does not")

# The complete sample passes -check.
sample = re.search(r"^## A complete commented sample\n.*?^```ini\n(.*?)^```", conf, re.M | re.S).group(1)
with tempfile.TemporaryDirectory() as d:
    open(os.path.join(d, "torvane.ini"), "w", encoding="utf-8").write(sample)
    r = subprocess.run([BINARY, "-check"], cwd=d, capture_output=True, text=True)
    if r.returncode != 0:
        problems.append("docs/configuration.md: the complete sample fails torvane -check:\n" +
                        "\n".join(l for l in r.stdout.splitlines() if l.startswith("问题")))

for p in problems:
    print(p)
print(f"{len(PAGES)} pages, {len(problems)} problems")
sys.exit(1 if problems else 0)
