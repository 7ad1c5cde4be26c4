#pragma once

#include "bytes.h"
#include "imagefile.h"

// One reader per format, each in its own file, each bounding every position and size it reads
// from the file before it allocates or writes. They all give RGB32 or straight ARGB32.
namespace picunite::imagefiles {

ReadResult readBmp(Bytes file, const ReadOptions &options); // bmpread.cpp
ReadResult readPng(Bytes file, const ReadOptions &options); // png.cpp
ReadResult readJpeg(Bytes file, const ReadOptions &options); // jpeg.cpp
ReadResult readWebp(Bytes file, const ReadOptions &options); // webp.cpp
ReadResult readTga(Bytes file, const ReadOptions &options); // tga.cpp
ReadResult readTiff(Bytes file, const ReadOptions &options); // tiff.cpp (Qt's reader for most kinds)
ReadResult readPnm(Bytes file, const ReadOptions &options); // pnm.cpp
// GIF, TIFF, ICO/CUR, XBM, XPM through Qt's readers, with our guards (qtformats.cpp).
ReadResult readWithQt(Bytes file, const char *format, const ReadOptions &options);
ReadResult readHeif(Bytes file, const ReadOptions &options); // heif.cpp
ReadResult readAvif(Bytes file, const ReadOptions &options); // avif.cpp
ReadResult readJxl(Bytes file, const ReadOptions &options); // jxl.cpp

} // namespace picunite::imagefiles
