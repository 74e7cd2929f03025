// stream.cpp - the benchmark's embedding program: fetches one field through
// the library and prints the number of stars, to compare the memory of the
// streaming call with the array fetch.
//
//   starhaul_stream each|array DISC CACHE RA DEC FOV MAG
//
// DISC or CACHE "-" disables it; RA, Dec and FOV in degrees. "each" streams
// the stars (keeping the brightest magnitude seen, so each record is read),
// "array" collects them with GSCFetch.
#include <starhaul/gsc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Brightest {
    int mag100 = 32767;
};

int take(const SkyObject* star, void* ctx) {
    auto* b = static_cast<Brightest*>(ctx);
    if (star->mag100 < b->mag100) b->mag100 = star->mag100;
    return 0;
}

const char* source(const char* word) { return std::strcmp(word, "-") == 0 ? nullptr : word; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 || (std::strcmp(argv[1], "each") != 0 && std::strcmp(argv[1], "array") != 0)) {
        std::fprintf(stderr, "usage: starhaul_stream each|array DISC CACHE RA DEC FOV MAG\n");
        return 2;
    }
    const double rad = 3.141592653589793 / 180;
    const double ra = std::atof(argv[4]) * rad, dec = std::atof(argv[5]) * rad;
    const double fov = std::atof(argv[6]) * rad, mag = std::atof(argv[7]);
    char msg[GSC_MSGLEN];
    int n = GSCSetup(source(argv[2]), source(argv[3]), msg);
    if (n == 0) {
        if (argv[1][0] == 'e') {
            Brightest b;
            n = GSCFetchEach(ra, dec, fov, mag, take, &b, msg);
        } else {
            SkyObject* stars = nullptr;
            n = GSCFetch(ra, dec, fov, mag, &stars, 0, msg);
            std::free(stars);
        }
    }
    if (n < 0) {
        std::fprintf(stderr, "%s\n", msg);
        return 1;
    }
    std::printf("%d\n", n);
    return 0;
}
