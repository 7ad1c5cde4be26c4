// Rows from a decoding process, through a ring of shared bands it fills ahead of the reader.

#include "imagefiles/sandbox/bandsource.h"
#include "imagefiles/sandbox/decoderprocess.h"

#include <QFile>

#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace picunite::imagefiles::sandbox {

namespace {

// The time, counted from its last answer, set as the deadline of a process that has declined or
// failed and is now expected to end by itself.
constexpr auto EndTime = std::chrono::seconds(5);

// Processes left by band sources dropped unread, the newest last; a few at most.
struct Left
{
    FileIdentity file;
    std::unique_ptr<ForkedProcess> process;
};
// Guards the list below, which leave() fills and processLeftFor() empties.
std::mutex leftGuard;
std::vector<Left> left;
constexpr std::size_t MostLeft = 8;

void leave(const FileIdentity &file, std::unique_ptr<ForkedProcess> process)
{
    // Declared before the lock and so destroyed after it: ending a process may take time, and
    // other threads need not wait for it. With eight entries held, a ninth pushes out the first.
    std::unique_ptr<ForkedProcess> oldest;
    const std::lock_guard lock(leftGuard);
    if (left.size() >= MostLeft) {
        oldest = std::move(left.front().process); // ended below, with the lock let go
        left.erase(left.begin());
    }
    left.push_back({file, std::move(process)});
}

// Hands out rows copied from a ring of three bands in shared memory. The process fills the slots
// in turn and announces each with a message; nextBand() gives back the slot just read and waits
// for the next. The first failure is kept in the cause, and later reads fail at once.
class ConfinedRows final : public RowSource
{
public:
    // `budget`: the time the process may keep the reader waiting, summed over the picture.
    // `file`: what it reads, for a whole read of the same file should it be dropped unread.
    ConfinedRows(std::unique_ptr<ForkedProcess> process, const RowsOpenBody &opened, Metadata metadata,
        Clock::duration budget, const FileIdentity &file)
        : m_process(std::move(process))
        , m_budget(budget)
        , m_file(file)
    {
        m_width = int(opened.width);
        m_height = int(opened.height);
        m_alpha = opened.alpha != 0;
        m_metadata = std::move(metadata);
        m_row = std::size_t(m_width) * 4;
        // A band is about 2 MiB, but at least one row and at most 256 or the picture's height. A
        // width of 10,000 has rows of 40,000 bytes and gives 52; a width of 1,920 would give 273
        // and is held to 256; a width of 1,000,000 would give 0 and is raised to 1. Width and
        // height must be at least 1, which openBands() checks.
        m_bandRows = std::clamp<qint64>(qint64((2 << 20) / m_row), 1, std::min<qint64>(m_height, 256));
    }

    ~ConfinedRows() override
    {
        // Without a ring or a cause no row was ever asked for, so the process is still fit for
        // another use and is kept. An inode of 0 means the file could not be identified, and
        // nothing could find the process again.
        if (m_ring)
            ::munmap(m_ring, m_ringSize);
        else if (m_cause.isEmpty() && m_file.inode != 0)
            leave(m_file, std::move(m_process));
    }

    bool read(uchar *into, qsizetype stride, int count) override
    {
        if (!m_cause.isEmpty() || (!m_ring && !start()))
            return false;
        while (count > 0) {
            // A request that runs past the end still copies the rows there are: with 2 rows left,
            // a count of 4 fills 2 and then fails. No message is awaited, since no further band is
            // due.
            if (m_left == 0 && m_delivered == m_height)
                return fail(causes::truncated()); // past the last row
            if (m_left == 0 && !nextBand())
                return false;
            const int take = int(std::min<qint64>(count, m_left));
            // Slots are spaced by full bands, even when a band holds fewer rows: with 52 rows of
            // 40,000 bytes, slot 2 starts at byte 4,160,000.
            const uchar *from
                = m_ring + std::size_t(m_slot) * m_row * std::size_t(m_bandRows) + std::size_t(m_taken) * m_row;
            for (int y = 0; y < take; ++y)
                std::memcpy(into + stride * y, from + m_row * std::size_t(y), m_row);
            into += stride * take;
            count -= take;
            m_left -= take;
            m_taken += take;
        }
        return true;
    }

private:
    static constexpr int Slots = 3;

    // Only the waits in nextBand() use up the budget, not the time the caller spends between
    // reads. With 10 seconds given and 4 waited, 6 remain; once it is spent, the deadline is the
    // present moment.
    Clock::time_point deadline() const { return Clock::now() + std::max(Clock::duration::zero(), m_budget - m_waited); }

    // The ring is set up at the first read: a caller that opens a source only to learn the
    // picture's size has no band decoded for nothing.
    bool start()
    {
        m_ringSize = m_row * std::size_t(m_bandRows) * Slots;
        const Descriptor memory = sharedMemory("picunite-bands", m_ringSize, F_SEAL_SEAL);
        if (!memory.valid())
            return fail(causes::outOfMemory());
        // Mapped for reading only, as the process does the writing. The mapping stays valid after
        // the descriptor is closed.
        void *ring = ::mmap(nullptr, m_ringSize, PROT_READ, MAP_SHARED, memory.get(), 0);
        if (ring == MAP_FAILED)
            return fail(causes::outOfMemory());
        // From here on the destructor unmaps the ring and no longer keeps the process for another
        // read.
        m_ring = static_cast<uchar *>(ring);
        RingBody setUp;
        setUp.bandRows = m_bandRows;
        setUp.slotCount = Slots;
        if (!m_process->post(Op::Ring, setUp, {}, {memory.get()}, deadline()))
            return fail(causeOf(m_process->end(true)));
        return true;
    }

    bool nextBand()
    {
        const Clock::time_point began = Clock::now();
        const Clock::time_point until = deadline();
        // The slot is given back only now, when its rows have all been copied out, because the
        // process may overwrite it from then on. Before the first band there is none to give back.
        if (m_slot >= 0) {
            FreeBody free;
            free.slot = m_slot;
            if (!m_process->post(Op::Free, free, {}, {}, until))
                return fail(causeOf(m_process->end(true)));
        }
        Message message;
        const Received got = m_process->await(message, until);
        // Counted before the outcome is looked at, and covering the post as well as the wait.
        m_waited += Clock::now() - began;
        if (got == Received::TimedOut) {
            m_process->end(true);
            return fail(causes::decoderTimedOut());
        }
        if (got == Received::Message && message.op() == Op::Failed) {
            const Cause given = relayedCause(message.body<FailedBody>().causeId, message.text());
            // The reported cause is believed only if the process then ends cleanly; otherwise the
            // way it ended gives the cause.
            m_process->bringDeadlineTo(Clock::now() + EndTime);
            const Ending ending = m_process->end(false);
            return fail(ending == Ending::Clean ? given : causeOf(ending));
        }
        // Slots come strictly in turn: from -1 the first is 0, then 1, 2 and 0 again.
        const int expected = (m_slot + 1) % Slots;
        const auto band = message.body<BandBody>();
        // The row count decides how far the ring is read, so it must fit both the slot and the
        // rows still due. At height 120 with bands of 52, a third band may hold at most 16.
        if (got != Received::Message || message.op() != Op::Band || band.slot != expected || band.rows < 1
            || band.rows > m_bandRows || band.rows > m_height - m_delivered)
            return fail(causeOf(m_process->end(true)));
        m_slot = expected;
        m_left = band.rows;
        m_taken = 0;
        // Rows count as delivered when their band arrives, not when they are copied, so read()
        // also looks at m_left before it takes the picture as used up.
        m_delivered += band.rows;
        return true;
    }

    std::unique_ptr<ForkedProcess> m_process;
    Clock::duration m_budget;
    FileIdentity m_file;
    Clock::duration m_waited{};
    std::size_t m_row = 0;
    qint64 m_bandRows = 1;
    uchar *m_ring = nullptr;
    std::size_t m_ringSize = 0;
    int m_slot = -1; // the band being read
    qint64 m_left = 0; // its rows not yet read
    qint64 m_taken = 0;
    qint64 m_delivered = 0;
};

} // namespace

// Identifies a file by device, inode, size and time of last change in nanoseconds, so that one
// rewritten under the same name can be told from the earlier one. 2 seconds and 5 nanoseconds
// become 2,000,000,005. The empty result, with inode 0, stands for no identity.
FileIdentity identityOf(int fd)
{
    struct stat status
    { };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    return {quint64(status.st_dev), quint64(status.st_ino), qint64(status.st_size),
        qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

// Hands a kept process to one caller at most, as its entry leaves the list under the lock. Null
// when none was kept for this file.
std::unique_ptr<ForkedProcess> processLeftFor(const FileIdentity &file)
{
    if (file.inode == 0)
        return nullptr;
    const std::lock_guard lock(leftGuard);
    for (auto at = left.begin(); at != left.end(); ++at)
        if (at->file == file) {
            std::unique_ptr<ForkedProcess> process = std::move(at->process);
            left.erase(at);
            return process;
        }
    return nullptr;
}

// Asks the process to open the file by rows and turns its one answer into a source, a cause, or
// neither. Only a valid RowsOpen keeps the process, which then belongs to the source; the other
// outcomes end it.
RowSourceOpen openBands(std::unique_ptr<ForkedProcess> process, Descriptor file, const QString &fileName,
    const SizeLimits &limits, Clock::time_point deadline, double limitArea)
{
    // Taken while the descriptor is still open; it is let go once the request is sent.
    const FileIdentity identity = identityOf(file.get());
    // The metadata area is optional: if it cannot be made or mapped, the request says so and
    // carries the file alone.
    Descriptor metadata = sharedMemory("picunite-metadata", MetadataAreaBytes, F_SEAL_SEAL);
    void *mapped
        = metadata.valid() ? ::mmap(nullptr, MetadataAreaBytes, PROT_READ, MAP_SHARED, metadata.get(), 0) : MAP_FAILED;
    const auto *area = mapped == MAP_FAILED ? nullptr : static_cast<const uchar *>(mapped);
    // Unmaps the area on each way out. On success the metadata is read while the return value is
    // built, before this runs.
    struct Unmap
    {
        const uchar *area;
        ~Unmap()
        {
            if (area)
                ::munmap(const_cast<uchar *>(area), MetadataAreaBytes);
        }
    } unmap{area};
    OpenRowsBody request;
    request.maxSide = limits.maxSide;
    request.maxArea = limits.maxArea;
    request.metadata = area ? 1 : 0;
    const bool sent = area
        ? process->post(Op::OpenRows, request, QFile::encodeName(fileName), {file.get(), metadata.get()}, deadline)
        : process->post(Op::OpenRows, request, QFile::encodeName(fileName), {file.get()}, deadline);
    file.reset();
    Message message;
    // A request that could not be sent is treated as an ended process, and the last check below
    // takes the cause from its ending.
    const Received got = sent ? process->await(message, deadline) : Received::End;
    if (got == Received::TimedOut) {
        process->end(true);
        return {nullptr, causes::decoderTimedOut()};
    }
    // RowsNone carries no cause, so after a clean ending the result is empty and the file is left
    // to the whole-picture reader.
    if (got == Received::Message && (message.op() == Op::RowsNone || message.op() == Op::Failed)) {
        const Cause given
            = message.op() == Op::Failed ? relayedCause(message.body<FailedBody>().causeId, message.text()) : Cause();
        process->bringDeadlineTo(Clock::now() + EndTime);
        const Ending ending = process->end(false);
        return {nullptr, ending == Ending::Clean ? given : causeOf(ending)};
    }
    const auto opened = message.body<RowsOpenBody>();
    // Every size is checked here, at the message that claims it.
    if (got != Received::Message || message.op() != Op::RowsOpen || opened.width < 1 || opened.height < 1
        || opened.width > StreamLimits.maxSide || opened.height > StreamLimits.maxSide
        || !sizeRefusal(opened.width, opened.height, limits).isEmpty())
        return {nullptr, causeOf(process->end(true))};
    // The time budget grows with the picture only up to limitArea: 50,000 by 40,000 pixels under a
    // limit of 1,000,000,000 gets the time for half its area. The product is taken in double, so
    // large sides cannot overflow it.
    const double pixels = std::min(limitArea, double(opened.width) * double(opened.height));
    return {std::make_unique<ConfinedRows>(
                std::move(process), opened, metadataFrom(unmap.area, opened.metadata), wallTime(pixels), identity),
        {}};
}

} // namespace picunite::imagefiles::sandbox
