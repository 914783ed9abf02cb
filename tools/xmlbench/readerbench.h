// The reader benchmark of xmlbench: `xmlbench reader [MB ...]` (default 1 4 16). The shapes
// named XMLBENCH_SHAPE only; the parsers XMLBENCH_PARSER names only (any of "caller",
// "sax", "peer"); the least of XMLBENCH_RUNS runs (default 2). For instruction counts, run it
// under callgrind with --toggle-collect='XmlShapes::leastCpuSeconds*'.
#pragma once

int readerBench(int argc, char** argv);
