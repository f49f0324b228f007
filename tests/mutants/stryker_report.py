# SPDX-License-Identifier: MIT
"""What StrykerJS's JSON report says of the page's scripts: per file, the mutants made, killed,
survived, timed out and reached by no test, then every survivor that web_equivalents.txt does not
record as equivalent. Exits 1 if there is one, or if a recorded equivalent no longer survives (or
is no longer made) where the run looked.
    stryker_report.py REPORT.json EQUIVALENTS.txt FILE[:LINES]...
"""
import json
import sys

from sweep import blocks_in

KEYS = ("in", "line", "mutator", "code", "put", "equivalent")
COLUMNS = ("made", "killed", "survived", "timeout", "no coverage", "other")
STATUS_COLUMN = {"Killed": "killed", "Survived": "survived", "Timeout": "timeout",
                 "NoCoverage": "no coverage"}


def equivalents_in(path):
    """The recorded equivalents, in faults.txt's form; code and put escaped as its find and put."""
    entries = blocks_in(path, KEYS, KEYS, escaped=("code", "put"))
    for entry in entries:
        entry["line"] = int(entry["line"])
    return entries


def looked_at(asked):
    """web/page.js:10-40 as the file and its first and last line (None for all of it)."""
    name, _, lines = asked.partition(":")
    if not lines:
        return name, None
    first, _, last = lines.partition("-")
    return name, (int(first.split(":")[0]), int((last or first).split(":")[0]))


def main():
    report_path, equivalents_path, *asked = sys.argv[1:]
    with open(report_path, encoding="utf-8") as f:
        report = json.load(f)
    entries = equivalents_in(equivalents_path)
    ranges = {}
    for name, lines in map(looked_at, asked):
        ranges.setdefault(name, []).append(lines)

    def in_range(name, line):
        return name in ranges and any(r is None or r[0] <= line <= r[1] for r in ranges[name])

    unexplained = []
    wrong = []
    total = dict.fromkeys(COLUMNS, 0)
    print(f"{'':20}" + "".join(f"{c:>13}" for c in COLUMNS))
    for name in sorted(report["files"]):
        source = report["files"][name]["source"].split("\n")
        counts = dict.fromkeys(COLUMNS, 0)
        for mutant in report["files"][name]["mutants"]:
            counts["made"] += 1
            counts[STATUS_COLUMN.get(mutant["status"], "other")] += 1
            start, end = mutant["location"]["start"], mutant["location"]["end"]
            text = "\n".join(source[start["line"] - 1:end["line"]])
            code = text[start["column"] - 1:len(text) - len(source[end["line"] - 1]) +
                        end["column"] - 1]
            # The code's first line is enough to tell apart the mutants of one kind on a line.
            key = (name, start["line"], mutant["mutatorName"], code.split("\n")[0],
                   mutant["replacement"])
            recorded = [e for e in entries
                        if (e["in"], e["line"], e["mutator"], e["code"], e["put"]) == key]
            for entry in recorded:
                entry["found"] = True
                if mutant["status"] != "Survived":
                    wrong.append(f"{name}:{start['line']} ({equivalents_path}:{entry['at']}): "
                                 f"recorded as equivalent, but {mutant['status'].lower()}")
            if mutant["status"] == "Survived" and not recorded:
                unexplained.append(f"SURVIVED {name}:{start['line']}:{start['column']} "
                                   f"{mutant['mutatorName']}: {code!r} -> "
                                   f"{mutant['replacement']!r}")
        print(f"{name:20}" + "".join(f"{counts[c]:>13}" for c in COLUMNS))
        for column in COLUMNS:
            total[column] += counts[column]
    if len(report["files"]) > 1:
        print(f"{'all':20}" + "".join(f"{total[c]:>13}" for c in COLUMNS))
    for entry in entries:
        if not entry.get("found") and in_range(entry["in"], entry["line"]):
            wrong.append(f"{entry['in']}:{entry['line']} ({equivalents_path}:{entry['at']}): "
                         f"recorded as equivalent, but no such mutant was made")
    for line in unexplained + wrong:
        print(line)
    equivalent = sum(1 for e in entries if e.get("found"))
    print(f"{len(unexplained)} survived unexplained, {equivalent} recorded as equivalent, "
          f"{len(wrong)} to mend in {equivalents_path}")
    sys.exit(1 if unexplained or wrong else 0)


if __name__ == "__main__":
    main()
