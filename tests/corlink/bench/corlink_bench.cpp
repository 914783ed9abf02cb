// Download benchmark: a 100 MB body from the management-host stand-in over loopback, through
// libcorlink and through curl from the same server in the same run, over HTTP and HTTPS.
// Prints the throughput of both and their ratio. Not a test: run it by hand.
//   corlink_bench [megabytes] [rounds]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corlink/corlink.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds what the progress callback saw of one library download; both fields stay 0 if the callback
// never reaches the matching state.
struct Download {
    long long bytes = 0;
    int status = 0;
};

// The library calls this with the handle whose user object is the Download given to
// ZAPHClientGetUrl. It records the status at ZCS_STATUS_RECEIVED and the cache file's size at
// ZCS_CACHE_RELEASE, the last point where the file is read here.
int progress(HTTPClientPacket* t) {
    Download* d = reinterpret_cast<Download*>(ZAPHClientGetUserObject(t));
    int state = ZAPHClientState(t);
    if (state == ZCS_STATUS_RECEIVED) d->status = ZAPHClientStatus(t);
    if (state == ZCS_CACHE_RELEASE) {
        struct stat st;
        if (stat(ZAPHClientCacheFileName(t), &st) == 0) d->bytes = st.st_size;
    }
    return 1;  // the library deletes the file
}

// Times one blocking ZAPHClientGetUrl call and ends the program with status 1 unless the answer
// was 200 with exactly expected bytes, so a failed download never counts as a fast one.
double libraryRun(HTTPClientPacket* handle, const std::string& url, long long expected) {
    Download d;
    auto start = Clock::now();
    ZAPHClientGetUrl(handle, url.c_str(), progress, reinterpret_cast<ZAPHUserObject>(&d));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (d.status != 200 || d.bytes != expected) {
        std::fprintf(stderr, "library download failed: status %d, %lld bytes\n", d.status, d.bytes);
        std::exit(1);
    }
    return secs;
}

// Times curl from fork to its reaped exit, so process start-up is part of curl's figure. -f turns
// HTTP errors into a nonzero exit, and --cacert trusts the same CA folder's client CA.
double curlRun(const std::string& url, const std::string& out, long long expected) {
    std::string ca = testsupport::MgmtHost::certsDir() + "/clientca.pem";
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // execlp searches PATH for curl; if curl is missing, the child exits 127 and the check
        // below ends the program.
        execlp("curl", "curl", "-s", "-f", "--cacert", ca.c_str(), "-o", out.c_str(), url.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    struct stat st;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || stat(out.c_str(), &st) != 0 ||
        st.st_size != expected) {
        std::fprintf(stderr, "curl download failed\n");
        std::exit(1);
    }
    // Removes the output so that a later round cannot pass on a leftover file of the right size.
    unlink(out.c_str());
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    long long megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // Uses decimal megabytes, so the default of 100 gives 100,000,000 bytes, which is asked of the
    // server in the size query.
    long long size = megabytes * 1000 * 1000;

    testsupport::TempDir dir("corlink-bench");
    testsupport::MgmtHost host(dir.path());
    std::string cache = dir.sub("cache");
    mkdir(cache.c_str(), 0700);
    CorlinkSetCADirectory(testsupport::MgmtHost::certsDir().c_str());
    CorlinkInit(cache.c_str(), cache.c_str());
    HTTPClientPacket* handle = CorlinkGetHandle();

    std::printf("%lld MB from the stand-in on %s, best of %d rounds (alternating)\n", megabytes,
                host.address().c_str(), rounds);
    std::printf("%-6s %14s %14s %8s\n", "scheme", "libcorlink", "curl", "ratio");
    for (const char* scheme : {"http", "https"}) {
        int port = std::string(scheme) == "http" ? host.httpPort() : host.httpsPort();
        std::string url = host.url(scheme, port, "/bytes?size=" + std::to_string(size));
        std::vector<double> lib, curl;
        // Library and curl runs alternate within each round, so drift in machine load affects both
        // alike.
        for (int i = 0; i < rounds; ++i) {
            lib.push_back(libraryRun(handle, url, size));
            curl.push_back(curlRun(url, dir.sub("curl.out"), size));
        }
        // The fastest round is kept for each side, which discards slower outliers.
        double libBest = *std::min_element(lib.begin(), lib.end());
        double curlBest = *std::min_element(curl.begin(), curl.end());
        // For example, 100,000,000 bytes in 0.5 s gives 200.0 MB/s, and a ratio above 1 means the
        // library was faster.
        double libRate = size / libBest / 1e6, curlRate = size / curlBest / 1e6;
        std::printf("%-6s %9.1f MB/s %9.1f MB/s %7.2f\n", scheme, libRate, curlRate,
                    libRate / curlRate);
    }
    // A single handle serves every download, and it is freed before CorlinkTerm.
    CorlinkFreeHandle(handle);
    CorlinkTerm();
    return 0;
}
