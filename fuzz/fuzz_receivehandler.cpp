// The receive handler on sequences of arbitrary chunks, as the reading thread
// hands them over, against one window whose port is never opened: the frames
// it would send go nowhere. The chunks go through the receive lexer first, as
// they do in the window, and every byte fed must come out of it once and in
// order: as text, as a reply, or as a reply's tail. The image has exactly its
// size of heap, so a read past it is caught; after each chunk no last-block
// frame may be left. A "boot mode left" reply in a run must have ended it,
// released the image and ended a reset; outside a run it must touch neither.
//
// Input: a four-byte header, then chunks.
//   byte 0:     bit 0: an image is loaded; bit 1: a factory reset is under way;
//               bit 2: a run is under way
//   byte 1:     currentpacket at the start, less one (a block number left over
//               from an earlier run may exceed the image)
//   bytes 2, 3: the image size less one, high byte first, modulo kMaxImageSize
//   then:       a length byte n followed by n % kMaxChunk + 1 bytes, repeated;
//               the last chunk takes what is left; with bit 7 of n set, the
//               line has been quiet for the lexer's wait before the chunk

#include "flashstate.h"
#include "frames.h"
#include "jobstate.h"
#include "mainwindow.h"
#include "pause.h"
#include "receivelexer.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Takes the place of flash/pause.cpp, so the handler's pauses cost nothing.
bool pauseMicroseconds(CSerialPort &, unsigned int) { return true; }

namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::uint8_t kWithImage = 0x01;
constexpr std::uint8_t kFactoryReset = 0x02;
constexpr std::uint8_t kRunning = 0x04;
constexpr std::size_t kMaxImageSize = 16 * kBlockSize;
constexpr std::size_t kMaxChunk = 128;
constexpr std::uint8_t kQuietBefore = 0x80;

MainWindow *window = nullptr;
QList<QPlainTextEdit *> logs;

// As readFile leaves it.
void loadImage(std::size_t size)
{
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + i / kBlockSize);
    buffer.load(std::move(bytes), size);
    fileLen = size;
    fullpacketUi = static_cast<std::uint32_t>((size + kBlockSize - 1) / kBlockSize);
    fullpackets = fullpacketUi - 1;
    lastpacket = static_cast<std::uint16_t>(size - std::size_t(fullpackets) * kBlockSize);
}

void startJob(const std::uint8_t *header)
{
    resetFlashJobState();
    if (header[0] & kWithImage)
        loadImage((std::size_t(header[2]) << 8 | header[3]) % kMaxImageSize + 1);
    reset = (header[0] & kFactoryReset) != 0;
    running = (header[0] & kRunning) != 0;
    currentpacket = header[1] + 1u;
}

void require(bool holds, const char *what)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

void handOver(const ReceiveLexer::Piece &piece)
{
    const bool inRun = running;
    const bool image = buffer.held();
    const bool factoryReset = reset;
    window->handlePiece(piece);

    require(!lastpack, "the last-block frame outlives its write");
    if (piece.code != kCodeLeaveBootMode)
        return;
    if (inRun)
        require(!running && !buffer.held() && !reset,
                "leaving boot mode keeps the run or its image");
    else
        require(buffer.held() == image && reset == factoryReset,
                "leaving boot mode outside a run touches the job");
}

// As the window hands the lexer's pieces on. A reply's bytes spell its code;
// text may spell one too, where the bytes after it are text.
void handOver(const ReceiveLexer::Pieces &pieces, QByteArray &seen)
{
    for (const ReceiveLexer::Piece &piece : pieces) {
        seen += piece.bytes;
        if (piece.kind == ReceiveLexer::Piece::Tail)
            require(piece.bytes.size() <= 3, "a tail longer than a reply's");
        if (piece.kind == ReceiveLexer::Piece::Reply)
            require(piece.code != kCodeNotAResponse
                        && piece.code
                            == checkCommand(const_cast<char *>(piece.bytes.constData()),
                                            int(piece.bytes.size())),
                    "a reply piece that spells another code");
        else
            require(piece.code == kCodeNotAResponse, "a code on a piece that is no reply");
        handOver(piece);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps argc and argv for the life of the application.
    static int argc = 1;
    static char name[] = "fuzz_receivehandler";
    static char *argv[] = { name, nullptr };
    new QApplication(argc, argv);
    window = new MainWindow;
    logs = window->findChildren<QPlainTextEdit *>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < kHeaderSize)
        return 0;
    startJob(data);
    ReceiveLexer lexer;
    QByteArray fed;
    QByteArray seen;
    std::size_t at = kHeaderSize;
    while (at < size) {
        const std::uint8_t length = data[at++];
        const std::size_t count = std::min(length % kMaxChunk + 1, size - at);
        if (count == 0)
            break;
        if (length & kQuietBefore)
            handOver(lexer.expire(), seen);
        const auto *chunk = reinterpret_cast<const char *>(data + at);
        fed.append(chunk, qsizetype(count));
        handOver(lexer.feed(chunk, int(count)), seen);
        require(fed.startsWith(seen), "the lexer gave out bytes it was not fed, or reordered them");
        at += count;
    }
    handOver(lexer.expire(), seen);
    require(seen == fed, "the lexer kept or lost bytes");
    // The queued receive-log lines, so they do not pile up from input to input.
    QCoreApplication::processEvents();
    for (QPlainTextEdit *log : logs)
        log->clear();
    return 0;
}
