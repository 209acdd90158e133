/*
 * Feeds byte streams to ReceiveLexer in different cuts and checks that it sorts them into the same
 * text, replies and reply tails. feedAll plays hex chunks in turn; feedCut cuts one stream at
 * offsets and ends with expire, so nothing stays held. The pieces are compared as strings at three
 * levels of strictness: pieceTexts keeps text lines apart, mergedPieces joins neighbours of one
 * kind, and heardWhateverTheLines goes byte by byte with reply offsets. The looser two serve where
 * a cut may move a line break. The expected split of a whole reply comes from replyPieces, which
 * asks checkCommand and replyDecidedBy.
 */
#include "frames.h"
#include "receivelexer.h"

#include <QTest>

namespace {

// Each piece as its kind and its bytes: "text 4f4b", "reply 556633", "tail 000100".
// Where a tail breaks carries no meaning, so neighbouring tail pieces are one.
QStringList pieceTexts(const ReceiveLexer::Pieces &pieces)
{
    // Indexed by piece.kind, so the words must stand in the order of the enum's values; another
    // order would mislabel the pieces.
    static const char *const kinds[] = { "text", "reply", "tail" };
    QStringList out;
    bool lastWasTail = false;
    for (const ReceiveLexer::Piece &piece : pieces) {
        const QString hex = QString::fromLatin1(piece.bytes.toHex());
        const bool tail = piece.kind == ReceiveLexer::Piece::Tail;
        // Example: 55 66 33 00, then 01 00 41 gives the tail pieces 00 and 0100, shown as one
        // "tail 000100", and then "text 41". A reply or text in between resets the flag, so the
        // tails of two replies stay apart.
        if (tail && lastWasTail)
            out.last() += hex;
        else
            out << QString("%1 %2").arg(kinds[piece.kind], hex);
        lastWasTail = tail;
    }
    return out;
}

void append(ReceiveLexer::Pieces &to, ReceiveLexer::Pieces more)
{
    for (ReceiveLexer::Piece &piece : more)
        to.push_back(std::move(piece));
}

// Feeds each hex chunk in turn; "quiet" stands for the wait running out.
ReceiveLexer::Pieces feedAll(ReceiveLexer &lexer, const QStringList &chunks)
{
    ReceiveLexer::Pieces pieces;
    for (const QString &chunk : chunks) {
        const QByteArray bytes = QByteArray::fromHex(chunk.toLatin1());
        append(pieces,
               chunk == "quiet" ? lexer.expire()
                                : lexer.feed(bytes.constData(), int(bytes.size())));
    }
    return pieces;
}

// Adds no quiet line at the end, unlike feedCut: bytes the lexer still holds are missing from the
// result, and chunks must end in "quiet" to show them.
QStringList heard(const QStringList &chunks)
{
    ReceiveLexer lexer;
    return pieceTexts(feedAll(lexer, chunks));
}

// The stream cut after each offset in cuts, then a quiet line.
ReceiveLexer::Pieces feedCut(const QByteArray &stream, QList<int> cuts)
{
    ReceiveLexer lexer;
    ReceiveLexer::Pieces pieces;
    int from = 0;
    // The stream's end becomes the last cut, so an empty list feeds it in one read. Six bytes cut
    // after 3 are fed as bytes 0 to 2 and 3 to 5; the offsets must rise, or a length would turn
    // negative.
    cuts << int(stream.size());
    for (int to : cuts) {
        append(pieces, lexer.feed(stream.constData() + from, to - from));
        from = to;
    }
    append(pieces, lexer.expire());
    return pieces;
}

// What a cut may not change: each reply, in order and where it lies in the
// stream, and every other byte with its kind, wherever the text lines break.
QStringList heardWhateverTheLines(const ReceiveLexer::Pieces &pieces)
{
    // OK followed by 55 66 33 00 01 00 gives t4f, t4b, "reply 556633 at 2", a00, a01, a00. The
    // letter keeps text and tail apart, and the offset catches a reply heard at the wrong place.
    QStringList out;
    for (const ReceiveLexer::Piece &piece : pieces) {
        if (piece.kind == ReceiveLexer::Piece::Reply) {
            out << QString("reply %1 at %2")
                       .arg(QString::fromLatin1(piece.bytes.toHex()))
                       .arg(piece.at);
            continue;
        }
        const char *kind = piece.kind == ReceiveLexer::Piece::Text ? "t" : "a";
        for (char byte : piece.bytes)
            out << kind + QString::fromLatin1(QByteArray(1, byte).toHex());
    }
    return out;
}

// Each piece as its kind and its bytes, with neighbouring pieces of one kind
// merged: what the log and the run get, wherever the text lines break.
QStringList mergedPieces(const ReceiveLexer::Pieces &pieces)
{
    static const char *const kinds[] = { "text", "reply", "tail" };
    QStringList out;
    int lastKind = -1;
    QByteArray bytes;
    // Closes the run collected so far; -1 means none has begun, so the first call adds nothing.
    const auto flush = [&] {
        if (lastKind >= 0)
            out << QString("%1 %2").arg(kinds[lastKind], QString::fromLatin1(bytes.toHex()));
    };
    for (const ReceiveLexer::Piece &piece : pieces) {
        // A reply starts a new entry even after another reply, so two in a row still show as two.
        if (piece.kind != lastKind || piece.kind == ReceiveLexer::Piece::Reply) {
            flush();
            lastKind = piece.kind;
            bytes.clear();
        }
        bytes += piece.bytes;
    }
    flush();
    return out;
}

// Every way of cutting stream into two or three reads, and into single bytes.
QList<QList<int>> everyCut(int size)
{
    // The number of cuts grows with the square of the size: 6 bytes give 5 single cuts, 10 pairs
    // and the byte-by-byte one, 16 in all, while the 200-byte line below gives 19,901. Longer
    // streams slow the test quickly.
    QList<QList<int>> cuts;
    for (int first = 1; first < size; ++first) {
        cuts << QList<int> { first };
        for (int second = first + 1; second < size; ++second)
            cuts << QList<int> { first, second };
    }
    QList<int> everyByte;
    for (int at = 1; at < size; ++at)
        everyByte << at;
    cuts << everyByte;
    return cuts;
}

const char *const kReplies[]
    = { "556632000100", "556633000100", "556634000100", "556635000100", "556636000100" };

// What a whole reply gives: the bytes that decide it, then the rest as tail.
QStringList replyPieces(const QByteArray &hex)
{
    const QByteArray reply = QByteArray::fromHex(hex);
    // The length is fixed at 6, so hex has to spell a whole six-byte reply. A 33 is decided by its
    // first three bytes and leaves 000100 as tail; a 32, the ready, needs all six and leaves no
    // tail. The cast only fits the signature, as the bytes are const here.
    const int decided = replyDecidedBy(checkCommand(const_cast<char *>(reply.data()), 6));
    QStringList pieces { "reply " + QString::fromLatin1(reply.left(decided).toHex()) };
    if (decided < reply.size())
        pieces << "tail " + QString::fromLatin1(reply.mid(decided).toHex());
    return pieces;
}

QString hexOf(const char *text) { return QString::fromLatin1(QByteArray(text).toHex()); }

} // namespace

Q_DECLARE_METATYPE(ReceiveLexer::State)

class tst_ReceiveLexer : public QObject
{
    Q_OBJECT

private slots:
    void hearsEachReplyWhereverTheReadsCutIt_data();
    void hearsEachReplyWhereverTheReadsCutIt();
    void hearsAReplyWhereverItStartsInARead_data();
    void hearsAReplyWhereverItStartsInARead();
    void keepsWhatIsNoReplyAsText_data();
    void keepsWhatIsNoReplyAsText();
    void cutsChangeNothingButWhereLinesBreak_data();
    void cutsChangeNothingButWhereLinesBreak();
    void tellsRepliesFromTextThatSpellsThem_data();
    void tellsRepliesFromTextThatSpellsThem();
    void carriesItsStateFromReadToRead_data();
    void carriesItsStateFromReadToRead();
    void forgetsHeldBytesWhenCleared();
};

void tst_ReceiveLexer::hearsEachReplyWhereverTheReadsCutIt_data()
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
void tst_ReceiveLexer::hearsEachReplyWhereverTheReadsCutIt()
{
    QFETCH(QByteArray, reply);
    QFETCH(QList<int>, cuts);

    QCOMPARE(pieceTexts(feedCut(reply, cuts)), replyPieces(reply.toHex()));
}

void tst_ReceiveLexer::hearsAReplyWhereverItStartsInARead_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("pieces");

    const QString ok = hexOf("OK");
    const QString banner = hexOf("BOOT v1.2\r\n");
    for (const char *reply : kReplies) {
        const QStringList heard = replyPieces(reply);
        QTest::addRow("%s after OK", reply)
            << QStringList { ok + reply } << QStringList { "text " + ok } + heard;
        // 00 is a tail byte only after a reply; with none before it, it is text.
        QTest::addRow("%s after a lone 00", reply)
            << QStringList { QString("00") + reply } << QStringList { "text 00" } + heard;
        QTest::addRow("%s after a line", reply)
            << QStringList { banner + reply } << QStringList { "text " + banner } + heard;
        for (int at = 1; at < 6; ++at) {
            // Two hex digits make a byte, hence 2 * at. For the ready cut after 1, the reads are
            // 4f4b55 and 6632000100: the 55 holds back OK with it, yet OK must come out as text
            // and the reply whole.
            const QString hex(reply);
            QTest::addRow("%s from the end of a read, cut after %d", reply, at)
                << QStringList { ok + hex.left(2 * at), hex.mid(2 * at) }
                << QStringList { "text " + ok } + heard;
        }
        QTest::addRow("%s, then text", reply)
            << QStringList { reply + ok } << heard + QStringList { "text " + ok };
    }
    QTest::newRow("two replies in one read")
        << QStringList { "556634000100556635000100" }
        << replyPieces("556634000100") + replyPieces("556635000100");
    QTest::newRow("text between two replies")
        << QStringList { "556633000100" + ok + "556634000100" }
        << replyPieces("556633000100") + QStringList { "text " + ok } + replyPieces("556634000100");
    // The first 00 is tail, then 55 66 32 begins a new reply inside the space left for the tail. A
    // ready is not decided until its sixth byte, so these three are held and the second read
    // completes them.
    QTest::newRow("a ready begun inside a tail")
        << QStringList { "55663300556632", "000100" }
        << QStringList { "reply 556633", "tail 00", "reply 556632000100" };
    QTest::newRow("a reply's start ends the tail")
        << QStringList { "556633", "0055", "66", "34", "000100" }
        << QStringList { "reply 556633", "tail 00", "reply 556634", "tail 000100" };
    // Only two of the three tail bytes arrive; the 55 that follows must open the next reply
    // instead of filling the third place.
    QTest::newRow("a missing status leaves the next reply whole")
        << QStringList { "5566330001", "556634000100" }
        << QStringList { "reply 556633", "tail 0001" } + replyPieces("556634000100");
    QTest::newRow("a block number in the tail")
        << QStringList { "556633", "0203", "00" } << QStringList { "reply 556633", "tail 020300" };
    QTest::newRow("a held ready joined to its status")
        << QStringList { "5566320001", "00" } << QStringList { "reply 556632000100" };
}

// Text in front of a reply is that read's line, heard before the reply.
void tst_ReceiveLexer::hearsAReplyWhereverItStartsInARead()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, pieces);

    QCOMPARE(heard(chunks), pieces);
}

void tst_ReceiveLexer::keepsWhatIsNoReplyAsText_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("pieces");

    const QString menu = hexOf("MENU");
    // U is 55, a reply's first byte. It holds back the whole read, not just itself, so MENU is not
    // split into two text lines.
    QTest::newRow("MENU is held for its U, then shown whole")
        << QStringList { menu } << QStringList {};
    QTest::newRow("MENU once the line is quiet")
        << QStringList { menu, "quiet" } << QStringList { "text " + menu };
    QTest::newRow("MEN and U in two reads") << QStringList { hexOf("MEN"), hexOf("U"), "quiet" }
                                            << QStringList { "text " + hexOf("MEN"), "text 55" };
    QTest::newRow("55 66, then text")
        << QStringList { "5566", "414243" } << QStringList { "text 5566", "text 414243" };
    QTest::newRow("a held read, then a read that begins no reply")
        << QStringList { "4f4b55", "414243" } << QStringList { "text 4f4b55", "text 414243" };
    QTest::newRow("a held read, then a reply of its own")
        << QStringList { "4f4b55", "556634000100" }
        << QStringList { "text 4f4b55" } + replyPieces("556634000100");
    QTest::newRow("55 66 32, then a whole reply")
        << QStringList { "556632", "556633000100" }
        << QStringList { "text 556632" } + replyPieces("556633000100");
    QTest::newRow("55, then a held beginning")
        << QStringList { "55", "55", "quiet" } << QStringList { "text 55", "text 55" };
    // A ready must end in 00 01 00; 05 as the sixth byte turns all of it back into text, one line
    // for each read.
    QTest::newRow("ready with a bad status, cut after three")
        << QStringList { "556632", "000105" } << QStringList { "text 556632", "text 000105" };
    QTest::newRow("ready with a bad status, cut after five")
        << QStringList { "5566320001", "05" } << QStringList { "text 5566320001", "text 05" };
    QTest::newRow("ready with a bad status, then a reply in its bytes")
        << QStringList { "556632556633000100" }
        << QStringList { "text 556632" } + replyPieces("556633000100");
    QTest::newRow("an unknown code")
        << QStringList { "556637000100" } << QStringList { "text 556637000100" };
    QTest::newRow("the tail ends at the sixth byte")
        << QStringList { "55663300", "010041" }
        << QStringList { "reply 556633", "tail 000100", "text 41" };
    QTest::newRow("a held frame start after a reply, then a quiet line")
        << QStringList { "55663300", "5566", "quiet" }
        << QStringList { "reply 556633", "tail 00", "text 5566" };
    QTest::newRow("a held frame start after a code, then a quiet line")
        << QStringList { "556633", "5566", "quiet" } << QStringList { "reply 556633", "text 5566" };
    // The quiet line ends the wait for the tail, so 00 01 00 belongs to no reply and is text.
    QTest::newRow("no tail once the line was quiet")
        << QStringList { "556633", "quiet", "000100" }
        << QStringList { "reply 556633", "text 000100" };
    // The 05 rules out the ready, and its held bytes are sorted again from where the tail stood:
    // 00 has one place of three, 55 66 take the other two, and 32 is left as text. The second read
    // is then text as well. In the rows above where the line goes quiet, held bytes come out as
    // text and do not go back to the tail.
    QTest::newRow("a ready begun in a tail that nothing completes")
        << QStringList { "55663300556632", "000105" }
        << QStringList { "reply 556633", "tail 005566", "text 32", "text 000105" };
}

void tst_ReceiveLexer::keepsWhatIsNoReplyAsText()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, pieces);

    QCOMPARE(heard(chunks), pieces);
}

void tst_ReceiveLexer::cutsChangeNothingButWhereLinesBreak_data()
{
    QTest::addColumn<QByteArray>("stream");

    const auto stream = [](std::initializer_list<const char *> parts) {
        QByteArray bytes;
        for (const char *part : parts)
            bytes += QByteArray::fromHex(part);
        return bytes;
    };
    const QByteArray banner = QByteArray("BOOT v1.2\r\n").toHex();
    // ABC and MENU are followed by a 55 right before a reply's own 55 or end in one, so the first
    // 55 has to fall back to text without costing the reply its start.
    QTest::newRow("a flash with chatter")
        << stream({ banner, "556632000100", "4f4b", "556633000100", "41424355", "556633000200",
                    "556633000300556634000100", "4d454e55", "556635000100" });
    QTest::newRow("near misses") << stream({ "5555665566325566320001", "05", "556633",
                                             "556632000155", "66", "36", "0001", "00556655" });
    // 556633 and 556636 are followed at once by another reply, with no tail, and the closing 5566
    // is released only by the quiet line.
    QTest::newRow("replies back to back")
        << stream({ "556633", "556632000100", "556636", "556635000100", "5566" });
}

// Cut once, twice, and into single bytes: the same replies, and every other
// byte with the same kind, as the stream in one read gives. Each piece says
// where its bytes lie.
void tst_ReceiveLexer::cutsChangeNothingButWhereLinesBreak()
{
    QFETCH(QByteArray, stream);

    const ReceiveLexer::Pieces pieces = feedCut(stream, {});
    // The offsets of text and tail pieces are checked here, on the uncut stream; under cuts only a
    // reply's offset is compared.
    for (const ReceiveLexer::Piece &piece : pieces)
        QCOMPARE(stream.mid(qsizetype(piece.at), piece.bytes.size()).toHex(), piece.bytes.toHex());
    const QStringList whole = heardWhateverTheLines(pieces);
    const int size = int(stream.size());
    for (int first = 1; first < size; ++first) {
        for (int second = first; second < size; ++second) {
            const QList<int> cuts
                = first == second ? QList<int> { first } : QList<int> { first, second };
            QVERIFY2(heardWhateverTheLines(feedCut(stream, cuts)) == whole,
                     qPrintable(QString("cut after %1 and %2").arg(first).arg(second)));
        }
    }
    QList<int> everyByte;
    for (int at = 1; at < size; ++at)
        everyByte << at;
    QCOMPARE(heardWhateverTheLines(feedCut(stream, everyByte)), whole);
}

void tst_ReceiveLexer::tellsRepliesFromTextThatSpellsThem_data()
{
    QTest::addColumn<QByteArray>("stream"); // then a quiet line
    QTest::addColumn<QStringList>("pieces");

    const auto text = [](const QByteArray &bytes) {
        return QStringList { "text " + QString::fromLatin1(bytes.toHex()) };
    };
    const auto textOnly = [&](const char *name, const QByteArray &line) {
        QTest::newRow(name) << line << text(line);
    };
    // Uf4 is 55 66 34, the code of a reply, but the three bytes after it are printable, so the
    // line stays text.
    textOnly("the firmware's id", "fw id KZ73c-Uf4 ok\r\n");
    textOnly("a debug line", "dbg Uf3 busy\r\n");
    textOnly("a code at a line's start", "boot ok\r\nUf5 done\r\n");
    textOnly("a code inside a long line", QByteArray(100, 'x') + "Uf6" + QByteArray(97, 'y'));
    textOnly("a code followed by tab, CR and LF", "Uf3\t\r\n");
    textOnly("a code followed by a reply's frame start", "Uf3Uf4 ok");
    textOnly("a code followed by more text", "Uf3~ and more");
    // Only two bytes follow the code here, and one in each of the next two rows, yet the line end
    // makes them text. "Uf3ok" further down also has two bytes after its code but no line end, and
    // counts as a reply.
    textOnly("a line that ends in a code, CR LF", "fw id KZ73c-Uf4\r\n");
    textOnly("a line that ends in a code, LF", "mode Uf6\n");
    textOnly("a code, then CR alone", "Uf5\r");

    for (const char *hex : kReplies) {
        const QByteArray reply = QByteArray::fromHex(hex);
        for (const char *before : { "BOOT v1.2\r\n", "OK", "ABC" }) {
            QTest::addRow("%s after %s", hex, before)
                << QByteArray(before) + reply << text(before) + replyPieces(hex);
        }
    }
    QTest::newRow("a code, then a quiet line")
        << QByteArray::fromHex("556633") << QStringList { "reply 556633" };
    QTest::newRow("a code and two bytes of text, then a quiet line")
        << QByteArray("Uf3ok") << QStringList { "reply 556633" } + text("ok");
    QTest::newRow("a whole reply and text in one write")
        << QByteArray::fromHex("556633000100") + "OK" << replyPieces("556633000100") + text("OK");
    // Two printable bytes do not make text: the 00 in third place shows the frame is binary, so
    // all three are tail.
    QTest::newRow("a block number of printable bytes")
        << QByteArray::fromHex("556633204100") << QStringList { "reply 556633", "tail 204100" };
    QTest::newRow("a block number of tabs")
        << QByteArray::fromHex("556633090900") << QStringList { "reply 556633", "tail 090900" };
    // Vertical tab and form feed are no text here, unlike tab, CR and LF, so one such byte settles
    // that the code is a reply.
    QTest::newRow("a code, then vertical tab")
        << QByteArray("Uf3\v") << QStringList { "reply 556633", "tail 0b" };
    QTest::newRow("a code, then form feed")
        << QByteArray("Uf4\f") << QStringList { "reply 556634", "tail 0c" };
    // A space could still be text, so the code waits for the quiet line, which makes it a reply
    // and leaves the space as text rather than tail.
    QTest::newRow("a code, then a space")
        << QByteArray("Uf6 ") << QStringList { "reply 556636" } + text(" ");
    QTest::newRow("text, then binary after the code")
        << QByteArray::fromHex("5566334f00") << QStringList { "reply 556633", "tail 4f00" };
    QTest::newRow("two replies back to back")
        << QByteArray::fromHex("556634000100556635000100")
        << replyPieces("556634000100") + replyPieces("556635000100");
}

// Replies are binary, the chip's text is not: a code with three bytes of text
// after it is text, whatever the reads cut it into.
void tst_ReceiveLexer::tellsRepliesFromTextThatSpellsThem()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, pieces);

    // Compared with neighbours merged, since a cut may split a text line or a tail.
    QCOMPARE(mergedPieces(feedCut(stream, {})), pieces);
    for (const QList<int> &cuts : everyCut(int(stream.size()))) {
        const QStringList heard = mergedPieces(feedCut(stream, cuts));
        QStringList at;
        for (int cut : cuts)
            at << QString::number(cut);
        QVERIFY2(heard == pieces,
                 qPrintable(QString("cut after %1: %2").arg(at.join(","), heard.join(" | "))));
    }
}

void tst_ReceiveLexer::carriesItsStateFromReadToRead_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<ReceiveLexer::State>("state");

    using State = ReceiveLexer::State;
    QTest::newRow("text") << QStringList { hexOf("OK") } << State::Scanning;
    QTest::newRow("a frame start") << QStringList { hexOf("OK") + "5566" } << State::Holding;
    // Two bytes of text after the code leave it open; a third would make it text, a quiet line a
    // reply.
    QTest::newRow("a code and text") << QStringList { hexOf("Uf3ok") } << State::Holding;
    QTest::newRow("five bytes of a ready") << QStringList { "5566320001" } << State::Holding;
    QTest::newRow("a reply, its tail to come") << QStringList { "55663300" } << State::Tail;
    QTest::newRow("a whole reply") << QStringList { "556633000100" } << State::Scanning;
    QTest::newRow("a frame start in a tail")
        << QStringList { "5566330055" } << State::HoldingInTail;
    QTest::newRow("held, then a quiet line") << QStringList { "5566", "quiet" } << State::Scanning;
    QTest::newRow("a tail, then a quiet line")
        << QStringList { "55663300", "quiet" } << State::Scanning;
    QTest::newRow("held in a tail, then a quiet line")
        << QStringList { "5566330055", "quiet" } << State::Scanning;
}

void tst_ReceiveLexer::carriesItsStateFromReadToRead()
{
    QFETCH(QStringList, chunks);
    QFETCH(ReceiveLexer::State, state);

    ReceiveLexer lexer;
    feedAll(lexer, chunks);
    QCOMPARE(lexer.state(), state);
    // waiting() is also true in Tail, where no bytes are held: a quiet line still has to end the
    // tail.
    QCOMPARE(lexer.waiting(), state != ReceiveLexer::State::Scanning);
}

void tst_ReceiveLexer::forgetsHeldBytesWhenCleared()
{
    ReceiveLexer lexer;
    QCOMPARE(pieceTexts(feedAll(lexer, { "4f4b5566" })), QStringList());
    QVERIFY(lexer.waiting());
    lexer.clear();
    QVERIFY(!lexer.waiting());
    // Had 55 66 outlived the clear, 33 would complete a reply; as it is, the bytes are plain text.
    QCOMPARE(pieceTexts(feedAll(lexer, { "33000100", "quiet" })), QStringList { "text 33000100" });

    QCOMPARE(pieceTexts(feedAll(lexer, { "55663300" })),
             QStringList({ "reply 556633", "tail 00" }));
    QVERIFY(lexer.waiting());
    lexer.clear();
    // Without the clear, the first two bytes would fill the tail begun by 55 66 33 00.
    QCOMPARE(pieceTexts(feedAll(lexer, { "000100" })), QStringList { "text 000100" });

    // Offsets count from the clear: from the port's open.
    lexer.clear();
    // Three bytes were fed before this last clear, so an offset that ran on would not be 0.
    const ReceiveLexer::Pieces pieces = feedAll(lexer, { "556634000100" });
    QVERIFY(!pieces.empty());
    QCOMPARE(pieces.front().at, std::uint64_t(0));
}

QTEST_APPLESS_MAIN(tst_ReceiveLexer)
#include "tst_receivelexer.moc"
