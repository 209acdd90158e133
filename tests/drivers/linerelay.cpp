// The host's side of the driver rig: joins pairs of the virtual machine's
// serial backends (UNIX sockets that QEMU listens on), so that a device in the
// guest talks to another one there, and plugs, unplugs or rejoins the first end
// of a pair when the guest asks for it on the control line.
//
//   linerelay CONTROL A1 B1 [A2 B2 ...]
//
// The control line takes "unplug N", "plug N" and "join N" (N counts pairs
// from 0), each answered "ok N" once done. Closing A's socket is what unplugs
// QEMU's usb-serial device; connecting again plugs it back in. Pairs may share
// their first end: it talks to one far end at a time, at first that of the
// first pair naming it, and "join N" moves it to pair N's. The relay ends when
// the machine closes the control line.

#include "serialdevice.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);

int connectTo(const std::string &path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // QEMU makes its sockets while it starts, which takes a moment.
    const auto giveUp = std::chrono::steady_clock::now() + kConnectLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "linerelay: cannot connect to %s\n", path.c_str());
    return -1;
}

// A backend that pairs start from, and the pair whose far end it talks to.
struct FirstEnd
{
    std::string path;
    int fd = -1;
    std::size_t joined = 0;
};

struct Pair
{
    std::size_t first = 0; // in m_firstEnds
    int far = -1;
};

class Relay
{
public:
    bool start(int argc, char **argv)
    {
        m_control = connectTo(argv[1]);
        for (int i = 2; i + 1 < argc; i += 2) {
            Pair pair { firstEnd(argv[i]), connectTo(argv[i + 1]) };
            if (m_firstEnds[pair.first].fd < 0 || pair.far < 0)
                return false;
            m_pairs.push_back(pair);
        }
        return m_control >= 0;
    }

    // Until the machine goes away.
    void run()
    {
        for (;;) {
            std::vector<pollfd> fds { { m_control, POLLIN, 0 } };
            for (const FirstEnd &end : m_firstEnds)
                fds.push_back({ end.fd, POLLIN, 0 });
            for (const Pair &pair : m_pairs)
                fds.push_back({ pair.far, POLLIN, 0 });
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0 && !serveControl())
                return;
            const std::size_t farFds = 1 + m_firstEnds.size();
            for (std::size_t i = 0; i < m_firstEnds.size(); ++i) {
                FirstEnd &end = m_firstEnds[i];
                if (fds[1 + i].revents != 0)
                    forward(end.fd, m_pairs[end.joined].far);
            }
            for (std::size_t i = 0; i < m_pairs.size(); ++i) {
                if (fds[farFds + i].revents != 0)
                    forward(m_pairs[i].far, joinedEnd(i));
            }
        }
    }

private:
    std::size_t firstEnd(const std::string &path)
    {
        for (std::size_t i = 0; i < m_firstEnds.size(); ++i) {
            if (m_firstEnds[i].path == path)
                return i;
        }
        m_firstEnds.push_back({ path, connectTo(path), m_pairs.size() });
        return m_firstEnds.size() - 1;
    }

    // The first end pair's far end talks to, or -1 when it talks to another.
    int joinedEnd(std::size_t pair) const
    {
        const FirstEnd &end = m_firstEnds[m_pairs[pair].first];
        return end.joined == pair ? end.fd : -1;
    }

    // What one end sends goes to the other; bytes sent while the other end is
    // unplugged are lost, as they are on a pulled cable.
    void forward(int &from, int to)
    {
        char chunk[4096];
        const ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                return;
            ::close(from);
            from = -1;
            return;
        }
        if (to >= 0)
            writeAll(to, reinterpret_cast<const unsigned char *>(chunk), std::size_t(n));
    }

    bool serveControl()
    {
        char chunk[256];
        const ssize_t n = ::read(m_control, chunk, sizeof chunk);
        if (n <= 0)
            return n < 0 && errno == EINTR;
        m_command.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = m_command.find('\n')) != std::string::npos;) {
            const std::string line = m_command.substr(0, end);
            m_command.erase(0, end + 1);
            obey(line);
        }
        return true;
    }

    void obey(const std::string &line)
    {
        char verb[16] = {};
        unsigned int index = 0;
        if (std::sscanf(line.c_str(), "%15s %u", verb, &index) != 2 || index >= m_pairs.size()) {
            std::fprintf(stderr, "linerelay: no such request: %s\n", line.c_str());
            return;
        }
        FirstEnd &end = m_firstEnds[m_pairs[index].first];
        if (std::strcmp(verb, "unplug") == 0 && end.fd >= 0) {
            ::close(end.fd);
            end.fd = -1;
        } else if (std::strcmp(verb, "plug") == 0 && end.fd < 0) {
            end.fd = connectTo(end.path);
        } else if (std::strcmp(verb, "join") == 0) {
            end.joined = index;
        }
        const std::string answer = "ok " + std::to_string(index) + "\n";
        writeAll(m_control, reinterpret_cast<const unsigned char *>(answer.data()), answer.size());
    }

    int m_control = -1;
    std::vector<FirstEnd> m_firstEnds;
    std::vector<Pair> m_pairs;
    std::string m_command;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: linerelay CONTROL A1 B1 [A2 B2 ...]\n");
        return 2;
    }
    Relay relay;
    if (!relay.start(argc, argv))
        return 1;
    relay.run();
    return 0;
}
