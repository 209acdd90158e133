#include "bootsim.h"
#include "frames.h"
#include "receivelexer.h"

#include <QProcess>
#include <QTest>

// One rule of what is a reply, written three times: the program's lexer, the
// tests' simulator and scripts/bootloader.py. Each must find the replies of a
// row, no more, wherever the writes cut the stream.

using namespace std::chrono_literals;
using Stream = std::vector<BootSim::Write>;

Q_DECLARE_METATYPE(Stream)

namespace {

// Far longer than the program waits for the rest of what may begin a reply.
constexpr auto kQuiet = 1s;

// Reads stretch by stretch, bytes in hex, and prints each reply as
// "offset:code".
const char *const kScript = R"(
import sys
sys.path.insert(0, sys.argv[1])
import bootloader
found = bootloader.replies([bytes.fromhex(s) for s in sys.argv[2:]])
print(" ".join("%d:%02x" % reply for reply in found))
)";

BootSim::Bytes bytesOf(const QByteArray &bytes)
{
    return BootSim::Bytes(bytes.begin(), bytes.end());
}

// A stream written piece by piece; quiet() makes the line go quiet before the next.
class Line
{
public:
    Line &hex(const char *hex) { return add(QByteArray::fromHex(hex)); }
    Line &text(const char *text) { return add(QByteArray(text)); }
    Line &quiet()
    {
        m_gap = kQuiet;
        return *this;
    }
    operator Stream() const { return m_writes; }

private:
    Line &add(const QByteArray &bytes)
    {
        m_writes.push_back({ bytesOf(bytes), std::exchange(m_gap, 0ms) });
        return *this;
    }

    Stream m_writes;
    std::chrono::milliseconds m_gap {};
};

// The bytes between quiet times, whatever the writes.
QList<QByteArray> stretches(const Stream &stream)
{
    QList<QByteArray> out;
    for (const BootSim::Write &w : stream) {
        if (out.isEmpty() || w.gap > 0ms)
            out << QByteArray();
        out.last().append(reinterpret_cast<const char *>(w.bytes.data()),
                          qsizetype(w.bytes.size()));
    }
    return out;
}

// The same stretches, the one at index cut before each offset in cuts.
Stream recut(const QList<QByteArray> &parts, qsizetype index, const QList<qsizetype> &cuts)
{
    Stream stream;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const std::chrono::milliseconds gap = i > 0 ? kQuiet : 0ms;
        if (i != index) {
            stream.push_back({ bytesOf(parts[i]), gap });
            continue;
        }
        qsizetype from = 0;
        for (qsizetype to : cuts + QList<qsizetype> { parts[i].size() }) {
            stream.push_back({ bytesOf(parts[i].mid(from, to - from)), from == 0 ? gap : 0ms });
            from = to;
        }
    }
    return stream;
}

// Every way of cutting one stretch into two or three writes, and into single bytes.
QList<Stream> everyCut(const Stream &stream)
{
    const QList<QByteArray> parts = stretches(stream);
    QList<Stream> out { stream };
    for (qsizetype index = 0; index < parts.size(); ++index) {
        const qsizetype size = parts[index].size();
        QList<qsizetype> everyByte;
        for (qsizetype first = 1; first < size; ++first) {
            everyByte << first;
            out << recut(parts, index, { first });
            for (qsizetype second = first + 1; second < size; ++second)
                out << recut(parts, index, { first, second });
        }
        out << recut(parts, index, everyByte);
    }
    return out;
}

QString describe(const Stream &stream)
{
    QStringList writes;
    for (const BootSim::Write &w : stream) {
        const QByteArray bytes(reinterpret_cast<const char *>(w.bytes.data()),
                               qsizetype(w.bytes.size()));
        writes << (w.gap > 0ms ? "quiet " : "") + QString::fromLatin1(bytes.toHex(' '));
    }
    return writes.join(" | ");
}

// The program's lexer, told of each quiet line as the serial layer tells it.
QStringList byProgram(const Stream &stream)
{
    ReceiveLexer lexer;
    ReceiveLexer::Pieces pieces;
    const auto take
        = [&](ReceiveLexer::Pieces more) { pieces.insert(pieces.end(), more.begin(), more.end()); };
    for (const BootSim::Write &w : stream) {
        if (w.gap > 0ms)
            take(lexer.expire());
        take(lexer.feed(reinterpret_cast<const char *>(w.bytes.data()), int(w.bytes.size())));
    }
    take(lexer.expire());
    QStringList replies;
    qsizetype at = 0;
    for (const ReceiveLexer::Piece &piece : pieces) {
        if (piece.kind == ReceiveLexer::Piece::Reply)
            replies << QString("%1:%2").arg(at).arg(piece.code);
        at += piece.bytes.size();
    }
    return replies;
}

QStringList bySimulator(const Stream &stream)
{
    QStringList replies;
    for (const BootSim::Reply &reply : BootSim::replies(stream))
        replies << QString("%1:%2").arg(reply.at).arg(reply.code, 2, 16, QChar('0'));
    return replies;
}

QStringList byScript(const Stream &stream)
{
    QStringList arguments { "-B", "-c", kScript, KESTRANE_SCRIPTS };
    for (const QByteArray &stretch : stretches(stream))
        arguments << QString::fromLatin1(stretch.toHex());
    QProcess python;
    python.start(KESTRANE_PYTHON, arguments);
    if (!python.waitForFinished(10000) || python.exitStatus() != QProcess::NormalExit
        || python.exitCode() != 0)
        return { "python3 (needed here) failed: " + python.errorString() + " "
                 + QString::fromLocal8Bit(python.readAllStandardError()) };
    return QString::fromLatin1(python.readAllStandardOutput())
        .simplified()
        .split(' ', Qt::SkipEmptyParts);
}

} // namespace

class tst_ReplyRule : public QObject
{
    Q_OBJECT

private slots:
    void allThreeFindTheSameReplies_data();
    void allThreeFindTheSameReplies();
};

void tst_ReplyRule::allThreeFindTheSameReplies_data()
{
    QTest::addColumn<Stream>("stream");
    QTest::addColumn<QStringList>("replies"); // offset:code

    QTest::newRow("ready") << Stream(Line().hex("556632000100")) << QStringList { "0:32" };
    QTest::newRow("block acknowledgement")
        << Stream(Line().hex("556633000100")) << QStringList { "0:33" };
    QTest::newRow("acknowledgement 34")
        << Stream(Line().hex("556634000100")) << QStringList { "0:34" };
    QTest::newRow("acknowledgement 35")
        << Stream(Line().hex("556635000100")) << QStringList { "0:35" };
    QTest::newRow("acknowledgement 36")
        << Stream(Line().hex("556636000100")) << QStringList { "0:36" };
    QTest::newRow("two replies back to back")
        << Stream(Line().hex("556633000100").hex("556634000100")) << QStringList { "0:33", "6:34" };
    QTest::newRow("two readies with a quiet line between")
        << Stream(Line().hex("556632000100").quiet().hex("556632000100"))
        << QStringList { "0:32", "6:32" };
    QTest::newRow("a ready in a reply's tail")
        << Stream(Line().hex("55663300556632000100")) << QStringList { "0:33", "4:32" };
    QTest::newRow("a code followed at once by a reply")
        << Stream(Line().hex("556633556634000100")) << QStringList { "3:34" };
    QTest::newRow("text around a ready")
        << Stream(Line().text("boot\r\n").hex("556632000100").text("ok\r\n"))
        << QStringList { "6:32" };
    QTest::newRow("a reply after a lone 55")
        << Stream(Line().hex("55556633000100")) << QStringList { "1:33" };

    QTest::newRow("a ready cut before its status by a quiet line")
        << Stream(Line().hex("5566320001").quiet().hex("00")) << QStringList();
    QTest::newRow("a reply cut after 55 66 by a quiet line")
        << Stream(Line().hex("5566").quiet().hex("33000100")) << QStringList();
    QTest::newRow("a reply cut after its code by a quiet line")
        << Stream(Line().hex("556633").quiet().hex("000100")) << QStringList { "0:33" };

    QTest::newRow("a line ending in 34")
        << Stream(Line().text("fw id KZ73c-Uf4\r\n")) << QStringList();
    QTest::newRow("a line ending in 36 with LF")
        << Stream(Line().text("mode Uf6\n")) << QStringList();
    QTest::newRow("33 and more text") << Stream(Line().text("Uf3~ and more")) << QStringList();
    QTest::newRow("33 inside a line") << Stream(Line().text("dbg Uf3 busy\r\n")) << QStringList();

    QTest::newRow("a code alone") << Stream(Line().text("Uf3")) << QStringList { "0:33" };
    QTest::newRow("a code alone after text")
        << Stream(Line().text("dbg Uf5")) << QStringList { "4:35" };
    QTest::newRow("a code and ok") << Stream(Line().text("Uf3ok")) << QStringList { "0:33" };
    QTest::newRow("a code and CR") << Stream(Line().text("Uf3\r")) << QStringList();
    QTest::newRow("a code and CR LF") << Stream(Line().text("Uf3\r\n")) << QStringList();
    QTest::newRow("a code and a space") << Stream(Line().text("Uf3 ")) << QStringList { "0:33" };
    QTest::newRow("a code, CR and a letter")
        << Stream(Line().text("Uf3\rx")) << QStringList { "0:33" };
    QTest::newRow("a code and CR, then a quiet line and LF")
        << Stream(Line().text("Uf4\r").quiet().text("\n")) << QStringList();

    QTest::newRow("printable number bytes")
        << Stream(Line().hex("556633204100")) << QStringList { "0:33" };
    QTest::newRow("number bytes that are tabs")
        << Stream(Line().hex("556633090900")) << QStringList { "0:33" };
    QTest::newRow("a code and vertical tab")
        << Stream(Line().hex("5566330b")) << QStringList { "0:33" };
    QTest::newRow("a code and form feed")
        << Stream(Line().hex("5566330c")) << QStringList { "0:33" };
    QTest::newRow("a code, vertical tab and text")
        << Stream(Line().hex("5566330b").text("ok")) << QStringList { "0:33" };

    QTest::newRow("a ready with a bad status")
        << Stream(Line().hex("556632000105")) << QStringList();
    QTest::newRow("a ready whose status is text")
        << Stream(Line().hex("556632000141")) << QStringList();
    QTest::newRow("a code no reply has") << Stream(Line().hex("556637000100")) << QStringList();
}

void tst_ReplyRule::allThreeFindTheSameReplies()
{
    QFETCH(Stream, stream);
    QFETCH(QStringList, replies);

    QCOMPARE(byScript(stream), replies);
    for (const Stream &cut : everyCut(stream)) {
        const QString cutText = describe(cut);
        QVERIFY2(byProgram(cut) == replies,
                 qPrintable("the program, " + cutText + ": " + byProgram(cut).join(' ')));
        QVERIFY2(bySimulator(cut) == replies,
                 qPrintable("the simulator, " + cutText + ": " + bySimulator(cut).join(' ')));
    }
}

QTEST_GUILESS_MAIN(tst_ReplyRule)
#include "tst_replyrule.moc"
