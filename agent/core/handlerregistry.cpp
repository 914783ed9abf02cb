/*
 * Holds the process's route tables and turns a request into a handler. Add and AddFront append
 * entries. Match searches the ordinary table in two passes: exact path and name, then "*"
 * subtrees. FindFront sorts the request by method and content type before scanning the front
 * table. Find picks the request's path, then calls Match, then the entry's factory.
 */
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

// A null path or name is stored as "", so comparisons never see a null pointer.
void HandlerRegistry::Add(const char* path, const char* name, HandlerFactory factory) {
    entries_.push_back(Entry{path ? path : "", name ? name : "", factory});
}

// The exact pass runs over all entries first, so an exact route wins over any subtree route,
// whatever order they were added in.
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
        // With the slash added, an entry "/admin" with name "*" matches "/ADMIN/users". It does
        // not match "/administrator", nor "/admin" itself, which is shorter than "/admin/".
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
        if (requestPath.size() >= prefix.size() &&
            strncasecmp(prefix.c_str(), requestPath.c_str(), prefix.size()) == 0)
            return &e;
    }
    return nullptr;
}

void HandlerRegistry::AddFront(FrontKind kind, const char* prefix, RouteSwitch on,
                               HandlerFactory factory) {
    front_.push_back(FrontEntry{kind, prefix ? prefix : "", on, factory});
}

smartPtr<RequestHandler, 0> HandlerRegistry::FindFront(CEcb* ecb) const {
    const char* method = ecb->lpszMethod;
    if (!method) return smartPtr<RequestHandler, 0>();
    FrontKind kind;
    // GET is chosen by method alone. A POST counts only when its content type begins with one of
    // the two XML types, so a suffix such as a charset still matches. The sizeof minus 1 leaves
    // out the terminating NUL.
    if (strcasecmp(method, Dispatch::kMethodGet) == 0) {
        kind = FrontKind::kGet;
    } else if (strcasecmp(method, Dispatch::kMethodPost) == 0 && ecb->lpszContentType &&
               (strncasecmp(ecb->lpszContentType, Dispatch::kXmlContentType1,
                            sizeof Dispatch::kXmlContentType1 - 1) == 0 ||
                strncasecmp(ecb->lpszContentType, Dispatch::kXmlContentType2,
                            sizeof Dispatch::kXmlContentType2 - 1) == 0)) {
        kind = FrontKind::kXmlPost;
    } else {
        return smartPtr<RequestHandler, 0>();
    }
    for (const FrontEntry& e : front_) {
        if (e.kind != kind) continue;
        // Only GET routes compare a prefix, and that comparison counts case. XML post routes take
        // any path.
        if (kind == FrontKind::kGet && ecb->legacyUri.compare(0, e.prefix.size(), e.prefix) != 0)
            continue;
        // A route that is switched off, or has no factory, is passed over, and later routes of the
        // same kind are still tried.
        if ((e.on && !e.on()) || !e.factory) continue;
        smartPtr<RequestHandler, 0> handler = e.factory(ecb);
        if (kind == FrontKind::kGet) handler->SetRequestKind(RK_GET);
        return handler;
    }
    return smartPtr<RequestHandler, 0>();
}

smartPtr<RequestHandler, 0> HandlerRegistry::Find(CEcb* ecb, const std::string& name) const {
    std::string path;
    // The legacy URI wins over path info. With neither, or with a null ecb, the path is "", which
    // can still match an entry registered under "".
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
