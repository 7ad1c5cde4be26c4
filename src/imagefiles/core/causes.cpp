#include "core/causes.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>

namespace picunite::imagefiles::causes {

namespace {

QString text(const char *source)
{
    return QCoreApplication::translate("picunite::causes", source);
}

} // namespace

QString noName()
{
    return text("没有指定文件名");
}

QString system(int error)
{
    switch (error) {
    case ENOENT:
        return text("文件或文件夹不存在");
    case ENOTDIR:
        return text("路径中的某一级不是文件夹");
    case EACCES:
    case EPERM:
        return text("没有访问权限");
    case EISDIR:
        return isFolder();
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return diskFull();
    case EROFS:
        return text("文件系统是只读的");
    case ENAMETOOLONG:
        return nameTooLong();
#ifdef ELOOP
    case ELOOP:
        return symlinkLoop();
#endif
    case EIO:
        return text("读写设备时出错");
    case ENOMEM:
        return outOfMemory();
    default:
        return text("系统错误：%1").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
}

QString isFolder()
{
    return text("这是一个文件夹，不是文件");
}

QString notRegularFile()
{
    return text("不是普通文件（设备、管道或套接字）");
}

QString emptyFile()
{
    return text("文件是空的");
}

QString unrecognised()
{
    return text("不是可以识别的图片格式");
}

QString unsupportedVariant()
{
    return text("不支持这种图片格式的变体");
}

QString moduleMissing()
{
    return text("读取这种图片格式的组件（picunite-modern.so）没有安装");
}

QString moduleStale()
{
    return text("读取这种图片格式的组件（picunite-modern.so）与本程序的版本不符");
}

QString truncated()
{
    return text("图片数据不完整（文件被截断或已损坏）");
}

QString damaged()
{
    return text("图片数据已损坏");
}

QString badHeader()
{
    return text("图片文件头已损坏");
}

QString tooLarge(qint64 width, qint64 height, qint64 maxSide)
{
    return text("图片太大（%1 × %2 像素）；每边最多 %3 像素，总面积最多 %3 × %3 像素")
        .arg(width)
        .arg(height)
        .arg(maxSide);
}

QString outOfMemory()
{
    return text("内存不足，无法容纳这张图片");
}

QString tooManyScans(int limit)
{
    return text("JPEG 图片的扫描次数过多（超过 %1 次），解码会非常缓慢").arg(limit);
}

QString writeFailed()
{
    return text("写入文件时出错");
}

QString diskFull()
{
    return text("磁盘空间不足");
}

QString folderMissing()
{
    return text("所在的文件夹不存在");
}

QString outputNotRegular()
{
    return text("已有同名的设备、管道或其他特殊文件，不能用图片替换它");
}

QString symlinkLoop()
{
    return text("符号链接构成了循环");
}

QString nameTooLong()
{
    return text("文件名太长");
}

QString tooLargeForBmp()
{
    return text("结果超过 4 GiB，BMP 文件无法记录这么大的尺寸；请用 PNG 或 TIFF 格式（-f png）");
}

} // namespace picunite::imagefiles::causes
