<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>picunite_cli</name>
    <message>
        <source>unknown option %1</source>
        <translation>未知选项 %1</translation>
    </message>
    <message>
        <source>unknown option %1: give --at %2, the offset as ImageMagick&apos;s -geometry writes it</source>
        <translation>未知选项 %1：请用 --at %2，即 ImageMagick 的 -geometry 写法的偏移</translation>
    </message>
    <message>
        <source>unknown option %1: give --anchor %2, which places --at as ImageMagick&apos;s -gravity does</source>
        <translation>未知选项 %1：请用 --anchor %2，它与 ImageMagick 的 -gravity 一样决定 --at 从哪里量起</translation>
    </message>
    <message>
        <source>option %1 needs a value</source>
        <translation>选项 %1 需要一个值</translation>
    </message>
    <message>
        <source>option %1 takes no value</source>
        <translation>选项 %1 不接受值</translation>
    </message>
    <message>
        <source>empty output name</source>
        <translation>输出文件名为空</translation>
    </message>
    <message>
        <source>empty output folder name</source>
        <translation>输出文件夹名为空</translation>
    </message>
    <message>
        <source>empty job list name</source>
        <translation>任务列表文件名为空</translation>
    </message>
    <message>
        <source>unknown mode %1 (and, xor or cover)</source>
        <translation>未知模式 %1（应为 and、xor 或 cover）</translation>
    </message>
    <message>
        <source>--at needs X,Y or +X+Y, each a whole number, not %1</source>
        <translation>--at 需要 X,Y 或 +X+Y，各为整数，而不是 %1</translation>
    </message>
    <message>
        <source>--at takes X and Y in one word: give --at %1</source>
        <translation>--at 的 X 和 Y 要写在一个词里：请用 --at %1</translation>
    </message>
    <message>
        <source>unknown output format %1 (one of: %2)</source>
        <translation>未知输出格式 %1（可用：%2）</translation>
    </message>
    <message>
        <source>--shard needs K/N with 1 &lt;= K &lt;= N, not %1</source>
        <translation>--shard 需要 K/N，且 1 &lt;= K &lt;= N，而不是 %1</translation>
    </message>
    <message>
        <source>empty report name</source>
        <translation>报告文件名为空</translation>
    </message>
    <message>
        <source>--jobs-file takes every job from the list: no FOREGROUND or BACKGROUND on the command line (%1)</source>
        <translation>--jobs-file 从列表读取全部任务：命令行上不能再给前景或背景（%1）</translation>
    </message>
    <message>
        <source>--jobs-file names each output in the list: no -o or --out-dir</source>
        <translation>--jobs-file 在列表中指定每个输出：不能再用 -o 或 --out-dir</translation>
    </message>
    <message>
        <source>no FOREGROUND and BACKGROUND given</source>
        <translation>没有给出前景和背景</translation>
    </message>
    <message>
        <source>no BACKGROUND given</source>
        <translation>没有给出背景</translation>
    </message>
    <message>
        <source>no output: give -o OUTPUT, --out-dir DIR or --jobs-file FILE</source>
        <translation>没有输出：请用 -o 输出文件、--out-dir 文件夹或 --jobs-file 列表</translation>
    </message>
    <message>
        <source>give either -o or --out-dir, not both</source>
        <translation>-o 和 --out-dir 只能用其一</translation>
    </message>
    <message>
        <source>-o writes one output, but %1 backgrounds were given: use --out-dir DIR</source>
        <translation>-o 只写一个输出，但给出了 %1 个背景：请用 --out-dir 文件夹</translation>
    </message>
    <message>
        <source>%1, line %2: the job list is not UTF-8 text</source>
        <translation>%1 第 %2 行：任务列表不是 UTF-8 文本</translation>
    </message>
    <message>
        <source>%1, line %2: %3</source>
        <translation>%1 第 %2 行：%3</translation>
    </message>
    <message>
        <source>%1 columns separated by tabs; a job has 3 to 5: FOREGROUND, BACKGROUND, OUTPUT, MODE, X,Y</source>
        <translation>有 %1 列（以制表符分隔）；一个任务有 3 到 5 列：前景、背景、输出、模式、X,Y</translation>
    </message>
    <message>
        <source>an empty name in the first three columns</source>
        <translation>前三列中有空的文件名</translation>
    </message>
    <message>
        <source>unknown mode &apos;%1&apos; (and, xor or cover)</source>
        <translation>未知模式 &apos;%1&apos;（应为 and、xor 或 cover）</translation>
    </message>
    <message>
        <source>the offset needs X,Y as two whole numbers, not &apos;%1&apos;</source>
        <translation>偏移需要 X,Y 两个整数，而不是 &apos;%1&apos;</translation>
    </message>
    <message>
        <source>line %1: %2</source>
        <translation>第 %1 行：%2</translation>
    </message>
    <message>
        <source>not writing %1: it would replace the input %2</source>
        <translation>不写 %1：它会替换输入文件 %2</translation>
    </message>
    <message>
        <source>cannot open foreground %1: %2</source>
        <translation>无法打开前景 %1：%2</translation>
    </message>
    <message>
        <source>cannot open background %1: %2</source>
        <translation>无法打开背景 %1：%2</translation>
    </message>
    <message>
        <source>cannot composite onto %1: %2</source>
        <translation>无法合成到 %1 上：%2</translation>
    </message>
    <message>
        <source>cannot save %1: %2</source>
        <translation>无法保存 %1：%2</translation>
    </message>
    <message>
        <source>it exists and is not a folder</source>
        <translation>它已存在，但不是文件夹</translation>
    </message>
    <message>
        <source>Try &apos;picunite-cli --help&apos; for more information.
</source>
        <translation>运行 &apos;picunite-cli --help&apos; 查看更多说明。
</translation>
    </message>
    <message>
        <source>cannot read the job list %1: %2</source>
        <translation>无法读取任务列表 %1：%2</translation>
    </message>
    <message>
        <source>standard input</source>
        <translation>标准输入</translation>
    </message>
    <message>
        <source>no job was run: mend what is named above</source>
        <translation>没有运行任何任务：请先改正上面列出的问题</translation>
    </message>
    <message>
        <source>cannot write into %1: %2</source>
        <translation>无法写入 %1：%2</translation>
    </message>
    <message>
        <source>cannot write the report %1: %2</source>
        <translation>无法写入报告 %1：%2</translation>
    </message>
    <message>
        <source>stamp %1: unknown mode %2 (and, xor or cover)</source>
        <translation>印章 %1：未知模式 %2（应为 and、xor 或 cover）</translation>
    </message>
    <message>
        <source>cannot read stamp list %1: %2</source>
        <translation>无法读取印章列表 %1：%2</translation>
    </message>
    <message>
        <source>stamp list %1, line %2: %3</source>
        <translation>印章列表 %1 第 %2 行：%3</translation>
    </message>
    <message>
        <source>cannot write to standard output: %1</source>
        <translation>无法写入标准输出：%1</translation>
    </message>
    <message>
        <source>not writing the report %1: it would replace the input %2</source>
        <translation>不写报告 %1：它会替换输入 %2</translation>
    </message>
    <message>
        <source>not writing the report %1: it is the output of %2</source>
        <translation>不写报告 %1：它是 %2 的输出</translation>
    </message>
    <message>
        <source>line %1</source>
        <translation>第 %1 行</translation>
    </message>
    <message>
        <source>and %1 more outputs given twice</source>
        <translation>另有 %1 个输出被重复给出</translation>
    </message>
    <message>
        <source>line %1: %2 is already the output of line %3</source>
        <translation>第 %1 行：%2 已经是第 %3 行的输出</translation>
    </message>
    <message>
        <source>backgrounds %1 and %2 both give %3</source>
        <translation>背景 %1 和 %2 都会得到 %3</translation>
    </message>
    <message>
        <source>a name holds a NUL byte</source>
        <translation>文件名中含有 NUL 字节</translation>
    </message>
    <message>
        <source>'-' as an output: only -o writes to standard output</source>
        <translation>输出为“-”：只有 -o 才能写到标准输出</translation>
    </message>
    <message>
        <source>the output %1 names no file, only a suffix</source>
        <translation>输出 %1 只是一个后缀，不是文件名</translation>
    </message>
    <message>
        <source>'-' as an input: standard input is for a picture on the command line</source>
        <translation>输入为“-”：标准输入只用于命令行上的图片</translation>
    </message>
    <message>
        <source>not writing a picture to a terminal: redirect standard output, or give -o FILE</source>
        <translation>不把图片写到终端：请重定向标准输出，或给出 -o 文件</translation>
    </message>
    <message>
        <source>cannot read standard input: it is closed</source>
        <translation>无法读取标准输入：它已关闭</translation>
    </message>
    <message>
        <source>cannot read standard input: %1</source>
        <translation>无法读取标准输入：%1</translation>
    </message>
    <message>
        <source>and %1 more lines with faults</source>
        <translation>另有 %1 行有错误</translation>
    </message>
    <message>
        <source>unknown anchor %1 (nw, n, ne, w, center, e, sw, s or se)</source>
        <translation>未知的锚点 %1（nw、n、ne、w、center、e、sw、s 或 se）</translation>
    </message>
    <message>
        <source>--quality needs a whole number from 1 to 100, not %1</source>
        <translation>--quality 需要 1 到 100 的整数，而不是 %1</translation>
    </message>
    <message>
        <source>--jobs needs a whole number from 1 to %1, not %2</source>
        <translation>--jobs 需要 1 到 %1 之间的整数，而不是 %2</translation>
    </message>
    <message>
        <source>--stamps needs a file</source>
        <translation>--stamps 需要一个文件</translation>
    </message>
    <message>
        <source>standard input (&apos;-&apos;) holds one picture: give it as the foreground, a stamp or one background</source>
        <translation>标准输入（&apos;-&apos;）只有一张图片：请把它作为前景、一个印章或其中一个背景</translation>
    </message>
    <message>
        <source>-o %1 names no file, only a suffix: to write to standard output, give -o - -f %2</source>
        <translation>-o %1 只是一个后缀，不是文件名：要写到标准输出，请用 -o - -f %2</translation>
    </message>
    <message>
        <source>standard input (&apos;-&apos;) holds the job list here: give the picture as a file</source>
        <translation>这里标准输入（&apos;-&apos;）是任务列表：请把图片作为文件给出</translation>
    </message>
    <message>
        <source>-o - writes the picture to standard output: give --report a file</source>
        <translation>-o - 把图片写到标准输出：请给 --report 一个文件</translation>
    </message>
    <message>
        <source>stamp %1: expected FILE@X,Y[:MODE] or FILE@POS+X+Y[:MODE]</source>
        <translation>印章 %1：应为 文件@X,Y[:模式] 或 文件@位置+X+Y[:模式]</translation>
    </message>
    <message>
        <source>stamp %1: unknown anchor %2 (nw, n, ne, w, center, e, sw, s or se)</source>
        <translation>印章 %1：未知的锚点 %2（nw、n、ne、w、center、e、sw、s 或 se）</translation>
    </message>
    <message>
        <source>not UTF-8 text</source>
        <translation>不是 UTF-8 文本</translation>
    </message>
    <message>
        <source>expected FILE, X, Y and an optional MODE and ANCHOR</source>
        <translation>应为 文件、X、Y，以及可选的模式和锚点</translation>
    </message>
    <message>
        <source>X and Y must be whole numbers</source>
        <translation>X 和 Y 必须是整数</translation>
    </message>
    <message>
        <source>
Many foregrounds in one pass (every file named is then a BACKGROUND; with --jobs-file
the stamps are painted after each line's foreground):
      --stamp FG@X,Y[:MODE]  paint FG at X,Y pixels from --anchor by MODE (default:
                      --mode); FG@POS+X+Y[:MODE] names its own anchor, as
                      logo.png@se+10+20; repeatable, painted in the order given
      --stamps FILE   more stamps, one a line: FILE, X, Y[, MODE[, POS]] separated by
                      commas or tabs; a relative FILE is taken from the list's folder

Uncompressed BMP, non-interlaced PNG, JPEG (several scans: up to 16384 a side), still
WebP and 8-bit RGB or grey TIFF backgrounds of any size up to 2147483647 pixels a side,
from 2 megapixels on, are read, painted and written in
bands of rows when the output is BMP or PNG, so memory grows with the width alone;
other pictures, and JPEG, TIFF and WebP outputs, are held whole, up to 16384 pixels a
side. A BMP result past 4 GiB is refused: use -f png.
</source>
        <translation>
一次画上多个前景（这时给出的每个文件都是背景；与 --jobs-file 一起时，
印章画在每行的前景之后）：
      --stamp 前景@X,Y[:模式]  把前景放在相对 --anchor 的 X,Y（像素），按模式画上
                        （默认：--mode）；前景@位置+X+Y[:模式] 指定自己的锚点，
                        如 logo.png@se+10+20；可重复，按给出的顺序画
      --stamps 列表     更多印章，每行一个：文件、X、Y[、模式[、位置]]，以逗号或
                        制表符分隔；相对的文件名从列表所在的文件夹算起

未压缩的 BMP、非隔行的 PNG、JPEG（多次扫描的：每边最多 16384 像素）、静态 WebP
和 8 位 RGB 或灰度 TIFF 背景，200 万像素及以上，每边最多 2147483647 像素，在输出为
BMP 或 PNG 时按行带读取、绘制和写出，所需内存只随
宽度增长；其他图片，以及 JPEG、TIFF 和 WebP 输出，整张处理，每边最多 16384 像素。
超过 4 GiB 的 BMP 结果被拒绝：请用 -f png。
</translation>
    </message>
    <message>
        <source>cannot tell the format of %1 from its suffix: name it %2, or give -f</source>
        <translation>无法从后缀判断 %1 的格式：请以 %2 结尾，或给出 -f</translation>
    </message>
    <message>
        <source>Usage: picunite-cli [options] FOREGROUND BACKGROUND -o OUTPUT
       picunite-cli [options] FOREGROUND BACKGROUND... --out-dir DIR
       picunite-cli [options] --jobs-file FILE|-
       picunite-cli [options] --stamp FG@X,Y BACKGROUND -o OUTPUT

Paints FOREGROUND onto each BACKGROUND, as picunite&apos;s window does, and writes the result
the background&apos;s size. A picture named - is read from standard input (one picture: the
foreground, a stamp or one background).

Options (before, between or after the file names; after -- every word is a file name):
  -o, --output FILE   write the one result to FILE, in the format its suffix names:
                      .bmp, .png, .jpg or .jpeg, .tif or .tiff, .webp; a name without a
                      suffix is BMP, another suffix is refused (give -f). -o - writes to
                      standard output (not a terminal), BMP unless -f says otherwise
                      (-o - -f png for PNG)
      --out-dir DIR   write one result per background into DIR, named after it, in its
                      background&apos;s format where that is written (JPEG, PNG, WebP, TIFF,
                      BMP: a.jpg -&gt; DIR/a.jpg), else BMP (a.gif -&gt; DIR/a.bmp); -f wins
                      (-f png: a.jpg -&gt; DIR/a.png); DIR and its parents are created
                      when missing
      --jobs-file FILE  read the jobs from FILE (- for standard input): one a line,
                      FOREGROUND&lt;tab&gt;BACKGROUND&lt;tab&gt;OUTPUT[&lt;tab&gt;MODE[&lt;tab&gt;X,Y]];
                      lines starting with # and blank lines are skipped; the options
                      below give what a line leaves out; each OUTPUT&apos;s format follows
                      its suffix unless -f; every line is checked, and no output may
                      be given twice, before any job runs
  -m, --mode MODE     and (default), xor or cover: bitwise on the colour bits
      --at X,Y        the foreground&apos;s offset in pixels from the anchor (default 0,0;
                      negative values allowed; clipped on every side); or +X+Y, -X-Y,
                      +X-Y as ImageMagick&apos;s -geometry writes it (+7-3 is 7,-3)
      --anchor POS    where --at is measured from, as ImageMagick&apos;s -gravity: nw
                      (default: the top-left corners), n, ne, w, center, e, sw, s, se;
                      inward from a side or corner (--anchor se --at 10,20: the
                      foreground&apos;s bottom-right corner 10 px left of and 20 px above
                      the background&apos;s), along a centred axis right and down
      --twips         read every offset (--at, the list&apos;s, the stamps&apos;) in twips, as
                      the window&apos;s sliders: 15 to a pixel, to the nearest one
  -f, --format FMT    %1
                      (wins over the output&apos;s suffix)
      --quality N     JPEG and WebP quality, 1 to 100 (default 75, as libvips); WebP at
                      100 is lossless
  -j, --jobs N        jobs in parallel, from 1 to 256 (or to the processors, where more);
                      default: the processors this process is given, those of its CPU
                      affinity (as taskset and Slurm set it) or of its cgroup&apos;s CPU
                      quota (as containers set it), whichever are fewer; jobs,
                      decoding, compositing and encoding share one pool of that many
                      threads; more jobs than processors, as make and GNU parallel
                      allow, help only jobs that wait on a slow disk or network
      --sync          flush new outputs to the disk before they are named too
      --skip-existing skip a job whose output exists and is not older than any of its
                      inputs (foreground, stamps and background)
      --shard K/N     run only the K-th of N shares of the jobs: those whose index i
                      (from 0, in the order given) has i mod N = K - 1
      --report FILE   write one JSON object per job to FILE (JSON Lines); a FILE that
                      is an input, an output or a list is refused before any job runs
  -q, --quiet         no progress bar
  -h, --help          show this help
      --version       show the version

A background with transparency is drawn over the panes&apos; back colour RGB(240, 240, 240).
An output, or the report, that would replace one of the inputs is refused; outputs are
compared by the file they reach, so a name through a link to a folder is the same output.
The folder of every output is created when missing.

Files are written whole or not at all: each output goes to a hidden file beside it that
is renamed over NAME once complete. An output that replaces an existing file is always
flushed to the disk before the rename, so the old file is never lost; a new one only
with --sync. On file systems with unnamed files (O_TMPFILE) the hidden file has no name
until complete; elsewhere (vfat, NFS, FUSE, no /proc) it is .NAME.picunite-XXXXXX from
the start, and one left by a killed run may be incomplete (zeros where rows were not
yet written): delete it.

Exit status: 0 when every output was written or skipped; 2 for anything found before
the first job runs (the arguments; a job or stamp list that is missing, unreadable or
malformed; a standard input that is closed; an output named twice; a report or output
folder that cannot be made), all of it named in one pass, and then no job runs; 1 when
a job failed (each named on standard error; a job short of memory fails alone, and the
others are done).
</source>
        <translation>用法：picunite-cli [选项] 前景 背景 -o 输出
      picunite-cli [选项] 前景 背景... --out-dir 文件夹
      picunite-cli [选项] --jobs-file 列表|-
      picunite-cli [选项] --stamp 前景@X,Y 背景 -o 输出

把前景画到每个背景上，与 picunite 窗口的做法相同，并写出与背景同样大小的结果。
名为 - 的图片从标准输入读取（只有一张：前景、一个印章或其中一个背景）。

选项（可以放在文件名之前、之间或之后；-- 之后的每个词都是文件名）：
  -o, --output 文件     把唯一的结果写到这个文件，格式由后缀决定：.bmp、.png、
                        .jpg 或 .jpeg、.tif 或 .tiff、.webp；没有后缀为 BMP，
                        其他后缀被拒绝（请给出 -f）。-o - 写到标准输出（不能是终端），
                        除非 -f 另有指定，否则为 BMP（PNG 请用 -o - -f png）
      --out-dir 文件夹  每个背景的结果写到这个文件夹，以背景命名；背景的格式能写出时
                        保持该格式（JPEG、PNG、WebP、TIFF、BMP：a.jpg -&gt; 文件夹/a.jpg），
                        否则为 BMP（a.gif -&gt; 文件夹/a.bmp）；-f 优先（-f png：
                        a.jpg -&gt; 文件夹/a.png）；文件夹及其上级不存在时会被创建
      --jobs-file 列表  从列表读取任务（- 表示标准输入）：每行一个，
                        前景&lt;tab&gt;背景&lt;tab&gt;输出[&lt;tab&gt;模式[&lt;tab&gt;X,Y]]；
                        以 # 开头的行和空行被跳过；一行没给的列取下列选项的值；
                        除非 -f，每个输出的格式由其后缀决定；运行任何任务之前
                        先检查每一行，并且每个输出只能给出一次
  -m, --mode 模式       and（默认）、xor 或 cover：按颜色位运算
      --at X,Y          前景相对锚点的偏移，以像素计（默认 0,0；可以为负；
                        各边超出部分被裁掉）；也可按 ImageMagick 的 -geometry 写作
                        +X+Y、-X-Y、+X-Y（+7-3 即 7,-3）
      --anchor 位置     --at 从哪里量起，与 ImageMagick 的 -gravity 相同：nw
                        （默认：左上角对齐）、n、ne、w、center、e、sw、s、se；
                        从边或角向内量（--anchor se --at 10,20：前景右下角在背景
                        右下角左边 10 像素、上边 20 像素处），居中的方向向右、向下量
      --twips           所有偏移（--at、列表中的、印章的）以缇为单位，与窗口的滑块
                        相同：15 缇为一像素，取最近的像素
  -f, --format 格式     %1
                        （优先于输出的后缀）
      --quality N       JPEG 和 WebP 的质量，1 到 100（默认 75，与 libvips 相同）；
                        WebP 为 100 时无损
  -j, --jobs N          同时运行的任务数，从 1 到 256（处理器更多时到处理器数）；
                        默认：本进程可用的处理器数，即 CPU 亲和性（taskset、Slurm
                        所设）与 cgroup 的 CPU 配额（容器所设）中较少的一个；任务、
                        解码、合成和编码共用一个这么多线程的线程池；与 make 和
                        GNU parallel 一样可以超过处理器数，但只对等待慢速磁盘或
                        网络的任务有帮助
      --sync            新的输出在命名之前也写入磁盘（同步）
      --skip-existing   跳过输出已存在且不比任何一个输入（前景、印章和背景）旧的任务
      --shard K/N       只运行 N 份中的第 K 份：序号 i（从 0 起，按给出的顺序）
                        满足 i mod N = K - 1 的任务
      --report 文件     把每个任务写成一个 JSON 对象，写到文件（JSON Lines）；
                        文件是输入、输出或列表时，在运行任何任务之前被拒绝
  -q, --quiet           不显示进度条
  -h, --help            显示本帮助
      --version         显示版本

有透明部分的背景画在窗格的底色 RGB(240, 240, 240) 上。
会替换某个输入文件的输出或报告被拒绝；输出按它们到达的文件比较，
所以经由指向文件夹的链接的名称是同一个输出。每个输出所在的文件夹不存在时会被创建。

文件要么完整写出，要么完全不写：每个输出先写到它旁边的隐藏文件，写完后再改名为
该名称。替换已有文件的输出在改名前总是先同步到磁盘，旧文件因此不会丢失；新文件
只在使用 --sync 时同步。在支持无名文件（O_TMPFILE）的文件系统上，隐藏文件写完前
没有名字；在其他文件系统上（vfat、NFS、FUSE、没有 /proc），它一开始就叫
.名称.picunite-XXXXXX，被终止的运行留下的这种文件可能不完整
（尚未写入的行为零）：请删除它。

退出状态：每个输出都已写出或跳过时为 0；在第一个任务运行之前发现的任何问题为 2
（参数错误；任务列表或印章列表不存在、无法读取或格式错误；标准输入已关闭；输出被
给出两次；报告或输出文件夹无法创建），所有问题一次列出，且不运行任何任务；有任务
失败时为 1（每个失败都在标准错误中列出；内存不足的任务单独失败，其他任务照常完成）。
</translation>
    </message>
    <message>
        <source>
Pictures are recognised by their content (TGA, which has no signature, by its suffix):
%1.
</source>
        <translation>
图片按内容识别（没有签名的 TGA 按后缀识别）：
%1。
</translation>
    </message>
    <message>
        <source>--subsample needs auto, on or off, not %1</source>
        <translation>--subsample 需要 auto、on 或 off，而不是 %1</translation>
    </message>
    <message>
        <source>--compression needs a whole number from 0 to 9, not %1</source>
        <translation>--compression 需要 0 到 9 的整数，而不是 %1</translation>
    </message>
    <message>
        <source>--quality applies to JPEG and WebP only: %1 has no quality</source>
        <translation>--quality 只用于 JPEG 和 WebP：%1 没有质量可设</translation>
    </message>
    <message>
        <source>--compression applies to PNG only, not %1</source>
        <translation>--compression 只用于 PNG，不用于 %1</translation>
    </message>
    <message>
        <source>--subsample applies to JPEG only, not %1</source>
        <translation>--subsample 只用于 JPEG，不用于 %1</translation>
    </message>
    <message>
        <source>
What the outputs keep and how they are packed:
      --strip         keep none of the background&apos;s metadata; without it, JPEG, PNG,
                      WebP and TIFF outputs keep its EXIF (orientation set to 1, its
                      pixel dimensions those of the result; a TIFF holds it as its own
                      tags), ICC profile and XMP, as ImageMagick and libvips do
      --subsample auto|on|off  JPEG chroma: auto (default) is 4:4:4 at --quality 90
                      and above and 4:2:0 below, as libvips; on is always 4:2:0 (the
                      smaller file), off always 4:4:4 (the truer colour)
      --compression N  PNG compression, 0 to 9 (libvips&apos; scale): 0 stores the rows
                      uncompressed (the fastest, the largest file), 9 is zlib&apos;s best
                      (the smallest, several times slower); without it each part of
                      the picture is packed as a quick trial on it suggests, near
                      level 2&apos;s speed
--quality, --subsample and --compression given for an output format that has no use
for them (--quality for PNG, BMP or TIFF) are a usage error.
</source>
        <translation>
输出保留什么、如何压缩：
      --strip           不保留背景图的任何元数据；不加此项时，JPEG、PNG、WebP 和
                        TIFF 输出保留其 EXIF（方向设为 1，像素尺寸为结果的尺寸；
                        TIFF 将其存为文件自身的标签）、ICC 色彩配置和 XMP，与
                        ImageMagick 和 libvips 相同
      --subsample auto|on|off  JPEG 色度：auto（默认）在 --quality 90 及以上为 4:4:4，
                        以下为 4:2:0，与 libvips 相同；on 总是 4:2:0（文件更小），
                        off 总是 4:4:4（颜色更真）
      --compression N   PNG 压缩级别，0 到 9（与 libvips 相同）：0 不压缩地存储各行
                        （最快，文件最大），9 为 zlib 的最佳压缩（最小，慢数倍）；
                        不加此项时，图片的每一部分按对它的快速试压缩选择压缩方式，
                        速度接近级别 2
对没有相应设置的输出格式给出 --quality、--subsample 或 --compression（例如 PNG、BMP
或 TIFF 的 --quality）是用法错误。
</translation>
    </message>
</context>
</TS>
