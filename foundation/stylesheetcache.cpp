#include "foundation/stylesheetcache.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <xalanc/XSLT/XSLTInputSource.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

namespace Xml {
namespace {

constexpr int kMaxIncludeDepth = 16;

std::mutex& cacheMutex() {
    static auto* m = new std::mutex;  // used until the last Xalan stop, however late
    return *m;
}

std::map<std::string, std::shared_ptr<const CompiledStylesheet>>& entries() {  // cacheMutex
    static auto* map = new std::map<std::string, std::shared_ptr<const CompiledStylesheet>>;
    return *map;
}

bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

// The file a stylesheet includes or imports, or "" when it is not a local file.
std::string resolve(const std::string& from, std::string href) {
    static const char kFileScheme[] = "file://";
    if (href.compare(0, sizeof kFileScheme - 1, kFileScheme) == 0)
        href.erase(0, sizeof kFileScheme - 1);
    else if (href.find(':') != std::string::npos)
        return std::string();
    if (href.empty() || href.find_first_of("%&#?") != std::string::npos) return std::string();
    if (href[0] == '/') return href;
    const std::string::size_type slash = from.rfind('/');
    return (slash == std::string::npos ? std::string() : from.substr(0, slash + 1)) + href;
}

// Stamps path and, through every element named include or import (any prefix; more than the
// stylesheet needs is harmless), the files it pulls in. False when one cannot be kept.
bool stampFiles(const std::string& path, int depth, std::set<std::string>& seen,
                std::vector<std::pair<std::string, FileStamp>>& files) {
    if (!seen.insert(path).second) return true;
    if (depth > kMaxIncludeDepth) return false;
    FileStamp stamp;
    std::string text;
    if (!FileStamp::of(path, stamp) || !readFile(path, text)) return false;
    files.emplace_back(path, stamp);
    static const std::regex kPull(
        R"re(<([A-Za-z_][\w.-]*:)?(include|import)\b[^>]*?\bhref\s*=\s*("([^"]*)"|'([^']*)'))re");
    for (std::sregex_iterator it(text.begin(), text.end(), kPull), end; it != end; ++it) {
        const std::string href = (*it)[4].matched ? (*it)[4].str() : (*it)[5].str();
        const std::string pulled = resolve(path, href);
        if (pulled.empty() || !stampFiles(pulled, depth + 1, seen, files)) return false;
    }
    return true;
}

// Keeps the parser's messages off standard error while compiling: a stylesheet that does not
// compile is not kept, and the transform's own road reports it to the log.
class SilentErrorHandler : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void resetErrors() override {}
};

bool unchanged(const CompiledStylesheet& entry) {
    for (const auto& [file, stamp] : entry.files) {
        FileStamp now;
        if (!FileStamp::of(file, now) || now != stamp) return false;
    }
    return true;
}

std::shared_ptr<const CompiledStylesheet> compile(const std::string& path) {
    auto entry = std::make_shared<CompiledStylesheet>();
    std::set<std::string> seen;
    // Stamped before compiling: a change made meanwhile shows at the next use.
    if (!stampFiles(path, 0, seen, entry->files)) return nullptr;
    entry->owner = std::make_unique<xalanc::XalanTransformer>();
    std::ostringstream messages;
    SilentErrorHandler silent;
    entry->owner->setWarningStream(&messages);
    entry->owner->setErrorHandler(&silent);
    const int rc =
        entry->owner->compileStylesheet(xalanc::XSLTInputSource(path.c_str()), entry->stylesheet);
    entry->owner->setErrorHandler(nullptr);
    entry->owner->setWarningStream(nullptr);
    if (rc != 0 || !entry->stylesheet) return nullptr;
    entry->messages = messages.str();
    return entry;
}

}  // namespace

std::shared_ptr<const CompiledStylesheet> compiledStylesheet(const std::string& path) {
    if (path.empty()) return nullptr;
    std::shared_ptr<const CompiledStylesheet> entry;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        auto it = entries().find(path);
        if (it != entries().end()) entry = it->second;
    }
    if (entry && unchanged(*entry)) return entry;

    // Compiled outside the lock; threads that meet a change together may each compile once.
    std::shared_ptr<const CompiledStylesheet> fresh = compile(path);
    bool keep = fresh != nullptr;
    if (keep) {
        for (const auto& file : fresh->files) keep = keep && file.second.settled();
    }
    std::lock_guard<std::mutex> lock(cacheMutex());
    if (keep)
        entries()[path] = fresh;
    else
        entries().erase(path);  // a file changed a moment ago may change again unseen
    return fresh;
}

void dropCompiledStylesheets() {
    std::map<std::string, std::shared_ptr<const CompiledStylesheet>> dropped;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        dropped.swap(entries());
    }
}

}  // namespace Xml
