// sampclient.cpp - the SAMP standard profile's client side: the lock file,
// XML-RPC requests written here, replies read with expat, HTTP POSTs with
// cpp-httplib to the hub on the loopback interface.
#include "sampclient.h"

#include <expat.h>
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace samp {

namespace {

constexpr char kLockUrl[] = "std-lockurl:";
// Returned by reference for an absent key, so it has to outlive every call. Its own members are
// empty, so chained lookups such as reply["samp.error"]["samp.errortxt"] end in an empty text
// instead of failing.
const Value kNone;

// Text for a one-line message: control characters shown as '?', cut short.
std::string shown(const std::string& text) {
    std::string out;
    // The cast matters where char is signed: without it the bytes of UTF-8 text from 0x80 up would
    // be negative, compare below 0x20 and turn into '?'. The cut is at 200 bytes, not characters.
    for (char c : text.substr(0, 200)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out;
}

// Quotes can stay as they are because the text only goes between tags, never into an attribute.
void putEscaped(std::string* out, const std::string& text) {
    for (char c : text) {
        switch (c) {
        case '&': *out += "&amp;"; break;
        case '<': *out += "&lt;"; break;
        case '>': *out += "&gt;"; break;
        default: *out += c;
        }
    }
}

// Calls itself for nested lists and maps. Every scalar goes out as a string, so a number has to be
// turned into text by the caller, as callAndWait does with its timeout.
void putValue(std::string* out, const Value& v) {
    *out += "<value>";
    switch (v.kind) {
    case Value::text:
        *out += "<string>";
        putEscaped(out, v.str);
        *out += "</string>";
        break;
    case Value::list:
        *out += "<array><data>";
        for (const Value& item : v.items) putValue(out, item);
        *out += "</data></array>";
        break;
    case Value::map:
        *out += "<struct>";
        for (const auto& [name, member] : v.members) {
            *out += "<member><name>";
            putEscaped(out, name);
            *out += "</name>";
            putValue(out, member);
            *out += "</member>";
        }
        *out += "</struct>";
        break;
    }
    *out += "</value>";
}

// The reply's values as expat reports them: a stack of values and members.
struct Reader {
    // One open value or member element. A member's frame collects its name and then its value, and
    // is filed in the enclosing map when the member closes.
    struct Frame {
        bool member;  // a struct's member, else a value
        Value v;
        std::string name;
        bool scalar = false;  // a typed scalar element gave the value's text
    };
    std::vector<Frame> stack;
    // Text gathered since the last start or end tag. Both handlers clear it, so indentation
    // between elements doesn't leak into a name or a scalar.
    std::string chars;
    Value result;
    bool haveResult = false;
    bool fault = false;
    std::string error;

    void start(const char* el) {
        chars.clear();
        if (std::strcmp(el, "value") == 0) {
            stack.push_back(Frame{false, Value(), "", false});
        } else if (std::strcmp(el, "member") == 0) {
            stack.push_back(Frame{true, Value(), "", false});
        } else if (std::strcmp(el, "struct") == 0 && !stack.empty()) {
            // The top frame is the value that encloses this element. Its kind must be set before
            // the children close, because end() uses it to decide where they go.
            stack.back().v.kind = Value::map;
        } else if (std::strcmp(el, "array") == 0 && !stack.empty()) {
            stack.back().v.kind = Value::list;
        } else if (std::strcmp(el, "fault") == 0) {
            fault = true;
        }
    }
    void end(const char* el) {
        if (std::strcmp(el, "name") == 0) {
            if (!stack.empty() && stack.back().member) stack.back().name = chars;
        } else if (std::strcmp(el, "value") == 0) {
            if (stack.empty() || stack.back().member) return fail("a value closed out of place");
            Frame f = std::move(stack.back());
            stack.pop_back();
            // A value without a type element takes its text directly. With a typed one, say a
            // string "abc" followed by a newline before the value closes, str is already "abc" and
            // chars holds just the newline; the scalar flag keeps that from overwriting it.
            if (f.v.kind == Value::text && !f.scalar) f.v.str = chars;
            // An empty stack means the outermost value has closed. The struct of a fault arrives
            // here too, which is how parseReply finds its faultString.
            if (stack.empty()) {
                result = std::move(f.v);
                haveResult = true;
            } else if (stack.back().member) {
                stack.back().v = std::move(f.v);
            } else if (stack.back().v.kind == Value::list) {
                stack.back().v.items.push_back(std::move(f.v));
            }
        } else if (std::strcmp(el, "member") == 0) {
            if (stack.empty() || !stack.back().member) return fail("a member closed out of place");
            Frame f = std::move(stack.back());
            stack.pop_back();
            if (stack.empty() || stack.back().v.kind != Value::map) return fail("a member outside a struct");
            // A name that occurs twice keeps its last value, and a member without a value is
            // stored as an empty text.
            stack.back().v.members[f.name] = std::move(f.v);
        } else if (!stack.empty() && !stack.back().member &&
                   (std::strcmp(el, "string") == 0 || std::strcmp(el, "int") == 0 || std::strcmp(el, "i4") == 0 ||
                    std::strcmp(el, "boolean") == 0 || std::strcmp(el, "double") == 0)) {
            stack.back().v.str = chars;
            stack.back().scalar = true;
        }
        chars.clear();
    }
    void fail(const char* why) {
        // Parsing goes on after an error, so the first message is kept; later ones may merely
        // follow from it.
        if (error.empty()) error = why;
    }
};

}  // namespace

const Value& Value::operator[](const std::string& key) const {
    const auto it = members.find(key);
    return it == members.end() ? kNone : it->second;
}

std::string requestText(const std::string& method, const std::vector<Value>& params) {
    std::string out = "<?xml version=\"1.0\"?>\n<methodCall><methodName>";
    putEscaped(&out, method);
    out += "</methodName><params>";
    for (const Value& p : params) {
        out += "<param>";
        putValue(&out, p);
        out += "</param>";
    }
    out += "</params></methodCall>\n";
    return out;
}

// The checks run from the outside in: well-formed XML, XML-RPC structure, a value at all, then a
// fault. *result is written only when all of them pass, so on failure it keeps what it held.
std::string parseReply(const std::string& xml, Value* result) {
    Reader reader;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return "out of memory";
    XML_SetUserData(parser, &reader);
    // Expat takes plain C function pointers, so these lambdas capture nothing and get the Reader
    // back through the user data set above.
    XML_SetElementHandler(
        parser, [](void* r, const XML_Char* el, const XML_Char**) { static_cast<Reader*>(r)->start(el); },
        [](void* r, const XML_Char* el) { static_cast<Reader*>(r)->end(el); });
    XML_SetCharacterDataHandler(parser, [](void* r, const XML_Char* s, int len) {
        // Expat may deliver one run of text in several pieces, hence append and not assign.
        static_cast<Reader*>(r)->chars.append(s, static_cast<size_t>(len));
    });
    const bool parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    std::string why;
    // The error code belongs to the parser, so it has to be read before the parser is freed.
    if (!parsed) why = std::string("a reply that is no XML: ") + XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    if (!why.empty()) return why;
    if (!reader.error.empty()) return "a reply that is no XML-RPC: " + reader.error;
    if (!reader.haveResult) return "a reply without a value";
    if (reader.fault) return "the hub refused: " + shown(reader.result["faultString"].str);
    *result = std::move(reader.result);
    return "";
}

std::string findHub(const char* sampHub, const char* home, Hub* hub) {
    std::string path;
    if (sampHub != nullptr && *sampHub != '\0') {
        std::string url = sampHub;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        if (url.rfind(kLockUrl, 0) != 0) return "SAMP_HUB \"" + shown(url) + "\" is no std-lockurl:";
        url = url.substr(std::strlen(kLockUrl));
        for (const char* prefix : {"file://localhost/", "file:///"}) {
            if (url.rfind(prefix, 0) == 0) path = "/" + url.substr(std::strlen(prefix));
        }
        if (path.empty()) return "SAMP_HUB's lock file \"" + shown(url) + "\" is no local file: URL";
    } else {
        if (home == nullptr || *home == '\0') return "no SAMP_HUB and no HOME to find the hub's lock file in";
        path = std::string(home) + "/.samp";
    }
    std::ifstream in(path);
    if (!in) return "no SAMP hub is running (no lock file " + shown(path) + "): start one (TOPCAT, Aladin, DS9)";
    std::string line, url;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Split at the first '=', so a value may itself contain one: "a=b=c" gives key "a" and
        // value "b=c". If a key is repeated, the last line wins.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "samp.secret") hub->secret = value;
        if (key == "samp.hub.xmlrpc.url") url = value;
    }
    if (hub->secret.empty() || url.empty()) return "the hub's lock file " + shown(path) + " names no secret or URL";
    // http://HOST:PORT/PATH, HOST on the loopback interface.
    if (url.rfind("http://", 0) != 0) return "the hub's URL " + shown(url) + " is no http: URL";
    std::string rest = url.substr(7);
    // For example "localhost:8080/rpc" has its slash at 14 and its colon at 9, giving path "/rpc",
    // host "localhost" and port 8080. Without a slash, the whole rest is the authority and the
    // path is "/".
    const size_t slash = rest.find('/');
    hub->path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string authority = rest.substr(0, slash);
    // The last colon, since an IPv6 host such as "[::1]" has colons of its own.
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos || colon + 1 == authority.size())
        return "the hub's URL " + shown(url) + " names no port";
    hub->host = authority.substr(0, colon);
    char* end = nullptr;
    const long port = std::strtol(authority.c_str() + colon + 1, &end, 10);
    // Trailing characters after the digits are refused, and a number too large for long is clamped
    // by strtol and so fails the range test.
    if (*end != '\0' || port < 1 || port > 65535) return "the hub's URL " + shown(url) + " names no port";
    hub->port = static_cast<int>(port);
    if (hub->host == "[::1]") hub->host = "::1";
    const bool loopback = hub->host == "localhost" || hub->host == "::1" || hub->host.rfind("127.", 0) == 0;
    if (!loopback) return "the hub's URL " + shown(url) + " is not on this machine's loopback interface";
    return "";
}

struct Client::Http {
    httplib::Client http;
    std::string path;
    Http(const Hub& hub, int timeoutSeconds) : http(hub.host, hub.port), path(hub.path) {
        http.set_connection_timeout(5);
        // The hub gets five seconds beyond the client's limit, 65 for a limit of 60, so that its
        // own timeout reply can arrive before the connection gives up. A timeout passed to
        // callAndWait should therefore not exceed the constructor's.
        http.set_read_timeout(timeoutSeconds + 5);
        http.set_write_timeout(5);
    }
};

// Registers first, because the private key in that reply must accompany every later call. The
// object exists even when *error is set, so the caller has to check it before use. If only the
// metadata call fails, the key is kept and the destructor still unregisters.
Client::Client(const Hub& hub, const std::string& name, int timeoutSeconds, std::string* error)
    : http_(std::make_unique<Http>(hub, timeoutSeconds)) {
    Value reply;
    *error = call("samp.hub.register", {Value(hub.secret)}, &reply);
    if (!error->empty()) return;
    privateKey_ = reply["samp.private-key"].str;
    if (privateKey_.empty()) {
        *error = "the hub gave no private key";
        return;
    }
    *error = call("samp.hub.declareMetadata",
                  {Value(privateKey_), Value::makeMap({{"samp.name", Value(name)},
                                                       {"samp.description.text",
                                                        Value("Guide Star Catalog fields")}})},
                  &reply);
}

Client::~Client() {
    // No key means that registration did not succeed, so there is nothing to undo.
    if (privateKey_.empty()) return;
    Value ignored;
    call("samp.hub.unregister", {Value(privateKey_)}, &ignored);
}

// Failures are told apart by layer: no HTTP response, a status other than 200, then whatever
// parseReply finds in the body.
std::string Client::call(const std::string& method, const std::vector<Value>& params, Value* result) {
    const httplib::Result res = http_->http.Post(http_->path, requestText(method, params), "text/xml");
    if (!res) return "the hub did not answer " + method + ": " + httplib::to_string(res.error());
    if (res->status != 200) return "the hub answered " + method + " with HTTP status " + std::to_string(res->status);
    return parseReply(res->body, result);
}

std::vector<std::string> Client::subscribed(const std::string& mtype, std::string* error) {
    Value reply;
    std::vector<std::string> ids;
    *error = call("samp.hub.getSubscribedClients", {Value(privateKey_), Value(mtype)}, &reply);
    // The reply maps client ids to subscription details, and only the ids are used, in sorted
    // order. After a failed call reply is still empty, and so is the list.
    for (const auto& [id, subscription] : reply.members) ids.push_back(id);
    return ids;
}

std::string Client::callAndWait(const std::string& recipient, const std::string& mtype,
                                const std::map<std::string, Value>& params, int timeoutSeconds) {
    const Value message =
        Value::makeMap({{"samp.mtype", Value(mtype)}, {"samp.params", Value::makeMap(params)}});
    Value reply;
    const std::string why = call("samp.hub.callAndWait",
                                 {Value(privateKey_), Value(recipient), message,
                                  Value(std::to_string(timeoutSeconds))},
                                 &reply);
    if (!why.empty()) return why;
    // Success of the call only means that the hub answered; the recipient's own outcome is in
    // samp.status. A reply without it reads as an empty text and counts as a failure.
    const std::string status = reply["samp.status"].str;
    if (status == "samp.ok" || status == "samp.warning") return "";
    const std::string text = reply["samp.error"]["samp.errortxt"].str;
    return "client " + shown(recipient) + " failed " + mtype + (text.empty() ? "" : ": " + shown(text));
}

}  // namespace samp
