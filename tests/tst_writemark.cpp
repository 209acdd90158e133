#include "cserialport.h"
#include "cserialportlistener.h"
#include "ptypair.h"
#include "serialporterror.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Does what the test asks on each read event, and nothing by default: the
// bytes stay in the port's buffer.
class Handler : public CSerialPortListener
{
public:
    std::function<void(unsigned int)> onEvent;
    std::atomic<unsigned int> waiting { 0 };

    void onReadEvent(const char *, unsigned int readBufferLen) override
    {
        waiting = readBufferLen;
        if (onEvent)
            onEvent(readBufferLen);
    }
};

const unsigned char kMessage[] = { 0x55, 0x66, 0x35, 0x00, 0x01, 0xAA, 0x35, 0x8A };

} // namespace

// Where each write falls in the received stream, and what a close does to a
// handler that waits or writes.
class tst_WriteMark : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void markCountsEveryByteThatCameBefore_data();
    void markCountsEveryByteThatCameBefore();
    void eachOpenCountsAnew();
    void answerGoesOutOnlyWhileItsMessageIsTheLast();
    void closeEndsAWaitAndTakesNoMoreWrites();
    void waitRunsItsLengthWhileTheLineIsOpen();

private:
    void open(unsigned int bufferSize);

    std::unique_ptr<PtyPair> line;
    std::unique_ptr<Handler> handler;
    std::unique_ptr<CSerialPort> port;
};

void tst_WriteMark::init()
{
    line = std::make_unique<PtyPair>();
    handler = std::make_unique<Handler>();
    port = std::make_unique<CSerialPort>();
}

void tst_WriteMark::cleanup()
{
    port.reset();
    handler.reset();
    line.reset();
}

void tst_WriteMark::open(unsigned int bufferSize)
{
    port->init(line->slaveName().c_str(), 115200, ParityNone, DataBits8, StopOne, FlowNone,
               bufferSize);
    port->connectReadEvent(handler.get());
    QVERIFY(port->open());
}

void tst_WriteMark::markCountsEveryByteThatCameBefore_data()
{
    QTest::addColumn<unsigned int>("bufferSize");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("read"); // by the handler, of what waits

    QTest::newRow("all still in the buffer") << 4096u << 20 << 0;
    QTest::newRow("some read") << 4096u << 20 << 7;
    QTest::newRow("all read") << 4096u << 20 << 20;
    QTest::newRow("most held unread by the driver") << 4u << 50 << 0;
    QTest::newRow("read, and held by the driver") << 4u << 50 << 3;
}

// Bytes handed out, bytes waiting in the buffer and bytes the driver holds
// all came in before the write.
void tst_WriteMark::markCountsEveryByteThatCameBefore()
{
    QFETCH(unsigned int, bufferSize);
    QFETCH(int, sent);
    QFETCH(int, read);

    std::atomic<int> taken { 0 };
    handler->onEvent = [&](unsigned int) {
        unsigned char scratch[64];
        if (taken < read)
            taken += port->readData(scratch, read - taken);
    };
    open(bufferSize);
    line->write(std::string(std::size_t(sent), 'x'));
    QTRY_COMPARE(taken.load(), read);

    // The driver takes the bytes over in its own time; each write looks again.
    std::uint64_t received = 0;
    QElapsedTimer waited;
    waited.start();
    while (received < std::uint64_t(sent) && waited.elapsed() < 5000) {
        QCOMPARE(port->writeData(kMessage, 0), 0);
        received = port->lastWrite().received;
    }
    QCOMPARE(received, std::uint64_t(sent));
    QCOMPARE(port->writeData(kMessage, sizeof kMessage), int(sizeof kMessage));
    QCOMPARE(port->lastWrite().received, std::uint64_t(sent));
}

void tst_WriteMark::eachOpenCountsAnew()
{
    open(4096);
    line->write("hello");
    QTRY_COMPARE(handler->waiting.load(), 5u);
    QCOMPARE(port->writeData(kMessage, sizeof kMessage), int(sizeof kMessage));
    QCOMPARE(port->writeData(kMessage, sizeof kMessage), int(sizeof kMessage));
    QCOMPARE(port->lastWrite().sequence, std::uint64_t(2));
    QCOMPARE(port->lastWrite().received, std::uint64_t(5));
    QCOMPARE(line->read(2 * sizeof kMessage).size(), 2 * sizeof kMessage);

    port->close();
    open(4096);
    QCOMPARE(port->lastWrite().sequence, std::uint64_t(0));
    QCOMPARE(port->lastWrite().received, std::uint64_t(0));
    QCOMPARE(port->writeData(kMessage, sizeof kMessage), int(sizeof kMessage));
    QCOMPARE(port->lastWrite().sequence, std::uint64_t(1));
    QCOMPARE(port->lastWrite().received, std::uint64_t(0));
}

void tst_WriteMark::answerGoesOutOnlyWhileItsMessageIsTheLast()
{
    open(4096);
    const unsigned char first[] = { 0x10, 0x66 };
    QCOMPARE(port->writeData(first, sizeof first), int(sizeof first));
    const std::uint64_t answering = port->lastWrite().sequence;
    QCOMPARE(port->writeDataAfter(answering, kMessage, sizeof kMessage), int(sizeof kMessage));
    // That answer is now the last write: a second answer to the same message is refused.
    QCOMPARE(port->writeDataAfter(answering, kMessage, sizeof kMessage), 0);
    QCOMPARE(port->getLastError(), int(ErrorOK));

    std::vector<unsigned char> expected { std::begin(first), std::end(first) };
    for (unsigned char byte : kMessage)
        expected.push_back(byte);
    QCOMPARE(line->drain(), expected);
}

// A handler waiting out a pause when the port closes: the wait ends at once,
// and what it writes after does not reach the line.
void tst_WriteMark::closeEndsAWaitAndTakesNoMoreWrites()
{
    std::atomic<bool> waiting { false };
    std::atomic<int> waitResult { -1 };
    std::atomic<int> writeResult { 0 };
    handler->onEvent = [&](unsigned int count) {
        unsigned char scratch[64];
        port->readData(scratch, int(std::min<unsigned int>(count, sizeof scratch)));
        waiting = true;
        waitResult = port->waitUnlessClosing(60s) ? 1 : 0;
        writeResult = port->writeData(kMessage, sizeof kMessage);
    };
    open(4096);
    line->write("go");
    QTRY_VERIFY(waiting);

    QElapsedTimer closing;
    closing.start();
    port->close();
    QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
    QCOMPARE(waitResult.load(), 0);
    QCOMPARE(writeResult.load(), -1);
    QCOMPARE(port->getLastError(), int(ErrorNotOpen));
    QVERIFY(line->drain().empty());
}

void tst_WriteMark::waitRunsItsLengthWhileTheLineIsOpen()
{
    open(4096);
    QElapsedTimer waited;
    waited.start();
    QVERIFY(port->waitUnlessClosing(50ms));
    QVERIFY(waited.elapsed() >= 50);
}

QTEST_APPLESS_MAIN(tst_WriteMark)
#include "tst_writemark.moc"
