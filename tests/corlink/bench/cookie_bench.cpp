// Set-Cookie flood benchmark: a loopback server answers one request with many Set-Cookie
// lines of distinct names; prints the time the library took for that answer, the size of the
// cookie file it left, and the size and time of the next request's Cookie header.
// Not a test: run it by hand.
//   cookie_bench [lines] [bytes per Set-Cookie value] [answers]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corlink/corlink.h"
#include "tests/support/answerserver.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

int progress(HTTPClientPacket*) { return 1; }

double timedGet(HTTPClientPacket* handle, const std::string& url) {
    auto start = Clock::now();
    ZAPHClientGetUrl(handle, url.c_str(), progress, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One Set-Cookie value of exactly bytes bytes (leading blank included) named c<n>.
std::string cookieValue(long n, size_t bytes) {
    std::string head = " c" + std::to_string(n) + "=", tail = "; path=/";
    size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 1;
    return head + std::string(pad, 'v') + tail;
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000;
    const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
    const long answers = argc > 3 ? std::atol(argv[3]) : 1;

    long next = 0;
    testsupport::AnswerServer server([&](const std::string& request) {
        std::string out = "HTTP/1.0 200 OK\r\n";
        if (request.rfind("GET /flood", 0) == 0) {
            for (long i = 0; i < lines; ++i)
                out += "Set-Cookie:" + cookieValue(next++, bytes) + "\r\n";
        }
        return out + "Content-Length: 2\r\n\r\nok";
    });
    testsupport::TempDir dir("cookie-bench");
    CorlinkInit(dir.path().c_str(), dir.path().c_str());
    HTTPClientPacket* handle = CorlinkGetHandle();

    double flood = 0;
    for (long i = 0; i < answers; ++i) flood += timedGet(handle, server.url("/flood"));
    double after = timedGet(handle, server.url("/after"));
    struct stat st;
    long long fileSize = stat(dir.sub("COOKIE.DAT").c_str(), &st) == 0 ? st.st_size : 0;
    std::string request = server.lastRequest();
    size_t at = request.find("\r\nCookie: ");
    size_t header = at == std::string::npos ? 0 : request.find("\r\n", at + 2) - at - 2;

    std::printf("%ld answer(s) of %ld Set-Cookie lines of %zu bytes\n", answers, lines, bytes);
    std::printf("flood answers     %10.3f s\n", flood);
    std::printf("cookie file       %10lld bytes\n", fileSize);
    std::printf("next Cookie line  %10zu bytes, request %.3f s\n", header, after);
    CorlinkFreeHandle(handle);
    CorlinkTerm();
    return 0;
}
