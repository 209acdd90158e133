#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One USB-to-UART bridge chip as its kernel driver sees it over the control
// endpoint: who it says it is, and what it makes of each vendor or class
// request. The gadget (gadget.cpp) carries the requests and the data; a chip
// only answers and keeps the line settings it was given.
namespace usbchip {

using Bytes = std::vector<std::uint8_t>;

struct Setup
{
    std::uint8_t type = 0; // bmRequestType
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    bool in() const { return type & 0x80; }
};

// The line as the chip would drive it, decoded from the driver's requests.
struct Line
{
    double rate = 0; // bits per second, as the chip's divisor gives it
    int dataBits = 8;
    char parity = 'N'; // N, O, E, M or S
    std::string stopBits = "1"; // 1, 1.5 or 2
    // The chip takes 0x11 and 0x13 as flow control, not as data.
    bool autoXonXoff = false;
};

// How the chip appears on the bus.
struct Identity
{
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t deviceClass = 0;
    std::uint16_t bulkPacket = 64; // at full speed
    std::uint16_t interruptPacket = 8;
};

class Chip
{
public:
    virtual ~Chip() = default;

    virtual Identity identity() const = 0;
    // False for a request this chip does not know: the gadget stalls it.
    virtual bool knows(const Setup &setup) const = 0;
    // The answer to a known request: the data of an IN request (cut to its
    // length by the gadget), nothing for an OUT request, whose data is given.
    virtual Bytes handle(const Setup &setup, const Bytes &data) = 0;

    const Line &line() const { return m_line; }

protected:
    Line m_line;
};

// The chip of that name (ch341, cp210x, pl2303-ta, pl2303-h), or none.
std::unique_ptr<Chip> makeChip(const std::string &name);

// Each chip's own, in its own file.
std::unique_ptr<Chip> makeCh341();
std::unique_ptr<Chip> makeCp210x();
std::unique_ptr<Chip> makePl2303Ta();
std::unique_ptr<Chip> makePl2303H();

// Little-endian fields, as all three chips' requests carry them.
inline std::uint32_t le32(const Bytes &b, std::size_t at)
{
    return b.size() < at + 4 ? 0
                             : std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8
            | std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
}

} // namespace usbchip
