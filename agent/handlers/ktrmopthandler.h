// GETKtrmOptHandler: the lite repository's folder page at "/ktrepository/ktrmfolder". Shows the
// options file through "ktrmoptions.xsl"; a submitted form (pagenum 1) with an existing folder
// rewrites the options file and, while the lite repository runs, switches it to the new folder.
// Needs OPER_READ_WRITE. One request's thread uses an object.
#pragma once

#include "agent/core/requesthandler.h"

namespace KtrmOpt {
constexpr char kRoute[] = "/ktrepository/ktrmfolder";
constexpr char kStylesheet[] = "ktrmoptions.xsl";
constexpr char kOutputName[] = "ktrmopt-output.htm";  // in the cache directory
constexpr char kPageNum[] = "pagenum";
constexpr char kWatchFolder[] = "watchfolder";
constexpr char kChangedData[] = "Repository Folder changed from : ";
}  // namespace KtrmOpt

class GETKtrmOptHandler : public RequestHandler {
public:
    explicit GETKtrmOptHandler(CEcb* ecb);
    explicit GETKtrmOptHandler(const RequestHandler& other);
    ~GETKtrmOptHandler() override;

    // Renders and sends the page (applying a submitted folder first); returns 1.
    int Handle() override;
};
