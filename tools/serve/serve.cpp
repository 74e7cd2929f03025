// serve.cpp - starhaul serve: the cone-search service over HTTP. Reads the
// options (those of the field command that name the sources, and the
// service's own), opens one catalog for every request, and answers on a
// pool of threads until SIGTERM, SIGINT or SIGHUP.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <starhaul/gsc.h>

#include "cmdline.h"
#include "service.h"
#include "sources.h"
#include "unitangle.h"

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8765";
constexpr double kDefaultMaxRadius = 5;  // degrees
constexpr long kDefaultMaxRecords = 100000;
constexpr double kMostRadius = 180;  // degrees: the whole sky
constexpr long kMostRecords = 100000000;
constexpr time_t kReadTimeoutSeconds = 5;  // a client silent this long is dropped
constexpr time_t kWriteTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 1;  // an idle connection waits this long for its next request
// Requests one connection may send before it is closed: a pool thread serves
// one connection at a time, so connections beyond the pool wait their turn,
// which a short keep-alive keeps brief.
constexpr size_t kKeepAliveRequests = 100;
constexpr size_t kRequestBytes = 32 * 1024;  // most bytes one request (line and headers) may send
constexpr int kRequestMs = 10000;            // most time one request may take to arrive
constexpr int kIdleStepMs = 50;              // an idle connection looks for a stop this often
// On a stop signal, fetches in flight get this long to finish before they
// are stopped; the process gives up waiting for its threads after kGiveUpMs.
constexpr int kStopFetchesMs = 1200;
constexpr int kGiveUpMs = 5000;

// The service's own options, stored through CommandLine::extra.
struct ServeOptions {
    std::string listen = kDefaultListen;
    double maxRadius = kDefaultMaxRadius;
    long maxRecords = kDefaultMaxRecords;
};

ServeOptions* own(CommandLine* cl) { return static_cast<ServeOptions*>(cl->extra); }

bool storeListen(CommandLine* cl, const char* value) {
    own(cl)->listen = value;
    return *value != '\0';
}

// Degrees, or an angle with its unit (30', 0.5d).
bool storeMaxRadius(CommandLine* cl, const char* value) {
    double v = 0;
    if (!unitangle::readUnitSize(value, &v)) {
        char* end = nullptr;
        v = std::strtod(value, &end);
        if (end == value || *end != '\0') return false;
    }
    if (!(v > 0 && v <= kMostRadius)) return false;
    own(cl)->maxRadius = v;
    return true;
}

bool storeMaxRecords(CommandLine* cl, const char* value) {
    long v = 0;
    if (*value == '\0') return false;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + (*c - '0');
        if (v > kMostRecords) return false;
    }
    if (v < 1) return false;
    own(cl)->maxRecords = v;
    return true;
}

// The field command's options that serve shares, then the service's own.
std::vector<LongOption> serveOptions() {
    std::vector<LongOption> options;
    for (const LongOption& o : longOptions) {
        for (const char* shared : {"help", "version", "disc", "jobs"}) {
            if (std::strcmp(o.name, shared) == 0) options.push_back(o);
        }
    }
    for (LongOption& o : options) {
        if (std::strcmp(o.name, "jobs") == 0)
            o.help = "threads answering queries, 1 to 64 (default: the cores)";
    }
    options.push_back(
        {"listen", "HOST:PORT", "address (default 127.0.0.1:8765; port 0: any free port)", storeListen});
    options.push_back(
        {"max-radius", "DEG", "largest SR a query may ask, degrees or 30' (default 5)", storeMaxRadius});
    options.push_back(
        {"max-records", "N", "most stars one answer may hold (default 100000)", storeMaxRecords});
    return options;
}

void writeServeUsage(FILE* fp, const char* name) {
    std::fprintf(
        fp,
        "%s serve: [options]\n"
        "Answers Simple Cone Search queries (GET /scs?RA=&DEC=&SR=, degrees).\n"
        "Options:\n"
        "  -r dir:  alternate CDROM mount point; default is %s\n"
        "  -c dir:  alternate cache base directory; default is %s\n"
        "  -a:      don't attempt to use the cache files\n"
        "  -m:      don't attempt to use the CD-ROM\n",
        name, cdpath_default, chpath_default);
}

// HOST:PORT, [HOST]:PORT for IPv6; a port of 0 to 65535, digits only.
bool splitListen(const std::string& text, std::string* host, int* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size()) {
        return false;
    }
    long p = 0;
    for (size_t k = colon + 1; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        p = p * 10 + (text[k] - '0');
    }
    if (p > 65535) return false;
    *host = text.substr(0, colon);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    *port = static_cast<int>(p);
    return !host->empty();
}

// Why binding host:port fails, as the system says it: the library does not
// tell, so the same resolve and bind are tried again.
std::string bindFailure(const std::string& host, int port) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return gai_strerror(rc);
    std::string why = "cannot bind";
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0) {
            why = std::strerror(errno);
        }
        close(fd);
    }
    freeaddrinfo(found);
    return why;
}

// True when host names only loopback addresses.
bool loopbackOnly(const std::string& host) {
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ai_addr);
            loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(a->ai_addr);
            loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        } else {
            loopback = false;
        }
    }
    freeaddrinfo(found);
    return loopback;
}

// A request's text for the log: bytes that are no printable ASCII, the
// quote and the backslash as \xHH.
std::string logged(const std::string& text) {
    std::string s;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            s += hex;
        } else {
            s.push_back(c);
        }
    }
    return s;
}

// The request a worker thread is answering: when it started, the stars sent.
thread_local std::chrono::steady_clock::time_point requestStart;
thread_local bool requestTimed = false;
thread_local long requestRows = -1;
thread_local bool requestRefused = false;  // its connection ends after the answer

// One line per request on stderr, in one write: the common log format, then
// the milliseconds taken and the stars sent ("-" for none).
void logRequest(const httplib::Request& req, const httplib::Response& res) {
    char when[64];
    const time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
    char took[32] = "-";
    if (requestTimed) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart)
                .count();
        std::snprintf(took, sizeof took, "%.3fms", ms);
    }
    char rows[24] = "-";
    if (requestRows >= 0) std::snprintf(rows, sizeof rows, "%ld", requestRows);
    std::string line = (req.remote_addr.empty() ? std::string("-") : logged(req.remote_addr)) + " - - [" +
                       when + "] \"" + logged(req.method) + " " + logged(req.target) + " " +
                       logged(req.version) + "\" " + std::to_string(res.status) + " " +
                       std::to_string(res.body.size()) + " " + took + " " + rows + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    requestTimed = false;
    requestRows = -1;
}

// A connection's socket as the library reads requests from it, read through
// a buffer, with two bounds the library lacks: the bytes of one request
// (a head of any number of header lines) and the time it takes to arrive.
// A request past either reads as a broken connection.
class BoundedStream : public httplib::Stream {
public:
    explicit BoundedStream(int fd) : fd_(fd) {}

    // Starts the bounds of the next request.
    void nextRequest() {
        budget_ = kRequestBytes;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestMs);
    }
    // Waits up to ms for a request to begin (bytes buffered or arriving).
    bool waitReadable(int ms) const { return begin_ < end_ || wait(POLLIN, ms); }

    bool is_readable() const override { return waitReadable(static_cast<int>(kReadTimeoutSeconds * 1000)); }
    bool is_writable() const override { return wait(POLLOUT, static_cast<int>(kWriteTimeoutSeconds * 1000)); }
    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline_ - std::chrono::steady_clock::now())
                                  .count();
            if (budget_ == 0 || left <= 0) return -1;
            const int ms = static_cast<int>(std::min<long long>(left, kReadTimeoutSeconds * 1000));
            if (!wait(POLLIN, ms)) return -1;
            const ssize_t n = recv(fd_, buffer_, std::min(sizeof buffer_, budget_), 0);
            if (n <= 0) return n;
            budget_ -= static_cast<size_t>(n);
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return send(fd_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
    int socket() const override { return fd_; }

private:
    bool wait(short events, int ms) const {
        pollfd p{fd_, events, 0};
        int rc;
        while ((rc = poll(&p, 1, ms)) < 0 && errno == EINTR) {
        }
        return rc > 0;
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        char text[INET6_ADDRSTRLEN] = "";
        port = -1;
        if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        if (addr.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            port = ntohs(in6->sin6_port);
        }
        ip = text;
    }

    int fd_;
    char buffer_[4096];
    size_t begin_ = 0, end_ = 0;
    size_t budget_ = kRequestBytes;
    std::chrono::steady_clock::time_point deadline_;
};

// The library's server with its connections read through BoundedStream; an
// idle connection also ends soon after the server stops.
class BoundedServer : public httplib::Server {
private:
    bool process_and_close_socket(int fd) override {
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        BoundedStream stream(fd);
        bool ok = false;
        for (size_t left = kKeepAliveRequests; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            bool arrived = false;
            for (int waited = 0; waited < kKeepAliveSeconds * 1000 && svr_sock_ != INVALID_SOCKET;
                 waited += kIdleStepMs) {
                if ((arrived = stream.waitReadable(kIdleStepMs))) break;
            }
            if (!arrived || svr_sock_ == INVALID_SOCKET) break;
            stream.nextRequest();
            bool closed = false;
            requestRefused = false;
            ok = process_request(stream, left == 1, closed, [](httplib::Request&) {});
            if (!ok || closed || requestRefused) break;
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return ok;
    }
};

// The stop signal's state, shared by the signal thread and the fetches.
std::atomic<bool> stopFetches{false};

// A fetch's progress: goes on until fetches are told to stop.
int keepFetching(const GSCProgress*, void*) { return stopFetches.load(std::memory_order_relaxed) ? 1 : 0; }

// Warnings of fetches, one line each on stderr.
void reportLine(const char* line, void*) {
    std::string text = std::string("starhaul serve: ") + line + "\n";
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

}  // namespace

// Runs the service; argv[0] is the program's name. Exit status 0 after a stop
// signal (or the text --help or --version asks for), 1 when the command line,
// the sources or the address are refused.
int main(int argc, char** argv) {
    const char* name = "starhaul";
    ServeOptions serve;
    const std::vector<LongOption> options = serveOptions();
    const CommandEnvironment env = support::processEnvironment();
    const CommandOutcome outcome = scanOptions(argc, argv, options, env, &serve);
    if (!outcome.accepted) {
        std::fputs(outcome.message, stderr);
        if (outcome.usage) {
            writeServeUsage(stderr, name);
            writeLongOptions(stderr, options, nullptr);
        }
        return outcome.status;
    }
    const CommandLine& cl = outcome.settings;
    if (cl.ask == Ask::Help) {
        writeServeUsage(stdout, name);
        writeLongOptions(stdout, options, nullptr);
        writeEnvironmentHelp(stdout);
        writeEnvironment(stdout, env);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (cl.ask == Ask::Version) {
        std::printf("starhaul %s\n", GSC_VERSION);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    char msg[GSC_MSGLEN];
    const int jobs = support::jobsOf(cl.jobs, env, support::coreCount(), msg, sizeof msg);
    if (jobs < 0) {
        std::fprintf(stderr, "%s\n", msg);
        return 1;
    }
    std::string host;
    int port = 0;
    if (!splitListen(serve.listen, &host, &port)) {
        std::fprintf(stderr, "starhaul serve: --listen: bad address \"%.64s\": give HOST:PORT, e.g. %s\n",
                     logged(serve.listen).c_str(), kDefaultListen);
        return 1;
    }

    // Stop signals are taken by one thread alone (sigwait), so every thread
    // made from here on has them blocked.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    const support::Sources sources = support::sourcesOf(cl);
    std::vector<const char*> discs;
    GSCConfig config = support::catalogConfig(sources, 1, &discs);
    config.report = reportLine;
    config.progress = keepFetching;
    GSCCatalog* cat = GSCOpen(&config, msg);
    if (cat == nullptr) {
        std::fprintf(stderr, "%s\n", msg);
        const std::string hint = support::failureHint(sources, nullptr, msg);
        if (!hint.empty()) std::fprintf(stderr, "starhaul serve: %s\n", hint.c_str());
        return 1;
    }

    serve::ServiceSettings settings;
    for (const char* d : discs) settings.discs.emplace_back(d);
    if (config.chpath != nullptr) settings.cache = config.chpath;
    settings.maxRadius = serve.maxRadius;
    settings.maxRecords = serve.maxRecords;
    settings.log = [](const char* line) { reportLine(line, nullptr); };

    BoundedServer server;
    server.new_task_queue = [jobs] { return new httplib::ThreadPool(static_cast<size_t>(jobs)); };
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kWriteTimeoutSeconds, 0);
    server.set_keep_alive_timeout(kKeepAliveSeconds);  // what the Keep-Alive header tells clients
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_payload_max_length(0);
    // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which
    // would let a second service share a port in use instead of failing.
    server.set_socket_options([](int fd) {
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_logger(logRequest);
    // Every request is answered here, before the library would read a body
    // or look for a handler: nothing else is served.
    server.set_pre_routing_handler([cat, &settings](const httplib::Request& req, httplib::Response& res) {
        requestStart = std::chrono::steady_clock::now();
        requestTimed = true;
        const bool hasBody =
            req.has_header("Transfer-Encoding") ||
            (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
        const serve::Reply reply =
            serve::answer(cat, settings, req.method, req.target, hasBody, req.get_header_value("Host"));
        res.status = reply.status;
        if (reply.status == 405) res.set_header("Allow", "GET, HEAD");
        if (reply.close) res.set_header("Connection", "close");
        requestRefused = reply.close;
        res.set_content(reply.body, reply.contentType.c_str());
        requestRows = reply.rows;
        return httplib::Server::HandlerResponse::Handled;
    });

    const int asked = port;
    if (port == 0) {
        port = server.bind_to_any_port(host);
    } else if (!server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port < 0) {
        std::fprintf(stderr, "starhaul serve: %s: %s\n", logged(serve.listen).c_str(),
                     bindFailure(host, asked).c_str());
        GSCClose(cat);
        return 1;
    }
    const bool v6 = host.find(':') != std::string::npos;
    const std::string url = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    settings.listen = url.substr(7);
    std::fprintf(stderr, "starhaul serve: listening on %s/ (cone search URL %s/scs?), %d threads\n",
                 url.c_str(), url.c_str(), jobs);
    if (!loopbackOnly(host)) {
        std::fprintf(stderr,
                     "starhaul serve: %s is reachable from other machines: the service has no "
                     "authentication; keep it behind a firewall or a proxy\n",
                     logged(host).c_str());
    }

    // The signal thread: the first stop signal stops the listener (requests in
    // flight are answered), fetches still running after kStopFetchesMs are
    // stopped, and after kGiveUpMs the process ends without waiting. A second
    // signal ends it at once. Either way no temporary cache file is left.
    std::mutex doneMutex;
    std::condition_variable doneCond;
    bool done = false;
    std::thread watchdog;
    std::thread signals([&] {
        int sig = 0;
        if (sigwait(&stops, &sig) != 0) return;
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            if (done) return;
        }
        std::fprintf(stderr, "starhaul serve: %s: finishing the requests in flight\n", strsignal(sig));
        server.stop();
        watchdog = std::thread([&] {
            std::unique_lock<std::mutex> lock(doneMutex);
            const auto start = std::chrono::steady_clock::now();
            if (doneCond.wait_until(lock, start + std::chrono::milliseconds(kStopFetchesMs),
                                    [&] { return done; })) {
                return;
            }
            stopFetches = true;
            if (doneCond.wait_until(lock, start + std::chrono::milliseconds(kGiveUpMs),
                                    [&] { return done; })) {
                return;
            }
            GSCRemoveUnfinished();
            std::fputs("starhaul serve: requests still running at the time limit; ended\n", stderr);
            _exit(1);
        });
        if (sigwait(&stops, &sig) == 0) {
            std::lock_guard<std::mutex> lock(doneMutex);
            if (done) return;
            GSCRemoveUnfinished();
            std::fprintf(stderr, "starhaul serve: %s again: ended at once\n", strsignal(sig));
            _exit(1);
        }
    });

    const bool listened = server.listen_after_bind();
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
    }
    doneCond.notify_all();
    // The signal thread waits in sigwait: a signal of our own wakes it.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    if (watchdog.joinable()) watchdog.join();
    GSCClose(cat);
    if (!listened) {
        std::fputs("starhaul serve: the listener failed\n", stderr);
        return 1;
    }
    std::fputs("starhaul serve: stopped\n", stderr);
    return 0;
}
