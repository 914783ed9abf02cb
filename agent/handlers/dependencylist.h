// The text work of the install wizard's dependency check: splitting file lists, reading rpm's
// trial messages, the markers of the selection list, reading the repository's dependency list
// and writing the selection document. Plain functions over strings and lists the caller owns
// (the list reader starts Xerces for its parse); no state, safe on any thread.
#pragma once

#include <string>
#include <vector>

namespace DepList {

// Markers appended to a selection entry that settle it.
constexpr char kMarkUnmet[] = "#0#";      // the repository cannot meet its requirements
constexpr char kMarkConflict[] = "#2#";   // rpm: conflicts with
constexpr char kMarkInstalled[] = "#3#";  // rpm: is already installed

// The pieces of text between delimiters: a final delimiter gives no empty piece, a leading one
// an empty first piece, "" none.
std::vector<std::string> splitList(const std::string& text, const std::string& delimiter);

// The entry carries one of the three markers.
bool isSettled(const std::string& entry);

// The first entry that contains key gets `text` appended; false when none contains it.
bool appendToFirstHolder(std::vector<std::string>& selection, const std::string& key,
                         const std::string& text);

// A name that can stand as one file of the cache folder and never as an option or a path: not
// empty, no leading "-", no "/" and no control character.
bool isPlainFileName(const std::string& name);

// Every byte but letters, digits and "-._~" as "%XX".
std::string percentEncode(const std::string& text);

// One missing requirement as the request reports it.
struct Requirement {
    std::string name;
    std::string condition;    // "LTE", "GTE", "GT", "LT", "EQ" or "*"
    std::string version;      // the operator and the version, or "*"
    std::string description;  // the package that needs it
};

// What one line of rpm's trial output says.
struct RpmLine {
    enum Kind { kOther, kRequirement, kConflict, kInstalled };
    Kind kind = kOther;
    Requirement requirement;  // kRequirement
    std::string key;          // kConflict, kInstalled: the package the line names
    std::string line;         // the line without its tabs
};

// Reads a line (tabs removed first); a line that names no package for a marker is kOther.
RpmLine readRpmLine(const std::string& rawLine);

// Reads the repository's dependency list (the saved document's text) as XML: every `selected`
// element whose `dependency` holds "0" marks the first entry that contains its `key` with
// "#0#"; one whose `dependency` holds "1" appends the `key` of each `dependent` element within
// it to that entry. Returns all dependents in answer order, each followed by ",". Elements in
// either form (with an end tag or as "<x/>") read alike; an element without a key is skipped,
// and a text that is not well-formed XML marks nothing.
std::string readDependencyList(const std::string& text, std::vector<std::string>& selection);

// The selection document: declaration, "<xml>", one `selected` element per entry, the lines of
// the cached inventory without their line ends, "</xml>".
std::string selectionDocument(const std::vector<std::string>& selection,
                              const std::vector<std::string>& inventoryLines);

}  // namespace DepList
