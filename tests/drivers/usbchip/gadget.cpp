/*
 * Makes a Chip appear as a USB device through configfs and FunctionFS, and joins its bulk
 * endpoints to the test's data socket. Setup must go in order: configfs tree, mount, descriptors
 * and strings on ep0, endpoint files, then the controller. After that the calling thread serves
 * control requests while three detached threads carry data out, carry data in and read the test's
 * commands. Two atomic flags link them: one tells the carriers that the chip handles XON/XOFF
 * itself, the other stops and restarts the reading of host data.
 */
#include "gadget.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbchip {
namespace {

using namespace std::chrono_literals;

// Both paths end in a slash because names are appended to them directly.
const std::string kConfigfs = "/sys/kernel/config/usb_gadget/";
const std::string kMounts = "/run/usbchip/";
constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
constexpr std::uint8_t kVendorClass = 0xff;
// The endpoint files follow the order of the endpoint descriptors.
const char *const kBulkIn = "ep1";
const char *const kBulkOut = "ep2";
// A controller freed by a gadget that has just gone takes a moment to be free.
constexpr auto kBindLimit = 5s;
constexpr auto kRetry = 10ms;
constexpr std::size_t kChunk = 512;

// Written to ep0 as raw bytes, so the order of the fields is the format and packing must keep
// padding out. The three endpoints become ep1, ep2 and ep3 in this order.
struct Descriptors
{
    usb_functionfs_descs_head_v2 head;
    __le32 fsCount;
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio bulkIn;
    usb_endpoint_descriptor_no_audio bulkOut;
    usb_endpoint_descriptor_no_audio interruptIn;
} __attribute__((packed));

constexpr char kInterfaceName[] = "Serial";

// The same kind of raw image for the string table: one language, then its one string. text
// includes the terminating zero, since sizeof counts it and FunctionFS needs it.
struct Strings
{
    usb_functionfs_strings_head head;
    __le16 language;
    char text[sizeof kInterfaceName];
} __attribute__((packed));

// The packet size is the only field wider than a byte, so it alone needs converting to
// little-endian.
usb_endpoint_descriptor_no_audio endpoint(std::uint8_t address, std::uint8_t attributes,
                                          std::uint16_t packet, std::uint8_t interval)
{
    return {
        USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, attributes, htole16(packet), interval
    };
}

// Full speed only, as the chips are. All three drivers address some vendor
// requests to the device, not the interface: FUNCTIONFS_ALL_CTRL_RECIP hands
// those to this function too.
Descriptors descriptors(const Identity &id)
{
    Descriptors d {};
    d.head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    d.head.length = htole32(sizeof d);
    d.head.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    // One interface descriptor and three endpoint descriptors; the kernel parses exactly this
    // many, so it must change with the struct.
    d.fsCount = htole32(4);
    // The 3 is the number of endpoints, and the final 1 is the index of the interface's name in
    // strings().
    d.interface = { USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 3, kVendorClass, 0, 0, 1 };
    d.bulkIn = endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, id.bulkPacket, 0);
    d.bulkOut = endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, id.bulkPacket, 0);
    // pl2303 will not bind without it; ch341 reads modem status from it.
    d.interruptIn = endpoint(3 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, id.interruptPacket, 1);
    return d;
}

Strings strings()
{
    Strings s {};
    s.head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    s.head.length = htole32(sizeof s);
    s.head.str_count = htole32(1);
    s.head.lang_count = htole32(1);
    // The same language as the strings/0x409 directory in makeGadget().
    s.language = htole16(0x0409);
    std::memcpy(s.text, kInterfaceName, sizeof kInterfaceName);
    return s;
}

// Opens without O_CREAT, so an attribute that the kernel does not offer is a failure and not a new
// file. The text must go in one write: a short one counts as failed and is not continued.
bool writeFile(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return done;
}

// A directory that already exists counts as made, which lets a later instance reuse the tree. Only
// the last level is created, so callers make the parents first.
bool makeDir(const std::string &path)
{
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Pads with zeros to at least digits places: hex(0x2, 4) gives "0002". No 0x is added.
std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

// Repeats until the whole buffer is out, since a write may take only part of it. A size of zero
// succeeds without a write; an error other than EINTR, or a write of nothing, returns false.
bool writeAll(int fd, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// The gadget in configfs: the chip's identity, one configuration, one
// FunctionFS function. Left in place for the next instance.
bool makeGadget(const Identity &id, const std::string &name)
{
    const std::string g = kConfigfs + name;
    const std::string function = g + "/functions/ffs." + name;
    const std::string config = g + "/configs/c.1";
    // The chain stops at the first step that fails. Each directory is made before the files inside
    // it, because configfs fills in the attributes when the directory appears.
    const bool made = makeDir(g) && writeFile(g + "/idVendor", "0x" + hex(id.vendor, 4))
        && writeFile(g + "/idProduct", "0x" + hex(id.product, 4))
        && writeFile(g + "/bcdDevice", "0x" + hex(id.bcdDevice, 4))
        && writeFile(g + "/bDeviceClass", "0x" + hex(id.deviceClass, 2))
        && makeDir(g + "/strings/0x409")
        && writeFile(g + "/strings/0x409/manufacturer", "Kestrane rig")
        && writeFile(g + "/strings/0x409/product", "USB Serial " + name)
        && writeFile(g + "/strings/0x409/serialnumber", "0001") && makeDir(config)
        && makeDir(function);
    if (!made)
        return false;
    // The link puts the function into the configuration, so both must exist by now. One left by an
    // earlier instance serves as well.
    const std::string link = config + "/ffs." + name;
    return ::symlink(function.c_str(), link.c_str()) == 0 || errno == EEXIST;
}

// FunctionFS finds its instance by the mount source, so name has to be the part after "ffs." in
// makeGadget().
bool mountFunction(const std::string &name, const std::string &dir)
{
    if (!makeDir(kMounts) || !makeDir(dir))
        return false;
    // Still mounted from an instance before this one.
    return ::mount(name.c_str(), dir.c_str(), "functionfs", 0, nullptr) == 0 || errno == EBUSY;
}

// Tries at least once, then every 10 ms for about five seconds. Each kind of failure is retried,
// so a controller name that does not exist also takes the full limit to be reported.
bool bindController(const std::string &name, const std::string &udc)
{
    const auto giveUp = std::chrono::steady_clock::now() + kBindLimit;
    while (!writeFile(kConfigfs + name + "/UDC", udc)) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(kRetry);
    }
    return true;
}

// The chip is touched only by the thread in run(), during setup and then in answer(), which is why
// it needs no lock. The carrier threads never ask it anything; they see its flow control through
// m_autoXonXoff.
class Gadget
{
public:
    Gadget(Chip &chip, const GadgetPlace &place) : m_chip(chip), m_place(place) { }

    int run();

private:
    bool start(const std::string &dir);
    void serveControl();
    void answer(const usb_ctrlrequest &request);
    void report(const std::string &text);
    void reportLine();
    void carryOut();
    void carryIn();
    void takeCommands();
    // What the chip passes on of bytes: all, or without the XON/XOFF bytes
    // that its own flow control takes for itself.
    std::size_t passOn(std::uint8_t *data, std::size_t size) const;

    Chip &m_chip;
    GadgetPlace m_place;
    int m_ep0 = -1;
    int m_in = -1;
    int m_out = -1;
    std::mutex m_reportMutex;
    // The last settings reported; empty at first, so the first reportLine() always writes.
    std::string m_lastLine;
    // Written by answer() and read by both carriers, hence atomic.
    std::atomic<bool> m_autoXonXoff { false };
    std::atomic<bool> m_taking { true };
};

int Gadget::run()
{
    const std::string dir = kMounts + m_place.name;
    if (!start(dir))
        return 1;
    // The starting settings go out before "bound", so a test that waits for "bound" has already
    // been sent them. Returns 1 when setup fails and 0 once ep0 can no longer be read.
    reportLine();
    report("bound");
    std::thread(&Gadget::carryOut, this).detach();
    std::thread(&Gadget::carryIn, this).detach();
    std::thread(&Gadget::takeCommands, this).detach();
    serveControl();
    return 0;
}

bool Gadget::start(const std::string &dir)
{
    const Identity id = m_chip.identity();
    if (!makeGadget(id, m_place.name)) {
        std::perror("usbchip: configfs");
        return false;
    }
    if (!mountFunction(m_place.name, dir)) {
        std::perror("usbchip: mount functionfs");
        return false;
    }
    m_ep0 = ::open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    // FunctionFS takes the descriptors first and the strings second. The endpoint files exist only
    // after both are accepted, so they cannot be opened earlier.
    const Descriptors d = descriptors(id);
    const Strings s = strings();
    if (m_ep0 < 0 || ::write(m_ep0, &d, sizeof d) != ssize_t(sizeof d)
        || ::write(m_ep0, &s, sizeof s) != ssize_t(sizeof s)) {
        std::perror("usbchip: ep0");
        return false;
    }
    m_in = ::open((dir + "/" + kBulkIn).c_str(), O_RDWR | O_CLOEXEC);
    m_out = ::open((dir + "/" + kBulkOut).c_str(), O_RDWR | O_CLOEXEC);
    if (m_in < 0 || m_out < 0) {
        std::perror("usbchip: endpoints");
        return false;
    }
    // Last, because a controller accepts the gadget only when its function is ready, and the host
    // may start enumerating at once.
    if (!bindController(m_place.name, m_place.udc)) {
        std::perror("usbchip: UDC");
        return false;
    }
    return true;
}

void Gadget::serveControl()
{
    // One read may return several events. Those that are not SETUP, such as enable and disable,
    // are read and dropped, as the carriers find out about them from their own failing calls.
    usb_functionfs_event events[8];
    for (;;) {
        const ssize_t n = ::read(m_ep0, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        // The host gave up a request before the answer was written; the
        // events after it are still there to read.
        if (n < 0 && errno == EIDRM) {
            report("request cancelled by the host");
            continue;
        }
        if (n <= 0)
            return;
        for (std::size_t i = 0; i < std::size_t(n) / sizeof events[0]; ++i) {
            if (events[i].type == FUNCTIONFS_SETUP)
                answer(events[i].u.setup);
        }
    }
}

// Serves one request to its end: refuse it or fetch its data, let the chip act, send the reply,
// then report. An OUT payload has to be read before handle(), which needs it.
void Gadget::answer(const usb_ctrlrequest &request)
{
    Setup s;
    s.type = request.bRequestType;
    s.request = request.bRequest;
    s.value = le16toh(request.wValue);
    s.index = le16toh(request.wIndex);
    s.length = le16toh(request.wLength);
    const bool known = m_chip.knows(s);
    std::string said = "request " + hex(s.type, 2) + " " + hex(s.request, 2) + " " + hex(s.value, 4)
        + " " + hex(s.index, 4) + " " + hex(s.length, 4);
    if (!known) {
        // A transfer in the wrong direction stalls the request, and fails.
        const ssize_t n = s.in() ? ::read(m_ep0, nullptr, 0) : ::write(m_ep0, nullptr, 0);
        report(said + (n < 0 ? " stalled" : " not stalled"));
        return;
    }
    // An OUT request without data still gets a read of zero bytes, which is what completes it. A
    // short or failed read leaves data empty, so the chip is not handed part of a payload.
    Bytes data(s.in() ? 0 : s.length);
    if (!s.in() && ::read(m_ep0, data.data(), data.size()) != ssize_t(data.size()))
        data.clear();
    Bytes reply = m_chip.handle(s, data);
    if (s.in()) {
        // The host must not get more than it asked for: a 19-byte status read with length 4 sends
        // the first 4 bytes. A shorter reply goes out as it is.
        reply.resize(std::min<std::size_t>(reply.size(), s.length));
        if (::write(m_ep0, reply.data(), reply.size()) != ssize_t(reply.size()))
            said += " lost";
    }
    // Reports the bytes that crossed the bus, whichever way they went. Setting a CP2102 to 9600
    // gives "request 41 1e 0000 0000 0004 80 25 00 00".
    for (const std::uint8_t byte : s.in() ? reply : data)
        said += " " + hex(byte, 2);
    // Set before the report, so a test that has read the report finds the carriers already in the
    // new mode.
    m_autoXonXoff = m_chip.line().autoXonXoff;
    report(said);
    reportLine();
}

void Gadget::report(const std::string &text)
{
    const std::lock_guard<std::mutex> lock(m_reportMutex);
    // The newline is joined on first, so text and line end go out under one hold of the lock.
    const std::string line = text + "\n";
    if (!writeAll(m_place.reportFd, reinterpret_cast<const std::uint8_t *>(line.data()),
                  line.size()))
        ::_exit(0); // the test has gone
}

void Gadget::reportLine()
{
    const Line &l = m_chip.line();
    char text[96];
    std::snprintf(text, sizeof text, "line %.3f %d %c %s %s", l.rate, l.dataBits, l.parity,
                  l.stopBits.c_str(), l.autoXonXoff ? "xonxoff" : "plain");
    if (text == m_lastLine)
        return;
    m_lastLine = text;
    report(text);
}

std::size_t Gadget::passOn(std::uint8_t *data, std::size_t size) const
{
    if (!m_autoXonXoff)
        return size;
    // Closes the gaps in place: 41 11 42 becomes 41 42 and the result is 2. kept never passes i,
    // so no byte is overwritten before it is looked at.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != kXon && data[i] != kXoff)
            data[kept++] = data[i];
    }
    return kept;
}

// Host to line. A read fails while the host has the function disabled
// (unconfigured, or between a disconnect and the next enumeration).
void Gadget::carryOut()
{
    std::uint8_t chunk[kChunk];
    for (;;) {
        // While reading is off the host's transfers stay pending, and the driver sees a chip that
        // has stopped. A read that was already waiting when the command came still delivers its
        // bytes.
        if (!m_taking) {
            std::this_thread::sleep_for(kRetry);
            continue;
        }
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n <= 0) {
            std::this_thread::sleep_for(kRetry);
            continue;
        }
        // When the chunk held nothing but XON/XOFF the size is zero, and writeAll() succeeds
        // without writing.
        if (!writeAll(m_place.dataFd, chunk, passOn(chunk, std::size_t(n))))
            ::_exit(0);
    }
}

// Line to host, in the order the far end wrote it: one reply whole after
// another, as a UART sends them.
void Gadget::carryIn()
{
    std::uint8_t chunk[kChunk];
    for (;;) {
        const ssize_t n = ::read(m_place.dataFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(0);
        const std::size_t size = passOn(chunk, std::size_t(n));
        // Writing fails while the host has the function disabled, so the chunk is kept and tried
        // again until it goes through. A chunk emptied by passOn() is skipped, as no transfer is
        // due for it.
        while (size > 0 && !writeAll(m_in, chunk, size))
            std::this_thread::sleep_for(kRetry);
    }
}

// "take 0" stops reading what the host sends, as a chip whose UART is
// stopped; "take 1" reads on.
void Gadget::takeCommands()
{
    char command[64];
    for (;;) {
        // One byte is held back for the terminating zero that strstr() needs. An end of file here
        // means the test has closed its socket, which ends the process.
        const ssize_t n = ::read(m_place.reportFd, command, sizeof command - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(0);
        command[n] = 0;
        if (std::strstr(command, "take 0"))
            m_taking = false;
        else if (std::strstr(command, "take 1"))
            m_taking = true;
    }
}

} // namespace

// Returns null for a name it does not know, and the caller has to check for that before
// runGadget().
std::unique_ptr<Chip> makeChip(const std::string &name)
{
    if (name == "ch341")
        return makeCh341();
    if (name == "cp210x")
        return makeCp210x();
    if (name == "pl2303-ta")
        return makePl2303Ta();
    if (name == "pl2303-h")
        return makePl2303H();
    return nullptr;
}

// Blocks for as long as control requests are served; chip must outlive the call, since Gadget
// keeps only a reference.
int runGadget(Chip &chip, const GadgetPlace &place)
{
    Gadget gadget(chip, place);
    return gadget.run();
}

} // namespace usbchip
