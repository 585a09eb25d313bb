// The journal on disk: segment files of checksummed uplink records, the flush
// thread that writes them, and the reading back by the writer.
#include "store/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

#include "base/log.h"


namespace {

using namespace journal_format;
namespace fs = std::filesystem;

constexpr std::string_view kSegmentSuffix = ".journal";
constexpr std::size_t kSeqDigits = 20;
// Records written and flushed together, at most.
constexpr std::size_t kFlushBatch = 4096;
// Flushes to disk are at least this far apart while records keep coming.
constexpr auto kMinFlushGap = std::chrono::milliseconds(20);
// Bytes read from a segment at once: what a batch of records of this size
// takes, at least kMinReadChunk; at most kReadChunk, which holds the largest
// possible record.
constexpr std::uint64_t kReadBytesPerRecord = 256;
constexpr std::uint64_t kMinReadChunk = 64ULL << 10;
constexpr std::uint64_t kReadChunk = 4ULL << 20;
// Segments taken by the size limit at a time: a limit smaller than this many
// segments would drop too coarsely.
constexpr std::uint64_t kMinSegmentsPerLimit = 8;

std::optional<std::uint64_t> segmentSeq(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.size() != kSeqDigits + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return std::nullopt;
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < kSeqDigits; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        seq = seq * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return seq;
}

std::string systemError() {
    return std::strerror(errno);
}

// Makes a new directory entry durable.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string Journal::instanceOf(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("Journal: cannot create the folder " + folder.string() + ": " + ec.message());
    const fs::path file = folder / "instance";
    std::string name = readWholeFile(file);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (!name.empty()) return name;

    char host[65] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "quellmere");
    std::random_device random;
    char suffix[10];
    std::snprintf(suffix, sizeof suffix, "-%08x", random());
    name = std::string(host).substr(0, 64 - 9) + suffix;
    const std::string text = name + "\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, text) || ::fsync(fd) != 0) {
        const std::string reason = systemError();
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("Journal: cannot write " + file.string() + ": " + reason);
    }
    ::close(fd);
    syncFolder(folder);
    return name;
}

Journal::Journal(Options options, std::uint64_t storedPosition, std::uint64_t donePosition)
    : options_(std::move(options)), incoming_(options_.queueCapacity) {
    options_.segmentBytes =
        std::max<std::uint64_t>(4096, std::min(options_.segmentBytes, options_.maxBytes / kMinSegmentsPerLimit));
    instance_ = instanceOf(options_.folder);
    scan(storedPosition, std::min(donePosition, storedPosition));
}

Journal::~Journal() {
    stopWriting();
    if (readFd_ >= 0) ::close(readFd_);
}

fs::path Journal::segmentPath(std::uint64_t firstSeq) const {
    char name[kSeqDigits + 1];
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(firstSeq));
    return options_.folder / (std::string(name) + std::string(kSegmentSuffix));
}

void Journal::scan(std::uint64_t storedPosition, std::uint64_t donePosition) {
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(options_.folder, ec)) {
        const std::optional<std::uint64_t> seq = segmentSeq(entry.path());
        if (!seq) continue;
        if (*seq == 0) {
            // Sequence numbers start at 1: no segment of a journal begins
            // before it, and one named so would make its own end wrap.
            logMessage(LogLevel::Error, "Journal: " + entry.path().string() +
                                            " is no segment of this journal (sequence numbers start at 1); it is "
                                            "left as it is and not read.");
            continue;
        }
        found.emplace_back(*seq, entry.path());
    }
    if (ec) throw std::runtime_error("Journal: cannot read the folder " + options_.folder.string() + ": " + ec.message());
    std::sort(found.begin(), found.end());

    std::uint64_t lastSeq = 0;
    for (const auto& [firstSeq, path] : found) {
        const std::string bytes = readWholeFile(path);
        std::size_t offset = 0;
        Segment segment{firstSeq, firstSeq - 1, 0, path, {}};
        JournalRecord record;
        for (;;) {
            const std::size_t at = offset;
            const ReadStatus status = readRecord(bytes, offset, record);
            if (status == ReadStatus::End) break;
            if (status == ReadStatus::Ok && record.seq == segment.lastSeq + 1) {
                segment.lastSeq = record.seq;
                if (!std::holds_alternative<Uplink>(record.item)) segment.reportSeqs.push_back(record.seq);
                continue;
            }
            // A record cut short by a power loss, or damaged: what follows
            // it in this file cannot be trusted. Everything before it stays.
            logMessage(LogLevel::Error, "Journal: torn or corrupt record in " + path.string() + " at byte " +
                                            std::to_string(at) + "; the " + std::to_string(bytes.size() - at) +
                                            " bytes from there are dropped.");
            offset = at;
            if (::truncate(path.c_str(), static_cast<off_t>(at)) != 0) {
                logMessage(LogLevel::Error, "Journal: cannot cut " + path.string() + ": " + systemError());
            }
            break;
        }
        segment.bytes = offset;
        if (segment.lastSeq < segment.firstSeq || segment.lastSeq <= donePosition) {
            fs::remove(path, ec);
            continue;
        }
        lastSeq = std::max(lastSeq, segment.lastSeq);
        segments_.emplace(firstSeq, segment);
    }
    storedSeq_ = storedPosition;
    doneSeq_ = donePosition;
    readSeq_ = donePosition;
    durableSeq_ = std::max(lastSeq, storedPosition);
    nextSeq_ = durableSeq_ + 1;
    // Records between the done position and the first segment are gone
    // (removed by hand, or dropped by the limit before a crash).
    if (!segments_.empty() && segments_.begin()->first > donePosition + 1) {
        droppedUpTo_ = segments_.begin()->first - 1;
    }
}

void Journal::start() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        writing_ = true;
    }
    flusher_ = std::thread([this] { flushLoop(); });
}

bool Journal::append(JournalItem& item) {
    return incoming_.tryPush(item);
}

bool Journal::append(Uplink& uplink) {
    JournalItem item(std::move(uplink));
    if (incoming_.tryPush(item)) return true;
    uplink = std::move(std::get<Uplink>(item));
    return false;
}

void Journal::stopWriting() {
    incoming_.close();
    if (flusher_.joinable()) flusher_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    if (writeFd_ >= 0) {
        ::close(writeFd_);
        writeFd_ = -1;
    }
    durableChanged_.notify_all();
}

void Journal::flushLoop() {
    std::vector<JournalItem> batch;
    auto lastFlush = std::chrono::steady_clock::now() - kMinFlushGap;
    for (;;) {
        if (batch.empty()) {
            incoming_.popBatch(batch, kFlushBatch, options_.flushInterval);
            if (batch.empty()) {
                if (incoming_.closed()) break;
                continue;
            }
            // Under load, records are gathered for a few milliseconds, so that
            // a flush to disk serves many of them, never one each.
            const auto since = std::chrono::steady_clock::now() - lastFlush;
            if (since < kMinFlushGap && !incoming_.closed()) {
                std::this_thread::sleep_for(kMinFlushGap - since);
                incoming_.popMore(batch, kFlushBatch, std::chrono::milliseconds(0));
            }
        }
        lastFlush = std::chrono::steady_clock::now();
        if (writeRecords(batch)) {
            batch.clear();
            continue;
        }
        // The disk refused them: they stay in memory and are tried again;
        // meanwhile the in-memory queue takes new records up to its bound.
        if (incoming_.closed()) {
            incoming_.popMore(batch, std::numeric_limits<std::size_t>::max(), std::chrono::milliseconds(0));
            unwritten_.store(static_cast<std::uint64_t>(
                std::count_if(batch.begin(), batch.end(), [](const JournalItem& item) {
                    return std::holds_alternative<Uplink>(item);
                })));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

bool Journal::writeRecords(std::vector<JournalItem>& uplinks) {
    std::uint64_t seq = 0;
    std::uint64_t segmentFirst = 0;
    std::uint64_t segmentBytes = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        seq = nextSeq_;
        if (writeFd_ >= 0 && !segments_.empty()) {
            segmentFirst = segments_.rbegin()->first;
            segmentBytes = segments_.rbegin()->second.bytes;
        }
    }
    const auto fail = [&](const std::string& what) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastWriteErrorReport_ >= std::chrono::seconds(1)) {
            lastWriteErrorReport_ = now;
            logMessage(LogLevel::Error, "Journal: cannot write " + what + ": " + systemError() + "; " +
                                            std::to_string(uplinks.size() + incoming_.size()) +
                                            " uplinks wait in memory.");
        }
        return false;
    };

    std::size_t i = 0;
    std::size_t written = 0;  // uplinks on disk; a failure leaves only the rest to try again
    const auto failAfterWritten = [&](const std::string& what) {
        uplinks.erase(uplinks.begin(), uplinks.begin() + static_cast<std::ptrdiff_t>(written));
        return fail(what);
    };
    while (i < uplinks.size()) {
        if (writeFd_ < 0 || segmentBytes >= options_.segmentBytes) {
            // A new segment, named by its first record.
            if (writeFd_ >= 0) ::close(writeFd_);
            writeFd_ = -1;
            const fs::path path = segmentPath(seq);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) return failAfterWritten(path.string());
            syncFolder(options_.folder);
            writeFd_ = fd;
            segmentFirst = seq;
            segmentBytes = 0;
            const std::lock_guard<std::mutex> lock(mutex_);
            segments_[seq] = Segment{seq, seq - 1, 0, path, {}};
        }
        std::string bytes;
        std::vector<std::uint64_t> reportSeqs;
        while (i < uplinks.size() && segmentBytes + bytes.size() < options_.segmentBytes) {
            appendRecord(bytes, JournalRecord{seq, uplinks[i]});
            if (!std::holds_alternative<Uplink>(uplinks[i])) reportSeqs.push_back(seq);
            ++seq;
            ++i;
        }
        const fs::path path = segmentPath(segmentFirst);
        {
            // Room first, so that the files never hold more than the limit.
            const std::lock_guard<std::mutex> lock(mutex_);
            enforceLimit(bytes.size());
        }
        if (!writeAll(writeFd_, bytes) || ::fdatasync(writeFd_) != 0) {
            // Leave no partial record behind: the file ends at its last
            // complete, flushed record.
            const int saved = errno;
            if (::ftruncate(writeFd_, static_cast<off_t>(segmentBytes)) != 0) {
                ::close(writeFd_);
                writeFd_ = -1;
            }
            errno = saved;
            return failAfterWritten(path.string());
        }
        written = i;
        segmentBytes += bytes.size();
        const std::lock_guard<std::mutex> lock(mutex_);
        Segment& segment = segments_[segmentFirst];
        segment.lastSeq = seq - 1;
        segment.bytes = segmentBytes;
        segment.reportSeqs.insert(segment.reportSeqs.end(), reportSeqs.begin(), reportSeqs.end());
        nextSeq_ = seq;
        durableSeq_ = seq - 1;
        durableChanged_.notify_all();
    }
    reportDrops();
    return true;
}

void Journal::enforceLimit(std::uint64_t incoming) {
    std::uint64_t total = incoming;
    for (const auto& [first, segment] : segments_) total += segment.bytes;
    while (total > options_.maxBytes && segments_.size() > 1) {
        const Segment oldest = segments_.begin()->second;
        const std::uint64_t done = std::max({doneSeq_, droppedUpTo_, oldest.firstSeq - 1});
        if (oldest.lastSeq > done) dropped_.fetch_add(oldest.lastSeq - done);
        droppedUpTo_ = std::max(droppedUpTo_, oldest.lastSeq);
        std::error_code ec;
        fs::remove(oldest.path, ec);
        total -= oldest.bytes;
        segments_.erase(segments_.begin());
    }
}

void Journal::reportDrops() {
    const std::uint64_t dropped = dropped_.load();
    if (dropped == droppedReported_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDropReport_ < std::chrono::seconds(1)) return;
    lastDropReport_ = now;
    droppedReported_ = dropped;
    const std::uint64_t mib = 1024 * 1024;
    const std::string limit = options_.maxBytes % mib == 0 ? std::to_string(options_.maxBytes / mib) + " MiB"
                                                           : std::to_string(options_.maxBytes / 1024) + " KiB";
    logMessage(LogLevel::Error, "Journal full (limit " + limit + "): " + std::to_string(dropped) +
                                    " oldest uplinks dropped so far.");
}

void Journal::readFailed(const std::string& what) {
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
    readBackoff_ = readBackoff_.count() == 0 ? kReadBackoffMin : std::min(readBackoff_ * 2, kReadBackoffMax);
    readRetryAt_ = std::chrono::steady_clock::now() + readBackoff_;
    logMessage(LogLevel::Error, "Journal: " + what + "; reading again in " +
                                    std::to_string(readBackoff_.count()) + " ms.");
}

void Journal::readBatch(std::vector<JournalRecord>& out, std::size_t max, std::chrono::milliseconds timeout) {
    out.clear();
    Segment segment;
    std::uint64_t durable = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // After a failed read the next one waits for its back-off: the writer
        // asks again at once, and a file that stays unreadable must cost
        // neither a core nor a line per call.
        if (std::chrono::steady_clock::now() < readRetryAt_) {
            const auto wait = std::min<std::chrono::steady_clock::duration>(
                timeout, readRetryAt_ - std::chrono::steady_clock::now());
            durableChanged_.wait_for(lock, wait, [] { return false; });
            if (std::chrono::steady_clock::now() < readRetryAt_) return;
        }
        // Records dropped by the limit, or found stored in the table, are
        // passed over.
        const auto done = [&] { return std::max({readSeq_, droppedUpTo_, doneSeq_}); };
        durableChanged_.wait_for(lock, timeout, [&] { return durableSeq_ > done() || !writing_; });
        readSeq_ = done();
        durable = durableSeq_;
        if (durable <= readSeq_) return;
        // The segment that holds the next record.
        auto it = segments_.upper_bound(readSeq_ + 1);
        if (it == segments_.begin()) return;
        --it;
        segment = it->second;
        if (segment.lastSeq <= readSeq_) {
            // The next record lies in a later segment (or was dropped).
            if (++it == segments_.end()) return;
            segment = it->second;
        }
    }
    if (readFd_ < 0 || readFdSegment_ != segment.firstSeq) {
        if (readFd_ >= 0) ::close(readFd_);
        readFd_ = ::open(segment.path.c_str(), O_RDONLY | O_CLOEXEC);
        readFdSegment_ = segment.firstSeq;
        readOffset_ = 0;
        if (readFd_ < 0) {
            readFailed("cannot read " + segment.path.string() + ": " + systemError());
            return;
        }
    }
    // Read what a batch needs (records are a few hundred bytes), continuing
    // while a chunk ends before `max` records; a record longer than the chunk
    // doubles it, up to kReadChunk, which holds the largest possible record.
    std::uint64_t chunk = std::clamp<std::uint64_t>(max * kReadBytesPerRecord, kMinReadChunk, kReadChunk);
    JournalRecord record;
    while (out.size() < max) {
        const std::uint64_t end = std::min(segment.bytes, readOffset_ + chunk);
        if (end <= readOffset_) return;
        std::string& bytes = readBuffer_;
        bytes.resize(end - readOffset_);
        const ssize_t n = ::pread(readFd_, bytes.data(), bytes.size(), static_cast<off_t>(readOffset_));
        if (n < 0) {
            readFailed("cannot read " + segment.path.string() + ": " + systemError());
            return;
        }
        bytes.resize(static_cast<std::size_t>(n));
        // Fewer bytes than asked for: the file ends before the bytes written
        // and flushed to it (cut, or replaced behind the journal's back).
        const bool fileShort = bytes.size() < end - readOffset_;
        if (!fileShort) readBackoff_ = std::chrono::milliseconds(0);
        std::size_t offset = 0;
        bool chunkEnded = false;  // the chunk ended before `max` records; more may follow it
        while (out.size() < max) {
            const std::size_t at = offset;
            const ReadStatus status = readRecord(bytes, offset, record);
            if (status == ReadStatus::End) {
                chunkEnded = true;
                break;
            }
            if (status == ReadStatus::Torn) {
                // A record cut by the end of the chunk is read whole with the
                // next chunk; one that cannot be whole (the chunk reaches the
                // end of the file's flushed bytes or holds the largest
                // possible record) is damaged, and the rest of the file is
                // skipped.
                const bool damaged = readOffset_ + bytes.size() >= segment.bytes ||
                                     bytes.size() - at >= kRecordHeaderSize + kMaxBodySize;
                if (damaged) {
                    logMessage(LogLevel::Error, "Journal: unreadable record in " + segment.path.string() +
                                                    " at byte " + std::to_string(readOffset_ + at) +
                                                    "; the rest of that file is skipped.");
                    const std::lock_guard<std::mutex> lock(mutex_);
                    readSeq_ = std::max(readSeq_, segment.lastSeq);
                    readOffset_ += offset;
                    return;
                }
                chunkEnded = true;
                break;
            }
            if (record.seq <= readSeq_) continue;
            if (record.seq > durable) {
                offset = at;
                break;
            }
            readSeq_ = record.seq;
            out.push_back(std::move(record));
        }
        readOffset_ += offset;
        if (!chunkEnded) break;
        if (fileShort) {
            // What it holds is read; the rest waits until the file is whole
            // again.
            struct stat info {};
            const std::string size = ::fstat(readFd_, &info) == 0 ? std::to_string(info.st_size) : "fewer";
            readFailed(segment.path.string() + " holds " + size + " bytes, " + std::to_string(segment.bytes) +
                       " were written to it");
            return;
        }
        if (offset == 0) chunk = std::min(chunk * 2, kReadChunk);
    }
}

void Journal::markStored(std::uint64_t position, std::uint64_t done) {
    const std::lock_guard<std::mutex> lock(mutex_);
    storedSeq_ = std::max(storedSeq_, position);
    doneSeq_ = std::max(doneSeq_, std::min(done, storedSeq_));
    const std::uint64_t writeSegment = segments_.empty() ? 0 : segments_.rbegin()->first;
    for (auto it = segments_.begin(); it != segments_.end();) {
        const Segment& segment = it->second;
        if (segment.lastSeq > doneSeq_ || (writing_ && segment.firstSeq == writeSegment)) break;
        if (readFdSegment_ == segment.firstSeq && readFd_ >= 0) {
            ::close(readFd_);
            readFd_ = -1;
        }
        std::error_code ec;
        fs::remove(segment.path, ec);
        it = segments_.erase(it);
    }
}

std::uint64_t Journal::durablePosition() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return durableSeq_;
}

bool Journal::drained() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !writing_ && std::max({readSeq_, droppedUpTo_, doneSeq_}) >= durableSeq_;
}

std::uint64_t Journal::unstoredUplinks() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t done = std::max(storedSeq_, droppedUpTo_);
    if (durableSeq_ <= done) return 0;
    std::uint64_t reports = 0;
    for (const auto& [first, segment] : segments_) {
        if (segment.lastSeq <= done) continue;
        const auto from = std::upper_bound(segment.reportSeqs.begin(), segment.reportSeqs.end(), done);
        const auto to = std::upper_bound(from, segment.reportSeqs.end(), durableSeq_);
        reports += static_cast<std::uint64_t>(to - from);
    }
    return durableSeq_ - done - reports;
}

std::uint64_t Journal::unstoredRecords() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t done = std::max(storedSeq_, droppedUpTo_);
    return durableSeq_ > done ? durableSeq_ - done : 0;
}

std::uint64_t Journal::bytesOnDisk() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [first, segment] : segments_) total += segment.bytes;
    return total;
}
