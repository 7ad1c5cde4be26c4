#include "imagefiles/tiff/tiffmetadata.h"

#include "imagefiles/tiff/tiffclient.h"

namespace picunite::imagefiles::tiff {

namespace {

QByteArray tagBlock(TIFF *tiff, ttag_t tag, std::size_t cap)
{
    uint32_t count = 0;
    void *data = nullptr;
    if (!TIFFGetField(tiff, tag, &count, &data) || !data || count == 0 || count > cap)
        return {};
    return QByteArray(static_cast<const char *>(data), qsizetype(count));
}

} // namespace

Metadata tiffMetadata(RowInput &input)
{
    Metadata metadata;
    const std::unique_ptr<TiffClient> client = TiffClient::open(input);
    if (!client)
        return metadata;
    metadata.icc = tagBlock(client->tiff(), TIFFTAG_ICCPROFILE, MaxIccBytes);
    metadata.xmp = tagBlock(client->tiff(), TIFFTAG_XMLPACKET, MaxXmpBytes);
    return metadata;
}

} // namespace picunite::imagefiles::tiff
