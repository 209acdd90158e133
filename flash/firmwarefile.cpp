#include "mainwindow.h"

#include "flashstate.h"
#include "form/ui_mainwindow.h"
#include "labelfit.h"
#include "statustext.h"

#include <QFileDialog>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Lines a path may take in its label before its start gives way, so that
// any path leaves the window as it is.
constexpr int kFirmwareLines = 3;
constexpr int kFileSizeLines = 2;
constexpr char kFileSizeHead[] = "File: ";

enum class Opened { Regular, Failed, NotRegular };

// Never blocks: a FIFO without a writer would hang the window in open(), and a
// terminal must not become our controlling tty. Only a regular file has a size
// worth reading, so anything else is refused before a byte is read.
Opened openRegularFile(const char *path, File &file)
{
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Opened::Failed;
    struct stat info = {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    file.reset(regular ? ::fdopen(fd, "rb") : nullptr);
    if (!file)
        ::close(fd);
    return file ? Opened::Regular : regular ? Opened::Failed : Opened::NotRegular;
}

// The file's size, with the file left at its start; -1 if it cannot be found.
std::int64_t sizeOf(std::FILE *file)
{
    if (::fseeko(file, 0, SEEK_END) != 0)
        return -1;
    const off_t end = ::ftello(file);
    if (end < 0 || ::fseeko(file, 0, SEEK_SET) != 0)
        return -1;
    return end;
}

struct BlockCut
{
    std::uint64_t blocks = 0;
    std::uint64_t fullBlocks = 0;
    std::uint16_t lastBytes = 0;
};

// The last block always goes out in a last-block frame, even when it is whole.
BlockCut cutIntoBlocks(std::uint64_t size)
{
    BlockCut cut;
    cut.fullBlocks = size / kBlockSize;
    cut.lastBytes = static_cast<std::uint16_t>(size % kBlockSize);
    cut.blocks = cut.fullBlocks;
    if (cut.lastBytes != 0) {
        ++cut.blocks;
    } else if (cut.fullBlocks != 0) {
        --cut.fullBlocks;
        cut.lastBytes = kBlockSize;
    }
    return cut;
}

bool fitsTheBlockNumbers(const BlockCut &cut)
{
    return cut.blocks >= 1 && cut.blocks <= kMaxBlocks;
}

// A file that cannot be flashed leaves no blocks to prepare.
void setBlockFields(const BlockCut &cut)
{
    const BlockCut fields = fitsTheBlockNumbers(cut) ? cut : BlockCut();
    fullpackets = static_cast<std::uint32_t>(fields.fullBlocks);
    lastpacket = fields.lastBytes;
    fullpacketUi = static_cast<std::uint32_t>(fields.blocks);
}

// Why a file that does not fit the block numbers is refused.
QString refusalOf(const BlockCut &cut)
{
    return cut.blocks == 0 ? statusText("Empty firmware file")
                           : statusText("Firmware file too large (max %u blocks)", kMaxBlocks);
}

} // namespace

void MainWindow::on_pushButtonLoadFirmware_clicked()
{
    setWholeText(ui->labelFirmware_1, "No file loaded");
    fileName.clear();
    ui->pushButtonSend->setEnabled(false);

    fileName
        = QFileDialog::getOpenFileName(this, tr("Open Firmware Files"), "/", tr("Files (*.bin)"));
    if (fileName.isEmpty())
        return;
    setTextWithin(ui->labelFirmware_1, fileName, kFirmwareLines);
    ui->pushButtonSend->setEnabled(true);
}

// Until the size is known the old image and its description stay. From then on
// the fields and labels describe this file, and buffer holds its bytes or
// nothing: never an old image under new fields, never a half-read one.
int MainWindow::readFile(char *path)
{
    File file;
    switch (openRegularFile(path, file)) {
    case Opened::Failed:
        appendSendLog(statusText("Unable to open file %s", path));
        return 1;
    case Opened::NotRegular:
        appendSendLog(statusText("Not a regular file %s", path));
        return 1;
    case Opened::Regular:
        break;
    }
    const std::int64_t size = sizeOf(file.get());
    if (size < 0) {
        appendSendLog(statusText("Unable to read file %s", path));
        return 1;
    }

    buffer.release();
    fileLen = static_cast<std::uint64_t>(size);
    const BlockCut cut = cutIntoBlocks(fileLen);
    setBlockFields(cut);

    const QString sizeText = statusText("%s%s \nSize: %llu Bytes", kFileSizeHead, path,
                                        static_cast<unsigned long long>(fileLen.load()));
    appendSendLog(sizeText);
    setTextWithin(ui->label_FileSize, sizeText, kFileSizeLines, int(std::strlen(kFileSizeHead)));
    const QString blocksText
        = statusText("Blocks to transfer: %llu", static_cast<unsigned long long>(cut.blocks));
    appendSendLog(blocksText);
    ui->label_TotalBlocks->setText(blocksText);
    if (!fitsTheBlockNumbers(cut)) {
        appendSendLog(refusalOf(cut));
        return 1;
    }

    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[fileLen.load()]);
    if (!image) {
        appendSendLog(statusText("Memory error!"));
        return 1;
    }
    if (std::fread(image.get(), 1, fileLen, file.get()) != fileLen) {
        appendSendLog(statusText("Unable to read file %s", path));
        return 1;
    }
    buffer.load(std::move(image), fileLen);
    return 0;
}
