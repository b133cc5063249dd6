#!/usr/bin/env python3
"""Copies the fixed texts of the chat turns and the hypothesis request out of the design notes
into C++.

Usage: scripts/extract-chat-texts.py PATH-TO-DESIGN-NOTES [OUTPUT]

OUTPUT defaults to src/server/chat/texts.inc. Nothing is retyped: the chat context's markers
and the hypothesis message's pieces are the double-quoted pieces of their algorithm steps
(\\n is a line feed), the two long instruction blocks are their line lists (a line runs from
the item's first to its last double quote; "(empty line)" is an empty line; every line ends
in a line feed), and the chat stream's fixed lines come from the stream-line table. Anything
that does not look as expected stops the script, so a changed note cannot slip through.
"""

import json
import pathlib
import re
import runpy
import sys

HERE = pathlib.Path(__file__).resolve().parent
# The C++ literal writer of the prompt-text script, so both write their texts alike.
cpp_literal = runpy.run_path(str(HERE / "extract-texts.py"))["cpp_literal"]

CONTEXT_TITLE = re.compile(r"^# .*: Chat context$")
STREAM_TITLE = re.compile(r"^# .*: Streamed chat and latest-job lookup$")
HYPOTHESIS_TITLE = re.compile(r"^# .*: Hypothesis generation$")
STEP = re.compile(r"^(\d+)\. (.*)$")
QUOTED = re.compile(r'"([^"]*)"')


def fail(message):
    sys.exit(f"extract-chat-texts: {message}")


def section(lines, title):
    start = next((i for i, l in enumerate(lines) if title.match(l)), None)
    if start is None:
        fail(f"section {title.pattern!r} not found")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("# ")), len(lines))
    return lines[start:end]


def after(lines, opener):
    """The lines after the first one that starts with `opener`."""
    at = next((i for i, l in enumerate(lines) if l.startswith(opener)), None)
    if at is None:
        fail(f"line starting {opener!r} not found")
    return lines[at + 1:]


def steps(lines, opener, count):
    """The numbered steps of the list that follows `opener`."""
    out = []
    for line in after(lines, opener):
        m = STEP.match(line)
        if not m:
            if out:
                break
            if line.strip():
                fail(f"unexpected line before the steps of {opener!r}: {line!r}")
            continue
        if int(m.group(1)) != len(out) + 1:
            fail(f"step numbers out of order: {line!r}")
        out.append(m.group(2))
    if len(out) != count:
        fail(f"expected {count} steps after {opener!r}, found {len(out)}")
    return out


def quoted(text, count):
    pieces = [p.replace("\\n", "\n") for p in QUOTED.findall(text)]
    if len(pieces) != count:
        fail(f"expected {count} quoted pieces in {text!r}, found {len(pieces)}")
    return pieces


def line_list(lines, opener):
    """The text of the "- ..." line list that follows `opener`."""
    items = []
    for line in after(lines, opener):
        if line.startswith("- "):
            items.append(line[2:])
        elif items:
            break
        elif line.strip():
            fail(f"unexpected line before the list of {opener!r}: {line!r}")
    if not items:
        fail(f"no line list after {opener!r}")
    text = []
    for item in items:
        if item == "(empty line)":
            text.append("\n")
        elif item.startswith('"') and item.endswith('"') and len(item) >= 2:
            text.append(item[1:-1] + "\n")
        else:
            fail(f"not a quoted line: {item!r}")
    return "".join(text)


def chat_context_texts(lines):
    part = section(lines, CONTEXT_TITLE)
    s = steps(part, "A. ", 7)
    head, = quoted(s[0], 1)
    ui_open, ui_close = quoted(s[1], 2)
    result_open, = quoted(s[2], 1)
    result_close, = quoted(s[4], 1)
    history_open, role_open, role_close, message_end, history_close = quoted(s[5], 5)
    instructions = line_list(part, "The fixed instructions of step 7, line by line.")
    if not instructions.startswith("\n"):
        fail("the instructions are expected to begin with an empty line")
    return [
        ("kContextHead", head),
        ("kUiStructureOpen", ui_open),
        ("kUiStructureClose", ui_close),
        ("kResultOpen", result_open),
        ("kResultClose", result_close),
        ("kHistoryOpen", history_open),
        ("kHistoryRoleOpen", role_open),
        ("kHistoryRoleClose", role_close),
        ("kHistoryMessageEnd", message_end),
        ("kHistoryClose", history_close),
        ("kChatInstructions", instructions),
    ]


def stream_lines(lines):
    """The four stream lines whose exact form the table gives as a fixed text."""
    part = section(lines, STREAM_TITLE)
    wanted = {"too busy": "kBusyLine", "unknown job": "kUnknownJobLine",
              "not finished": "kNotFinishedLine", "done": "kDoneLine"}
    found = {}
    for line in part:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or cells[0] not in wanted:
            continue
        form = cells[2]
        if not (form.startswith('"{') and form.endswith('}\\n"')):
            fail(f"unexpected exact form for {cells[0]!r}: {form!r}")
        text = form[1:-1].replace("\\n", "\n")
        try:
            value = json.loads(text)
        except ValueError:
            fail(f"the {cells[0]!r} line is not JSON: {text!r}")
        found[wanted[cells[0]]] = (text, value.get("message"))
    if len(found) != len(wanted):
        fail(f"stream lines missing: {sorted(set(wanted.values()) - set(found))}")
    out = []
    for name in ("kBusyLine", "kUnknownJobLine", "kNotFinishedLine", "kDoneLine"):
        text, message = found[name]
        out.append((name, text))
        if message is not None:
            out.append((name.replace("Line", "Message"), message))
    return out


def hypothesis_texts(lines):
    part = section(lines, HYPOTHESIS_TITLE)
    context = next((l for l in part if l.startswith("- When the job's result is present: ")), None)
    if context is None:
        fail("the hypothesis context rule was not found")
    result_open, result_close = quoted(context, 2)

    message = steps(part, "C. The message", 9)
    head, = quoted(message[0], 1)
    need, = quoted(message[2], 1)
    problem, = quoted(message[4], 1)
    end, = quoted(message[8], 1)

    block = line_list(part, "The fixed block of item 7 begins with two line breaks")
    closing = next((l for l in part if l.startswith("The block ends with ")), None)
    if closing is None:
        fail("the end of the fixed block was not found")
    tail = quoted(closing, 1)[0]
    if tail != "- ":
        fail(f"unexpected end of the fixed block: {tail!r}")
    block = "\n\n" + block + tail

    rules = [l for l in after(part, "The language rule (item 8):") if l.startswith("- ")][:2]
    korean = re.fullmatch(r'- When "lang" is a text that begins with the two bytes "ko" \([^)]*\): "(.*)"', rules[0])
    english = re.fullmatch(r'- Otherwise \([^)]*\): "(.*)"', rules[1]) if len(rules) == 2 else None
    if not korean or not english:
        fail(f"unexpected language rules: {rules!r}")
    return [
        ("kHypothesisResultOpen", result_open),
        ("kHypothesisResultClose", result_close),
        ("kHypothesisHead", head),
        ("kHypothesisUserNeed", need),
        ("kHypothesisProblem", problem),
        ("kHypothesisBlock", block),
        ("kHypothesisKorean", korean.group(1)),
        ("kHypothesisEnglish", english.group(1)),
        ("kHypothesisEnd", end),
    ]


def literal_lines(text):
    """A C++ string literal split after each line feed, one source line per text line."""
    parts = re.findall(r"[^\n]*\n|[^\n]+", text) or [""]
    return "\n    ".join(cpp_literal(p) for p in parts)


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: extract-chat-texts.py PATH-TO-DESIGN-NOTES [OUTPUT]")
    source = pathlib.Path(sys.argv[1])
    output = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else HERE.parent / "src/server/chat/texts.inc"
    lines = source.read_text(encoding="utf-8").split("\n")
    texts = chat_context_texts(lines) + stream_lines(lines) + hypothesis_texts(lines)

    out = [
        "// Generated by scripts/extract-chat-texts.py from the design notes; do not edit by hand.",
        "// Included by server/chat/texts.h inside namespace ondrel::server::chat_texts.",
        "",
    ]
    for name, text in texts:
        out.append(f"inline constexpr std::string_view {name} =")
        out.append(f"    {literal_lines(text)};")
        out.append("")
    output.write_text("\n".join(out), encoding="utf-8")


if __name__ == "__main__":
    main()
