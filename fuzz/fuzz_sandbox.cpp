// libFuzzer target: the program's side of the decoding protocol, against a scripted fake decoder
// that sends whatever the input says (any order, wrong sizes and request ids, extra descriptors,
// repeats, an early close) and ends with any status. The program never crashes, never takes a
// size past its limits, comes back within its deadline, and fails only that request.

#include "imagefiles/sandbox/bandsource.h"
#include "imagefiles/sandbox/decoderprocess.h"
#include "imagefiles/sandbox/parent.h"
#include "imagefiles/sandbox/wholeread.h"

#include <QCoreApplication>

#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace picunite::imagefiles;
using namespace picunite::imagefiles::sandbox;

namespace {

// One thread plays the decoder's side over a socket pair while the calling thread runs the
// program's real calls against it: a fork, then either a whole read or a row source read band by
// band. The fake side draws its moves from the script; the calling thread traps if an accepted
// result breaks a size limit or metadata cap, or if the run takes too long. The script's claims
// straddle these limits: 1500 by 1500 passes 2048 a side but not the area of 1048576 pixels.
constexpr SizeLimits Limits{2048, 2048 * 512};

// Reads the input a little at a time; zeros once it is used up.
class Script
{
public:
    Script(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    { }
    bool done() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Clears the whole target before copying, so a short input leaves zeros in the tail: with 3
    // bytes left, an 8-byte fill copies 3 and keeps 5 zeros. m_at moves only by what was copied
    // and so never passes m_size.
    void fill(void *into, size_t size)
    {
        const size_t take = std::min(size, m_size - std::min(m_at, m_size));
        std::memset(into, 0, size);
        std::memcpy(into, m_data + m_at, take);
        m_at += take;
    }
    // A size that often is a plausible one.
    qint64 side()
    {
        // Kinds below 200 give 1 to 3000 from two bytes: 10 then 1 makes 266, so 267. The others
        // take eight raw bytes, which may be zero, negative or huge. A script that is used up
        // gives 1.
        const uint8_t kind = byte();
        if (kind < 200)
            return 1 + (kind | byte() << 8) % 3000;
        qint64 raw;
        fill(&raw, sizeof raw);
        return raw;
    }

private:
    // Borrowed from the fuzzer's input, which has to outlive the script.
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// One scripted message of the decoder's to the program.
void sendOne(Script &script, int socket, std::uint32_t request)
{
    static const Op ops[] = {Op::Failed, Op::Picture, Op::Done, Op::RowsNone, Op::RowsOpen, Op::Band, Op::Elsewhere,
        Op::Forked, Op::Pixels, Op(0x7777)};
    const Op op = ops[script.byte() % std::size(ops)];
    // One value in eight of the first byte shifts the request id by the next byte; a shift of 0
    // leaves the id right.
    const uint8_t wrongRequest = script.byte() % 8 == 0 ? script.byte() : 0;
    const uint8_t extras = script.byte();
    union
    {
        FailedBody failed;
        PictureBody picture;
        DoneBody done;
        RowsOpenBody rows;
        BandBody band;
        char raw[64];
    } body{};
    std::size_t bodySize = 0;
    switch (op) {
    case Op::Failed:
        body.failed.causeId = script.byte();
        bodySize = sizeof body.failed;
        break;
    case Op::Picture:
        body.picture.width = script.side();
        body.picture.height = script.side();
        body.picture.format = script.byte() % 2 ? QImage::Format_RGB32 : script.byte();
        // Up to 2 bytes more than the sides call for: 10 by 5 announces 200, 201 or 202. The
        // product is unsigned, so huge or negative sides wrap instead of overflowing a signed
        // type.
        body.picture.bytes = quint64(body.picture.width) * 4 * quint64(body.picture.height) + script.byte() % 3;
        bodySize = sizeof body.picture;
        break;
    case Op::Done:
        body.done.width = script.side();
        body.done.height = script.side();
        body.done.format = script.byte() % 2 ? QImage::Format_RGB32 : QImage::Format_ARGB32;
        // Braces evaluate their items left to right, so the same input always fills the three
        // sizes in the same order.
        body.done.metadata = {quint64(script.side()), quint64(script.side()), quint64(script.side())};
        bodySize = sizeof body.done;
        break;
    case Op::RowsOpen:
        body.rows.width = script.side();
        body.rows.height = script.side();
        body.rows.metadata = {quint64(script.side()), quint64(script.side()), quint64(script.side())};
        bodySize = sizeof body.rows;
        break;
    case Op::Band:
        // Slots run from -1 to 3, so a negative index is among those tried.
        body.band.slot = script.byte() % 5 - 1;
        body.band.rows = script.side();
        bodySize = sizeof body.band;
        break;
    default:
        break;
    }
    if (extras & 1)
        bodySize = script.byte() % sizeof body.raw; // a size that does not match its type
    const QByteArray text = extras & 2 ? QByteArray(script.byte() * 7, char(script.byte())) : QByteArray();
    // A new memfd is empty, so a message that passes it offers no bytes behind whatever size it
    // claims. The pair below is one file sent twice, which arrives as two descriptors.
    const int junk = ::memfd_create("junk", MFD_CLOEXEC);
    if (extras & 4)
        sendRaw(socket, Header{op, request + wrongRequest}, &body, bodySize, text, {junk, junk},
            Clock::now() + std::chrono::milliseconds(200));
    else
        sendRaw(socket, Header{op, request + wrongRequest}, &body, bodySize, text, {},
            Clock::now() + std::chrono::milliseconds(200));
    ::close(junk);
}

// The fake template and its one decoding process.
void fakeDecoder(Script &script, int control)
{
    Message fork;
    if (receive(control, fork, Clock::now() + std::chrono::seconds(5)) != Received::Message || fork.op() != Op::Fork)
        return;
    // Scripted messages travel over this socket, which came with the fork request; control carries
    // only the Fork, Forked and Ended exchange.
    Descriptor socket = fork.takeFd(0);
    const std::uint32_t request = fork.request();
    // This descriptor refers to no process, so the program is handed one it cannot use to follow a
    // real child.
    const int notAPid = ::memfd_create("not-a-pid", MFD_CLOEXEC);
    send(control, Op::Forked, request, ForkedBody{}, {}, {notAPid});
    ::close(notAPid);
    // At most 64 steps, so a long input cannot keep the exchange going. Of the 16 remainders of a
    // step byte, 0, 4, 8 and 12 read, 1 closes early and the other 11 send: 17 closes, 5 sends.
    for (int steps = 0; steps < 64 && !script.done(); ++steps) {
        const uint8_t what = script.byte();
        if (what % 4 == 0) { // read what the program sent, if anything
            Message message;
            receive(socket.get(), message, Clock::now());
        } else if (what % 16 == 1) {
            break; // an early close
        } else {
            sendOne(script, socket.get(), request);
        }
    }
    // The decoder's end closes before its status is reported, the order in which a process that
    // exits would show itself.
    socket.reset();
    EndedBody ended;
    const uint8_t how = script.byte();
    // Builds a wait status: 0 is a clean exit, 4 becomes exit code 4, and 11 becomes death by
    // signal 11. A used-up script reports a clean exit.
    ended.status = how % 3 == 0 ? 0 : how % 3 == 1 ? W_EXITCODE(how, 0) : (how & 0x7f);
    send(control, Op::Ended, request, ended);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // QCoreApplication keeps references to argc and argv, so they are static like the application,
    // which is built once and serves every run.
    static int argc = 1;
    static char name[] = "fuzz_sandbox";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    if (size < 1)
        return 0;
    Script script(data + 1, size - 1);
    // Bit 0 of the first byte picks bands or the whole picture; bit 1 asks for metadata in a whole
    // read. The script starts at the second byte.
    const bool bands = data[0] & 1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    Descriptor theirs(pair[1]);
    std::shared_ptr<DecodingTemplate> from = DecodingTemplate::adopt(Descriptor(pair[0]));
    // The thread borrows script and theirs by reference, and nothing else touches the script while
    // it runs.
    std::thread decoder([&] { fakeDecoder(script, theirs.get()); });

    const auto began = Clock::now();
    const auto deadline = began + std::chrono::seconds(6);
    Cause failure;
    // For bands the process itself gets no deadline; openBands is given it instead.
    std::unique_ptr<ForkedProcess> process = from->fork(5, 0, bands ? NoDeadline : deadline, failure);
    // Left empty, since the fake decoder never looks at the file it is sent.
    Descriptor file(::memfd_create("file", MFD_CLOEXEC));
    if (process && !bands) {
        ReadOptions options;
        options.limits = Limits;
        options.metadata = data[0] & 2;
        bool elsewhere = false;
        const ReadResult read = readWhole(*process, std::move(file), QStringLiteral("f"), options, elsewhere);
        if (read
            && (!fitsLimits(read.image.width(), read.image.height(), Limits)
                || std::size_t(read.metadata.exif.size()) > MaxExifBytes
                || std::size_t(read.metadata.icc.size()) > MaxIccBytes
                || std::size_t(read.metadata.xmp.size()) > MaxXmpBytes))
            __builtin_trap();
        // The last byte is the first to fall outside a mapping shorter than the picture claims, so
        // reading it would fault here; volatile keeps the unused read from being dropped.
        if (read) { // the whole picture is mapped and readable
            const volatile uchar last = read.image.constBits()[read.image.sizeInBytes() - 1];
            (void)last;
        }
    } else if (process) {
        RowSourceOpen opened = openBands(
            std::move(process), std::move(file), QStringLiteral("f"), Limits, deadline, double(Limits.maxArea));
        if (opened.source) {
            RowSource &rows = *opened.source;
            if (!fitsLimits(rows.width(), rows.height(), Limits))
                __builtin_trap();
            // Room for 16 rows of four-byte pixels, allocated only once the width has passed the
            // limits. The last band is cut to the rows left: a height of 40 is read as 16, 16 and
            // 8.
            std::vector<uchar> band(std::size_t(rows.width()) * 4 * 16);
            for (int y = 0; y < rows.height(); y += 16)
                if (!rows.read(band.data(), rows.width() * 4, std::min(16, rows.height() - y)))
                    break;
        }
    }
    // Already null after the band path, which moved it away. Releasing it before the join keeps
    // the time spent ending the process inside the measured span.
    process.reset();
    // Must come before the return: the thread still uses script and theirs, and destroying an
    // unjoined std::thread terminates the program.
    decoder.join();
    // Within the request's deadline, and the time the program gives a process to end after it.
    if (Clock::now() - began > std::chrono::seconds(6 + 5 + 2))
        __builtin_trap();
    return 0;
}
