#pragma once
// The journal: every uplink taken from the network is kept on disk until the
// device log holds it, so that a database outage, a stop or a crash loses
// nothing. Segment files of records (journal_format.h), written and flushed
// by a thread of its own and read back, in order, by the writer.
//
// Segment files are named by the sequence number of their first record
// (20 decimal digits + ".journal"); sequence numbers rise by one per record,
// from 1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "link/uplink.h"
#include "store/journal_format.h"


class Journal {
public:
    struct Options {
        std::filesystem::path folder = "journal";
        // Bytes the segment files may take in all; the oldest records go first.
        std::uint64_t maxBytes = 1ULL << 30;
        // A new segment begins once the current one holds this much.
        std::uint64_t segmentBytes = 16ULL << 20;
        // Records taken from the network and not yet written, at most.
        std::size_t queueCapacity = 100000;
        // The flush thread writes and flushes at least this often while
        // records come in.
        std::chrono::milliseconds flushInterval{50};
    };

    // Opens (or creates) the folder, checks every segment and cuts a torn or
    // corrupt record at the end of a file (one Error line each). Records up to
    // `storedPosition` are in the device log already; those up to
    // `donePosition` (not past it) need nothing more and are removed, and
    // reading begins after them. Throws std::runtime_error with a message
    // when the folder cannot be used.
    Journal(Options options, std::uint64_t storedPosition, std::uint64_t donePosition);
    Journal(Options options, std::uint64_t storedPosition)
        : Journal(std::move(options), storedPosition, storedPosition) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The name of this journal in the device log's bookkeeping table: made
    // when the folder is created, kept in its file "instance".
    const std::string& instance() const { return instance_; }
    // Reads the instance name of `folder` without opening the journal;
    // creates it when missing. Throws std::runtime_error.
    static std::string instanceOf(const std::filesystem::path& folder);

    // Starts the flush thread.
    void start();

    // Receive side, any thread: takes the uplink unless the in-memory queue
    // of records waiting to be written is full. Never waits for the disk.
    bool append(JournalItem& item);
    // append() of an uplink; when refused, `uplink` is left as it was.
    bool append(Uplink& uplink);

    // Ends taking records, writes and flushes what is queued, ends the flush
    // thread.
    void stopWriting();

    // Writer side, one thread: the next durable records after the last one
    // returned, up to `max`, oldest first; waits up to `timeout` for one.
    void readBatch(std::vector<JournalRecord>& out, std::size_t max, std::chrono::milliseconds timeout);

    // Records up to `position` are in the device log, and those up to `done`
    // (not past `position`) need nothing more: their segments go.
    void markStored(std::uint64_t position, std::uint64_t done);
    void markStored(std::uint64_t position) { markStored(position, position); }

    // The last record written and flushed.
    std::uint64_t durablePosition() const;

    // True once writing has stopped and every durable record has been read.
    bool drained() const;

    // Records written to disk and not yet marked stored.
    std::uint64_t unstoredRecords() const;
    // Of them, the uplinks (the rest are gateway reports).
    std::uint64_t unstoredUplinks() const;
    // Bytes of the segment files (flushed records).
    std::uint64_t bytesOnDisk() const;
    // Records dropped because the journal reached its size limit.
    std::uint64_t droppedRecords() const { return dropped_.load(); }
    // Uplinks that could not be written when writing stopped.
    std::uint64_t unwrittenUplinks() const { return unwritten_.load(); }

private:
    struct Segment {
        std::uint64_t firstSeq = 0;
        std::uint64_t lastSeq = 0;  // firstSeq - 1 while empty
        std::uint64_t bytes = 0;    // durable bytes
        std::filesystem::path path;
        std::vector<std::uint64_t> reportSeqs;  // its records that are no uplinks, ascending
    };

    void scan(std::uint64_t storedPosition, std::uint64_t donePosition);
    void flushLoop();
    // Writes `uplinks` as records to the current segment (rolling over as
    // needed) and flushes. False, after an Error line, when the disk refused
    // them; `uplinks` then holds only those not yet on disk.
    bool writeRecords(std::vector<JournalItem>& items);
    // Drops the oldest segments until `incoming` more bytes fit within the
    // limit (the segment being written stays). Callers hold mutex_.
    void enforceLimit(std::uint64_t incoming);
    std::filesystem::path segmentPath(std::uint64_t firstSeq) const;
    void reportDrops();
    // Closes the read descriptor, logs `what` and puts the next read off by
    // the back-off, which doubles from kReadBackoffMin to kReadBackoffMax.
    void readFailed(const std::string& what);
    static constexpr std::chrono::milliseconds kReadBackoffMin{100};
    static constexpr std::chrono::milliseconds kReadBackoffMax{5000};

    Options options_;
    std::string instance_;
    BoundedQueue<JournalItem> incoming_;
    std::thread flusher_;

    mutable std::mutex mutex_;
    std::condition_variable durableChanged_;
    std::map<std::uint64_t, Segment> segments_;  // by firstSeq
    std::uint64_t nextSeq_ = 1;                  // seq of the next record written (flush thread)
    std::uint64_t durableSeq_ = 0;               // last seq on disk and flushed
    std::uint64_t storedSeq_ = 0;                // last seq in the device log
    std::uint64_t doneSeq_ = 0;                  // last seq that needs nothing more (<= storedSeq_)
    std::uint64_t droppedUpTo_ = 0;              // records up to here were dropped unstored
    bool writing_ = false;
    int writeFd_ = -1;                           // the last segment, open for appending

    // Reader state (writer thread only).
    std::uint64_t readSeq_ = 0;  // last seq returned
    std::uint64_t readOffset_ = 0;
    std::string readBuffer_;  // the writer's reads, kept between calls
    int readFd_ = -1;
    std::uint64_t readFdSegment_ = 0;
    std::chrono::milliseconds readBackoff_{0};
    std::chrono::steady_clock::time_point readRetryAt_{};

    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> unwritten_{0};
    std::uint64_t droppedReported_ = 0;
    std::chrono::steady_clock::time_point lastDropReport_{};
    std::chrono::steady_clock::time_point lastWriteErrorReport_{};
};
