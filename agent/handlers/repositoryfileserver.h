// Downloads from the lite repository: maps the requested name (manifest, package, tool or
// install file) to a file through the catalog and hands that file to the front end with the
// download headers. Stateless apart from the last catalog lookup's package directory, which is
// shared by all requests under its own lock.
#pragma once

#include "agent/core/ecb.h"

namespace RepoFiles {
constexpr char kRoutePrefix[] = "/ktrepository/repository";
constexpr char kFileQuery[] = "?file=";
constexpr char kFileParameter[] = "file";
constexpr char kExpiresLine[] = "Expires: Tue, 01 Aug 1999 12:00:00 GMT";
}  // namespace RepoFiles

class RepositoryFileServer {
public:
    // Always 1: the request is finished (a failure leaves status 400 or 404 and no body).
    int ServeFile(CEcb* ecb);
};
