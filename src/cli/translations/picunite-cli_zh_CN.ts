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
        <source>--at needs X,Y as two whole numbers, not %1</source>
        <translation>--at 需要 X,Y 两个整数，而不是 %1</translation>
    </message>
    <message>
        <source>unknown output format %1 (one of: %2)</source>
        <translation>未知输出格式 %1（可用：%2）</translation>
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
        <source>--jobs needs a whole number from 1 to %1, not %2</source>
        <translation>--jobs 需要 1 到 %1 之间的整数，而不是 %2</translation>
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
        <source>Usage: picunite-cli [options] FOREGROUND BACKGROUND -o OUTPUT
       picunite-cli [options] FOREGROUND BACKGROUND... --out-dir DIR
       picunite-cli [options] --jobs-file FILE|-

Paints FOREGROUND onto each BACKGROUND, as picunite&apos;s window does, and writes the result
the background&apos;s size: a 24-bit BMP unless -f names another format.

Options (before, between or after the file names; after -- every word is a file name):
  -o, --output FILE   write the one result to FILE, whatever its name ends in
      --out-dir DIR   write one result per background into DIR, named after the
                      background with the format&apos;s suffix (a.png -&gt; DIR/a.bmp); DIR and
                      its parents are created when missing, as mkdir -p does
      --jobs-file FILE  read the jobs from FILE (- for standard input): one a line,
                      FOREGROUND&lt;tab&gt;BACKGROUND&lt;tab&gt;OUTPUT[&lt;tab&gt;MODE[&lt;tab&gt;X,Y]];
                      lines starting with # and blank lines are skipped; the options
                      below give what a line leaves out; every line is checked before
                      any job runs
  -m, --mode MODE     and (default), xor or cover: bitwise on the colour bits
      --at X,Y        the foreground&apos;s top-left corner in pixels of the background
                      (default 0,0; negative values allowed; clipped on every side)
      --twips         read every offset in twips, as the window&apos;s sliders: 15 to a
                      pixel, to the nearest one (floor((t + 7) / 15))
  -f, --format FMT    %1 (bmp by default)
  -j, --jobs N        jobs in parallel (default: the number of cores)
      --sync          flush new outputs to the disk before they are named too
      --skip-existing skip a job whose output exists and is not older than its inputs
      --shard K/N     run only the K-th of N shares of the jobs: those whose index i
                      (from 0, in the order given) has i mod N = K - 1
      --report FILE   write one JSON object per job to FILE (JSON Lines)
  -q, --quiet         no progress bar
  -h, --help          show this help
      --version       show the version

A background with transparency is drawn over the panes&apos; back colour RGB(240, 240, 240).
An output that would replace one of the inputs is refused.

Files are written whole or not at all: each output goes to a hidden file beside it
(.NAME.picunite-XXXXXX) that is renamed over NAME once complete. An output that replaces
an existing file is always flushed to the disk before the rename, so the old file is
never lost; a new one only with --sync. A leftover .NAME.picunite-XXXXXX comes from a run
killed between writing and renaming: it is complete, and safe to delete.

Exit status: 0 when every output was written or skipped, 1 when any failed (each named
on standard error), 2 for a usage error.
</source>
        <translation>用法：picunite-cli [选项] 前景 背景 -o 输出
      picunite-cli [选项] 前景 背景... --out-dir 文件夹
      picunite-cli [选项] --jobs-file 列表|-

把前景画到每个背景上，与 picunite 窗口的做法相同，并写出与背景同样大小的结果：
除非用 -f 指定其他格式，否则是 24 位 BMP。

选项（可以放在文件名之前、之间或之后；-- 之后的每个词都是文件名）：
  -o, --output 文件     把唯一的结果写到这个文件，不论文件名以什么结尾
      --out-dir 文件夹  每个背景的结果写到这个文件夹，以背景命名并加上格式的后缀
                        （a.png -&gt; 文件夹/a.bmp）；文件夹及其上级不存在时会被创建，
                        如同 mkdir -p
      --jobs-file 列表  从列表读取任务（- 表示标准输入）：每行一个，
                        前景&lt;tab&gt;背景&lt;tab&gt;输出[&lt;tab&gt;模式[&lt;tab&gt;X,Y]]；
                        以 # 开头的行和空行被跳过；一行没给的列取下列选项的值；
                        运行任何任务之前先检查每一行
  -m, --mode 模式       and（默认）、xor 或 cover：按颜色位运算
      --at X,Y          前景左上角在背景中的位置，以像素计
                        （默认 0,0；可以为负；各边超出部分被裁掉）
      --twips           所有偏移以缇为单位，与窗口的滑块相同：15 缇为一像素，
                        取最近的像素（floor((t + 7) / 15)）
  -f, --format 格式     %1（默认 bmp）
  -j, --jobs N          同时运行的任务数（默认：处理器核数）
      --sync            新的输出在命名之前也写入磁盘（同步）
      --skip-existing   跳过输出已存在且不比两个输入旧的任务
      --shard K/N       只运行 N 份中的第 K 份：序号 i（从 0 起，按给出的顺序）
                        满足 i mod N = K - 1 的任务
      --report 文件     把每个任务写成一个 JSON 对象，写到文件（JSON Lines）
  -q, --quiet           不显示进度条
  -h, --help            显示本帮助
      --version         显示版本

有透明部分的背景画在窗格的底色 RGB(240, 240, 240) 上。
会替换某个输入文件的输出被拒绝。

文件要么完整写出，要么完全不写：每个输出先写到它旁边的隐藏文件
（.名称.picunite-XXXXXX），写完后再改名为该名称。替换已有文件的输出在改名前
总是先同步到磁盘，旧文件因此不会丢失；新文件只在使用 --sync 时同步。
残留的 .名称.picunite-XXXXXX 来自在写完与改名之间被终止的运行：它是完整的，
可以放心删除。

退出状态：每个输出都已写出或跳过时为 0，有任何失败时为 1（每个失败都在标准错误
中列出），用法错误时为 2。
</translation>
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
        <source>not writing %1: line %2 already gives that output</source>
        <translation>不写 %1：第 %2 行已经输出到这个文件</translation>
    </message>
    <message>
        <source>not writing %1 for background %2: background %3 already gives that output</source>
        <translation>不为背景 %2 写 %1：背景 %3 已经输出到这个文件</translation>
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
        <source>no job was run: mend the lines above</source>
        <translation>没有运行任何任务：请先改正以上各行</translation>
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
        <source>
Many foregrounds in one pass (every file named is then a BACKGROUND):
      --stamp FG@X,Y[:MODE]  paint FG with its top-left corner at X,Y (pixels) by MODE
                      (default: --mode); repeatable, painted in the order given
      --stamps FILE   more stamps, one a line: FILE, X, Y[, MODE] separated by commas
                      or tabs; a relative FILE is taken from the list&apos;s folder

BMP and PNG backgrounds (uncompressed BMP, non-interlaced PNG) of any size up to
2147483647 pixels a side are read, painted and written in bands of rows when the
output is BMP or PNG, so memory grows with the width alone; other pictures are held
whole, up to 16384 pixels a side. A BMP result past 4 GiB is refused: use -f png.
</source>
        <translation>
一次画上多个前景（这时给出的每个文件都是背景）：
      --stamp 前景@X,Y[:模式]  把前景的左上角放在 X,Y（像素），按模式画上
                        （默认：--mode）；可重复，按给出的顺序画
      --stamps 列表     更多印章，每行一个：文件、X、Y[、模式]，以逗号或制表符分隔；
                        相对的文件名从列表所在的文件夹算起

BMP 和 PNG 背景（未压缩的 BMP、非隔行的 PNG），每边最多 2147483647 像素，
在输出为 BMP 或 PNG 时按行带读取、绘制和写出，所需内存只随宽度增长；
其他图片整张读入，每边最多 16384 像素。超过 4 GiB 的 BMP 结果被拒绝：请用 -f png。
</translation>
    </message>
    <message>
        <source>stamp %1: expected FILE@X,Y[:MODE]</source>
        <translation>印章 %1：应为 文件@X,Y[:模式]</translation>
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
        <source>expected FILE, X, Y and an optional MODE</source>
        <translation>应为 文件、X、Y，以及可选的模式</translation>
    </message>
    <message>
        <source>X and Y must be whole numbers of pixels</source>
        <translation>X 和 Y 必须是以像素计的整数</translation>
    </message>
</context>
</TS>
