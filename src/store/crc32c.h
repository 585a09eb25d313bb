#pragma once
// CRC-32C (Castagnoli, reflected, as iSCSI and ext4 use it): the checksum of
// every journal record.

#include <cstdint>
#include <string_view>

std::uint32_t crc32c(std::string_view bytes);
// The same sum a byte at a time from a table: on every processor, and the
// reference for crc32c.
std::uint32_t crc32cTable(std::string_view bytes);
