#pragma once
// Stores many uplinks in one transaction with the table that writing them one
// by one, in the same order, would leave.

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/uplink.h"
#include "store/history.h"
#include "store/journal_position.h"
#include "store/statement.h"

enum class BatchOutcome {
    Stored,          // committed
    AlreadyStored,   // the journal position shows the batch stored before; nothing written
    ConnectionLost,  // the connection failed; nothing of the batch may be assumed stored
    Refused,         // the server refused a statement of devicelog's; the transaction was rolled back
    Conflict,        // another transaction won (deadlock, lock-wait timeout); rolled back, store it again
};

// What a batch stores besides its devicelog rows, all in its transaction.
struct BatchExtras {
    // The journal position the batch reaches; recorded with it, and the batch
    // is not written when the table's position shows it stored already
    // (AlreadyStored; `position->committed` tells up to where).
    JournalPosition* position = nullptr;
    // Keeps the effects of the batch's uplinks (effects.h) under
    // position->instance and position->firstSeq, for the history.
    bool keepEffects = false;
    // The history to write in this transaction as writer historyWriter
    // (schema.h, writerKey), with position->historySeq, the position it
    // reaches; none: not now.
    const PendingHistory* history = nullptr;
    unsigned int historyWriter = 0;
    // The history summed and not written yet, whose frames counted
    // (frame_counting.h) are asked for beside quellmere_frames'; none: only
    // those of the table.
    const PendingHistory* unwritten = nullptr;
    // Out, when Stored: what each uplink did to devicelog, in order.
    std::vector<RowEffect>* effects = nullptr;
    // Out, when Stored: devicelog's packet_counter of each uplink's device
    // right after it, in order (0 for a refused uplink).
    std::vector<std::int64_t>* packets = nullptr;
    // On Conflict: the server's reason.
    std::string* conflict = nullptr;
    // Out, when Stored: the statements of Quellmere's own tables that the
    // server refused and the batch committed without (statement.h).
    std::vector<SetAside>* setAside = nullptr;
};

// One transaction, a statement at a time (never several in one text, which a
// Galera node would not abort whole): the lookup of the stored counters of
// every device of the batch (and, for devices whose uplinks go back, the
// frames they counted before: frame_counting.h), then the writes: one
// statement that rewrites the rows of the known devices and inserts the new
// ones, the device table's rows of the new devices, a statement per history
// table, the position, the commit. The per-uplink Verbose lines ("Insert
// Device Log in Database.", ...) are logged in arrival order once the batch
// has committed. A new device that another writer creates at the same time
// ends one of the two transactions as a Conflict: stored again, its batch
// finds the device's row. A statement of Quellmere's own tables that the
// server refuses is set aside (statement.h); only devicelog's statements make
// the batch Refused.
BatchOutcome storeUplinkBatch(MYSQL* conn, std::span<const Uplink> batch, const BatchExtras& extras = {});

// The same rows, position and history, written with the statements of the
// one-by-one path, one uplink after the other, in one transaction: a
// statement the server refuses loses only its own uplink (with the one-by-one
// path's messages and "Failed to insert Packet!"); `refused` lists the
// positions in `batch` of the uplinks refused, in order.
// Stored: committed. ConnectionLost, Conflict: nothing is committed (a
// conflict rolls the whole transaction back, so no position may pass the
// uplinks before it).
BatchOutcome storeUplinksOneByOne(MYSQL* conn, std::span<const Uplink> batch, const BatchExtras& extras,
                                  std::vector<std::size_t>& refused);
