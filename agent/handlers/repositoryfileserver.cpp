#include "agent/handlers/repositoryfileserver.h"

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "agent/handlers/litecatalog.h"
#include "agent/handlers/literepository.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"

namespace {

std::mutex g_lastDirMutex;
std::string* g_lastPackageDirectory = new std::string();  // outlives the worker threads

void replaceFirst(std::string& text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
}

// A lookup's result, stored as the last package directory.
std::string remember(const std::string& dir) {
    std::lock_guard<std::mutex> g(g_lastDirMutex);
    *g_lastPackageDirectory = dir;
    return dir;
}

// Name sent, file and the folder it is served from for a requested name; false when no rule
// applies or the lookup fails.
bool mapName(const LiteCatalog& catalog, const std::string& name, std::string& sent,
             std::string& file, std::string& folder) {
    const std::string catalogDir = liteCatalogDir() + "/";
    sent = name;
    // The catalog lookup of a package's name (its keyabs). A package the catalog lists is its
    // file even where its name holds a manifest's pattern ("a.mnf-1.0.rpm"): every listed name
    // downloads.
    const std::string listed =
        name.find(".vlexe") != std::string::npos || name.find(".rpm") != std::string::npos
            ? catalog.packageValue(name, LiteCatalogNames::kKeyabs)
            : std::string();
    if (!listed.empty()) {
        folder = remember(listed);
    } else if (name.find(".rpm.tar.xml") != std::string::npos) {
        replaceFirst(sent, ".rpm.tar.xml", ".xml");
        folder = catalogDir;
    } else if (name.find(".vlexe") != std::string::npos) {
        folder = remember(listed);  // the failed lookup too
        if (folder.empty()) return false;
    } else if (name.find(".mnf") != std::string::npos) {
        replaceFirst(sent, ".mnf", ".xml");
        folder = catalogDir;
    } else if (name.find(".rpm.tar.gz") != std::string::npos ||
               name.find(".rpm") != std::string::npos) {
        folder = remember(listed);  // the failed lookup too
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

// Names that could change the path or break the reply head (a separator, a control character)
// are never served.
bool plainName(const std::string& name) {
    if (!isPlainCatalogName(name)) return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// The Content-Disposition value for the name sent: the plain quoted name as before when it is
// printable ASCII without a quote or a backslash; otherwise (RFC 6266) an ASCII fallback in
// `filename`, its quote and backslash escaped and each other character as "_", and the name
// itself in `filename*` as UTF-8, percent-encoded.
std::string contentDisposition(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string fallback, encoded;
    bool plain = true;
    for (const char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            plain = false;
            if (b >= 0xC0) fallback += '_';  // one for each character, not each byte
        } else if (c == '"' || c == '\\') {
            plain = false;
            fallback += '\\';
            fallback += c;
        } else {
            fallback += c;
        }
        // attr-char of RFC 5987
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            (c != '\0' && std::strchr("!#$&+-.^_`|~", c) != nullptr)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[b >> 4];
            encoded += kHex[b & 15];
        }
    }
    std::string value = "attachment; filename=\"" + fallback + "\"";
    if (!plain) value += "; filename*=UTF-8''" + encoded;
    return value;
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

    if (!OsUtil::isFile(liteCatalogPath())) return answer(ecb, 404);
    std::string sent, file, folder;
    {
        const LiteCatalog catalog;
        if (!catalog.ok() || !mapName(catalog, name, sent, file, folder)) return answer(ecb, 404);
    }
    // What goes over is the real path checked, not a path a link could be swapped under.
    const std::string real = OsUtil::isFile(file) ? realPathInFolder(file, folder) : "";
    if (real.empty() || !OsUtil::isFile(real)) return answer(ecb, 404);
    const std::uint32_t size = OsUtil::getFileSize(real);
    if (size == 0) return answer(ecb, 404);

    const std::string header =
        "Content-Type: application/download\r\n"
        "Content-Disposition: " +
        contentDisposition(sent) + "\r\n" + RepoFiles::kExpiresLine +
        "\r\nContent-length: " + std::to_string(size) + "\r\n";
    uString status = OsUtil::httpStatusText(200);
    std::uint32_t headerLength = static_cast<std::uint32_t>(header.size());
    ecb->ServerSupportFunction(SSF_SEND_RESPONSE_HEADER, const_cast<char*>(status.c_str()),
                               &headerLength, const_cast<char*>(header.c_str()));
    std::uint32_t pathLength = static_cast<std::uint32_t>(real.size());
    ecb->ServerSupportFunction(SSF_TRANSMIT_FILE, nullptr, &pathLength,
                               const_cast<char*>(real.c_str()));
    return 1;
}
