// Picture files as bytes: what the writers make, and how they fail part way.

#include "imagefiles/bmp/bmpwrite.h"
#include "imagefiles/imagefile.h"
#include "testsupport.h"

#include <QBuffer>
#include <QImageWriter>
#include <QTest>

#include <algorithm>

using namespace picunite;

namespace {

// Takes `limit` bytes, then refuses every write; the write that crosses the limit keeps what still
// fits.
class FailingSink : public imagefiles::Sink
{
public:
    explicit FailingSink(qint64 limit)
        : m_limit(limit)
    { }
    QByteArray taken;

    bool write(const void *data, std::size_t size) override
    {
        // With a limit of 9, a first write of 54 bytes keeps 9 and returns false; from then on the
        // room is 0 and nothing more is kept. A write that fills the room exactly still succeeds.
        const qint64 room = m_limit - taken.size();
        taken.append(
            static_cast<const char *>(data), qsizetype(std::min<qint64>(std::max<qint64>(room, 0), qint64(size))));
        return qint64(size) <= room;
    }

private:
    qint64 m_limit;
};

} // namespace

class TestImageFiles : public QObject
{
    Q_OBJECT

private slots:
    // Our own BMP writer must give the bytes Qt's writer gives for the same image.
    void bmpBytesMatchQtsWriter_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::newRow("1 x 1") << test::noisyImage(1, 1, 1);
        QTest::newRow("3 x 2, rows padded") << test::noisyImage(3, 2, 2);
        QTest::newRow("5 x 7") << test::noisyImage(5, 7, 3);
        QTest::newRow("one long row") << test::noisyImage(1021, 1, 4);
        QTest::newRow("many rows, several writes") << test::noisyImage(700, 900, 5);
        // The resolution goes into the BMP header, so values unlike the image's defaults show
        // whether the writer takes them from the image.
        QImage resolution = test::noisyImage(4, 4, 6);
        resolution.setDotsPerMeterX(5000);
        resolution.setDotsPerMeterY(1234);
        QTest::newRow("its own resolution") << resolution;
        QTest::newRow("with transparency: alpha dropped") << test::noisyImage(6, 3, 7, 100);
    }

    void bmpBytesMatchQtsWriter()
    {
        QFETCH(QImage, image);
        QByteArray ours;
        QVERIFY(bool(imagefiles::encodeImage(image, ours, "bmp")));
        QByteArray qts;
        QBuffer qtsDevice(&qts);
        qtsDevice.open(QIODevice::WriteOnly);
        QVERIFY(QImageWriter(&qtsDevice, "bmp").write(image));
        // Sizes first: a difference in length then reads as two numbers, not as two long byte
        // dumps.
        QCOMPARE(ours.size(), qts.size());
        QCOMPARE(ours, qts);
    }

    void writeFailsPartWay_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("fails");
        // 54 bytes of headers and seven rows of 39 bytes padded to 40: 334 in all. It has to match
        // the 13 x 7 image in writeFailsPartWay().
        const int total = 54 + ((13 * 3 + 3) & ~3) * 7;
        QTest::newRow("nothing taken") << 0 << true;
        QTest::newRow("inside the file header") << 9 << true;
        // Fifty bytes into the pixels is inside the second row.
        QTest::newRow("inside the pixel rows") << 54 + 50 << true;
        QTest::newRow("all but the last byte") << total - 1 << true;
        QTest::newRow("exactly enough") << total << false;
    }

    void writeFailsPartWay()
    {
        QFETCH(int, limit);
        QFETCH(bool, fails);
        const QImage image = test::noisyImage(13, 7, 10);
        FailingSink device(limit);
        // A sink that refuses any one write must make the whole call fail; the last row, with just
        // enough room, shows that the writer asks for no byte beyond the file's size.
        QCOMPARE(!imagefiles::writeBmp24(image, device), fails);
        if (!fails) {
            QVERIFY(test::isBmp24(device.taken, image.size()));
            QImage decoded = QImage::fromData(device.taken, "bmp").convertToFormat(QImage::Format_RGB32);
            // Read back by Qt's reader, so the check does not lean on the project's own decoder.
            QCOMPARE(decoded, image);
        }
    }
};

QTEST_GUILESS_MAIN(TestImageFiles)
#include "tst_imagefiles.moc"
