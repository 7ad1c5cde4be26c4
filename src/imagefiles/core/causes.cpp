/*
 * Builds the layer's refusals, each an identity paired with a sentence, and maps identities to
 * their stable ASCII names. Fixed sentences go through text(); those with figures are translated
 * first and filled in afterwards, so that the catalogue holds one entry for all values. system()
 * and outOfResources() sort an errno into one of these causes, calling the plain functions where a
 * condition has one, so that it reads the same wherever it was met. Nothing here keeps state, and
 * a sentence is settled when its cause is made: a later change of language does not reach it.
 */
#include "imagefiles/core/causes.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>

namespace picunite::imagefiles::causes {

namespace {

// The Chinese text is itself the lookup key, together with the context string: changing either
// without the catalogue loses the translation, and Qt then gives back the source text.
QString translated(const char *source)
{
    return QCoreApplication::translate("picunite::causes", source);
}

Cause text(Cause::Id id, const char *source)
{
    return {id, translated(source)};
}

} // namespace

Cause noName()
{
    return text(Cause::NoName, "没有指定文件名");
}

// Takes the errno as a value, so a caller has to save it before another library call can overwrite
// it.
Cause system(int error)
{
    switch (error) {
    case ENOENT:
        return text(Cause::NotFound, "文件或文件夹不存在");
    case ENOTDIR:
        return text(Cause::NotAFolder, "路径中的某一级不是文件夹");
    case EACCES:
    case EPERM:
        return text(Cause::AccessDenied, "没有访问权限");
    case EISDIR:
        return isFolder();
    case ENOSPC:
#ifdef EDQUOT
    // A used-up quota is told as a full disk. Not every platform defines this errno, nor ELOOP
    // below, hence the guards.
    case EDQUOT:
#endif
        return diskFull();
    case EROFS:
        return text(Cause::ReadOnlyFileSystem, "文件系统是只读的");
    case ENAMETOOLONG:
        return nameTooLong();
#ifdef ELOOP
    case ELOOP:
        return symlinkLoop();
#endif
    case EIO:
        return text(Cause::DeviceError, "读写设备时出错");
    case ENOMEM:
        return outOfMemory();
    case EMFILE:
    case ENFILE:
        return tooManyOpenFiles();
    default:
        // Any errno not listed above, 0 included, ends here. The number itself is not kept, only
        // the C library's words for it, which come in the locale's encoding.
        return {Cause::SystemError, translated("系统错误：%1").arg(QString::fromLocal8Bit(std::strerror(error)))};
    }
}

Cause outOfResources(int error)
{
    // Only fit for failures to obtain a resource: EAGAIN from starting a thread becomes out of
    // memory here, while system() would report it as a system error.
    return error == EMFILE || error == ENFILE ? tooManyOpenFiles() : outOfMemory();
}

Cause tooManyOpenFiles()
{
    return text(Cause::TooManyOpenFiles, "打开的文件太多（已达到文件描述符的上限）");
}

Cause isFolder()
{
    return text(Cause::IsFolder, "这是一个文件夹，不是文件");
}

Cause notRegularFile()
{
    return text(Cause::NotRegularFile, "不是普通文件（设备、管道或套接字）");
}

Cause emptyFile()
{
    return text(Cause::EmptyFile, "文件是空的");
}

Cause unrecognised()
{
    return text(Cause::Unrecognised, "不是可以识别的图片格式");
}

Cause unsupportedVariant()
{
    return text(Cause::UnsupportedVariant, "不支持这种图片格式的变体");
}

Cause moduleMissing()
{
    return text(Cause::ModuleMissing, "读取这种图片格式的组件（picunite-modern.so）没有安装");
}

Cause moduleStale()
{
    return text(Cause::ModuleStale, "读取这种图片格式的组件（picunite-modern.so）与本程序的版本不符");
}

Cause truncated()
{
    return text(Cause::Truncated, "图片数据不完整（文件被截断或已损坏）");
}

Cause damaged()
{
    return text(Cause::Damaged, "图片数据已损坏");
}

Cause badHeader()
{
    return text(Cause::BadHeader, "图片文件头已损坏");
}

Cause tooLarge(qint64 width, qint64 height, qint64 maxSide)
{
    // Each arg() fills every place of the lowest marker left, so the order of the calls matters
    // and one maxSide serves all three %3. With 70000, 100 and 30000 the text names 70000 × 100,
    // then 30000 three times.
    return {Cause::TooLarge,
        translated("图片太大（%1 × %2 像素）；每边最多 %3 像素，总面积最多 %3 × %3 像素")
            .arg(width)
            .arg(height)
            .arg(maxSide)};
}

Cause outOfMemory()
{
    return text(Cause::OutOfMemory, "内存不足，无法容纳这张图片");
}

Cause tooManyScans(int limit)
{
    return {Cause::TooManyScans, translated("JPEG 图片的扫描次数过多（超过 %1 次），解码会非常缓慢").arg(limit)};
}

Cause tooMuchWork()
{
    return text(Cause::TooMuchWork, "解码这张图片所需的工作量远远超出其尺寸应有的程度");
}

Cause writeFailed()
{
    return text(Cause::WriteFailed, "写入文件时出错");
}

Cause diskFull()
{
    return text(Cause::DiskFull, "磁盘空间不足");
}

Cause folderMissing()
{
    return text(Cause::FolderMissing, "所在的文件夹不存在");
}

// Kept apart from notRegularFile, whose sentence is about the file itself: this one says that the
// name to be written is already taken by something a picture must not replace.
Cause outputNotRegular()
{
    return text(Cause::OutputNotRegular, "已有同名的设备、管道或其他特殊文件，不能用图片替换它");
}

Cause symlinkLoop()
{
    return text(Cause::SymlinkLoop, "符号链接构成了循环");
}

Cause nameTooLong()
{
    return text(Cause::NameTooLong, "文件名太长");
}

Cause tooLargeForBmp()
{
    // The sentence states the 32-bit size limit that fitsBmp tests, so a change to one needs the
    // other.
    return text(Cause::TooLargeForBmp, "结果超过 4 GiB，BMP 文件无法记录这么大的尺寸；请用 PNG 或 TIFF 格式（-f png）");
}

Cause replacesInput()
{
    return text(Cause::ReplacesInput, "输出文件就是一个输入文件，不能覆盖它");
}

Cause decoderFailed()
{
    return text(Cause::DecoderFailed, "解码器出错（图片文件可能有害）");
}

Cause decoderTimedOut()
{
    return text(Cause::DecoderTimedOut, "解码超时（图片文件可能有害）");
}

Cause decoderMissing()
{
    return text(Cause::DecoderMissing,
        "找不到解码程序 picunite-decode：请安装 picunite 软件包；或设 PICUNITE_SANDBOX=off，在本进程中不加隔离地解码");
}

Cause decoderNotStarted(int error)
{
    // 0 means there is no errno to tell; strerror(0) would put a message of success between the
    // brackets, so a dash stands there.
    const QString detail = error ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("-");
    return {Cause::DecoderNotStarted, translated("无法启动解码进程（%1）").arg(detail)};
}

// The words arrive complete, with their figures in place, so they are neither looked up in the
// catalogue nor run through arg(): a % in them stays as it is.
Cause relayed(Cause::Id id, const QString &sanitisedWords)
{
    return {id, sanitisedWords};
}

Cause confinementRefused(const QString &detail)
{
    return {Cause::ConfinementRefused,
        translated("内核不允许隔离解码进程（%1）；设 PICUNITE_SANDBOX=off 可在本进程中不加隔离地解码").arg(detail)};
}

} // namespace picunite::imagefiles::causes

namespace picunite::imagefiles {

// No default: an identity added without its name fails the build (-Wswitch).
const char *Cause::causeName(Id id)
{
    // Programs compare these strings, so one that is reworded breaks them, while the order of the
    // cases is free.
    switch (id) {
    case None:
        return "";
    case Other:
        return "other";
    case NoName:
        return "no_name";
    case NotFound:
        return "not_found";
    case NotAFolder:
        return "not_a_folder";
    case AccessDenied:
        return "access_denied";
    case IsFolder:
        return "is_folder";
    case NotRegularFile:
        return "not_regular_file";
    case EmptyFile:
        return "empty_file";
    case ReadOnlyFileSystem:
        return "read_only_file_system";
    case NameTooLong:
        return "name_too_long";
    case SymlinkLoop:
        return "symlink_loop";
    case DeviceError:
        return "device_error";
    case SystemError:
        return "system_error";
    case TooManyOpenFiles:
        return "too_many_open_files";
    case Unrecognised:
        return "unrecognised";
    case UnsupportedVariant:
        return "unsupported_variant";
    case ModuleMissing:
        return "module_missing";
    case Truncated:
        return "truncated";
    case Damaged:
        return "damaged";
    case BadHeader:
        return "bad_header";
    case TooLarge:
        return "too_large";
    case OutOfMemory:
        return "out_of_memory";
    case TooManyScans:
        return "too_many_scans";
    case ModuleStale:
        return "module_stale";
    case TooMuchWork:
        return "too_much_work";
    case WriteFailed:
        return "write_failed";
    case DiskFull:
        return "disk_full";
    case FolderMissing:
        return "folder_missing";
    case OutputNotRegular:
        return "output_not_regular";
    case TooLargeForBmp:
        return "too_large_for_bmp";
    case ReplacesInput:
        return "replaces_input";
    case DecoderFailed:
        return "decoder_failed";
    case DecoderTimedOut:
        return "decoder_timed_out";
    case DecoderMissing:
        return "decoder_missing";
    case ConfinementRefused:
        return "confinement_refused";
    case DecoderNotStarted:
        return "decoder_not_started";
    }
    // Reached only by a value that is no enumerator, which a cast from a plain number can produce;
    // it gets the same name as Other.
    return "other";
}

} // namespace picunite::imagefiles
