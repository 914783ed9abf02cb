// HandlerRegistry: the process's table of (path, name, factory) routes, filled by the static
// HandlerRegistrar objects of the handler source files before main runs, and only read
// afterwards (by every request thread at once, without a lock). HandlerRegistrar<T> adds one
// route whose factory makes a T from the request. Front routes (FrontRegistrar<T>) are asked
// before the request is classified: a GET whose legacy URI begins with their prefix, or any XML
// post, while their switch is on.
#pragma once

#include <string>
#include <vector>

#include "foundation/smartptr.h"

class CEcb;
class RequestHandler;

// Makes the handler of a request; the smart pointer owns it.
using HandlerFactory = smartPtr<RequestHandler, 0> (*)(CEcb* ecb);
// Whether a front route serves requests now; called on the request's thread.
using RouteSwitch = bool (*)();

class HandlerRegistry {
public:
    struct Entry {
        std::string path;  // compared without regard to case
        std::string name;  // "" for pages, the method name for calls, "*" for a whole subtree
        HandlerFactory factory;
    };

    // The one registry, created on the first call and released at process exit.
    static HandlerRegistry* Instance();

    virtual ~HandlerRegistry();

    // Appends an entry; repeated keys are not checked (the first one registered wins).
    void Add(const char* path, const char* name, HandlerFactory factory);

    // The handler for the request's path (its legacy URI when it has one, else its path info)
    // and the name: first an entry whose path and name equal them (case ignored), else the
    // first "*" entry whose path plus "/" begins the request path. Null when none matches.
    smartPtr<RequestHandler, 0> Find(CEcb* ecb, const std::string& name) const;

    // The entry Find would take for a path and name, or null.
    const Entry* Match(const std::string& requestPath, const std::string& name) const;

    const std::vector<Entry>& Entries() const { return entries_; }

    // What a front route answers: GETs below a path, or XML posts to any path.
    enum class FrontKind { kGet, kXmlPost };
    struct FrontEntry {
        FrontKind kind;
        std::string prefix;  // kGet: the start of the legacy URI, case counting
        RouteSwitch on;      // null: always on
        HandlerFactory factory;
    };

    void AddFront(FrontKind kind, const char* prefix, RouteSwitch on, HandlerFactory factory);

    // The handler of the first front route whose kind and prefix match the request and whose
    // switch is on (a GET's handler has the request kind RK_GET); null when none does. The
    // handler's Handle may return Dispatch::kNotAnswered to leave the request to the
    // classification.
    smartPtr<RequestHandler, 0> FindFront(CEcb* ecb) const;

    const std::vector<FrontEntry>& FrontEntries() const { return front_; }

private:
    HandlerRegistry() = default;

    std::vector<Entry> entries_;
    std::vector<FrontEntry> front_;
};

// One route of handler class T. Define one static object per (path, name) in T's source file.
template <class T>
class HandlerRegistrar {
public:
    HandlerRegistrar(const char* path, const char* name) {
        HandlerRegistry::Instance()->Add(path, name, &HandlerRegistrar<T>::create);
    }
    ~HandlerRegistrar() {}

    static smartPtr<RequestHandler, 0> create(CEcb* ecb) {
        return smartPtr<RequestHandler, 0>(new T(ecb));
    }
};

// One front route of handler class T; a static object in T's source file, like HandlerRegistrar.
template <class T>
class FrontRegistrar {
public:
    FrontRegistrar(HandlerRegistry::FrontKind kind, const char* prefix, RouteSwitch on) {
        HandlerRegistry::Instance()->AddFront(kind, prefix, on, &HandlerRegistrar<T>::create);
    }
};
