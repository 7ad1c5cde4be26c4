#include "picturefile.h"

#include "formatguards.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace picunite {

namespace {

QString systemCause(int error)
{
    switch (error) {
    case ENOENT:
        return QStringLiteral("文件或文件夹不存在");
    case ENOTDIR:
        return QStringLiteral("路径中的某一级不是文件夹");
    case EACCES:
    case EPERM:
        return QStringLiteral("没有访问权限");
    case EISDIR:
        return QStringLiteral("这是一个文件夹，不是文件");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("磁盘空间不足");
    case EROFS:
        return QStringLiteral("文件系统是只读的");
    case ENAMETOOLONG:
        return QStringLiteral("文件名太长");
    case EIO:
        return QStringLiteral("读写设备时出错");
    default:
        return QStringLiteral("系统错误：%1").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
}

QString tooLargeCause(QSize size)
{
    return picunite::tooLargeCause(size.width(), size.height());
}

QString readerCause(const QImageReader &reader)
{
    switch (reader.error()) {
    case QImageReader::FileNotFoundError:
        return QStringLiteral("文件不存在");
    case QImageReader::DeviceError:
        return QStringLiteral("读取文件时出错");
    case QImageReader::UnsupportedFormatError:
        return QStringLiteral("不是可以识别的图片格式");
    case QImageReader::InvalidDataError:
        return QStringLiteral("图片数据已损坏或不完整");
    case QImageReader::UnknownError:
        break;
    }
    return QStringLiteral("无法读取图片数据");
}

// Room for the largest picture's 32-bit buffer plus the reader's own bookkeeping; the size check
// from the header refuses larger pictures before this limit is ever reached.
constexpr int ReaderAllocationLimitMiB = int(MaxPictureArea * 4 / (1024 * 1024)) + 1;

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    { }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// TGA carries no signature: Qt's ICO reader would claim its header. Only for a .tga name whose
// content no reader recognises with certainty does the suffix decide.
QByteArray formatFor(QIODevice &device, const QString &fileName)
{
    QByteArray guessed = QImageReader::imageFormat(&device);
    const bool tgaName = QFileInfo(fileName).suffix().compare(QLatin1String("tga"), Qt::CaseInsensitive) == 0;
    if (tgaName && (guessed.isEmpty() || guessed == "ico" || guessed == "cur"))
        return QByteArrayLiteral("tga");
    return guessed;
}

// A disk that fills up part-way through a write cuts that write short, which QFileDevice reports as
// WriteError, not ResourceError; only the retry's errno (ENOSPC, EDQUOT) tells the reason.
QString writeCause(const QFileDevice &file, int error, const QString &otherwise)
{
    if (file.error() == QFileDevice::ResourceError || error == ENOSPC || error == EDQUOT)
        return QStringLiteral("磁盘空间不足");
    switch (file.error()) {
    case QFileDevice::WriteError:
    case QFileDevice::RenameError:
        return QStringLiteral("写入文件时出错");
    default:
        return otherwise;
    }
}

} // namespace

QString tooLargeCause(qint64 width, qint64 height)
{
    return QStringLiteral("图片太大（%1 × %2 像素）；每边最多 %3 像素，总面积最多 %3 × %3 像素")
        .arg(width)
        .arg(height)
        .arg(MaxPictureSide);
}

bool fitsPictureLimits(QSize size)
{
    return size.width() >= 0 && size.height() >= 0 && size.width() <= MaxPictureSide && size.height() <= MaxPictureSide
        && qint64(size.width()) * size.height() <= MaxPictureArea;
}

LoadResult LoadPicture(const QString &fileName)
{
    if (fileName.isEmpty())
        return {nullptr, QStringLiteral("没有指定文件名")};

    // O_NONBLOCK: opening a FIFO must not wait for a writer. fstat on the opened descriptor decides,
    // so the file cannot be swapped between the check and the read.
    FileDescriptor fd(::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return {nullptr, systemCause(errno)};
    struct stat status
    { };
    if (::fstat(fd.get(), &status) != 0)
        return {nullptr, systemCause(errno)};
    if (S_ISDIR(status.st_mode))
        return {nullptr, QStringLiteral("这是一个文件夹，不是图片文件")};
    if (!S_ISREG(status.st_mode))
        return {nullptr, QStringLiteral("不是普通文件（设备、管道或套接字）")};
    if (status.st_size == 0)
        return {nullptr, QStringLiteral("文件是空的")};
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return {nullptr, QStringLiteral("无法打开文件")};
    fd.release();
    return LoadPictureFrom(file, status.st_size, fileName);
}

LoadResult LoadPictureFrom(QIODevice &file, qint64 fileSize, const QString &fileName)
{
    const QByteArray format = formatFor(file, fileName);
    if (const QString refused = checkBeforeDecoding(file, fileSize, format); !refused.isEmpty())
        return {nullptr, refused};
    if (format == "bmp") {
        if (std::optional<DecodedImage> decoded = decodeBmpOurselves(file, fileSize)) {
            if (decoded->image.isNull())
                return {nullptr, decoded->cause};
            return {makePicture(std::move(decoded->image)), {}};
        }
    }
    if (!file.seek(0))
        return {nullptr, QStringLiteral("读取文件时出错")};

    // The limit is process-wide; set once, so that loads on several threads do not race on it.
    static const bool limitSet = [] {
        QImageReader::setAllocationLimit(ReaderAllocationLimitMiB);
        return true;
    }();
    Q_UNUSED(limitSet);
    QImageReader reader(&file, format);
    reader.setAutoTransform(true);
    if (const QSize declared = reader.size(); declared.isValid() && !fitsPictureLimits(declared))
        return {nullptr, tooLargeCause(declared)};

    QImage image;
    if (!reader.read(&image))
        return {nullptr, readerCause(reader)};
    // Some readers (MNG) report success for a stream that holds no frame.
    if (image.isNull())
        return {nullptr, QStringLiteral("图片数据已损坏或不完整")};
    if (!fitsPictureLimits(image.size()))
        return {nullptr, tooLargeCause(image.size())};
    PictureRef picture = makePicture(std::move(image));
    if (picture->isEmpty())
        return {nullptr, QStringLiteral("内存不足，无法容纳这张图片")};
    return {std::move(picture), {}};
}

namespace {

void putLe16(uchar *at, quint16 value)
{
    qToLittleEndian(value, at);
}

void putLe32(uchar *at, quint32 value)
{
    qToLittleEndian(value, at);
}

// The 24-bit BMP that Qt's writer makes of an RGB32 or ARGB32 image, to the byte (BITMAPFILEHEADER,
// a 40-byte BITMAPINFOHEADER, rows bottom-up padded to 4 bytes, alpha dropped), written by whole
// rows, a quarter mebibyte at a time (it stays in the cache), instead of a row at a time.
bool writeBmp24(const QImage &image, QIODevice &device)
{
    const int width = image.width();
    const int height = image.height();
    const qint64 rowBytes = (qint64(width) * 24 + 31) / 32 * 4;
    const qint64 pixelBytes = rowBytes * height;
    if (14 + 40 + pixelBytes > qint64(std::numeric_limits<quint32>::max()))
        return false;

    uchar head[14 + 40] = {};
    head[0] = 'B';
    head[1] = 'M';
    putLe32(head + 2, quint32(14 + 40 + pixelBytes));
    putLe32(head + 10, 14 + 40);
    putLe32(head + 14, 40);
    putLe32(head + 18, quint32(width));
    putLe32(head + 22, quint32(height));
    putLe16(head + 26, 1);
    putLe16(head + 28, 24);
    putLe32(head + 34, quint32(pixelBytes));
    putLe32(head + 38, quint32(image.dotsPerMeterX() ? image.dotsPerMeterX() : 2834));
    putLe32(head + 42, quint32(image.dotsPerMeterY() ? image.dotsPerMeterY() : 2834));
    if (device.write(reinterpret_cast<const char *>(head), sizeof head) != qint64(sizeof head))
        return false;

    const int rowsPerWrite
        = int(std::clamp<qint64>((256 << 10) / std::max<qint64>(rowBytes, 1), 1, std::max(height, 1)));
    std::vector<uchar> buffer(std::size_t(rowBytes * rowsPerWrite), 0);
    for (int done = 0; done < height;) {
        const int rows = std::min(rowsPerWrite, height - done);
        for (int i = 0; i < rows; ++i, ++done) {
            const auto *in = reinterpret_cast<const quint32 *>(image.constScanLine(height - 1 - done));
            uchar *out = buffer.data() + rowBytes * i;
            int x = 0;
            // Four pixels B G R A into three words B G R B | G R B G | R B G R.
            for (; x + 4 <= width; x += 4, out += 12) {
                const quint32 p0 = in[x], p1 = in[x + 1], p2 = in[x + 2], p3 = in[x + 3];
                // Stored one by one: an array assembled on the stack and copied at once stalls on
                // store forwarding.
                const quint32 w0 = (p0 & 0xFFFFFFu) | (p1 << 24);
                const quint32 w1 = ((p1 >> 8) & 0xFFFFu) | (p2 << 16);
                const quint32 w2 = ((p2 >> 16) & 0xFFu) | (p3 << 8);
                std::memcpy(out, &w0, 4);
                std::memcpy(out + 4, &w1, 4);
                std::memcpy(out + 8, &w2, 4);
            }
            for (; x < width; ++x, out += 3) {
                const quint32 pixel = in[x];
                out[0] = uchar(pixel);
                out[1] = uchar(pixel >> 8);
                out[2] = uchar(pixel >> 16);
            }
        }
        const qint64 bytes = rowBytes * rows;
        if (device.write(reinterpret_cast<const char *>(buffer.data()), bytes) != bytes)
            return false;
    }
    return true;
}

} // namespace

SaveResult writeImage(const QImage &image, QIODevice &device, const QByteArray &format)
{
    if (format == "bmp" && (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32)) {
        if (!writeBmp24(image, device))
            return {QStringLiteral("写入文件时出错")};
        return {};
    }
    QImageWriter writer(&device, format);
    if (!writer.write(image))
        return {QStringLiteral("写入文件时出错")};
    return {};
}

SaveResult SavePicture(const QImage &image, const QString &fileName, const QByteArray &format)
{
    if (fileName.isEmpty())
        return {QStringLiteral("没有指定文件名")};
    const QFileInfo info(fileName);
    if (info.isDir())
        return {QStringLiteral("这是一个文件夹，不是文件")};
    if (!info.absoluteDir().exists())
        return {QStringLiteral("所在的文件夹不存在")};

    QSaveFile file(fileName);
    // The fallback would write straight into the existing file, which a full disk then destroys.
    file.setDirectWriteFallback(false);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        return {errno ? systemCause(errno) : QStringLiteral("无法创建文件")};
    errno = 0;
    if (SaveResult written = writeImage(image, file, format); !written) {
        const QString cause = writeCause(file, errno, written.cause);
        file.cancelWriting();
        return {cause};
    }
    errno = 0;
    if (!file.commit()) {
        const int error = errno;
        return {writeCause(file, error, QStringLiteral("写入文件时出错"))};
    }
    return {};
}

} // namespace picunite
