#!/usr/bin/env python3
"""Copies the fixed analysis-prompt texts out of the design notes into C++.

Usage: scripts/extract-texts.py PATH-TO-DESIGN-NOTES [OUTPUT]

OUTPUT defaults to src/prompt/texts.inc next to this script's repository root. The texts are
never retyped: every literal piece is taken from its list item by the notes' own quoting rule
(a piece runs from the first to the last double quote of its item, \\n is a line feed, every
other character stands for itself, a condition ends in a colon before the piece, a remark in
parentheses after the closing quote is not part of the text). Items that are not literal text
(the prompt head, the app-type phrase, ...) become named slots that the C++ code fills in.
Anything the script does not recognise stops it, so a changed note cannot slip through.
"""

import pathlib
import re
import sys

SECTION_TITLE = re.compile(r"^# .*: Analysis prompts$")
ITEM = re.compile(r"^(\d+)\. (.*)$")

# Headings of the lists inside the prompts' algorithms, in the order they appear.
LISTS = [
    ("kPromptHead", "Prompt head ("),
    ("kJourneyPrompt", "Journey prompt ("),
    ("kInsightsPrompt", "Insights prompt ("),
    ("kSinglePassPrompt", "Single-pass prompt ("),
    ("kKoreanBlockPieces", "The Korean block"),
    ("kUiContextSteps", "UI context ("),
]

CONDITIONS = {
    "When the marker flag is set": "When::markers",
    "When the marker flag is clear": "When::no_markers",
    "Only with a summary": "When::summary",
    "Only with a summary and when the marker flag is set": "When::summary_and_markers",
    "When the document's `connections` is a non-empty list": "When::connections",
    'When the language is "ko"': "When::korean",
}

# Items that stand for generated text rather than literal text: (pattern, slot).
SLOTS = [
    (re.compile(r"^The prompt head\.$"), "Slot::prompt_head"),
    (re.compile(r"^The app-type phrase \(table above\)\.$"), "Slot::app_type"),
    (re.compile(r"^the user-flow section\b"), "Slot::user_flow"),
    (re.compile(r"^the Korean block\.$"), "Slot::korean_block"),
]
SUMMARY_ITEM = re.compile(r'^the summary text of [^"]*, followed by "(.*)"\.$')
BOOKING_ITEM = re.compile(r"^In words, not quoted: the name of a well-known online accommodation-booking service\b")


def fail(message):
    sys.exit(f"extract-texts: {message}")


def unquote(body):
    """The literal of an item body that starts with a double quote, and the remark after it."""
    last = body.rfind('"')
    if not body.startswith('"') or last == 0:
        fail(f"not a quoted piece: {body!r}")
    literal = body[1:last].replace("\\n", "\n")
    remark = body[last + 1:]
    if remark and not re.fullmatch(r" \([^\"]*\)", remark):
        fail(f"unexpected text after the closing quote: {body!r}")
    check_remark(literal, remark.strip(" ()"))
    return literal


def check_remark(literal, remark):
    """The remarks describe the piece's edges; hold the copied text to them."""
    claims = {
        "ends with a space": literal.endswith(" "),
        "begins with a space": literal.startswith(" "),
        "begins with a comma and a space": literal.startswith(", "),
        "continues the same line": not literal.endswith("\n"),
    }
    for part in filter(None, (p.strip() for p in remark.split(";"))):
        if part not in claims:
            fail(f"unknown remark {part!r}")
        if not claims[part]:
            fail(f"remark {part!r} does not hold for {literal!r}")


def split_condition(body):
    """(condition kind, rest) for an item that opens with a known condition, else (None, body)."""
    for text, kind in sorted(CONDITIONS.items(), key=lambda kv: -len(kv[0])):
        if body.startswith(text + ": "):
            return kind, body[len(text) + 2:]
    return None, body


def parse_piece(body):
    """One list item as [(condition, slot, text)]."""
    if body.startswith('"'):
        return [("When::always", "Slot::literal", unquote(body))]
    if BOOKING_ITEM.match(body):
        return [("When::always", "Slot::booking_service", "")]
    condition, rest = split_condition(body)
    condition = condition or "When::always"
    if rest.startswith('"'):
        return [(condition, "Slot::literal", unquote(rest))]
    m = SUMMARY_ITEM.match(rest)
    if m:
        return [(condition, "Slot::summary", ""),
                (condition, "Slot::literal", m.group(1).replace("\\n", "\n"))]
    for pattern, slot in SLOTS:
        if pattern.match(rest):
            return [(condition, slot, "")]
    fail(f"cannot classify item: {body!r}")


def read_lists(lines):
    """Maps each list name to its numbered items, read from the prompts' algorithms."""
    start = next((i for i, l in enumerate(lines) if SECTION_TITLE.match(l)), None)
    if start is None:
        fail("the analysis prompts section was not found")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("# ")), len(lines))
    section = lines[start:end]
    rule = next((i for i, l in enumerate(section) if l.startswith("How the texts below are written.")), None)
    if rule is None:
        fail("the quoting rule was not found")
    lists, current = {}, None
    for line in section[rule + 1:]:
        if line.startswith("**"):
            break
        heading = next((name for name, opener in LISTS if line.startswith(opener)), None)
        if heading:
            current = heading
            lists[current] = []
            continue
        m = ITEM.match(line)
        if m and current:
            if int(m.group(1)) != len(lists[current]) + 1:
                fail(f"item numbers out of order in {current}: {line!r}")
            lists[current].append(m.group(2))
        elif line.strip() and current:
            fail(f"unexpected line in {current}: {line!r}")
    for name, _ in LISTS:
        if not lists.get(name):
            fail(f"list {name} is missing or empty")
    return lists


def cpp_literal(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\x{ord(ch):02x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: extract-texts.py PATH-TO-DESIGN-NOTES [OUTPUT]")
    source = pathlib.Path(sys.argv[1])
    root = pathlib.Path(__file__).resolve().parent.parent
    output = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else root / "src/prompt/texts.inc"
    lists = read_lists(source.read_text(encoding="utf-8").split("\n"))

    out = [
        "// Generated by scripts/extract-texts.py from the design notes; do not edit by hand.",
        "// Included by prompt/texts.h inside namespace ondrel::prompt::texts.",
        "",
    ]
    for name, _ in LISTS[:4]:
        out.append(f"inline constexpr Piece {name}[] = {{")
        for body in lists[name]:
            for condition, slot, text in parse_piece(body):
                out.append(f"    {{{condition}, {slot}, {cpp_literal(text)}}},")
        out.append("};")
        out.append("")

    korean = [parse_piece(b) for b in lists["kKoreanBlockPieces"]]
    if len(korean) != 1 or len(korean[0]) != 1 or korean[0][0][:2] != ("When::always", "Slot::literal"):
        fail("the Korean block is expected to be one literal piece")
    out.append(f"inline constexpr std::string_view kKoreanBlock = {cpp_literal(korean[0][0][2])};")
    out.append("")

    # The UI context's list is prose with its two fixed lines quoted inline.
    titled = [b for b in lists["kUiContextSteps"] if b.startswith("When the summary is not empty: ")]
    if len(titled) != 1:
        fail("the UI context's heading step was not found")
    quoted = [q.replace("\\n", "\n") for q in re.findall(r'"([^"]*)"', titled[0])]
    if len(quoted) != 3 or quoted[2] != "\n":
        fail(f"unexpected UI context heading step: {titled[0]!r}")
    out.append(f"inline constexpr std::string_view kUiContextTitle = {cpp_literal(quoted[0])};")
    out.append(f"inline constexpr std::string_view kUiContextLegend = {cpp_literal(quoted[1])};")
    out.append("")

    output.write_text("\n".join(out), encoding="utf-8")


if __name__ == "__main__":
    main()
