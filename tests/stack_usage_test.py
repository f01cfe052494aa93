"""The deepest stack the exported call can reach within the library: the sum
of the frames along the heaviest call chain from PZ_Orvix_EncryptoSN, from
the call graphs and frame sizes GCC wrote beside the library's objects
(-fcallgraph-info=su). Fails above the limit, on a frame of dynamic size and
on recursion. Functions outside the library (the C library's) are listed but
not counted.

The library calls through pointers only into the cipher's implementation
tables. An indirect call is counted as a call of the deepest library
function that does not itself lead to an indirect call (nor is the stack
scrub, which no table holds), which bounds every function a table may hold.

Settings: PZORVIX_OBJECT_DIRS (directories, joined by "|"), PZORVIX_STACK_LIMIT
(bytes).
"""
import re
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest
from pzorvix_testlib import setting, setting_list

ROOT = "PZ_Orvix_EncryptoSN"
INDIRECT = "__indirect_call"
SCRUB = "ScrubCalleeStack"
# The room the scrub's frame keeps above its callees' deepest reach for its
# own saved registers.
SCRUB_MARGIN = 64


class Graph:
    """The call graph of every .ci file: nodes in file order, the frame size
    and name of each node in the library, each node's callees, and the
    frames that are not static."""

    def __init__(self, files: List[Path]) -> None:
        self.nodes: List[str] = []
        self.frames: Dict[str, int] = {}
        self.names: Dict[str, str] = {}
        self.calls: Dict[str, List[str]] = {}
        self.dynamic: List[Tuple[str, str]] = []
        for path in files:
            for line in path.read_text().splitlines():
                node = re.match(r'node: { title: "([^"]+)" label: "([^"]*)"', line)
                edge = re.match(r'edge: { sourcename: "([^"]+)" targetname: "([^"]+)"', line)
                if node:
                    title, label = node.groups()
                    if title not in self.nodes:
                        self.nodes.append(title)
                    frame = re.search(r"\\n([0-9]+) bytes \(([a-z,]+)\)", label)
                    if frame:
                        self.frames[title] = int(frame.group(1))
                        if frame.group(2) != "static":
                            self.dynamic.append((title, frame.group(2)))
                    self.names[title] = label.split("\\n")[0]
                elif edge:
                    self.calls.setdefault(edge.group(1), []).append(edge.group(2))
        self._add_indirect_calls()
        self.stable = self._relax()

    def scrubs(self) -> List[str]:
        return [node for node in self.nodes if SCRUB in self.names.get(node, "")]

    def _add_indirect_calls(self) -> None:
        # Callers of an indirect call, directly or through others: none of
        # them can be the target of one without a cycle.
        leads: set = set()
        grew = True
        while grew:
            grew = False
            for node in self.nodes:
                if node in leads or node not in self.frames:
                    continue
                if any(callee == INDIRECT or callee in leads for callee in self.calls.get(node, [])):
                    leads.add(node)
                    grew = True
        if INDIRECT in self.nodes:
            self.frames[INDIRECT] = 0
            self.names[INDIRECT] = "(indirect call: the deepest of the functions it may reach)"
            self.calls[INDIRECT] = [node for node in self.nodes
                                    if node in self.frames and node != INDIRECT and node not in leads
                                    and SCRUB not in self.names.get(node, "")]

    def _relax(self) -> bool:
        # depth(f) = frame(f) + the deepest of f's callees, relaxed until
        # stable; a chain that still grows after as many rounds as there are
        # functions is a cycle.
        self.depth: Dict[str, int] = {node: self.frames.get(node, 0) for node in self.nodes}
        self.via: Dict[str, Optional[str]] = {}
        for _ in range(len(self.nodes) + 2):
            changed = False
            for node in self.nodes:
                if node not in self.frames:
                    continue
                deepest, via = 0, None
                for callee in self.calls.get(node, []):
                    if self.depth.get(callee, 0) > deepest:
                        deepest, via = self.depth[callee], callee
                if self.depth[node] != self.frames[node] + deepest:
                    self.depth[node] = self.frames[node] + deepest
                    changed = True
                self.via[node] = via
            if not changed:
                return True
        return False

    def report(self) -> str:
        """The heaviest chain, and every function outside the library the
        call may reach."""
        chain = []
        node: Optional[str] = ROOT
        while node is not None and node in self.frames and len(chain) <= len(self.nodes):
            chain.append(f"{self.frames[node]} bytes  {self.names[node]}")
            node = self.via.get(node)
        outside, pending, seen = [], [ROOT], set()
        while pending:
            node = pending.pop(0)
            if node in seen:
                continue
            seen.add(node)
            if node not in self.frames:
                outside.append(node)
            pending.extend(self.calls.get(node, []))
        scrub = self.scrubs()[-1] if self.scrubs() else ""
        reach = max([self.depth.get(callee, 0) for caller in self.nodes if scrub in self.calls.get(caller, [])
                     for callee in self.calls[caller] if callee != scrub] or [0])
        return (f"stack use of {ROOT}: {self.depth.get(ROOT)} bytes (limit {LIMIT})\n"
                f"  the token's callees reach {reach} bytes below its frame, the scrub's frame is "
                f"{self.frames.get(scrub)}\n  heaviest chain:\n    "
                + "\n    ".join(chain) + "\n  outside the library, not counted: " + ", ".join(outside))


def call_graph_files() -> List[Path]:
    return sorted(path for directory in setting_list("OBJECT_DIRS") for path in Path(directory).rglob("*.ci"))


LIMIT = int(setting("STACK_LIMIT"))
FILES = call_graph_files()
GRAPH = Graph(FILES)


def test_call_graphs_found() -> None:
    assert FILES, f"no call graphs (*.ci) under {setting_list('OBJECT_DIRS')}; is PZORVIX_STACK_USAGE on?"
    assert ROOT in GRAPH.frames, f"no frame size for {ROOT} in {FILES}"


@pytest.mark.parametrize("title,kind", GRAPH.dynamic or [pytest.param("", "", id="none")])
def test_frame_is_static(title: str, kind: str) -> None:
    assert not title, f"{title}: frame is {kind}"


def test_no_recursion() -> None:
    assert GRAPH.stable, "recursion in the call graph"


# The token scrubs the stack its callees used with one frame of its own,
# which must reach deeper than any of them, with room for its own saved
# registers: each caller of the scrub, each of its other callees.
SCRUB_CALLS = [(caller, callee) for scrub in GRAPH.scrubs()[-1:] for caller in GRAPH.nodes
               if scrub in GRAPH.calls.get(caller, []) for callee in GRAPH.calls[caller] if callee != scrub]


def test_scrub_found() -> None:
    assert GRAPH.scrubs(), f"no {SCRUB} in the call graph"
    assert GRAPH.scrubs()[-1] in GRAPH.frames, f"no frame size for {SCRUB}"


@pytest.mark.parametrize("caller,callee", SCRUB_CALLS or [pytest.param("", "", id="none")])
def test_scrub_reaches_below_callee(caller: str, callee: str) -> None:
    assert caller, f"no caller of {SCRUB} in the call graph"
    scrub = GRAPH.scrubs()[-1]
    reach = GRAPH.depth.get(callee, 0)
    assert reach + SCRUB_MARGIN <= GRAPH.frames.get(scrub, 0), \
        f"{GRAPH.names.get(callee, callee)} reaches {reach} bytes below {GRAPH.names[caller]}, " \
        f"the stack scrub only {GRAPH.frames.get(scrub)} - {SCRUB_MARGIN}"


def test_within_limit() -> None:
    print(GRAPH.report())
    assert GRAPH.depth.get(ROOT, 0) <= LIMIT, f"{GRAPH.depth.get(ROOT)} bytes is above the limit of {LIMIT}\n" \
                                              + GRAPH.report()
