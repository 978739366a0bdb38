"""Fuzz target: the workload text scorers against their plain-Python definitions.

score_indicators and score_framework_patterns must give exactly what lower()
followed by `in` per keyword gives, for any text (every storage width, case
mappings that change length or land in ASCII, lone surrogates, NULs);
quick_framework_score must count what the case-blind pattern's findall finds.
The definitions are those of tests.models.jobscore.
"""

from __future__ import annotations

import pathlib
import sys

import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the project root, for tests.models

with atheris.instrument_imports(include=["tests.models"]):
    from tests.models import jobscore as model

from velmora.plugins.analyzer import jobscore as js  # noqa: E402

FRAMEWORK_NAMES = [*model.PATTERNS, "NUMPY", "tensorflow", "", "numpy\x00"]
KEYWORDS = sorted({k for group in (*model.FRAMEWORK_KEYWORDS, *model.INDICATORS.values()) for k in group}
                  | {"RandomForest", "GridSearchCV"})
# Characters whose storage width or case mapping is awkward.
ODD = ["é", "İ", "\u212a", "ẞ", "ß", "Σ", "ς", "ǅ", "ﬃ", "Ａ", "😀", "\U0001d400", "\udc80", "\x00", "\u0307", " ", ".",
       "_", "\n"]


@atheris.instrument_func
def build_text(fdp: atheris.FuzzedDataProvider, pieces: int) -> str:
    """Keywords (in any case), odd characters and raw fuzzed text, mixed."""
    out = []
    for _ in range(pieces):
        kind = fdp.ConsumeIntInRange(0, 4)
        if kind == 0:
            word = KEYWORDS[fdp.ConsumeIntInRange(0, len(KEYWORDS) - 1)]
            case = fdp.ConsumeIntInRange(0, 3)
            word = (word, word.upper(), word.title(), word.swapcase())[case]
            cut = fdp.ConsumeIntInRange(0, 2)
            out.append(word if cut == 0 else word[: len(word) // 2] if cut == 1 else word[len(word) // 2:])
        elif kind == 1:
            out.append(ODD[fdp.ConsumeIntInRange(0, len(ODD) - 1)])
        elif kind == 2:
            out.append(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 8)))
        elif kind == 3:
            out.append(fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 8)))
        else:
            out.append(chr(fdp.ConsumeIntInRange(0, 0x10FFFF)))
    return "".join(out)


@atheris.instrument_func
def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    code = build_text(fdp, fdp.ConsumeIntInRange(0, 40))
    name = None if fdp.ConsumeBool() else build_text(fdp, fdp.ConsumeIntInRange(0, 6))
    framework = FRAMEWORK_NAMES[fdp.ConsumeIntInRange(0, len(FRAMEWORK_NAMES) - 1)]

    got = js.score_indicators(code, name)
    want = model.score_indicators(code, name)
    if got != want:
        raise AssertionError(f"score_indicators({code!r}, {name!r}) = {got}, expected {want}")
    got_fw = js.score_framework_patterns(code)
    want_fw = model.score_framework_patterns(code)
    if got_fw != want_fw:
        raise AssertionError(f"score_framework_patterns({code!r}) = {got_fw}, expected {want_fw}")
    got_q = js.quick_framework_score(code, framework)
    want_q = model.quick_framework_score(code, framework)
    if got_q != want_q:
        raise AssertionError(f"quick_framework_score({code!r}, {framework!r}) = {got_q}, expected {want_q}")

    # Raw fuzzed text of arbitrary length, and the non-str refusals.
    raw = fdp.ConsumeUnicode(fdp.remaining_bytes())
    if js.score_indicators(raw, raw) != model.score_indicators(raw, raw):
        raise AssertionError(f"score_indicators on raw text {raw!r}")
    if js.score_framework_patterns(raw) != model.score_framework_patterns(raw):
        raise AssertionError(f"score_framework_patterns on raw text {raw!r}")
    for bad in (raw.encode("utf-8", "surrogatepass"), None):
        try:
            js.score_framework_patterns(bad)
        except TypeError:
            pass
        else:
            raise AssertionError(f"score_framework_patterns accepted {bad!r}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
