/*
 * Runs three rows against the real daemon, each with a fresh BenchDaemon that is killed when the
 * row ends: timed reads of reply files, a paced flood of rightless CIM calls, and loops of large
 * and small rightless documents. During the two floods, one prober thread alternates a read-only
 * page and a rightful XML call. Tally collects each reply's kind and round trip from many threads
 * under one mutex. A flood row passes only when every probe of both kinds was answered. floodRows
 * runs the rows in a fixed order and returns true only when all three pass.
 */
#include "tools/rightsbench/flood.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/benchsupport/rightlessroads.h"
#include "tools/benchsupport/xmlshapes.h"
#include "tools/cgifront/frontend.h"
#include "tools/rightsbench/benchdaemon.h"

namespace rightsbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// A reply over the datagram's 32 KiB: the refusal of a CIM call repeats its message id.
constexpr std::size_t kReplyIdBytes = 40 * 1000;
// The printed label of the prompt-read row says "10 in turn", which matches this count.
constexpr int kPromptReads = 10;
// Pacing: ticket n waits until start + n × 10 ms, so ticket 150 is sent 1.5 s after the row began.
constexpr int kRefusalsPerSecond = 100;
// All senders share one ticket counter, so the rate holds while replies are slow, with up to 64
// calls in flight.
constexpr int kRefusalSenders = 64;
// Documents of the largest size a request file may hold, and of just over what needs no room.
constexpr std::size_t kLargestDocument = 64 * kMiB;
constexpr std::size_t kSmallDocument = 70 * 1000;
constexpr int kLargeSenders = 2;
constexpr int kSmallSenders = 600;
// A rightful XML method of a 1 MiB body.
constexpr std::size_t kRightfulBody = kMiB;
// The probe period is measured from the start of one probe to the start of the next.
constexpr auto kProbeEvery = std::chrono::milliseconds(500);
constexpr int kProbeTimeoutMs = 60000;
constexpr int kFloodTimeoutMs = 300000;

// Sent as the HTTP_ktagent_Prop header by both kinds of probe.
const char kReadOnly[] = "READ_ONLY:10;OPER_READ_WRITE:10";

cgifront::Request readOnlyPage() {
    return {{{"REQUEST_METHOD", "GET"},
             {"SCRIPT_URL", "/ktagent/msg"},
             {"QUERY_STRING", "messageId=701"},
             {"HTTP_ktagent_Prop", kReadOnly}},
            {}};
}

// GetVersion, which a read-only caller may call, with `bytes` of text in its input.
cgifront::Request rightfulXmlCall(std::size_t bytes) {
    // CONTENT_LENGTH is taken from the whole body, so it grows with the padding.
    const std::string body =
        "<method name=\"GetVersion\" type=\"call\"><caller taskid=\"PROBE\" name=\"bench\"/>"
        "<input><pad>" +
        std::string(bytes, 'p') + "</pad></input></method>";
    return {{{"REQUEST_METHOD", "POST"},
             {"SCRIPT_URL", "/ktagent"},
             {"CONTENT_TYPE", "text/xml"},
             {"CONTENT_LENGTH", std::to_string(body.size())},
             {"HTTP_ktagent_Prop", kReadOnly}},
            {body}};
}

// A linear search over the roads by name; an unknown name throws std::runtime_error.
const bench::RightlessRoad& road(const std::string& name) {
    for (const bench::RightlessRoad& r : bench::rightlessRoads())
        if (r.name == name) return r;
    throw std::runtime_error("no road " + name);
}

// A CIM call without rights whose refusal repeats a message id of `idBytes`.
cgifront::Request cimRefusal(std::size_t idBytes) {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
        "<MESSAGE ID=\"" +
        std::string(idBytes, '7') +
        "\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"EnumerateInstances\"/>"
        "</SIMPLEREQ></MESSAGE></CIM>";
    return {bench::rightlessVars(road("cim"), body), bench::rightlessData(road("cim"), body)};
}

// An XML method call without rights whose request document has about `documentBytes` bytes.
std::string rightlessDocument(std::size_t documentBytes) {
    const bench::RightlessRoad& xml = road("xml");
    const XmlShapes::Shape* text = nullptr;
    for (const XmlShapes::Shape& s : XmlShapes::table())
        if (s.name == "text") text = &s;
    // The body goes base64-coded: three bytes of it for four of the document.
    const std::size_t bodyBytes = (documentBytes - 1024) / 4 * 3;
    const std::string body = XmlShapes::document(*text, bodyBytes, xml.openRoot, xml.closeRoot);
    return cgifront::requestDocument(
        {bench::rightlessVars(xml, body), bench::rightlessData(xml, body)});
}

// Only "answered" counts as success in allAnswered, so a 503 ("busy") or any other status fails a
// probe row.
std::string kindOf(bool answered, const cgifront::Reply& reply) {
    if (!answered) return "none";
    if (reply.status() == 503) return "busy";
    if (reply.status() == 0 || reply.status() == 200) return "answered";
    return "status " + std::to_string(reply.status());
}

// The replies of one kind of request: how many of each kind, and the round trips.
class Tally {
public:
    void add(const std::string& kind, double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++kinds_[kind];
        seconds_.push_back(seconds);
    }
    // Looks the kind up before indexing, because operator[] would insert a zero entry that
    // describe would then print.
    int count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return kinds_.count(kind) ? kinds_[kind] : 0;
    }
    int total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(seconds_.size());
    }
    // Sorts a copy of the times. The median is the element at size/2, so for four times it is the
    // third smallest.
    std::string describe() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& [kind, n] : kinds_) out += std::to_string(n) + " " + kind + ", ";
        std::vector<double> s = seconds_;
        std::sort(s.begin(), s.end());
        char figures[96] = "no requests";
        if (!s.empty())
            std::snprintf(figures, sizeof figures, "median %.2f s, worst %.2f s", s[s.size() / 2],
                          s.back());
        return out + figures;
    }

private:
    std::mutex mutex_;
    // An ordered map, so describe lists the kinds alphabetically.
    std::map<std::string, int> kinds_;
    // Holds one time per add, so total counts replies of every kind, "none" included.
    std::vector<double> seconds_;
};

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Uses a fresh FrontEnd per exchange. The recorded time covers the whole exchange, so a timeout
// shows as roughly timeoutMs.
void exchangeInto(Tally& tally, const cgifront::Request& request, int timeoutMs,
                  bool viaFile = false) {
    cgifront::FrontEnd frontEnd;
    cgifront::Reply reply;
    const auto start = Clock::now();
    const bool answered = frontEnd.exchange(request, reply, timeoutMs, viaFile);
    tally.add(kindOf(answered, reply), since(start));
}

// Sends a request document that was built in advance, which lets the large bodies be built once
// per row.
void exchangeInto(Tally& tally, const std::string& document, int timeoutMs) {
    cgifront::FrontEnd frontEnd;
    cgifront::Reply reply;
    const auto start = Clock::now();
    const bool answered = frontEnd.exchange(document, reply, timeoutMs);
    tally.add(kindOf(answered, reply), since(start));
}

// Probes a read-only page and a rightful XML call in turn until `stop`.
void probe(const std::atomic<bool>& stop, Tally& page, Tally& xml, std::size_t xmlBytes) {
    const cgifront::Request call = rightfulXmlCall(xmlBytes);
    for (int i = 0; !stop.load(); ++i) {
        // The deadline is taken before the exchange; when a probe takes longer than 500 ms,
        // sleep_until returns at once.
        const auto next = Clock::now() + kProbeEvery;
        // Even turns probe the page and odd turns the XML call. Because stop is checked only
        // between probes, one in flight may run up to 60 s.
        if (i % 2 == 0)
            exchangeInto(page, readOnlyPage(), kProbeTimeoutMs);
        else
            exchangeInto(xml, call, kProbeTimeoutMs);
        std::this_thread::sleep_until(next);
    }
}

bool allAnswered(Tally& tally) {
    // Returns false when nothing was recorded, so a prober that never ran cannot pass.
    return tally.total() > 0 && tally.count("answered") == tally.total();
}

// Sequential requests whose replies go by file, each read at once: the time from the reply's
// read to its file's removal, which the worker does as its last step.
bool promptReadRow(const FloodOptions& options) {
    BenchDaemon daemon(options.agent, options.root, false, options.capMiB);
    std::vector<double> gone;
    const cgifront::Request request = cimRefusal(kReplyIdBytes);
    for (int i = 0; i < kPromptReads; ++i) {
        cgifront::FrontEnd frontEnd;
        cgifront::Reply reply;
        // The 40 KB id makes the refusal too large for a datagram, so an exchange with no
        // replyFile counts as a failure of the row.
        if (!frontEnd.exchange(request, reply, kProbeTimeoutMs) || reply.replyFile.empty()) {
            std::printf("prompt read: no reply through the reply file (%s)\n",
                        frontEnd.error().c_str());
            return false;
        }
        const auto read = Clock::now();
        struct stat st;
        // Polls every 1 ms until stat fails. A file that is never removed records about 60 s
        // instead of hanging the row.
        while (::stat(reply.replyFile.c_str(), &st) == 0 && since(read) < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gone.push_back(since(read));
    }
    std::sort(gone.begin(), gone.end());
    std::printf("%-58s median %.3f s, worst %.3f s\n",
                "reply file removed after a prompt read (10 in turn)", gone[gone.size() / 2],
                gone.back());
    return true;
}

// kRefusalsPerSecond rightless CIM calls a second, each refused with a 40 KB reply read at once.
bool refusalFloodRow(const FloodOptions& options) {
    BenchDaemon daemon(options.agent, options.root, false, options.capMiB);
    const cgifront::Request request = cimRefusal(kReplyIdBytes);
    std::atomic<bool> stop{false};
    std::atomic<long> ticket{0};
    Tally flood, page, xml;
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < kRefusalSenders; ++i) {
        senders.emplace_back([&] {
            while (!stop.load()) {
                // Each sender takes the next ticket before sleeping, so no two calls share a send
                // time.
                const long n = ticket.fetch_add(1);
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(n * 1000000 / kRefusalsPerSecond));
                // Checked again after the sleep, so no call starts once stop is set.
                if (stop.load()) break;
                exchangeInto(flood, request, kFloodTimeoutMs);
            }
        });
    }
    // The rightful XML call carries no padding in this row.
    std::thread prober([&] { probe(stop, page, xml, 0); });
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    stop = true;
    // Joining waits for exchanges still in flight, each for up to kFloodTimeoutMs.
    prober.join();
    for (std::thread& s : senders) s.join();
    std::printf("%d rightless CIM calls/s, 40 KB refusals, %d s: %s\n", kRefusalsPerSecond,
                options.seconds, flood.describe().c_str());
    std::printf("  %-56s %s\n", "read-only page:", page.describe().c_str());
    std::printf("  %-56s %s\n", "rightful XML call:", xml.describe().c_str());
    // The flood replies are only reported; the row's result rests on the probes alone.
    return allAnswered(page) && allAnswered(xml);
}

// kLargeSenders senders of 64 MiB rightless documents and kSmallSenders of 70 KB ones, each in
// a loop; a rightful 1 MiB XML method and a read-only page probed meanwhile.
bool holdersRow(const FloodOptions& options) {
    BenchDaemon daemon(options.agent, options.root, false, options.capMiB);
    // Aimed 4 KiB under kLargestDocument so the document stays within what a request file may
    // hold.
    const std::string large = rightlessDocument(kLargestDocument - 4 * kKiB);
    const std::string small = rightlessDocument(kSmallDocument);
    std::atomic<bool> stop{false};
    Tally largeReplies, smallReplies, page, xml;
    std::vector<std::thread> senders;
    for (int i = 0; i < kLargeSenders; ++i)
        senders.emplace_back([&] {
            while (!stop.load()) exchangeInto(largeReplies, large, kFloodTimeoutMs);
        });
    // The holders first, then the crowd.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < kSmallSenders; ++i)
        senders.emplace_back([&] {
            while (!stop.load()) exchangeInto(smallReplies, small, kFloodTimeoutMs);
        });
    // The probes start only after the small senders have had 2 s to fill the daemon.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::thread prober([&] { probe(stop, page, xml, kRightfulBody); });
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    stop = true;
    prober.join();
    for (std::thread& s : senders) s.join();
    // Sizes are printed truncated by integer division, in MiB for the large documents and in
    // thousands of bytes for the small ones.
    std::printf("%d x %zu MiB and %d x %zu KB rightless documents in a loop, %d s:\n",
                kLargeSenders, large.size() / kMiB, kSmallSenders, small.size() / 1000,
                options.seconds);
    std::printf("  %-56s %s\n", "64 MiB senders:", largeReplies.describe().c_str());
    std::printf("  %-56s %s\n", "70 KB senders:", smallReplies.describe().c_str());
    std::printf("  %-56s %s\n", "read-only page:", page.describe().c_str());
    std::printf("  %-56s %s\n", "rightful XML method, 1 MiB body:", xml.describe().c_str());
    return allAnswered(page) && allAnswered(xml);
}

}  // namespace

bool floodRows(const FloodOptions& options) {
    std::printf(
        "ktagent: %s\nfloods of callers without rights, a fresh daemon per row; probes "
        "every %.1f s, a page and an XML call in turn\n",
        options.agent.c_str(), std::chrono::duration<double>(kProbeEvery).count());
    std::fflush(stdout);
    // The flush before each row gets the previous output out before a row that runs for
    // options.seconds or longer.
    bool good = promptReadRow(options);
    std::fflush(stdout);
    // The row is called before the && with good, so every row runs even after an earlier one
    // failed.
    good = refusalFloodRow(options) && good;
    std::fflush(stdout);
    good = holdersRow(options) && good;
    std::fflush(stdout);
    return good;
}

}  // namespace rightsbench
