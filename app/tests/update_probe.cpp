// A stand-in of the velmio executable for the replacement tests, built twice
// (PROBE_VERSION "v1" and "v2"): it says its version and pid, applies the
// pending updates of $VELMIO_HOME with the key in $PROBE_PUBKEY, and when
// its own file was replaced starts the new image in its place. "/crash"
// ends at once with 0, as velmio's crash tool does for a missing file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Update.h"

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "/crash") == 0) return 0;
    printf("%s %d\n", PROBE_VERSION, static_cast<int>(getpid()));
    fflush(stdout);
    const char* pem = getenv("PROBE_PUBKEY");
    SetUpdatePublicKeyForTest(pem ? pem : "");
    ApplyPendingUpdates();
    if (UpdateRestartRequested()) ExecUpdatedSelf();
    return 0;
}
