/*
 * Writes and reads the binary form of a calibration partial. The layout is the magic bytes, then
 * varints for the version and profile count, a flags byte, the clock if it is known, and the
 * measurements in key order. Each measurement holds its kernel, its dimension pairs in name order,
 * and a cycle histogram whose cycle values are stored as deltas. `calibration_partial_bytes`
 * writes exactly what it is given. `PartialReader` accepts only the canonical form: shortest
 * varints, strictly ascending keys, names and cycles, counts of at least 1, and no trailing bytes.
 * Each failure reports a pointer to the value and the byte offset where it starts.
 */
#include "quarn_io/calibration_partial_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

namespace quarn_io {

using quarn_profile::CalibrationKey;
using quarn_profile::CalibrationPartial;
using quarn_profile::CycleCount;
using quarn_profile::PartialMeasurement;

namespace {

constexpr std::string_view magic = "QCALPART";
constexpr std::uint64_t version = 1;
// Flag bits: 1 means the clock is present, and 2 may only be set together with 1.
constexpr unsigned char clock_known = 1;
constexpr unsigned char clocks_differ = 2;

// Unsigned varint, low seven bits first with the high bit marking more bytes to come, e.g. 300 is
// written as 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// A string is its byte length as a varint, then its bytes.
void put_string(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out += text;
}

class PartialReader {
  public:
    explicit PartialReader(std::string_view bytes) : bytes_(bytes) {}

    CalibrationPartial read() {
        if (!bytes_.starts_with(magic)) {
            fail("", "expected a calibration partial, starting with the bytes \"QCALPART\"");
        }
        at_ = magic.size();
        const std::size_t version_at = at_;
        // Rewinds so that the offset in the error is where the version starts.
        if (varint("/version") != version) {
            at_ = version_at;
            fail("/version", "expected the format version 1");
        }
        CalibrationPartial partial;
        partial.profiles = varint("/profiles");
        const std::size_t flags_at = at_;
        const unsigned char flags = byte("/flags");
        const bool known = (flags & clock_known) != 0;
        // Only flags 0 (when there are no profiles) and 1 or 3 (when there are some) pass, since
        // the clock is known exactly when profiles > 0.
        if ((flags & ~(clock_known | clocks_differ)) != 0 || known != (partial.profiles > 0) ||
            ((flags & clocks_differ) != 0 && !known)) {
            at_ = flags_at;
            fail("/flags", partial.profiles > 0
                               ? "expected flags 1 or 3 (the clock known, the clocks the same "
                                 "or not) for a partial of some profiles"
                               : "expected flags 0 for a partial of no profiles");
        }
        partial.clocks_differ = (flags & clocks_differ) != 0;
        if (known) {
            partial.clock_hz = varint("/clock_hz");
        }
        // Each measurement takes at least 3 bytes (kernel length, dimension count, cycle count),
        // which bounds the reservation by the bytes left.
        const std::uint64_t keys = count("/measurements", 3);
        partial.measurements.reserve(static_cast<std::size_t>(keys));
        for (std::uint64_t i = 0; i < keys; ++i) {
            const std::string at = "/measurements/" + std::to_string(i);
            partial.measurements.push_back(measurement(at));
            // `key_at_` is where `measurement` began reading this key, so the error points at the
            // start of the out-of-order key. Strict order also rules out repeated keys.
            if (i > 0 && !(partial.measurements[i - 1].key < partial.measurements[i].key)) {
                at_ = key_at_;
                fail(at + "/key",
                     "expected a key after the one before it (keys are in strictly "
                     "ascending order)");
            }
        }
        if (at_ != bytes_.size()) {
            fail("", "expected the end of the partial, found " +
                         std::to_string(bytes_.size() - at_) + " more bytes");
        }
        return partial;
    }

  private:
    // The offset reported is the current `at_`, which is why callers rewind to a value's start
    // before failing.
    [[noreturn]] void fail(const std::string& pointer, const std::string& expected) const {
        throw ProfileReadError(pointer, std::nullopt,
                               expected + " (at byte " + std::to_string(at_) + ")");
    }

    unsigned char byte(const std::string& pointer) {
        if (at_ >= bytes_.size()) {
            fail(pointer, "expected more bytes: the partial ends early");
        }
        return static_cast<unsigned char>(bytes_[at_++]);
    }

    // The tenth byte (shift 63) may only be 0 or 1, because only bit 63 is left; any larger byte,
    // including one with the continuation bit, fails. Since such a byte always fails or ends the
    // loop, it never runs past ten bytes.
    std::uint64_t varint(const std::string& pointer) {
        const std::size_t start = at_;
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const unsigned char b = byte(pointer);
            const std::uint64_t bits = b & 0x7FU;
            if (shift == 63 && b > 1) {
                at_ = start;
                fail(pointer, "expected a varint within 64 bits");
            }
            value |= bits << shift;
            if ((b & 0x80U) == 0) {
                // A final zero byte after others is padding, such as 0x80 0x00 for 0, which a
                // shortest encoding never has.
                if (b == 0 && at_ - start > 1) {
                    at_ = start;
                    fail(pointer, "expected a varint in its shortest form");
                }
                return value;
            }
        }
    }

    // A count of items that take at least `least_bytes` bytes each, bounded
    // by the bytes left so that no hostile count makes the reader reserve.
    std::uint64_t count(const std::string& pointer, std::size_t least_bytes) {
        const std::size_t start = at_;
        const std::uint64_t n = varint(pointer);
        // For example, with 10 bytes left and at least 2 bytes per item, the count may be at most
        // 5. Dividing avoids the overflow that multiplying could cause.
        if (n > (bytes_.size() - at_) / least_bytes) {
            at_ = start;
            fail(pointer,
                 "expected a count that the bytes left can hold, got " + std::to_string(n));
        }
        return n;
    }

    std::string text(const std::string& pointer) {
        // One byte per character bounds `size` by the bytes left, so the substr and the advance
        // stay inside `bytes_`.
        const std::uint64_t size = count(pointer, 1);
        std::string value(bytes_.substr(at_, static_cast<std::size_t>(size)));
        at_ += static_cast<std::size_t>(size);
        return value;
    }

    PartialMeasurement measurement(const std::string& at) {
        PartialMeasurement m;
        key_at_ = at_;
        m.key.kernel = text(at + "/key/kernel");
        // Each dimension takes at least 2 bytes, one length prefix each for its name and value.
        const std::uint64_t dimensions = count(at + "/key/dimensions", 2);
        for (std::uint64_t d = 0; d < dimensions; ++d) {
            const std::string place = at + "/key/dimensions/" + std::to_string(d);
            const std::size_t name_at = at_;
            std::string name = text(place + "/name");
            // Strictly ascending names also rule out duplicates, and they let each pair be placed
            // with a hint at the map's end.
            if (!m.key.dimensions.empty() && !(m.key.dimensions.rbegin()->first < name)) {
                at_ = name_at;
                fail(place + "/name",
                     "expected a dimension name after the one before it (names are in "
                     "strictly ascending byte order)");
            }
            std::string value = text(place + "/value");
            m.key.dimensions.emplace_hint(m.key.dimensions.end(), std::move(name),
                                          std::move(value));
        }
        const std::size_t cycles_at = at_;
        // Each entry takes at least 2 bytes (a delta and a count), and an empty histogram is
        // refused.
        const std::uint64_t entries = count(at + "/cycles", 2);
        if (entries == 0) {
            at_ = cycles_at;
            fail(at + "/cycles", "expected at least one cycle count");
        }
        m.cycles.reserve(static_cast<std::size_t>(entries));
        std::uint64_t cycles = 0;
        std::uint64_t total = 0;
        for (std::uint64_t e = 0; e < entries; ++e) {
            const std::string place = at + "/cycles/" + std::to_string(e);
            const std::size_t delta_at = at_;
            const std::uint64_t delta = varint(place + "/cycles");
            // The first delta is the absolute cycle value and may be 0, while later deltas must be
            // at least 1, so cycles rise strictly. For example, deltas 5, 3 and 10 decode to 5, 8
            // and 18. The running value must fit in 32 bits.
            if ((e > 0 && delta == 0) ||
                delta > std::numeric_limits<std::uint32_t>::max() - cycles) {
                at_ = delta_at;
                fail(place + "/cycles", e > 0 ? "expected a step of at least 1 from the cycles "
                                                "before, the sum within 32 bits"
                                              : "expected cycles within 32 bits");
            }
            cycles += delta;
            const std::size_t count_at = at_;
            const std::uint64_t times = varint(place + "/count");
            // Each count is at least 1, and the sum of counts over the measurement must fit in 64
            // bits.
            if (times == 0 || times > std::numeric_limits<std::uint64_t>::max() - total) {
                at_ = count_at;
                fail(place + "/count",
                     "expected a count of at least 1, the measurement's total within 64 bits");
            }
            total += times;
            m.cycles.push_back(CycleCount{static_cast<std::uint32_t>(cycles), times});
        }
        return m;
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
    std::size_t key_at_ = 0;
};

// Reads the whole file into memory. A file that cannot be opened, or a stream error while reading,
// throws with the system's message for errno.
std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) {
        bytes << in.rdbuf();
    }
    if (!in || in.bad()) {
        throw ProfileReadError("", std::nullopt,
                               "cannot read " + path.string() + ": " + std::strerror(errno));
    }
    return bytes.str();
}

}  // namespace

std::string calibration_partial_bytes(const CalibrationPartial& partial) {
    std::string out(magic);
    put_varint(out, version);
    put_varint(out, partial.profiles);
    // The "clocks differ" bit is written only with a known clock, matching what the reader
    // accepts.
    const bool known = partial.clock_hz.has_value();
    out += static_cast<char>((known ? clock_known : 0) |
                             (known && partial.clocks_differ ? clocks_differ : 0));
    if (known) {
        put_varint(out, *partial.clock_hz);
    }
    put_varint(out, partial.measurements.size());
    for (const PartialMeasurement& m : partial.measurements) {
        put_string(out, m.key.kernel);
        put_varint(out, m.key.dimensions.size());
        for (const auto& [name, value] : m.key.dimensions) {
            put_string(out, name);
            put_string(out, value);
        }
        put_varint(out, m.cycles.size());
        std::uint32_t before = 0;
        for (const CycleCount& entry : m.cycles) {
            // Assumes the entries are in ascending cycle order. The reader refuses anything else,
            // and a decrease would wrap the unsigned difference.
            put_varint(out, entry.cycles - before);
            put_varint(out, entry.count);
            before = entry.cycles;
        }
    }
    return out;
}

CalibrationPartial parse_calibration_partial(std::string_view bytes) {
    return PartialReader(bytes).read();
}

CalibrationPartial read_calibration_partial_file(const std::filesystem::path& path) {
    return parse_calibration_partial(read_file_bytes(path));
}

}  // namespace quarn_io
