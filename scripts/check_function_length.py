#!/usr/bin/env python3
"""Lists the C++ functions of the backend and the desktop shell longer than a limit.

Usage: scripts/check_function_length.py [--limit N] [--warn-only] [PATH ...]

A function's length runs from the first line of its signature to its closing brace. PATHs
(files or folders) default to backend/ and desktop/shell/. Exits 1 when a function is longer
than the limit (default 120 lines), unless --warn-only.

It reads the code as text, with no compiler: comments, string and character literals (raw
strings too) are blanked first, then a body is an opening brace at namespace or class level
whose signature holds a parameter list. Lambdas and local classes count towards the function
that holds them.
"""

import argparse
import bisect
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_PATHS = ["backend", "desktop/shell"]
SUFFIXES = {".cpp", ".cc", ".hpp", ".h"}
# Blocks that hold definitions rather than being one.
CONTAINER = re.compile(r"^(?:template\s*<[^{}]*>\s*)?(?:export\s+)?"
                       r"(?:inline\s+)?(namespace|class|struct|union|extern\s+\"C\"|extern)\b")
ENUM = re.compile(r"^(?:typedef\s+)?enum\b")
RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"')


def blank_literals(text):
    """The text with comments and literals replaced by spaces, line ends kept."""
    out = []
    i = 0
    n = len(text)

    def blank(chunk):
        return "".join("\n" if ch == "\n" else " " for ch in chunk)

    while i < n:
        ch = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(blank(text[i:end]))
            i = end
        elif RAW_STRING.match(text, i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            quote = text.index('"', i)
            paren = text.find("(", quote)
            delimiter = text[quote + 1:paren]
            end = text.find(")" + delimiter + '"', paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append(text[i:quote + 1] + blank(text[quote + 1:end - 1]) + '"')
            i = end
        elif ch in "\"'":
            # A digit separator (1'000) is no character literal.
            if ch == "'" and i > 0 and i + 1 < n and text[i + 1].isalnum() and _in_number(text, i):
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != ch and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(ch + blank(text[i + 1:end - 1]) + ch)
            i = end
        else:
            out.append(ch)
            i += 1
    return "".join(out)


def _in_number(text, i):
    """Whether the quote at `i` stands inside a number literal."""
    start = i
    while start > 0 and (text[start - 1].isalnum() or text[start - 1] in "'_."):
        start -= 1
    return text[start].isdigit()


def functions(text):
    """(first line, last line, signature) of each function body at namespace or class level."""
    code = blank_literals(text)
    line_of = _line_index(code)
    found = []
    # One kind per open brace: "container" (namespace, class, extern "C"), "function" (with its
    # first line and signature), "init" (a constructor's member initialised with braces), or
    # "other" (the braces inside a function or an initialiser, never looked into).
    stack = []
    header_start = 0
    i = 0
    n = len(code)
    while i < n:
        ch = code[i]
        at_definitions = all(frame[0] == "container" for frame in stack)
        if ch == "{":
            if not at_definitions:
                stack.append(("other",))
            else:
                header = code[header_start:i]
                in_parameters = header.count("(") > header.count(")")  # `= {}` as a default
                member_braces = _in_init_list(header) and re.match(r"[\w>]", code[i - 1])
                if in_parameters or member_braces:
                    stack.append(("init",))
                    i += 1
                    continue  # the signature goes on after these braces
                kind = _classify(header.strip())
                if kind == "function":
                    first = header_start + len(header) - len(header.lstrip())
                    stack.append(("function", line_of(first), " ".join(header.split())))
                else:
                    stack.append((kind,))
                header_start = i + 1
        elif ch == "}":
            frame = stack.pop() if stack else ("other",)
            if frame[0] == "function":
                found.append((frame[1], line_of(i), frame[2]))
            if frame[0] != "init" and all(f[0] == "container" for f in stack):
                header_start = i + 1
        elif at_definitions and ch == ";":
            header_start = i + 1
        elif at_definitions and ch == ":" and re.fullmatch(r"\s*(public|private|protected)\s*",
                                                           code[header_start:i]):
            header_start = i + 1
        elif at_definitions and ch == "#" and code[header_start:i].strip() == "":
            end = code.find("\n", i)
            while end > 0 and code[end - 1] == "\\":
                end = code.find("\n", end + 1)
            i = n if end < 0 else end
            header_start = i
            continue
        i += 1
    return found


def _in_init_list(header):
    """Whether `header` is a constructor's signature that has reached its member list."""
    depth = 0
    closed = False
    for index, ch in enumerate(header):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            closed = depth == 0
        elif ch == ":" and depth == 0 and closed:
            if header[index + 1:index + 2] != ":" and header[index - 1:index] != ":":
                return True
    return False


def _classify(header):
    if not header:
        return "other"
    if ENUM.match(header):
        return "other"
    if CONTAINER.match(header) and "(" not in header:
        return "container"
    if "(" not in header or re.search(r"(=|,|\breturn|\()$", header):
        return "other"  # an initialiser: `Type name{...}`, `x = {...}`
    if re.match(r"^[^(]*[^=!<>]=[^=]", header) and "operator" not in header:
        return "other"  # `auto handler = [](...) {` and the like
    return "function"


def _line_index(code):
    starts = [0]
    for index, ch in enumerate(code):
        if ch == "\n":
            starts.append(index + 1)
    return lambda offset: bisect.bisect_right(starts, offset)


def _name(signature):
    head = signature.split("(")[0].split()
    return head[-1] if head else signature[:40]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=120)
    parser.add_argument("--warn-only", action="store_true")
    parser.add_argument("paths", nargs="*")
    arguments = parser.parse_args()
    paths = [pathlib.Path(p) for p in arguments.paths] or [ROOT / p for p in DEFAULT_PATHS]
    files = []
    for path in paths:
        if path.is_dir():
            files.extend(sorted(p for p in path.rglob("*") if p.suffix in SUFFIXES))
        else:
            files.append(path)
    long_ones = []
    for file in files:
        for first, last, signature in functions(file.read_text(encoding="utf-8", errors="replace")):
            length = last - first + 1
            if length > arguments.limit:
                long_ones.append((length, file, first, signature))
    for length, file, first, signature in sorted(long_ones, key=lambda item: -item[0]):
        try:
            shown = file.resolve().relative_to(ROOT)
        except ValueError:
            shown = file
        print(f"{shown}:{first}: {_name(signature)} is {length} lines (limit {arguments.limit})")
    if long_ones and not arguments.warn_only:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
