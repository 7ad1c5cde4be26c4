#pragma once

#include <QString>
#include <QtGlobal>

// Every reason the picture-file layer gives for a refusal, in one place. The texts are the
// window's (Simplified Chinese); the command line translates them through its catalogue.
namespace picunite::imagefiles::causes {

QString noName();
QString system(int error); // an errno, named
QString isFolder();
QString notRegularFile();
QString emptyFile();

QString unrecognised(); // not a format on our list
QString unsupportedVariant(); // a kind of a listed format that we do not read
QString moduleMissing(); // the module that reads HEIF, AVIF and JPEG XL is not installed
QString moduleStale(); // that module is of another build, with another interface
QString truncated(); // the file ends before its picture data does
QString damaged(); // the picture data contradicts itself
QString badHeader();
QString tooLarge(qint64 width, qint64 height, qint64 maxSide);
QString outOfMemory();
QString tooManyScans(int limit);

QString writeFailed();
QString diskFull();
QString folderMissing();
QString outputNotRegular();
QString symlinkLoop();
QString nameTooLong();
QString tooLargeForBmp();

} // namespace picunite::imagefiles::causes
