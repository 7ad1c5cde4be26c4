/*
 * Lets libtiff read a TIFF from a RowInput through callbacks. open() hands libtiff the client's
 * own address as the handle, so the client lives on the heap and read, seek and size find its
 * input and position there. The destructor closes the TIFF, while closeNothing leaves the input to
 * its owner.
 */
#include "imagefiles/tiff/tiffclient.h"

#include <algorithm>
#include <cstdarg>

namespace picunite::imagefiles::tiff {

namespace {

tsize_t writeNothing(thandle_t, tdata_t, tsize_t)
{
    return -1;
}

} // namespace

int closeNothing(thandle_t)
{
    return 0;
}

int mapNothing(thandle_t, tdata_t *, toff_t *)
{
    return 0;
}

void unmapNothing(thandle_t, tdata_t, toff_t) { }

// Returning 1 keeps the message from libtiff's process-wide handlers too.
int dropMessage(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

tsize_t TiffClient::read(thandle_t handle, tdata_t into, tsize_t count)
{
    auto *client = static_cast<TiffClient *>(handle);
    const quint64 size = client->m_input.size();
    if (count < 0 || client->m_at >= size)
        return 0;
    // A read across the end is cut short: at 990 of 1000 bytes, a request for 64 gives 10.
    const quint64 n = std::min<quint64>(quint64(count), size - client->m_at);
    if (!client->m_input.readAt(client->m_at, into, std::size_t(n)))
        return -1;
    client->m_at += n;
    return tsize_t(n);
}

toff_t TiffClient::seek(thandle_t handle, toff_t offset, int whence)
{
    auto *client = static_cast<TiffClient *>(handle);
    // From position 100, a step of -20 arrives as 2^64 - 20, and the unsigned sum wraps to 80.
    const quint64 base = whence == SEEK_CUR ? client->m_at : whence == SEEK_END ? client->m_input.size() : 0;
    // A negative relative offset comes as its two's complement; a position past the end reads nothing.
    client->m_at = base + quint64(offset);
    return toff_t(client->m_at);
}

toff_t TiffClient::size(thandle_t handle)
{
    return toff_t(static_cast<TiffClient *>(handle)->m_input.size());
}

std::unique_ptr<TiffClient> TiffClient::open(RowInput &input)
{
    std::unique_ptr<TiffClient> client(new TiffClient(input));
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options)
        return {};
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, MaxAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, dropMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropMessage, nullptr);
    // The "m" turns memory mapping off, so libtiff fetches its bytes through read and seek.
    client->m_tiff = TIFFClientOpenExt(
        "picture", "rm", client.get(), read, writeNothing, seek, closeNothing, size, mapNothing, unmapNothing, options);
    TIFFOpenOptionsFree(options);
    // The client is destroyed here with m_tiff null, which its destructor checks before closing.
    if (!client->m_tiff)
        return {};
    return client;
}

TiffClient::~TiffClient()
{
    if (m_tiff)
        TIFFClose(m_tiff);
}

} // namespace picunite::imagefiles::tiff
