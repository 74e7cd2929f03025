// sampclient.h - a SAMP client of the standard profile: the hub found
// through its lock file, XML-RPC calls over HTTP on the loopback interface
// (cpp-httplib for HTTP, expat for the replies).
#ifndef SAMPCLIENT_H
#define SAMPCLIENT_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace samp {

// An XML-RPC value: a string (ints and the other scalars kept as their
// text), a list or a map.
struct Value {
    enum Kind { text, list, map } kind = text;
    std::string str;
    std::vector<Value> items;
    std::map<std::string, Value> members;

    Value() = default;
    Value(const char* s) : str(s) {}
    Value(std::string s) : str(std::move(s)) {}
    static Value makeMap(std::map<std::string, Value> m) {
        Value v;
        v.kind = map;
        v.members = std::move(m);
        return v;
    }
    // The member key of a map, or an empty text.
    const Value& operator[](const std::string& key) const;
};

// Where the hub is: its secret and XML-RPC endpoint.
struct Hub {
    std::string secret;
    std::string host;  // a loopback address or "localhost"
    int port = 0;
    std::string path;
};

// Reads the lock file named by SAMP_HUB ("std-lockurl:file://...") or else
// $HOME/.samp into *hub. Returns "" or why no hub can be reached, one line.
std::string findHub(const char* sampHub, const char* home, Hub* hub);

// A registered client.
class Client {
public:
    // Registers with hub under name; the calls wait at most timeoutSeconds
    // for an answer. *error is "" or why it failed.
    Client(const Hub& hub, const std::string& name, int timeoutSeconds, std::string* error);
    ~Client();  // unregisters
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // samp.hub.getSubscribedClients: the ids of the clients subscribed to mtype.
    std::vector<std::string> subscribed(const std::string& mtype, std::string* error);
    // samp.hub.callAndWait to one recipient; "" once it replied with
    // samp.status ok or warning, else why not.
    std::string callAndWait(const std::string& recipient, const std::string& mtype,
                            const std::map<std::string, Value>& params, int timeoutSeconds);

private:
    // One XML-RPC call; "" and *result, or why it failed.
    std::string call(const std::string& method, const std::vector<Value>& params, Value* result);

    struct Http;
    std::unique_ptr<Http> http_;
    std::string privateKey_;
};

// The XML-RPC request of method with params.
std::string requestText(const std::string& method, const std::vector<Value>& params);
// Reads an XML-RPC reply: "" and *result, or the fault's or the parser's
// message.
std::string parseReply(const std::string& xml, Value* result);

}  // namespace samp

#endif
