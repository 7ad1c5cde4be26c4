<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>picunite::causes</name>
    <message>
        <source>没有指定文件名</source>
        <translation>no file name given</translation>
    </message>
    <message>
        <source>文件或文件夹不存在</source>
        <translation>no such file or folder</translation>
    </message>
    <message>
        <source>路径中的某一级不是文件夹</source>
        <translation>a part of the path is not a folder</translation>
    </message>
    <message>
        <source>没有访问权限</source>
        <translation>permission denied</translation>
    </message>
    <message>
        <source>文件系统是只读的</source>
        <translation>the file system is read-only</translation>
    </message>
    <message>
        <source>读写设备时出错</source>
        <translation>input/output error on the device</translation>
    </message>
    <message>
        <source>系统错误：%1</source>
        <translation>system error: %1</translation>
    </message>
    <message>
        <source>这是一个文件夹，不是文件</source>
        <translation>it is a folder, not a file</translation>
    </message>
    <message>
        <source>不是普通文件（设备、管道或套接字）</source>
        <translation>not a regular file (a device, pipe or socket)</translation>
    </message>
    <message>
        <source>文件是空的</source>
        <translation>the file is empty</translation>
    </message>
    <message>
        <source>不是可以识别的图片格式</source>
        <translation>not a recognised picture format</translation>
    </message>
    <message>
        <source>不支持这种图片格式的变体</source>
        <translation>this variant of the picture format is not supported</translation>
    </message>
    <message>
        <source>读取这种图片格式的组件（picunite-modern.so）没有安装</source>
        <translation>the part that reads this picture format (picunite-modern.so) is not installed</translation>
    </message>
    <message>
        <source>读取这种图片格式的组件（picunite-modern.so）与本程序的版本不符</source>
        <translation>the part that reads this picture format (picunite-modern.so) is of another version than this program</translation>
    </message>
    <message>
        <source>图片数据不完整（文件被截断或已损坏）</source>
        <translation>the picture data is incomplete (the file is cut short or damaged)</translation>
    </message>
    <message>
        <source>图片数据已损坏</source>
        <translation>the picture data is damaged</translation>
    </message>
    <message>
        <source>图片文件头已损坏</source>
        <translation>the picture file&apos;s header is damaged</translation>
    </message>
    <message>
        <source>图片太大（%1 × %2 像素）；每边最多 %3 像素，总面积最多 %3 × %3 像素</source>
        <translation>the picture is too large (%1 × %2 pixels); at most %3 pixels a side and %3 × %3 pixels in area</translation>
    </message>
    <message>
        <source>内存不足，无法容纳这张图片</source>
        <translation>not enough memory to hold this picture</translation>
    </message>
    <message>
        <source>JPEG 图片的扫描次数过多（超过 %1 次），解码会非常缓慢</source>
        <translation>the JPEG picture has too many scans (over %1); decoding it would be very slow</translation>
    </message>
    <message>
        <source>解码这张图片所需的工作量远远超出其尺寸应有的程度</source>
        <translation>decoding it would take far more work than its size warrants</translation>
    </message>
    <message>
        <source>写入文件时出错</source>
        <translation>error while writing the file</translation>
    </message>
    <message>
        <source>打开的文件太多（已达到文件描述符的上限）</source>
        <translation>too many open files (the limit of file descriptors is reached)</translation>
    </message>
    <message>
        <source>输出文件就是一个输入文件，不能覆盖它</source>
        <translation>the output is one of the inputs, which it must not replace</translation>
    </message>
    <message>
        <source>磁盘空间不足</source>
        <translation>no space left on the disk</translation>
    </message>
    <message>
        <source>所在的文件夹不存在</source>
        <translation>the folder it is in does not exist</translation>
    </message>
    <message>
        <source>已有同名的设备、管道或其他特殊文件，不能用图片替换它</source>
        <translation>a device, pipe or other special file of that name exists; a picture cannot replace it</translation>
    </message>
    <message>
        <source>符号链接构成了循环</source>
        <translation>the symbolic links form a loop</translation>
    </message>
    <message>
        <source>文件名太长</source>
        <translation>the file name is too long</translation>
    </message>
    <message>
        <source>结果超过 4 GiB，BMP 文件无法记录这么大的尺寸；请用 PNG 或 TIFF 格式（-f png）</source>
        <translation>the result is over 4 GiB, more than a BMP file can record; use PNG or TIFF (-f png)</translation>
    </message>
    <message>
        <source>解码器出错（图片文件可能有害）</source>
        <translation>the decoder failed on this file (it may be malicious)</translation>
    </message>
    <message>
        <source>解码超时（图片文件可能有害）</source>
        <translation>the decoder ran out of time on this file (it may be malicious)</translation>
    </message>
    <message>
        <source>找不到解码程序 picunite-decode：请安装 picunite 软件包；或设 PICUNITE_SANDBOX=off，在本进程中不加隔离地解码</source>
        <translation>the decoding program picunite-decode is not installed: install the picunite package, or set PICUNITE_SANDBOX=off to decode in this process, unconfined</translation>
    </message>
    <message>
        <source>内核不允许隔离解码进程（%1）；设 PICUNITE_SANDBOX=off 可在本进程中不加隔离地解码</source>
        <translation>the kernel does not allow the decoding processes to be confined (%1); PICUNITE_SANDBOX=off decodes in this process, unconfined</translation>
    </message>
    <message>
        <source>无法启动解码进程（%1）</source>
        <translation>no decoding process could be started (%1)</translation>
    </message>
    <message>
        <source>图片将在本进程中解码，不加隔离：%1</source>
        <translation>warning: pictures are decoded in this process, unconfined: %1</translation>
    </message>
</context>
</TS>
