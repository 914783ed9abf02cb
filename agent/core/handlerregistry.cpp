#include "agent/core/handlerregistry.h"

#include <strings.h>

#include "agent/core/dispatchconst.h"
#include "agent/core/ecb.h"
#include "agent/core/requesthandler.h"

HandlerRegistry* HandlerRegistry::Instance() {
    // Built by the first registrar during static initialisation, released at exit.
    static smartPtr<HandlerRegistry, 0> registry(new HandlerRegistry());
    return registry.get();
}

HandlerRegistry::~HandlerRegistry() = default;

void HandlerRegistry::Add(const char* path, const char* name, HandlerFactory factory) {
    entries_.push_back(Entry{path ? path : "", name ? name : "", factory});
}

const HandlerRegistry::Entry* HandlerRegistry::Match(const std::string& requestPath,
                                                     const std::string& name) const {
    for (const Entry& e : entries_) {
        if (strcasecmp(e.path.c_str(), requestPath.c_str()) == 0 &&
            strcasecmp(e.name.c_str(), name.c_str()) == 0)
            return &e;
    }
    for (const Entry& e : entries_) {
        if (e.name != Dispatch::kAnyBelow) continue;
        std::string prefix = e.path;
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
        if (requestPath.size() >= prefix.size() &&
            strncasecmp(prefix.c_str(), requestPath.c_str(), prefix.size()) == 0)
            return &e;
    }
    return nullptr;
}

smartPtr<RequestHandler, 0> HandlerRegistry::Find(CEcb* ecb, const std::string& name) const {
    std::string path;
    if (ecb) {
        if (!ecb->legacyUri.empty()) {
            path = ecb->legacyUri;
        } else if (ecb->lpszPathInfo) {
            path = ecb->lpszPathInfo;
        }
    }
    const Entry* entry = Match(path, name);
    if (!entry || !entry->factory) return smartPtr<RequestHandler, 0>();
    return entry->factory(ecb);
}
