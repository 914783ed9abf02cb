// The install step's side of the ignore list: loaded before the per-package pass, items added
// for components and bundles with nothing to install, written back at the end of every run.
// The rewrite applies this run's items to the list as found on disk (a pruning written by the
// inventory meanwhile survives), renders it through the identity stylesheet and renames a
// temporary file over the list; a failed render keeps the old list. Every read and write of the
// list or of "srextinv.xml" holds the inventory lock. Install thread only.
#pragma once

#include <string>
#include <vector>

#include "foundation/ustring.h"

class IgnoreList {
public:
    // Creates the empty list when missing; usable when the list parses. Items come only from a
    // catalog cached for the current task's repository.
    void load();
    // Records P (a component's name in lower case, a bundle's as given) with its key and
    // installed version from the extended inventory; nothing when the key is unknown.
    void addItem(const std::string& fileName, bool component);
    // Writes the list back (only when it was loaded); false when the render or write failed.
    bool rewrite();

    // The list's path and its empty content.
    static std::string path();
    static constexpr char kEmptyList[] = "<ignoreitemlist></ignoreitemlist>";

private:
    void loadLocked();
    void addItemLocked(const std::string& fileName, bool component);
    bool rewriteLocked();

    struct Item {
        std::string name, key, version;
    };
    bool loaded_ = false;
    bool inventoryRead_ = false;
    // The task's repository: only a catalog cached for it is read.
    uString repository_;
    std::vector<Item> added_;
};

// The text as one XPath string literal, whatever quotes it holds.
std::string xpathLiteral(const std::string& text);
