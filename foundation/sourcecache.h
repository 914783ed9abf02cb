// Parsed input documents of transforms by file path, shared by every thread of the process. A
// document is kept only when its file is small, settled (see foundation/filestamp.h), parsed
// without any message and unchanged while it was parsed; it is used while the file's stamp
// stays the same and parsed again at the first use after a change. A transform that still runs
// on an old document keeps it alive until it ends. Xalan's source-tree documents are only read
// by a transform, so any number of transforms share one. Thread-safe. The entries go before
// Xalan terminates.
#pragma once

#include <memory>
#include <string>
#include <xalanc/XalanSourceTree/XalanSourceTreeDOMSupport.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDocument.hpp>

#include "foundation/filestamp.h"
#include "foundation/xmlplatform.h"

namespace Xml {

// A parsed document with the liaison that owns it and the support it needs.
struct ParsedSource {
    ParsedSource() : liaison(support) { support.setParserLiaison(&liaison); }
    ParsedSource(const ParsedSource&) = delete;
    ParsedSource& operator=(const ParsedSource&) = delete;

    // Handed to each transform's wrapper, which only reads them.
    mutable xalanc::XalanSourceTreeDOMSupport support;
    mutable SafeSourceTreeLiaison liaison;  // destroyed first, with the documents it parsed
    xalanc::XalanSourceTreeDocument* document = nullptr;
};

// The kept document of a file path when its file is unchanged; null otherwise.
std::shared_ptr<const ParsedSource> keptSource(const std::string& path);

// Offers a document just parsed from path without any message; `before` is the file's stamp
// taken before the parse. It is kept when the file may be kept and has not changed since.
void keepSource(const std::string& path, const FileStamp& before,
                const std::shared_ptr<const ParsedSource>& source);

// Drops every entry; called by the last Xalan stop, before Xalan terminates.
void dropKeptSources();

}  // namespace Xml
