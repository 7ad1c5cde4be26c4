// picunite-decode: the decoding process that picunite and picunite-cli start (sandbox/sandbox.h).
// Not for people to run: it serves its parent on descriptor 3.

#include "imagefiles/sandbox/sandbox.h"

int main(int argc, char **argv)
{
    return picunite::imagefiles::sandbox::decoderMain(argc, argv, picunite::imagefiles::sandbox::standardHooks());
}
