#include "frames.h"
#include "replyjoiner.h"

#include <QTest>

namespace {

// Each piece as its kind and its bytes: "text 5566", "reply 556633", "tail 0001".
QString pieceText(const ReplyJoiner::Piece &piece)
{
    static const char *const kinds[] = { "text", "reply", "tail" };
    return QString("%1 %2").arg(kinds[piece.kind], QString::fromLatin1(piece.bytes.toHex()));
}

// Feeds each hex chunk in turn; "quiet" stands for the wait running out.
QStringList feedAll(ReplyJoiner &joiner, const QStringList &chunks)
{
    QStringList out;
    for (const QString &chunk : chunks) {
        const QByteArray bytes = QByteArray::fromHex(chunk.toLatin1());
        const ReplyJoiner::Pieces pieces = chunk == "quiet"
            ? joiner.expire()
            : joiner.feed(bytes.constData(), int(bytes.size()));
        for (const ReplyJoiner::Piece &piece : pieces)
            out << pieceText(piece);
    }
    return out;
}

const char *const kReplies[]
    = { "556632000100", "556633000100", "556634000100", "556635000100", "556636000100" };

} // namespace

class tst_ReplyJoiner : public QObject
{
    Q_OBJECT

private slots:
    void hearsEachReplyWhereverTheReadsCutIt_data();
    void hearsEachReplyWhereverTheReadsCutIt();
    void keepsWhatIsNoReplyAsText_data();
    void keepsWhatIsNoReplyAsText();
    void forgetsHeldBytesWhenCleared();
};

void tst_ReplyJoiner::hearsEachReplyWhereverTheReadsCutIt_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<int>>("cuts");

    for (const char *hex : kReplies) {
        const QByteArray reply = QByteArray::fromHex(hex);
        for (int at = 1; at < reply.size(); ++at)
            QTest::addRow("%s cut after %d", hex, at) << reply << QList<int> { at };
        QTest::addRow("%s byte by byte", hex) << reply << QList<int> { 1, 2, 3, 4, 5 };
    }
}

// Once heard, in full, with no byte shown as text: the log gets what the
// whole reply in one read gives it.
void tst_ReplyJoiner::hearsEachReplyWhereverTheReadsCutIt()
{
    QFETCH(QByteArray, reply);
    QFETCH(QList<int>, cuts);

    ReplyJoiner joiner;
    ReplyJoiner::Pieces pieces;
    int from = 0;
    cuts << int(reply.size());
    for (int to : cuts) {
        for (ReplyJoiner::Piece &piece : joiner.feed(reply.constData() + from, to - from))
            pieces.push_back(piece);
        from = to;
    }
    QVERIFY(joiner.expire().empty());

    QByteArray seen;
    int replies = 0;
    for (ReplyJoiner::Piece &piece : pieces) {
        QVERIFY2(piece.kind != ReplyJoiner::Piece::Text, qPrintable(pieceText(piece)));
        if (piece.kind == ReplyJoiner::Piece::Reply) {
            ++replies;
            QCOMPARE(checkCommand(piece.bytes.data(), int(piece.bytes.size())),
                     checkCommand(reply.data(), int(reply.size())));
        }
        seen += piece.bytes;
    }
    QCOMPARE(replies, 1);
    QCOMPARE(seen.toHex(), reply.toHex());
}

void tst_ReplyJoiner::keepsWhatIsNoReplyAsText_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("pieces");

    QTest::newRow("a lone 55 once the line is quiet")
        << QStringList { "55", "quiet" } << QStringList { "text 55" };
    QTest::newRow("a held beginning waits for quiet") << QStringList { "5566" } << QStringList {};
    QTest::newRow("55 66, then text")
        << QStringList { "5566", "414243" } << QStringList { "text 5566", "text 414243" };
    QTest::newRow("55 66 32, then a whole reply")
        << QStringList { "556632", "556633000100" }
        << QStringList { "text 556632", "reply 556633000100" };
    QTest::newRow("55, then a whole reply")
        << QStringList { "55", "556634000100" } << QStringList { "text 55", "reply 556634000100" };
    QTest::newRow("55, then a held beginning")
        << QStringList { "55", "55", "quiet" } << QStringList { "text 55", "text 55" };
    QTest::newRow("ready with a bad status, cut after three")
        << QStringList { "556632", "000105" } << QStringList { "text 556632", "text 000105" };
    QTest::newRow("ready with a bad status, cut after five")
        << QStringList { "5566320001", "05" } << QStringList { "text 5566320001", "text 05" };
    QTest::newRow("text that ends in 55 is shown whole")
        << QStringList { "4f4b55" } << QStringList { "text 4f4b55" };
    QTest::newRow("a reply's own tail is not text")
        << QStringList { "556633", "0001", "00" }
        << QStringList { "reply 556633", "tail 0001", "tail 00" };
    QTest::newRow("the tail ends at the sixth byte")
        << QStringList { "55663300", "010041" }
        << QStringList { "reply 55663300", "tail 0100", "text 41" };
    QTest::newRow("a block number in the tail")
        << QStringList { "556633", "0203", "00" }
        << QStringList { "reply 556633", "tail 0203", "tail 00" };
    QTest::newRow("a reply's start ends the tail")
        << QStringList { "556633", "0055", "66", "34" }
        << QStringList { "reply 556633", "tail 00", "reply 556634" };
    QTest::newRow("the next reply after the tail")
        << QStringList { "556633", "000100556634000100" }
        << QStringList { "reply 556633", "tail 000100", "reply 556634000100" };
    QTest::newRow("a missing status leaves the next reply whole")
        << QStringList { "5566330001", "556634000100" }
        << QStringList { "reply 5566330001", "reply 556634000100" };
    QTest::newRow("no tail once the line was quiet")
        << QStringList { "556633", "quiet", "000100" }
        << QStringList { "reply 556633", "text 000100" };
    QTest::newRow("bytes after a joined reply go with it")
        << QStringList { "5566", "35000100aabb" } << QStringList { "reply 556635000100aabb" };
    QTest::newRow("a held ready joined to its status")
        << QStringList { "5566320001", "00" } << QStringList { "reply 556632000100" };
}

void tst_ReplyJoiner::keepsWhatIsNoReplyAsText()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, pieces);

    ReplyJoiner joiner;
    QCOMPARE(feedAll(joiner, chunks), pieces);
}

void tst_ReplyJoiner::forgetsHeldBytesWhenCleared()
{
    ReplyJoiner joiner;
    QCOMPARE(feedAll(joiner, { "5566" }), QStringList());
    QVERIFY(joiner.waiting());
    joiner.clear();
    QVERIFY(!joiner.waiting());
    QCOMPARE(feedAll(joiner, { "33000100", "quiet" }), QStringList { "text 33000100" });

    QCOMPARE(feedAll(joiner, { "556633" }), QStringList { "reply 556633" });
    joiner.clear();
    QCOMPARE(feedAll(joiner, { "000100" }), QStringList { "text 000100" });
}

QTEST_APPLESS_MAIN(tst_ReplyJoiner)
#include "tst_replyjoiner.moc"
