#pragma once

#include "imagefiles/sandbox/protocol.h"
#include "imagefiles/sandbox/sandbox.h"

#include "imagefiles/core/metadata.h"

// The decoding side: a template that sets itself up once and forks one decoding process for each
// request (templatemain.cpp), and what such a process does with its one request (child.cpp).
namespace picunite::imagefiles::sandbox {

// Where each metadata block goes in the area the program hands over with a request.
inline constexpr std::size_t ExifOffset = 0;
inline constexpr std::size_t IccOffset = MaxExifBytes;
inline constexpr std::size_t XmpOffset = MaxExifBytes + MaxIccBytes;
inline constexpr std::size_t MetadataAreaBytes = MaxExifBytes + MaxIccBytes + MaxXmpBytes;

// Serves the one request that comes on `socket`, as request `request`, then returns the process's
// exit status (0, or BreachExitCode when its filter refused a call).
int decodeOneRequest(int socket, std::uint32_t request, const DecoderHooks &hooks, bool modernLoaded);

// The socket of the request this process serves, and the request's id (for the tests' stand-in,
// which plays foul on them).
int requestSocket();
std::uint32_t requestNumber();

} // namespace picunite::imagefiles::sandbox
