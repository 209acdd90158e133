#include "dialogs.h"
#include "flashstate.h"
#include "frames.h"
#include "jobstate.h"
#include "mainwindow.h"
#include "nothrowarrays.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace {

const char *const kButtons[] = { "pushButtonSend", "pushButtonLoadFirmware", "pushButtonReset",
                                 "pushButtonOpen", "pushButtonClear" };

// Exactly as many bytes as given, on the heap, so a read past them is caught
// by AddressSanitizer.
template<typename Byte> std::unique_ptr<Byte[]> exactCopy(const QByteArray &bytes)
{
    auto copy = std::make_unique<Byte[]>(bytes.size());
    std::memcpy(copy.get(), bytes.constData(), bytes.size());
    return copy;
}

// Each block differs from its neighbours, so a frame cut from the wrong
// offset shows.
QByteArray patternImage(int size)
{
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char(i * 7 + i / kBlockSize + 1);
    return image;
}

// Records the order in which the buttons change their enabled state.
class EnableOrder : public QObject
{
public:
    QStringList names;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange)
            names << watched->objectName();
        return false;
    }
};

} // namespace

class tst_Frames : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void computesModbusCrcHighByteFirst_data();
    void computesModbusCrcHighByteFirst();
    void buildsCommandFrames_data();
    void buildsCommandFrames();
    void classifiesResponsesByTheirFirstBytes_data();
    void classifiesResponsesByTheirFirstBytes();
    void formatsBytesAsUpperCaseHexText_data();
    void formatsBytesAsUpperCaseHexText();
    void buildsKnownBlockFramesByteForByte_data();
    void buildsKnownBlockFramesByteForByte();
    void cutsEachBlockFromItsImageOffset_data();
    void cutsEachBlockFromItsImageOffset();
    void queuesMemoryIndexLinesFromReadingThreadInOrder();
    void memoryErrorEndsTheRunAndEnablesButtonsInOrder();

private:
    bool loadImage(const QByteArray &image);
    QStringList sendLog() const;
    QPushButton *button(const char *name) const;

    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
};

void tst_Frames::init() { window = std::make_unique<MainWindow>(); }

void tst_Frames::cleanup()
{
    QVERIFY(onlyTheseWindowsVisible({ window.get() }));
    window.reset();
    resetFlashJobState();
}

bool tst_Frames::loadImage(const QByteArray &image)
{
    QFile file(dir.filePath("image.bin"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(image) != image.size())
        return false;
    file.close();
    QByteArray path = QFile::encodeName(file.fileName());
    return window->readFile(path.data()) == 0;
}

QStringList tst_Frames::sendLog() const
{
    return window->findChild<QPlainTextEdit *>("plainTextEditSend")->toPlainText().split('\n');
}

QPushButton *tst_Frames::button(const char *name) const
{
    return window->findChild<QPushButton *>(name);
}

void tst_Frames::computesModbusCrcHighByteFirst_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("len");
    QTest::addColumn<int>("crc");

    QTest::newRow("check value of the digits 1 to 9") << QByteArray("123456789") << 9 << 0x4B37;
    QTest::newRow("no bytes") << QByteArray() << 0 << 0xFFFF;
    QTest::newRow("negative length") << QByteArray() << -1 << 0xFFFF;
    // Computed once with a bitwise CRC-16/MODBUS in Python (which gave 0x4B37
    // for the digits first); Modbus RTU sends it low byte first, as the
    // textbook request 01 03 00 00 00 0A C5 CD.
    QTest::newRow("Modbus read request") << QByteArray::fromHex("01030000000A") << 6 << 0xCDC5;
}

void tst_Frames::computesModbusCrcHighByteFirst()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, len);
    QFETCH(int, crc);

    crchigh = 0;
    crclow = 0;
    auto data = exactCopy<unsigned char>(bytes);
    calcCRC(data.get(), len);
    QCOMPARE(int(crchigh), crc >> 8);
    QCOMPARE(int(crclow), crc & 0xFF);
}

void tst_Frames::buildsCommandFrames_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("34 ends the image") << 34 << QByteArray::fromHex("5566340001AAC98B");
    QTest::newRow("35 leaves boot mode") << 35 << QByteArray::fromHex("5566350001AA358A");
    QTest::newRow("36 factory reset") << 36 << QByteArray::fromHex("5566360001AA718A");
}

void tst_Frames::buildsCommandFrames()
{
    QFETCH(int, code);
    QFETCH(QByteArray, frame);

    prepareCommand(static_cast<unsigned short>(code));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(compack), sizeof compack).toHex(' '),
             frame.toHex(' '));
    QCOMPARE(crchigh, static_cast<unsigned char>(frame[6]));
    QCOMPARE(crclow, static_cast<unsigned char>(frame[7]));
}

void tst_Frames::classifiesResponsesByTheirFirstBytes_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<bool>("terminated");
    QTest::addColumn<int>("code");

    // terminated: a NUL follows the counted bytes, as onReadEvent leaves them.
    const auto row = [](const char *name, const char *hex, int code, bool terminated = false) {
        QTest::newRow(name) << QByteArray::fromHex(hex) << terminated << code;
    };
    row("ready", "556632000100", 32);
    row("ready followed by more bytes", "556632000100AABB", 32);
    row("ready with a bad status", "556632000105", 1);
    row("ready cut after five bytes", "5566320001", 1);
    row("ready cut after five bytes, NUL after them", "5566320001", 1, true);
    row("ready code alone", "556632", 1);
    row("block written alone", "556633", 33);
    row("image ended", "556634000100", 34);
    row("boot mode left", "556635000100", 35);
    row("factory reset done", "556636", 36);
    row("code below the range", "556631000100", 1);
    row("code above the range", "556637000100", 1);
    row("wrong first start byte", "546633", 1);
    row("wrong second start byte", "556733", 1);
    row("start bytes alone", "5566", 1);
    row("one byte", "55", 1);
    row("no bytes", "", 1);
    row("two responses in one chunk", "556634556635", 34);
    row("plain text", "5245414459204F4B", 1); // READY OK
}

void tst_Frames::classifiesResponsesByTheirFirstBytes()
{
    QFETCH(QByteArray, chunk);
    QFETCH(bool, terminated);
    QFETCH(int, code);

    auto data = exactCopy<char>(terminated ? chunk + '\0' : chunk);
    QCOMPARE(checkCommand(data.get(), int(chunk.size())), code);
}

void tst_Frames::formatsBytesAsUpperCaseHexText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("len");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("three bytes") << QByteArray::fromHex("00ABFF") << 3
                                 << QByteArray("0x00 0xAB 0xFF ");
    QTest::newRow("high and low nibbles") << QByteArray::fromHex("5A") << 1 << QByteArray("0x5A ");
    QTest::newRow("no bytes") << QByteArray() << 0 << QByteArray();
    QTest::newRow("negative length") << QByteArray() << -3 << QByteArray();
}

void tst_Frames::formatsBytesAsUpperCaseHexText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, len);
    QFETCH(QByteArray, text);

    auto data = exactCopy<char>(bytes);
    const QByteArray hex = char2hexstr(data.get(), len);
    QCOMPARE(hex, text);
    QCOMPARE(hex.size(), qsizetype(5 * qMax(len, 0)));
}

void tst_Frames::buildsKnownBlockFramesByteForByte_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("block");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("block 1 of an all-0xFF image") << QByteArray(300, char(0xFF)) << 1
                                                  << QByteArray::fromHex("55663300010100")
            + QByteArray(256, char(0xFF)) + QByteArray::fromHex("CD32")
                                                  << "Memory index: 0x00000000";
    QTest::newRow("last block of a 259-byte image")
        << patternImage(256) + QByteArray::fromHex("010203") << 2
        << QByteArray::fromHex("556633000200030102 03F2B2") << "Memory index: 0x00000100";
}

void tst_Frames::buildsKnownBlockFramesByteForByte()
{
    QFETCH(QByteArray, image);
    QFETCH(int, block);
    QFETCH(QByteArray, frame);
    QFETCH(QString, logLine);

    QVERIFY(loadImage(image));
    QCOMPARE(window->preparePackage(static_cast<unsigned short>(block)), 0);
    const unsigned char *built = frame.size() == kBlockFrameSize ? flashpack : lastpack.get();
    QVERIFY(built);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(built), frame.size()).toHex(' '),
             frame.toHex(' '));
    QCOMPARE(sendLog().last(), logLine);
}

void tst_Frames::cutsEachBlockFromItsImageOffset_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<uint>("blocks");
    QTest::addColumn<int>("block");
    QTest::addColumn<bool>("lastFrame");
    QTest::addColumn<int>("dataLength");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("1-byte image, its only block")
        << 1 << 1u << 1 << true << 1 << 0 << "Memory index: 0x00000000";
    QTest::newRow("256-byte image, its only block")
        << 256 << 1u << 1 << true << 256 << 0 << "Memory index: 0x00000000";
    QTest::newRow("259-byte image, block 1")
        << 259 << 2u << 1 << false << 256 << 0 << "Memory index: 0x00000000";
    QTest::newRow("259-byte image, block 2")
        << 259 << 2u << 2 << true << 3 << 256 << "Memory index: 0x00000100";
    QTest::newRow("512-byte image, block 1")
        << 512 << 2u << 1 << false << 256 << 0 << "Memory index: 0x00000000";
    QTest::newRow("512-byte image, block 2")
        << 512 << 2u << 2 << true << 256 << 256 << "Memory index: 0x00000100";
    QTest::newRow("65,536-byte image, block 255")
        << 65536 << 256u << 255 << false << 256 << 65024 << "Memory index: 0x0000fe00";
    QTest::newRow("65,536-byte image, block 256")
        << 65536 << 256u << 256 << true << 256 << 65280 << "Memory index: 0x0000ff00";
}

void tst_Frames::cutsEachBlockFromItsImageOffset()
{
    QFETCH(int, imageSize);
    QFETCH(uint, blocks);
    QFETCH(int, block);
    QFETCH(bool, lastFrame);
    QFETCH(int, dataLength);
    QFETCH(int, offset);
    QFETCH(QString, logLine);

    const QByteArray image = patternImage(imageSize);
    QVERIFY(loadImage(image));
    QCOMPARE(fullpacketUi.load(), blocks);

    QCOMPARE(window->preparePackage(static_cast<unsigned short>(block)), 0);
    QCOMPARE(bool(lastpack), lastFrame);
    const auto *frame = reinterpret_cast<const char *>(lastFrame ? lastpack.get() : flashpack);
    const int frameLength = dataLength + kFrameOverhead;

    QByteArray header = QByteArray::fromHex("556633");
    header += char(block >> 8);
    header += char(block & 0xFF);
    header += char(dataLength >> 8);
    header += char(dataLength & 0xFF);
    QCOMPARE(QByteArray(frame, 7).toHex(' '), header.toHex(' '));
    QCOMPARE(QByteArray(frame + 7, dataLength), image.mid(offset, dataLength));

    auto covered = exactCopy<unsigned char>(QByteArray(frame, frameLength - 2));
    calcCRC(covered.get(), frameLength - 2);
    QCOMPARE(static_cast<unsigned char>(frame[frameLength - 2]), crchigh);
    QCOMPARE(static_cast<unsigned char>(frame[frameLength - 1]), crclow);
    QCOMPARE(sendLog().last(), logLine);
}

void tst_Frames::queuesMemoryIndexLinesFromReadingThreadInOrder()
{
    QVERIFY(loadImage(patternImage(3 * kBlockSize)));
    const QStringList before = sendLog();

    int results[3] = { -1, -1, -1 };
    std::thread reader([&] {
        for (unsigned short n = 1; n <= 3; ++n)
            results[n - 1] = window->preparePackage(n);
    });
    reader.join(); // the GUI thread was busy waiting: nothing has been shown yet
    QCOMPARE(sendLog(), before);
    QCOMPARE(results[0] + results[1] + results[2], 0);

    const QStringList expected = before
        + QStringList { "Memory index: 0x00000000", "Memory index: 0x00000100",
                        "Memory index: 0x00000200" };
    QTRY_COMPARE(sendLog(), expected);
}

void tst_Frames::memoryErrorEndsTheRunAndEnablesButtonsInOrder()
{
    QVERIFY(loadImage(patternImage(300)));
    QCOMPARE(window->preparePackage(2), 0); // a frame from an earlier run must not survive
    QVERIFY(lastpack);
    EnableOrder order;
    for (const char *name : kButtons) {
        button(name)->setEnabled(false);
        button(name)->installEventFilter(&order);
    }
    const QStringList before = sendLog();

    running = true;
    int result = -1;
    std::thread reader([&] {
        failNextNothrowArray = true;
        result = window->preparePackage(2);
    });
    reader.join();
    QCOMPARE(result, 1);
    QVERIFY(!lastpack);
    QVERIFY(!failNextNothrowArray);
    // The run is over: nothing of it may meet the next one.
    QVERIFY(!running);
    QVERIFY(!buffer.held());

    QTRY_COMPARE(sendLog(), before + QStringList { "Memory error!" });
    QTRY_COMPARE(order.names.size(), 5);
    QCOMPARE(order.names, QStringList(std::begin(kButtons), std::end(kButtons)));
    for (const char *name : kButtons)
        QVERIFY2(button(name)->isEnabled(), name);
}

QTEST_MAIN(tst_Frames)
#include "tst_frames.moc"
