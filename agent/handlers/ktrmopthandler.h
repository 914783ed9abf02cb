// GETKtrmOptHandler: the lite repository's folder page at "/ktrepository/ktrmfolder". Shows the
// options file through "ktrmoptions.xsl"; a submitted form (pagenum 1) with an existing folder
// rewrites the options file and, while the lite repository runs, switches it to the new folder.
// Only a form POST naming an absolute, canonical existing directory other than "/" changes it.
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
// The options file as the page writes it: head, the folder as character data, tail.
constexpr char kOptionsHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
    "<settings active=\"1\">";
constexpr char kOptionsTail[] = "</settings></ktrmoptions>";
}  // namespace KtrmOpt

class GETKtrmOptHandler : public RequestHandler {
public:
    explicit GETKtrmOptHandler(CEcb* ecb);
    explicit GETKtrmOptHandler(const RequestHandler& other);
    ~GETKtrmOptHandler() override;

    // Renders and sends the page (applying a submitted folder first); returns 1.
    int Handle() override;
};
