// The journal's record reader on arbitrary bytes, as a damaged or torn file
// gives them: it reads only within the bytes, never claims a record it did not
// check, moves only forward, and every record it accepts encodes back to
// exactly the bytes it was read from (a record of the first form, which is
// read but no longer written, to a record that reads back the same). The
// bytes live in a heap block of exactly their size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "store/journal.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ExactCopy bytes(data, size);
    const std::string_view view = bytes.view();
    std::size_t offset = 0;
    for (;;) {
        const std::size_t at = offset;
        JournalRecord record;
        const journal_format::ReadStatus status = journal_format::readRecord(view, offset, record);
        if (status == journal_format::ReadStatus::End) {
            FUZZ_CHECK(at == view.size());
            break;
        }
        if (status == journal_format::ReadStatus::Torn) {
            FUZZ_CHECK(offset == at);
            break;
        }
        FUZZ_CHECK(offset > at && offset <= view.size());
        std::string again;
        journal_format::appendRecord(again, record);
        const auto kind = static_cast<journal_format::RecordKind>(static_cast<std::uint8_t>(view[at + 3]));
        // The earlier uplink forms are written back in the current one.
        if (kind != journal_format::RecordKind::FirstUplink && kind != journal_format::RecordKind::UplinkWithoutMic) {
            FUZZ_CHECK(again == view.substr(at, offset - at));
            continue;
        }
        std::size_t end = 0;
        JournalRecord back;
        FUZZ_CHECK(journal_format::readRecord(again, end, back) == journal_format::ReadStatus::Ok);
        std::string twice;
        journal_format::appendRecord(twice, back);
        FUZZ_CHECK(end == again.size() && twice == again);
    }
    return 0;
}
