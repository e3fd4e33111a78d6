// Random bytes of the protocol's records, from the kernel's random source.
#pragma once

// Fills n bytes with values uniform over 1..nMax (nMax 1 to 255). 0, or 1
// when the random source fails.
int PRO_RandomFill(unsigned char* p, int n, int nMax);
