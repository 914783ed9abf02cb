// Compiled stylesheets by path, shared by every thread of the process. An entry is kept while
// the stylesheet file and the files it includes or imports are unchanged (identity, size,
// times in nanoseconds) and compiled again at the first use after a change; a transform that
// still runs on the old entry keeps it alive until it ends. Xalan's compiled stylesheets are
// read-only during a transform, so any number of transforms share one; parameters stay with
// each transform's own transformer. Thread-safe. The entries go before Xalan terminates.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <xalanc/XalanTransformer/XalanCompiledStylesheet.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>

#include "foundation/filestamp.h"

namespace Xml {

struct CompiledStylesheet {
    std::unique_ptr<xalanc::XalanTransformer> owner;  // compiled it; frees it when destroyed
    const xalanc::XalanCompiledStylesheet* stylesheet = nullptr;
    std::vector<std::pair<std::string, FileStamp>> files;  // the stylesheet and what it includes
    std::string messages;                                  // Xalan's messages while compiling
};

// The compiled stylesheet of a file path, compiled now when there is none or its files
// changed. Null when the path cannot be kept (a URL, a file that cannot be read) or does not
// compile: the caller then transforms with the stylesheet source, as without a cache. Needs
// Xalan started.
std::shared_ptr<const CompiledStylesheet> compiledStylesheet(const std::string& path);

// Drops every entry; called by the last Xalan stop, before Xalan terminates.
void dropCompiledStylesheets();

}  // namespace Xml
