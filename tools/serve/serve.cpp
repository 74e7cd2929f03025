// serve.cpp - starhaul serve: the cone-search service over HTTP. Reads the
// options (those of the field command that name the sources, and the
// service's own), opens one catalog for every request, and answers with
// libmicrohttpd: a few threads, each an event loop (epoll) over its share
// of the connections, so that idle or slow connections hold no
// thread, and the answers are made by --jobs threads of their own. Runs
// until SIGTERM or SIGINT; SIGHUP reopens the request log.
//
// What every connection is held to: a request head (request line and
// headers) of at most kConnectionMemory bytes, each line at most kLineBytes;
// the head complete within kHeadMs of the connection's start or of the
// previous answer; kIdleSeconds of silence (or of a client not reading its
// answer) ends it; a request refused as malformed ends its connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <microhttpd.h>

#include <starhaul/gsc.h>

#include "cmdline.h"
#include "numbers.h"
#include "wholefile.h"
#include "coverage.h"
#include "service.h"
#include "sources.h"
#include "unitangle.h"

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8765";
constexpr double kDefaultMaxRadius = 5;  // degrees
constexpr long kDefaultMaxRecords = 100000;
constexpr double kMostRadius = 180;  // degrees: the whole sky
constexpr long kMostRecords = 100000000;
constexpr unsigned kIdleSeconds = 5;          // a connection silent this long is dropped
constexpr long long kHeadMs = 15000;          // a request head arrives within this (5 s idle + 10 s)
constexpr size_t kLineBytes = 8192;           // most bytes of the request line or of one header line
constexpr size_t kConnectionMemory = 48 * 1024;  // a connection's buffer: the request head and the answer's headers
constexpr int kBacklog = 4096;                // connections the kernel queues before they are taken
constexpr unsigned kMostConnections = 16384;  // connections served at once (fewer if descriptors are short)
constexpr int kReapStepMs = 200;              // the request heads' deadlines are checked this often
// On a stop signal, fetches in flight get this long to finish before they
// are stopped; the process gives up waiting for its requests after kGiveUpMs.
constexpr int kStopFetchesMs = 1200;
constexpr int kGiveUpMs = 5000;

// The service's own options, stored through CommandLine::extra.
struct ServeOptions {
    std::string listen = kDefaultListen;
    double maxRadius = kDefaultMaxRadius;
    long maxRecords = kDefaultMaxRecords;
    std::string accessLog = "-";
    std::string coverage;  // --coverage=FILE: the MOC written there, no service
};

ServeOptions* own(CommandLine* cl) { return static_cast<ServeOptions*>(cl->extra); }

bool storeListen(CommandLine* cl, const char* value) {
    own(cl)->listen = value;
    return *value != '\0';
}

bool storeCoverage(CommandLine* cl, const char* value) {
    own(cl)->coverage = value;
    return *value != '\0';
}

bool storeAccessLog(CommandLine* cl, const char* value) {
    own(cl)->accessLog = value;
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
    if (!support::readCount(value, kMostRecords, &v) || v < 1) return false;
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
    options.push_back({"access-log", "FILE",
                       "request log: a file (reopened on SIGHUP), - for stderr (the default), or off",
                       storeAccessLog});
    options.push_back({"coverage", "FILE",
                       "write the MOC of the sky the sources can answer to FILE (FITS) and exit", storeCoverage});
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

// The request log: one line per request, on stderr (the default, "-"), in
// a file (reopened on SIGHUP, for log rotation) or nowhere ("off").
class AccessLog {
public:
    // Opens path ("-", "off" or a file). False with errno set when the file cannot be opened.
    bool open(const std::string& path) {
        path_ = path;
        if (path == "-") {
            fd_ = STDERR_FILENO;
            return true;
        }
        if (path == "off") {
            fd_ = -1;
            return true;
        }
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        return fd_ >= 0;
    }
    // Opens the file again under its name; the new file takes the old one's
    // descriptor at once (dup2), so no line is lost or split. Returns an
    // error text, or "" (also for "-" and "off").
    std::string reopen() {
        if (path_ == "-" || path_ == "off") return "";
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) return std::strerror(errno);
        if (dup2(fd, fd_) < 0) {
            const std::string why = std::strerror(errno);
            close(fd);
            return why;
        }
        close(fd);
        return "";
    }
    void write(const std::string& line) const {
        if (fd_ < 0) return;
        ssize_t ignored = ::write(fd_, line.data(), line.size());
        (void)ignored;
    }

private:
    std::string path_ = "-";
    int fd_ = STDERR_FILENO;
};

// The request a connection is receiving or answering: its target as sent,
// when its answer began, whether it is answered.
struct RequestState {
    std::string target;
    std::chrono::steady_clock::time_point start;
    std::string method, host;  // for the answer pool
    serve::Reply reply;         // the answer, made by the pool
    bool headSeen = false;      // the head is in
    bool submitted = false;     // handed to the answer pool, the connection suspended
    bool answered = false;      // the answer is queued
};

// One connection: its socket and the time by which its request head must
// be in (0: none pending, an answer is being made or sent).
struct ConnectionState {
    int fd;
    std::atomic<long long> headDeadlineMs;
};

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Answers are made by a pool of threads of their own, from one queue, so
// that every query waits for the first free thread whichever connection it
// came on, and a slow one (a region read from the disc) holds up no
// connection but its own: the connection is suspended meanwhile.
class AnswerPool {
public:
    void start(int threads) {
        for (int k = 0; k < threads; ++k) threads_.emplace_back([this] { run(); });
    }
    // Hands job to the first free thread.
    void submit(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    // Ends the threads once the queue is empty.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// What the server's callbacks share.
struct Server {
    GSCCatalog* cat;
    serve::ServiceSettings settings;
    AccessLog log;
    std::atomic<bool> stopping{false};
    std::atomic<int> answering{0};  // requests whose answer is being made or sent
    std::mutex connectionsMutex;    // guards connections; held while a deadline ends one
    std::set<ConnectionState*> connections;
    AnswerPool pool;
};

// The client's address as text, "-" when unknown.
std::string clientAddress(MHD_Connection* con) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "-";
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr* a = info->client_addr;
        if (a->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
        } else if (a->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
        }
    }
    return text;
}

// One line per request in one write: the common log format, then the
// milliseconds taken and the stars sent ("-" for none).
void logRequest(const Server& server, MHD_Connection* con, const char* method, const char* version,
                const RequestState& rs, int status, size_t bytes, long rows) {
    char when[64];
    const time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rs.start).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.3fms", ms);
    char count[24] = "-";
    if (rows >= 0) std::snprintf(count, sizeof count, "%ld", rows);
    server.log.write(logged(clientAddress(con)) + " - - [" + when + "] \"" + logged(method) + " " +
                     logged(rs.target) + " " + logged(version) + "\" " + std::to_string(status) + " " +
                     std::to_string(bytes) + " " + took + " " + count + "\n");
}

ConnectionState* connectionState(MHD_Connection* con) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<ConnectionState*>(info->socket_context);
}

// The request line has arrived: its target, as sent, is kept for the answer.
void* takeTarget(void*, const char* uri, MHD_Connection*) {
    RequestState* rs = new (std::nothrow) RequestState;
    if (rs != nullptr) rs->target = uri;
    return rs;
}

// Connections are registered as they come and go, so that a head past
// its deadline can be ended.
void trackConnection(void* cls, MHD_Connection* con, void** socketContext, MHD_ConnectionNotificationCode code) {
    Server* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD);
        ConnectionState* c = new (std::nothrow) ConnectionState{info == nullptr ? -1 : info->connect_fd, {}};
        if (c == nullptr) return;
        c->headDeadlineMs = nowMs() + kHeadMs;
        std::lock_guard<std::mutex> lock(server->connectionsMutex);
        server->connections.insert(c);
        *socketContext = c;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        ConnectionState* c = static_cast<ConnectionState*>(*socketContext);
        if (c == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(server->connectionsMutex);
            server->connections.erase(c);
        }
        delete c;
        *socketContext = nullptr;
    }
}

// A request is over (answered, or its connection ended): its state goes,
// and the connection's next request head has kHeadMs to arrive.
void finishRequest(void* cls, MHD_Connection* con, void** requestContext, MHD_RequestTerminationCode) {
    Server* server = static_cast<Server*>(cls);
    RequestState* rs = static_cast<RequestState*>(*requestContext);
    if (rs != nullptr && (rs->answered || rs->submitted)) server->answering.fetch_sub(1);
    delete rs;
    *requestContext = nullptr;
    if (ConnectionState* c = connectionState(con)) c->headDeadlineMs = nowMs() + kHeadMs;
}

// Ends the connections whose request head is late: their sockets are shut
// down, and each connection's own thread closes it. Runs until stop.
void reapLateHeads(Server* server, const std::atomic<bool>* stop) {
    while (!stop->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kReapStepMs));
        const long long now = nowMs();
        std::lock_guard<std::mutex> lock(server->connectionsMutex);
        for (ConnectionState* c : server->connections) {
            const long long deadline = c->headDeadlineMs.load();
            if (deadline != 0 && deadline < now && c->fd >= 0) {
                shutdown(c->fd, SHUT_RDWR);
                c->headDeadlineMs = 0;
            }
        }
    }
}

// Whether a header line is past kLineBytes; the count of them in *cls.
MHD_Result longHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    const size_t n = std::strlen(key) + 2 + (value == nullptr ? 0 : std::strlen(value));
    if (n > kLineBytes) ++*static_cast<int*>(cls);
    return MHD_YES;
}

void freeBody(void* body) { delete static_cast<std::string*>(body); }

// Queues reply as the connection's answer and logs the request.
MHD_Result queueReply(Server* server, MHD_Connection* con, const char* method, const char* version,
                      const RequestState& rs, serve::Reply& reply) {
    const size_t bytes = reply.body.size();
    std::string* body = new (std::nothrow) std::string(std::move(reply.body));
    MHD_Response* response =
        body == nullptr ? nullptr
                        : MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                                                 freeBody, body);
    if (response == nullptr) {
        delete body;
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    // A refusal quotes the client's bad value; a browser must take the
    // declared type, never sniff a text answer into a page.
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (reply.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (reply.close || server->stopping.load())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(con, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    logRequest(*server, con, method, version, rs, reply.status, bytes, reply.rows);
    return queued;
}

// Answers one request. libmicrohttpd calls this when its head is in, then
// for each part of a body and once more at its end. A request without a
// body is answered at that last call (answered at the first, the connection
// would not be kept alive): a malformed one at once, any other by the
// answer pool while its connection is suspended, the answer queued when
// the connection is resumed (a call more). One with a body is refused at
// once, its body unread, and its connection ends.
MHD_Result answerRequest(void* cls, MHD_Connection* con, const char* url, const char* method,
                         const char* version, const char*, size_t* uploadSize, void** requestContext) {
    (void)url;
    Server* server = static_cast<Server*>(cls);
    RequestState* rs = static_cast<RequestState*>(*requestContext);
    if (rs == nullptr) return MHD_NO;  // out of memory: the connection ends
    if (rs->answered) {
        *uploadSize = 0;
        return MHD_YES;
    }
    if (rs->submitted) {  // resumed: the pool's answer is ready
        rs->answered = true;
        return queueReply(server, con, method, version, *rs, rs->reply);
    }
    const char* length = MHD_lookup_connection_value(con, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool hasBody =
        MHD_lookup_connection_value(con, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr ||
        (length != nullptr && std::strcmp(length, "0") != 0);
    if (!rs->headSeen) {
        rs->headSeen = true;
        rs->start = std::chrono::steady_clock::now();
        if (ConnectionState* c = connectionState(con)) c->headDeadlineMs = 0;
        if (!hasBody) return MHD_YES;
    }
    server->answering.fetch_add(1);

    int longHeaders = 0;
    MHD_get_connection_values(con, MHD_HEADER_KIND, longHeader, &longHeaders);
    if (rs->target.size() + std::strlen(method) + std::strlen(version) + 2 > kLineBytes) {
        rs->answered = true;
        rs->reply = {414, "text/plain; charset=utf-8", "Request line too long\n", -1, true};
        return queueReply(server, con, method, version, *rs, rs->reply);
    }
    if (longHeaders > 0) {
        rs->answered = true;
        rs->reply = {400, "text/plain; charset=utf-8", "Header line too long\n", -1, true};
        return queueReply(server, con, method, version, *rs, rs->reply);
    }
    if (hasBody || (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)) {
        rs->answered = true;
        rs->reply = serve::answer(server->cat, server->settings, method, rs->target, hasBody, "");
        return queueReply(server, con, method, version, *rs, rs->reply);
    }
    const char* host = MHD_lookup_connection_value(con, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    rs->method = method;
    rs->host = host == nullptr ? "" : host;
    rs->submitted = true;
    MHD_suspend_connection(con);
    server->pool.submit([server, con, rs] {
        rs->reply = serve::answer(server->cat, server->settings, rs->method, rs->target, false, rs->host);
        MHD_resume_connection(con);
    });
    return MHD_YES;
}

// The stop signal's state, shared by the signal thread and the fetches.
std::atomic<bool> stopFetches{false};

// A fetch's progress: goes on until fetches are told to stop.
int keepFetching(const GSCProgress*, void*) { return stopFetches.load(std::memory_order_relaxed) ? 1 : 0; }

// Warnings of fetches and failures of the service, one line each on stderr.
void reportLine(const char* line, void*) {
    std::string text = std::string("starhaul serve: ") + line + "\n";
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// Opens a listening socket on host:port (port 0: any free one), SO_REUSEADDR
// alone (no second service may share a port in use). Returns the socket,
// or -1 with the system's text in *why.
int listenOn(const std::string& host, int port, std::string* why) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *why = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    *why = "cannot bind";
    for (struct addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            *why = std::strerror(errno);
            continue;
        }
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Answers leave at once, not held back for the client's
        // acknowledgement of their headers (accepted sockets inherit this).
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) {
            *why = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// The port a socket is bound to, -1 when it cannot be told; *v6 whether it is IPv6.
int boundPort(int fd, bool* v6) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    *v6 = addr.ss_family == AF_INET6;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return -1;
}

// The event-loop threads for jobs answering threads: one per four, as the
// loops only read requests and send answers.
unsigned ioThreads(int jobs) { return static_cast<unsigned>(std::max(1, (jobs + 1) / 2)); }

// Raises the descriptors this process may hold to the hard limit (each
// connection holds one) and returns the connections to serve at once.
unsigned connectionLimit() {
    struct rlimit r {};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    constexpr rlim_t kSpare = 64;  // descriptors kept for the catalog's files and the log
    const rlim_t room = r.rlim_cur > 2 * kSpare ? r.rlim_cur - kSpare : kSpare;
    return static_cast<unsigned>(std::min<rlim_t>(room, kMostConnections));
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

    // Signals are taken by one thread alone (sigwait), so every thread made
    // from here on has them blocked.
    sigset_t signalsTaken;
    sigemptyset(&signalsTaken);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signalsTaken, sig);
    pthread_sigmask(SIG_BLOCK, &signalsTaken, nullptr);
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

    if (!serve.coverage.empty()) {
        // The coverage map alone: written whole (a temporary file renamed), no service.
        std::string why;
        const std::atomic<bool> never{false};
        std::string moc = serve::coverageMoc(cat, &why, &never);
        GSCClose(cat);
        if (moc.empty()) {
            std::fprintf(stderr, "starhaul serve: --coverage: %s\n", why.c_str());
            return 1;
        }
        const auto fill = [](FILE* fp, void* ctx) -> std::string {
            const std::string* bytes = static_cast<const std::string*>(ctx);
            std::fwrite(bytes->data(), 1, bytes->size(), fp);
            return "";
        };
        char failure[GSC_MSGLEN];
        if (support::writeWholeFile(serve.coverage.c_str(), fill, &moc, failure, sizeof failure) != 0) {
            std::fprintf(stderr, "starhaul serve: --coverage: %s\n", failure);
            return 1;
        }
        return 0;
    }

    Server server;
    server.cat = cat;
    serve::ServiceSettings& settings = server.settings;
    for (const char* d : discs) settings.discs.emplace_back(d);
    if (config.chpath != nullptr) settings.cache = config.chpath;
    settings.maxRadius = serve.maxRadius;
    settings.maxRecords = serve.maxRecords;
    settings.log = [](const char* line) { reportLine(line, nullptr); };
    settings.upSince = std::time(nullptr);
    serve::CoverageMap coverage;
    settings.coverage = &coverage;
    // The coverage map: made on a thread of its own at the start and again
    // on SIGHUP (/coverage says 503 until the first is done).
    // A SIGHUP while one is being made is not heeded; a stop signal ends it.
    std::thread coverageMaker;
    std::atomic<bool> coverageBusy{false}, coverageStop{false};
    const auto makeCoverage = [&] {
        if (coverageBusy.exchange(true)) return;
        if (coverageMaker.joinable()) coverageMaker.join();
        coverageMaker = std::thread([&] {
            std::string why;
            std::string moc = serve::coverageMoc(cat, &why, &coverageStop);
            {
                std::lock_guard<std::mutex> lock(coverage.mutex);
                if (!moc.empty()) coverage.moc = std::move(moc);
                if (!coverageStop.load()) coverage.failure = why;
            }
            coverageBusy = false;
        });
    };
    if (!server.log.open(serve.accessLog)) {
        std::fprintf(stderr, "starhaul serve: --access-log: %s: %s\n", logged(serve.accessLog).c_str(),
                     std::strerror(errno));
        GSCClose(cat);
        return 1;
    }

    std::string why;
    const int listener = listenOn(host, port, &why);
    bool v6 = false;
    if (listener >= 0) port = boundPort(listener, &v6);
    if (listener < 0 || port < 0) {
        std::fprintf(stderr, "starhaul serve: %s: %s\n", logged(serve.listen).c_str(), why.c_str());
        if (listener >= 0) close(listener);
        GSCClose(cat);
        return 1;
    }
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME;
    if (v6) flags |= MHD_USE_IPv6;
    server.pool.start(jobs);
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, answerRequest, &server, MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_THREAD_POOL_SIZE, ioThreads(jobs), MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_LIMIT, connectionLimit(), MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, takeTarget, &server, MHD_OPTION_NOTIFY_COMPLETED, finishRequest, &server,
        MHD_OPTION_NOTIFY_CONNECTION, trackConnection, &server, MHD_OPTION_END);
    if (daemon == nullptr) {
        server.pool.stop();
        std::fputs("starhaul serve: the HTTP server could not start\n", stderr);
        close(listener);
        GSCClose(cat);
        return 1;
    }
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
    makeCoverage();
    std::atomic<bool> reaperStop{false};
    std::thread reaper(reapLateHeads, &server, &reaperStop);

    // The signal thread: SIGHUP reopens the request log; the first stop
    // signal stops taking connections (requests in flight are answered),
    // fetches still running after kStopFetchesMs are stopped, and after
    // kGiveUpMs the process ends without waiting. A second stop signal ends
    // it at once. Either way no temporary cache file is left.
    std::mutex doneMutex;
    std::condition_variable doneCond;
    bool stopAsked = false, done = false;
    std::thread watchdog;
    std::thread signals([&] {
        int sig = 0;
        for (;;) {
            if (sigwait(&signalsTaken, &sig) != 0) return;
            std::unique_lock<std::mutex> lock(doneMutex);
            if (done) return;
            if (sig == SIGHUP) {
                lock.unlock();
                makeCoverage();
                const std::string failed = server.log.reopen();
                if (!failed.empty())
                    std::fprintf(stderr, "starhaul serve: --access-log: %s: %s\n",
                                 logged(serve.accessLog).c_str(), failed.c_str());
                continue;
            }
            if (stopAsked) {
                GSCRemoveUnfinished();
                std::fprintf(stderr, "starhaul serve: %s again: ended at once\n", strsignal(sig));
                _exit(1);
            }
            stopAsked = true;
            std::fprintf(stderr, "starhaul serve: %s: finishing the requests in flight\n", strsignal(sig));
            doneCond.notify_all();
            watchdog = std::thread([&] {
                std::unique_lock<std::mutex> wait(doneMutex);
                const auto start = std::chrono::steady_clock::now();
                if (doneCond.wait_until(wait, start + std::chrono::milliseconds(kStopFetchesMs),
                                        [&] { return done; })) {
                    return;
                }
                stopFetches = true;
                if (doneCond.wait_until(wait, start + std::chrono::milliseconds(kGiveUpMs),
                                        [&] { return done; })) {
                    return;
                }
                GSCRemoveUnfinished();
                std::fputs("starhaul serve: requests still running at the time limit; ended\n", stderr);
                _exit(1);
            });
        }
    });

    {
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCond.wait(lock, [&] { return stopAsked; });
    }
    // No new connections; the answers being made or sent are finished (each
    // with Connection: close), then every connection ends.
    server.stopping = true;
    coverageStop = true;
    const MHD_socket quiesced = MHD_quiesce_daemon(daemon);
    while (server.answering.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reaperStop = true;
    reaper.join();
    server.pool.stop();
    MHD_stop_daemon(daemon);
    if (quiesced != MHD_INVALID_SOCKET) close(quiesced);
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
    }
    doneCond.notify_all();
    // The signal thread waits in sigwait: a signal of our own wakes it.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    if (watchdog.joinable()) watchdog.join();
    if (coverageMaker.joinable()) coverageMaker.join();
    GSCClose(cat);
    std::fputs("starhaul serve: stopped\n", stderr);
    return 0;
}
