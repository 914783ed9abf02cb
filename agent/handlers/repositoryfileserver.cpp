#include "agent/handlers/repositoryfileserver.h"

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "agent/handlers/literepository.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"
#include "foundation/xpath.h"

namespace {

std::mutex g_lastDirMutex;
std::string* g_lastPackageDirectory = new std::string();  // outlives the worker threads

void replaceFirst(std::string& text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
}

// The keyabs of the catalog's package `name`; also stored as the last package directory.
std::string lookUp(xercesc::DOMDocument* catalog, const std::string& name) {
    const std::string expr = "/dtxsrcatalog/dtx_package[@key='" + name + "']/@keyabs";
    const std::string dir = getXPathValue(catalog, expr, uString(), "/");
    std::lock_guard<std::mutex> g(g_lastDirMutex);
    *g_lastPackageDirectory = dir;
    return dir;
}

// Name sent, file and the folder it is served from for a requested name; false when no rule
// applies or the lookup fails.
bool mapName(xercesc::DOMDocument* catalog, const std::string& name, std::string& sent,
             std::string& file, std::string& folder) {
    const std::string catalogDir = liteCatalogDir() + "/";
    sent = name;
    if (name.find(".rpm.tar.xml") != std::string::npos) {
        replaceFirst(sent, ".rpm.tar.xml", ".xml");
        folder = catalogDir;
    } else if (name.find(".vlexe") != std::string::npos) {
        folder = lookUp(catalog, name);
        if (folder.empty()) return false;
    } else if (name.find(".mnf") != std::string::npos) {
        replaceFirst(sent, ".mnf", ".xml");
        folder = catalogDir;
    } else if (name.find(".rpm.tar.gz") != std::string::npos ||
               name.find(".rpm") != std::string::npos) {
        folder = lookUp(catalog, name);
        if (folder.empty()) return false;
    } else if (name.find("qvbavo-") != std::string::npos ||
               name.find("install") != std::string::npos) {
        {
            std::lock_guard<std::mutex> g(g_lastDirMutex);
            folder = *g_lastPackageDirectory;
        }
        if (folder.empty()) folder = liteRepositoryFolder().str() + "/";
    } else {
        return false;
    }
    file = folder + sent;
    return true;
}

std::string realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The file's real path when it lies inside the real path of the folder, else "": a link never
// leads out of the folder a file is served from.
std::string realPathInFolder(const std::string& file, const std::string& folder) {
    std::string dir = realPath(folder);
    const std::string real = realPath(file);
    if (dir.empty() || real.empty()) return "";
    if (dir.back() != '/') dir += '/';
    return real.compare(0, dir.size(), dir) == 0 && real.size() > dir.size() ? real : "";
}

// Names with a separator, a quote or a control character never reach a path, the XPath
// expression or the reply head.
bool plainName(const std::string& name) {
    for (const char c : name)
        if (c == '/' || c == '\'' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

int answer(CEcb* ecb, std::uint32_t status) {
    ecb->dwHttpStatusCode = status;
    return 1;
}

}  // namespace

int RepositoryFileServer::ServeFile(CEcb* ecb) {
    const std::string& path = ecb->legacyUri;
    const std::size_t prefix = std::strlen(RepoFiles::kRoutePrefix);
    std::string name;
    if (path.compare(prefix, std::strlen(RepoFiles::kFileQuery), RepoFiles::kFileQuery) == 0) {
        name = path.substr(prefix + std::strlen(RepoFiles::kFileQuery));
        name = name.substr(0, name.find('&'));
    } else {
        const std::string info = ecb->lpszPathInfo ? ecb->lpszPathInfo : "";
        const std::size_t slash = info.rfind('/');
        const std::string last = slash == std::string::npos ? info : info.substr(slash + 1);
        if (stricmp(last.c_str(), "repository") == 0) return answer(ecb, 400);
        const std::string param = ecb->queryData.Get(RepoFiles::kFileParameter);
        name = ecb->queryData.Has(RepoFiles::kFileParameter) ? param : last;
    }
    if (!plainName(name)) return answer(ecb, 404);

    const std::string catalogPath = liteCatalogPath();
    if (!OsUtil::isFile(catalogPath)) return answer(ecb, 404);
    Xml::XercesScope xerces;
    // The catalog script writes the catalog from a folder other users may fill: outside XML.
    const Xml::OutsideDocument catalog =
        Xml::readOutsideXmlFile(catalogPath, Xml::OutsideSource::kPeer);
    if (!catalog) return answer(ecb, 404);

    std::string sent, file, folder;
    if (!mapName(catalog.document(), name, sent, file, folder)) return answer(ecb, 404);
    // What goes over is the real path checked, not a path a link could be swapped under.
    const std::string real = OsUtil::isFile(file) ? realPathInFolder(file, folder) : "";
    if (real.empty() || !OsUtil::isFile(real)) return answer(ecb, 404);
    const std::uint32_t size = OsUtil::getFileSize(real);
    if (size == 0) return answer(ecb, 404);

    const std::string header =
        "Content-Type: application/download\r\n"
        "Content-Disposition: attachment; filename=\"" +
        sent + "\"\r\n" + RepoFiles::kExpiresLine + "\r\nContent-length: " + std::to_string(size) +
        "\r\n";
    uString status = OsUtil::httpStatusText(200);
    std::uint32_t headerLength = static_cast<std::uint32_t>(header.size());
    ecb->ServerSupportFunction(SSF_SEND_RESPONSE_HEADER, const_cast<char*>(status.c_str()),
                               &headerLength, const_cast<char*>(header.c_str()));
    std::uint32_t pathLength = static_cast<std::uint32_t>(real.size());
    ecb->ServerSupportFunction(SSF_TRANSMIT_FILE, nullptr, &pathLength,
                               const_cast<char*>(real.c_str()));
    return 1;
}
