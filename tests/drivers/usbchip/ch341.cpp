#include "chip.h"

#include <map>

// A CH340 (ch341): vendor requests to the device that read and write the
// chip's registers, two at a time.
namespace usbchip {
namespace {

constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xc0;

constexpr std::uint8_t kReadVersion = 0x5f;
constexpr std::uint8_t kReadRegister = 0x95;
constexpr std::uint8_t kWriteRegister = 0x9a;
constexpr std::uint8_t kSerialInit = 0xa1;
constexpr std::uint8_t kModemControl = 0xa4;

// 0x30 and up: the driver writes the line-control register, which older
// chips kept elsewhere.
constexpr std::uint8_t kVersion = 0x31;

constexpr std::uint8_t kPrescaler = 0x12;
constexpr std::uint8_t kDivisor = 0x13;
constexpr std::uint8_t kLcr = 0x18;
constexpr std::uint8_t kModemStatus = 0x06;

// The divisor register pair: the prescaler in bits 0-1, the base clock
// factor in bit 2, bit 7 asks for no buffering; 256 minus the divisor high.
constexpr double kClock = 48e6;
constexpr unsigned kPrescalerMask = 0x03;
constexpr unsigned kFactorBit = 0x04;

constexpr std::uint8_t kLcrSizeMask = 0x03;
constexpr std::uint8_t kLcrStopBits2 = 0x04;
constexpr std::uint8_t kLcrEnableParity = 0x08;
constexpr std::uint8_t kLcrParityEven = 0x10;
constexpr std::uint8_t kLcrMarkSpace = 0x20;

// The modem inputs read back inverted: CTS, DSR and DCD up. The register
// read with them holds 0xee on the chips the driver was written against.
constexpr std::uint8_t kInputsUp = std::uint8_t(~(0x01 | 0x02 | 0x08));
constexpr std::uint8_t kModemStatus2 = 0x07;
constexpr std::uint8_t kModemStatus2Value = 0xee;

class Ch341 : public Chip
{
public:
    Ch341()
    {
        m_registers[kModemStatus] = kInputsUp;
        m_registers[kModemStatus2] = kModemStatus2Value;
        decode();
    }

    Identity identity() const override { return { 0x1a86, 0x7523, 0x0264, 0xff, 32, 8 }; }

    bool knows(const Setup &s) const override
    {
        if (s.type == kVendorIn)
            return s.request == kReadVersion || s.request == kReadRegister;
        if (s.type == kVendorOut)
            return s.request == kWriteRegister || s.request == kSerialInit
                || s.request == kModemControl;
        return false;
    }

    Bytes handle(const Setup &s, const Bytes &) override
    {
        switch (s.request) {
        case kReadVersion:
            return { kVersion, 0x00 };
        case kReadRegister:
            return { m_registers[std::uint8_t(s.value)], m_registers[std::uint8_t(s.value >> 8)] };
        case kWriteRegister:
            // Two registers at once: value names them, index holds their bytes.
            writeRegister(std::uint8_t(s.value), std::uint8_t(s.index));
            writeRegister(std::uint8_t(s.value >> 8), std::uint8_t(s.index >> 8));
            return {};
        default:
            return {};
        }
    }

private:
    void writeRegister(std::uint8_t reg, std::uint8_t byte)
    {
        m_registers[reg] = byte;
        decode();
    }

    void decode()
    {
        const unsigned prescaler = m_registers[kPrescaler];
        const unsigned divisor = 0x100 - m_registers[kDivisor];
        const unsigned shift
            = 12 - 3 * (prescaler & kPrescalerMask) - ((prescaler & kFactorBit) ? 1 : 0);
        m_line.rate = divisor ? kClock / (double(1u << shift) * divisor) : 0;
        const std::uint8_t lcr = m_registers[kLcr];
        m_line.dataBits = 5 + (lcr & kLcrSizeMask);
        m_line.stopBits = (lcr & kLcrStopBits2) ? "2" : "1";
        if (!(lcr & kLcrEnableParity))
            m_line.parity = 'N';
        else if (lcr & kLcrMarkSpace)
            m_line.parity = (lcr & kLcrParityEven) ? 'S' : 'M';
        else
            m_line.parity = (lcr & kLcrParityEven) ? 'E' : 'O';
    }

    std::map<std::uint8_t, std::uint8_t> m_registers;
};

} // namespace

std::unique_ptr<Chip> makeCh341() { return std::make_unique<Ch341>(); }

} // namespace usbchip
