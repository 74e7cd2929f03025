// samp.cpp - starhaul-samp, what `starhaul --samp` runs once its table is
// written: registers with the SAMP hub, hands the table to every client that
// takes tables (table.load.votable) and the field's centre to every client
// that takes positions (coord.pointAt.sky), each call waiting for the
// client's reply, and unregisters. A program of its own, so that the field
// command starts without the HTTP library.
//
//   starhaul-samp FILE RA DEC NAME
//
// FILE an absolute path, RA and DEC in degrees. Exit status 0, or 1 after
// one line "starhaul: --samp: ..." on stderr.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sampclient.h"

namespace {

constexpr int kReplySeconds = 60;  // the longest a client may take to load the table

int fail(const std::string& why) {
    std::fprintf(stderr, "starhaul: --samp: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || argv[1][0] != '/') return fail("usage: starhaul-samp /FILE RA DEC NAME");
    samp::Hub hub;
    std::string why = samp::findHub(std::getenv("SAMP_HUB"), std::getenv("HOME"), &hub);
    if (!why.empty()) return fail(why);
    samp::Client client(hub, "starhaul", kReplySeconds, &why);
    if (!why.empty()) return fail(why);

    const std::string url = std::string("file://localhost") + argv[1];
    struct Send {
        const char* mtype;
        std::map<std::string, samp::Value> params;
    } const sends[] = {
        {"table.load.votable", {{"url", url}, {"table-id", argv[4]}, {"name", argv[4]}}},
        {"coord.pointAt.sky", {{"ra", argv[2]}, {"dec", argv[3]}}},
    };
    int tables = 0;
    for (const Send& s : sends) {
        const std::vector<std::string> ids = client.subscribed(s.mtype, &why);
        if (!why.empty()) return fail(why);
        for (const std::string& id : ids) {
            why = client.callAndWait(id, s.mtype, s.params, kReplySeconds);
            if (!why.empty()) return fail(why);
        }
        if (s.mtype == sends[0].mtype) tables = static_cast<int>(ids.size());
    }
    if (tables == 0) std::fprintf(stderr, "starhaul: --samp: no client of the hub takes tables\n");
    return 0;
}
