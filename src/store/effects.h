#pragma once
// What each uplink of a stored batch did to devicelog (a new row, a new frame
// counter, the same one, refused), kept in the table quellmere_effects until
// the history that depends on it is written: the history is summed over many
// batches in memory (history.h), and after a crash the writer needs these
// effects to sum again the batches stored since the history's position. One
// row per batch, written in the batch's transaction.

#include <mysql.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/database_handler.h"

extern const std::string_view createEffectsTableQuery;

// The statement (without a ';') that keeps the effects of the batch whose
// first journal record is `firstSeq`, one per uplink in journal order.
std::string effectsStatement(MYSQL* conn, const std::string& instance, std::uint64_t firstSeq,
                             std::span<const RowEffect> effects);

// The statement that removes the effects of the batches up to journal record
// `upTo`, once their history is written (they are never read again).
std::string clearEffectsStatement(MYSQL* conn, const std::string& instance, std::uint64_t upTo);

// The effects kept for `instance`'s batches that begin after `after` and at
// or before `upTo`, by their first record. nullopt after an Error line when
// the query failed.
std::optional<std::map<std::uint64_t, std::string>> readEffects(MYSQL* conn, const std::string& instance,
                                                                std::uint64_t after, std::uint64_t upTo);

// One effect as kept, and back; an unknown letter gives nullopt.
char effectLetter(RowEffect effect);
std::optional<RowEffect> effectOfLetter(char letter);
