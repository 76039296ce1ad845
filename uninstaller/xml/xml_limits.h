#pragma once
// The most a document may hold, the same for the text and the binary
// readers. Elements nested deeper than kMaxDepth are refused, so hostile
// input never exhausts the stack, and a document of more than kMaxElements
// elements is refused, so a small input never builds a tree of unbounded size.
namespace xml_limits {

// The deepest element nesting the readers accept (the root is depth 1).
constexpr unsigned kMaxDepth = 256;
// The most elements a document may hold (the root included): the readers
// stop at the next one, without building it, and report the document
// malformed.
constexpr unsigned kMaxElements = 1000000;

}  // namespace xml_limits
