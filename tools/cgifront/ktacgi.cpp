// ktacgi: sends one request to the agent the way the CGI front end does and prints the reply
// (header text, then body) on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agent/core/ipcprotocol.h"
#include "tools/cgifront/frontend.h"

namespace {

// Prints the option summary on standard error; each caller then exits with status 2.
void usage() {
    std::fprintf(stderr,
                 "usage: ktacgi [-m METHOD] [-u PATH] [-q QUERY] [-v NAME=VALUE]... [-d DATA]\n"
                 "              [-D FILE] [-f] [-s SOCKETDIR] [-t MILLIS]\n"
                 "  -m  REQUEST_METHOD (default GET)     -u  SCRIPT_URL\n"
                 "  -q  QUERY_STRING                     -v  any server variable\n"
                 "  -d  body text    -D  body from a file (sets CONTENT_LENGTH)\n"
                 "  -f  send the request document through a request file\n"
                 "  -s  socket directory (default under QVKTAROOT)   -t  reply time-out\n");
}

}  // namespace

int main(int argc, char** argv) {
    cgifront::Request request;
    std::string method = "GET", path, query, socketDir;
    bool hasBody = false, viaFile = false;
    std::string body;
    // Reply time-out in milliseconds, passed on to FrontEnd::exchange.
    int timeoutMs = 30000;

    int opt;
    // "-h" and any unknown option fall to the default case, which prints the usage and exits 2.
    while ((opt = getopt(argc, argv, "m:u:q:v:d:D:fs:t:h")) != -1) {
        switch (opt) {
            case 'm':
                method = optarg;
                break;
            case 'u':
                path = optarg;
                break;
            case 'q':
                query = optarg;
                break;
            case 'v': {
                // Splits at the first '=', so a value may itself hold '=': "-v A=b=c" gives name
                // "A" and value "b=c".
                const char* eq = std::strchr(optarg, '=');
                if (!eq) {
                    usage();
                    return 2;
                }
                request.vars.emplace_back(
                    std::string(optarg, static_cast<std::size_t>(eq - optarg)), eq + 1);
                break;
            }
            case 'd':
                // "-d" and "-D" both replace the body, so the last one given wins.
                body = optarg;
                hasBody = true;
                break;
            case 'D': {
                std::ifstream in(optarg, std::ios::binary);
                if (!in) {
                    std::fprintf(stderr, "ktacgi: cannot read %s\n", optarg);
                    return 2;
                }
                std::ostringstream ss;
                ss << in.rdbuf();
                body = ss.str();
                hasBody = true;
                break;
            }
            case 'f':
                viaFile = true;
                break;
            case 's':
                socketDir = optarg;
                break;
            case 't':
                // atoi gives 0 for text that is no number, which becomes a zero time-out.
                timeoutMs = std::atoi(optarg);
                break;
            default:
                usage();
                return 2;
        }
    }

    // REQUEST_METHOD goes first, ahead of the "-v" variables collected during parsing; a "-v
    // REQUEST_METHOD=..." adds a second entry rather than replacing it.
    request.vars.insert(request.vars.begin(), {{"REQUEST_METHOD", method}});
    if (!path.empty()) request.vars.emplace_back("SCRIPT_URL", path);
    if (!query.empty()) request.vars.emplace_back("QUERY_STRING", query);
    if (hasBody) {
        // The length counts bytes of the body as read, so a file body of 1200 bytes gives "1200".
        request.vars.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
        request.data.push_back(body);
    }

    try {
        // An empty directory means the default socket directory; a failed bind throws and is
        // caught below, giving exit 1.
        cgifront::FrontEnd frontEnd(socketDir);
        cgifront::Reply reply;
        if (!frontEnd.exchange(request, reply, timeoutMs, viaFile)) {
            std::fprintf(stderr, "ktacgi: %s\n", frontEnd.error().c_str());
            return 1;
        }
        std::cout << reply.header << reply.body;
        // A body handed over as a file is followed by a newline, so the output ends in one.
        if (reply.prefixFlags & Ipc::kPrefixFileHandOver) std::cout << "\n";
        // The exit status is 1 when writing to standard output failed.
        return std::cout.flush() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ktacgi: %s\n", e.what());
        return 1;
    }
}
