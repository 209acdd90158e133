#include "chip.h"

#include <map>

// A PL2303 (pl2303): CDC-like class requests to the interface for the line,
// vendor requests to the device for the chip's registers. The driver tells
// the types apart by the device descriptor alone (and one register read):
//   H   legacy: device class 2;
//   TA  bcdDevice 0x300 with register 0x8080 readable;
//   HX  bcdUSB 0x110, which no gadget can show: the kernel's gadget layer
//       always reports bcdUSB 0x200, so HX is never proven here.
namespace usbchip {
namespace {

constexpr std::uint8_t kClassOut = 0x21;
constexpr std::uint8_t kClassIn = 0xa1;
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xc0;

constexpr std::uint8_t kSetLine = 0x20;
constexpr std::uint8_t kGetLine = 0x21;
constexpr std::uint8_t kSetControl = 0x22;
constexpr std::uint8_t kBreak = 0x23;
constexpr std::uint8_t kVendorRegister = 0x01;

// A vendor read names the register with bit 7 set (and 0x8484, 0x8383 and
// 0x8080 with both bytes): the low seven bits of its low byte are the register.
constexpr std::uint16_t kRegisterMask = 0x7f;
constexpr std::uint16_t kTaStatus = 0x8080;
constexpr std::size_t kLineSize = 7;

// Register 0, bits 4-7: 0xc0 turns the chip's own XON/XOFF on.
constexpr std::uint8_t kFlowRegister = 0;
constexpr std::uint8_t kFlowMask = 0xf0;
constexpr std::uint8_t kXonXoff = 0xc0;

// The line coding's rate: a plain little-endian rate, or with bit 31 set a
// divisor of 12 MHz * 32, mantissa and exponent packed by chip type.
constexpr std::uint32_t kDivisorEncoded = 0x80000000u;
constexpr double kBaseline = 12e6 * 32;
const char kParities[] = "NOEMS";
const char *const kStops[] = { "1", "1.5", "2" };

class Pl2303 : public Chip
{
public:
    explicit Pl2303(bool ta) : m_ta(ta)
    {
        // 9600 8N1
        m_coding = { 0x80, 0x25, 0x00, 0x00, 0, 0, 8 };
        decode();
    }

    Identity identity() const override
    {
        return m_ta ? Identity { 0x067b, 0x2303, 0x0300, 0x00, 64, 10 }
                    : Identity { 0x067b, 0x2303, 0x0202, 0x02, 64, 10 };
    }

    bool knows(const Setup &s) const override
    {
        switch (s.type) {
        case kClassOut:
            return s.request == kSetLine || s.request == kSetControl || s.request == kBreak;
        case kClassIn:
            return s.request == kGetLine;
        case kVendorOut:
            return s.request == kVendorRegister;
        case kVendorIn:
            // Only a TA answers the status read that tells it from an HXN.
            return s.request == kVendorRegister && (m_ta || s.value != kTaStatus);
        default:
            return false;
        }
    }

    Bytes handle(const Setup &s, const Bytes &data) override
    {
        if (s.type == kClassIn)
            return m_coding;
        if (s.type == kVendorIn)
            return { m_registers[s.value & kRegisterMask] };
        if (s.type == kVendorOut) {
            m_registers[s.value & kRegisterMask] = std::uint8_t(s.index);
            m_line.autoXonXoff = (m_registers[kFlowRegister] & kFlowMask) == kXonXoff;
        } else if (s.request == kSetLine && data.size() >= kLineSize) {
            m_coding.assign(data.begin(), data.begin() + kLineSize);
            decode();
        }
        return {};
    }

private:
    double rate(std::uint32_t encoded) const
    {
        if (!(encoded & kDivisorEncoded))
            return encoded;
        const unsigned low = encoded & 0xffff;
        const unsigned high = (encoded >> 16) & 0xff;
        if (m_ta) {
            // mantissa in bits 0-10, exponent's odd bit in byte 2, the rest in bits 13-15
            const unsigned mantissa = low & 0x7ff;
            const unsigned exponent = ((low >> 13) << 1) | (high & 1);
            return mantissa ? kBaseline / mantissa / double(1u << exponent) : 0;
        }
        // mantissa in bits 0-8, exponent (a power of 4) in bits 9-11
        const unsigned mantissa = low & 0x1ff;
        const unsigned exponent = (low >> 9) & 0x7;
        return mantissa ? kBaseline / mantissa / double(1u << (2 * exponent)) : 0;
    }

    void decode()
    {
        m_line.rate = rate(le32(m_coding, 0));
        m_line.stopBits = m_coding[4] < 3 ? kStops[m_coding[4]] : "?";
        m_line.parity = m_coding[5] < 5 ? kParities[m_coding[5]] : '?';
        m_line.dataBits = m_coding[6];
    }

    bool m_ta;
    Bytes m_coding;
    std::map<std::uint16_t, std::uint8_t> m_registers;
};

} // namespace

std::unique_ptr<Chip> makePl2303Ta() { return std::make_unique<Pl2303>(true); }
std::unique_ptr<Chip> makePl2303H() { return std::make_unique<Pl2303>(false); }

} // namespace usbchip
