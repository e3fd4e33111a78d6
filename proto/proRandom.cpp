// Random bytes of the protocol's records.
#include "proto/proRandom.h"

#include "plat/random.h"

int PRO_RandomFill(unsigned char* p, int n, int nMax) {
    if (n <= 0) return 0;
    if (nMax < 1 || nMax > 255) return 1;
    // Rejection keeps every value equally likely: raw bytes of the largest
    // multiple of nMax below 256 are taken, the rest drawn again.
    const unsigned limit = 256 / nMax * nMax;
    unsigned char pool[64];
    int have = 0, used = 0, done = 0;
    while (done < n) {
        if (used == have) {
            if (plat::RandomBytes(pool, sizeof(pool))) return 1;
            have = sizeof(pool);
            used = 0;
        }
        unsigned b = pool[used++];
        if (b < limit) p[done++] = static_cast<unsigned char>(b % nMax + 1);
    }
    return 0;
}
