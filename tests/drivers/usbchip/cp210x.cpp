/*
 * Answers the control requests a serial driver sends to a CP2102 and turns the settings in them
 * into the line state that the base class holds. knows() decides whether a request is one the chip
 * has, and handle() then acts on it, so handle() relies on knows() having said yes first. Set
 * requests store their raw value next to the decoded line, which lets the matching get requests
 * return what was written. No UART data passes through here.
 */
#include "chip.h"

// A CP2102 (cp210x): the driver addresses its requests to the interface,
// except the part-number read, which goes to the device.
namespace usbchip {
namespace {

constexpr std::uint8_t kToInterface = 0x41;
constexpr std::uint8_t kFromInterface = 0xc1;
constexpr std::uint8_t kFromDevice = 0xc0;

constexpr std::uint8_t kIfcEnable = 0x00;
constexpr std::uint8_t kSetLineCtl = 0x03;
constexpr std::uint8_t kGetLineCtl = 0x04;
constexpr std::uint8_t kSetMhs = 0x07;
constexpr std::uint8_t kGetMdmsts = 0x08;
constexpr std::uint8_t kGetCommStatus = 0x10;
constexpr std::uint8_t kPurge = 0x12;
constexpr std::uint8_t kSetFlow = 0x13;
constexpr std::uint8_t kGetFlow = 0x14;
constexpr std::uint8_t kEmbedEvents = 0x15;
constexpr std::uint8_t kSetChars = 0x19;
constexpr std::uint8_t kGetBaudRate = 0x1d;
constexpr std::uint8_t kSetBaudRate = 0x1e;
constexpr std::uint8_t kVendorSpecific = 0xff;

constexpr std::uint16_t kGetPartNumber = 0x370b;
constexpr std::uint8_t kPartCp2102 = 0x02;

// SET_LINE_CTL's value: stop bits, parity and data bits, a nibble or byte each.
constexpr std::uint16_t kStopMask = 0x000f;
// The parity nibble sits in bits 4-7, above the stop bits.
constexpr std::uint16_t kParityShift = 4;
constexpr std::uint16_t kParityMask = 0x000f;
constexpr std::uint16_t kDataShift = 8;
const char kParities[] = "NOEMS";
// Indexed by the stop field, so the order is the encoding: 0 is "1", 1 is "1.5" and 2 is "2".
// kParities works the same way.
const char *const kStops[] = { "1", "1.5", "2" };

// SET_FLOW's ulFlowReplace: the chip obeys (transmit) or sends (receive)
// XON/XOFF by itself.
constexpr std::uint32_t kAutoTransmit = 1u << 0;
constexpr std::uint32_t kAutoReceive = 1u << 1;
constexpr std::size_t kFlowSize = 16;
constexpr std::size_t kCommStatusSize = 19;
// CTS, DSR and DCD up, as from a far end that is there.
constexpr std::uint8_t kModemStatus = 0x10 | 0x20 | 0x80;

class Cp210x : public Chip
{
public:
    // Only the rate is copied into the line here; the other fields keep the base class's values
    // until the first SET_LINE_CTL is decoded.
    Cp210x() { m_line.rate = m_baud; }

    Identity identity() const override { return { 0x10c4, 0xea60, 0x0100, 0, 64, 8 }; }

    // The request type is matched before the code, so a known code sent to the wrong recipient or
    // in the wrong direction is refused. The vendor-specific read also has to name the part number
    // in its value.
    bool knows(const Setup &s) const override
    {
        if (s.type == kFromDevice)
            return s.request == kVendorSpecific && s.value == kGetPartNumber;
        if (s.type == kFromInterface)
            return s.request == kGetLineCtl || s.request == kGetMdmsts
                || s.request == kGetCommStatus || s.request == kGetFlow
                || s.request == kGetBaudRate;
        if (s.type == kToInterface)
            return s.request == kIfcEnable || s.request == kSetLineCtl || s.request == kSetMhs
                || s.request == kPurge || s.request == kSetFlow || s.request == kEmbedEvents
                || s.request == kSetChars || s.request == kSetBaudRate;
        return false;
    }

    Bytes handle(const Setup &s, const Bytes &data) override
    {
        // knows() lets only the part-number read through with this type, so the request code needs
        // no second look.
        if (s.type == kFromDevice)
            return { kPartCp2102 };
        switch (s.request) {
        case kSetBaudRate:
            m_baud = le32(data, 0);
            m_line.rate = m_baud;
            return {};
        case kGetBaudRate:
            return { std::uint8_t(m_baud), std::uint8_t(m_baud >> 8), std::uint8_t(m_baud >> 16),
                     std::uint8_t(m_baud >> 24) };
        case kSetLineCtl:
            m_lineCtl = s.value;
            decodeLineCtl();
            return {};
        case kGetLineCtl:
            return { std::uint8_t(m_lineCtl), std::uint8_t(m_lineCtl >> 8) };
        case kSetFlow:
            m_flow = data;
            // Padding to 16 bytes first keeps the read at offset 4 inside the buffer and gives
            // GET_FLOW its full size even after a short payload.
            m_flow.resize(kFlowSize);
            // Either direction's bit is enough to turn the flag on.
            m_line.autoXonXoff = le32(m_flow, 4) & (kAutoTransmit | kAutoReceive);
            return {};
        case kGetFlow:
            return m_flow;
        case kGetMdmsts:
            return { kModemStatus };
        case kGetCommStatus:
            return Bytes(kCommStatusSize, 0); // nothing queued either way
        default:
            return {};
        }
    }

private:
    void decodeLineCtl()
    {
        // For 0x0722 the fields are stop 2, parity 2 and data 7, so the line becomes 7 bits, 'E'
        // and "2". Values past the tables give "?" instead of an index out of range.
        const unsigned stop = m_lineCtl & kStopMask;
        const unsigned parity = (m_lineCtl >> kParityShift) & kParityMask;
        m_line.stopBits = stop < 3 ? kStops[stop] : "?";
        m_line.parity = parity < 5 ? kParities[parity] : '?';
        m_line.dataBits = m_lineCtl >> kDataShift;
    }

    std::uint32_t m_baud = 9600;
    // Eight data bits, no parity and one stop bit, in SET_LINE_CTL's layout.
    std::uint16_t m_lineCtl = 0x0800;
    Bytes m_flow = Bytes(kFlowSize, 0);
};

} // namespace

std::unique_ptr<Chip> makeCp210x() { return std::make_unique<Cp210x>(); }

} // namespace usbchip
