// PNG encoding of window captures. A HiDPI full-screen capture has tens of
// megabytes of pixels, so the rows are cut into strips deflated on several
// threads: each strip is its own raw deflate stream ended by a sync flush
// (byte-aligned, not final), so the strips concatenate into one zlib stream,
// and their Adler-32 checksums combine into the stream's. The Up filter with
// run-length matching suits screen content: flat areas and vertical edges
// become runs of zeros.
#include "private_file.h"
#include "ui_qt_internal.h"

#include <QImage>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace ui_qt {
namespace {

constexpr int maxThreads = 8;
// Several strips per thread, so a thread whose strips are flat takes over
// the work of one whose strips are busy.
constexpr int stripsPerThread = 4;
constexpr int minRowsPerStrip = 16;
constexpr int rowsPerChunk = 16;
constexpr uchar upFilter = 2;

struct Strip {
    int first = 0;
    int end = 0;
    bool last = false;
    bool ok = false;
    std::unique_ptr<uchar[]> out;
    uLong capacity = 0;
    uLong size = 0;
    uLong adler = 1;
};

// One deflate state and row buffer per thread, reset for each strip.
struct Worker {
    z_stream stream{};
    bool started = false;
    std::unique_ptr<uchar[]> rows;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker()
    {
        if (started)
            deflateEnd(&stream);
    }
};

// One row as a filter byte and R, G, B differences from the row above (the
// row above the first one counts as zero).
void filterRow(const QImage& image, int y, uchar* out)
{
    const int width = image.width();
    const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
    *out++ = upFilter;
    if (y == 0) {
        for (int x = 0; x < width; ++x, out += 3) {
            const quint32 p = row[x];
            out[0] = uchar(p >> 16);
            out[1] = uchar(p >> 8);
            out[2] = uchar(p);
        }
        return;
    }
    const auto* above = reinterpret_cast<const quint32*>(image.constScanLine(y - 1));
    for (int x = 0; x < width; ++x, out += 3) {
        const quint32 p = row[x], q = above[x];
        out[0] = uchar((p >> 16) - (q >> 16));
        out[1] = uchar((p >> 8) - (q >> 8));
        out[2] = uchar(p - q);
    }
}

// Runs on a worker thread: only zlib calls and writes into buffers the
// calling thread allocated, so nothing here can throw.
void deflateStrip(const QImage& image, Worker& worker, Strip& strip) noexcept
{
    const size_t stride = 1 + 3 * size_t(image.width());
    z_stream& stream = worker.stream;
    if (deflateReset(&stream) != Z_OK)
        return;
    stream.next_out = strip.out.get();
    stream.avail_out = uInt(strip.capacity);
    int status = Z_OK;
    for (int y = strip.first; y < strip.end; y += rowsPerChunk) {
        const int count = std::min(rowsPerChunk, strip.end - y);
        for (int i = 0; i < count; ++i)
            filterRow(image, y + i, worker.rows.get() + i * stride);
        const uInt length = uInt(count * stride);
        strip.adler = adler32(strip.adler, worker.rows.get(), length);
        stream.next_in = worker.rows.get();
        stream.avail_in = length;
        const bool end = y + count >= strip.end;
        const int flush = !end ? Z_NO_FLUSH : strip.last ? Z_FINISH
                                                         : Z_SYNC_FLUSH;
        status = deflate(&stream, flush);
        if (stream.avail_in != 0 || (status != Z_OK && status != Z_STREAM_END))
            return;
    }
    strip.size = strip.capacity - stream.avail_out;
    strip.ok = strip.last ? status == Z_STREAM_END : status == Z_OK;
}

void work(const QImage& image, Worker& worker, std::vector<Strip>& strips, std::atomic<int>& next) noexcept
{
    for (int i = next++; i < int(strips.size()); i = next++)
        deflateStrip(image, worker, strips[i]);
}

void appendChunk(QByteArray& png, const char* type, const QByteArray& data)
{
    uchar length[4];
    qToBigEndian(quint32(data.size()), length);
    png.append(reinterpret_cast<const char*>(length), 4);
    const qsizetype start = png.size();
    png.append(type, 4);
    png.append(data);
    uchar crc[4];
    qToBigEndian(quint32(crc32(0, reinterpret_cast<const uchar*>(png.constData() + start),
                               uInt(png.size() - start))),
                 crc);
    png.append(reinterpret_cast<const char*>(crc), 4);
}

// The image's rows cut into strips, each with a buffer that holds all of it.
std::vector<Strip> planStrips(int height, size_t stride, int threads)
{
    const int count = std::clamp(height / minRowsPerStrip, 1, threads * stripsPerThread);
    std::vector<Strip> strips(count);
    for (int i = 0; i < count; ++i) {
        Strip& strip = strips[i];
        strip.first = int(qint64(height) * i / count);
        strip.end = int(qint64(height) * (i + 1) / count);
        strip.last = i == count - 1;
        // Room for the whole strip plus the flush marker, so one buffer
        // holds it (the bound of zlib's format covers the raw one's).
        strip.capacity = compressBound(uLong(stride * (strip.end - strip.first))) + 64;
        strip.out.reset(new uchar[strip.capacity]);
    }
    return strips;
}

// Deflates every strip: this thread and the others of `workers` take the
// next strip until none is left.
void deflateStrips(const QImage& image, std::vector<Worker>& workers, std::vector<Strip>& strips)
{
    std::atomic<int> next{0};
    std::vector<std::thread> threadsRun;
    // Reserved first: once a thread runs, nothing but its own start may throw.
    threadsRun.reserve(workers.size());
    for (size_t i = 1; i < workers.size(); ++i) {
        try {
            threadsRun.emplace_back(work, std::cref(image), std::ref(workers[i]), std::ref(strips),
                                    std::ref(next));
        } catch (const std::system_error&) {
            break;  // no thread to be had: this one does the rest
        }
    }
    work(image, workers[0], strips, next);
    for (std::thread& thread : threadsRun)
        thread.join();
}

// The strips as one zlib stream: its header, the strips in order, the
// combined checksum; empty when a strip failed.
QByteArray zlibStream(const std::vector<Strip>& strips, size_t stride)
{
    qsizetype compressed = 0;
    for (const Strip& strip : strips)
        compressed += qsizetype(strip.size);
    QByteArray idat;
    idat.reserve(2 + compressed + 4);
    idat.append("\x78\x01", 2);  // deflate, 32 KiB window, fastest level
    uLong adler = 1;
    for (const Strip& strip : strips) {
        if (!strip.ok)
            return {};
        idat.append(reinterpret_cast<const char*>(strip.out.get()), qsizetype(strip.size));
        adler = adler32_combine(adler, strip.adler, z_off_t(stride * (strip.end - strip.first)));
    }
    uchar trailer[4];
    qToBigEndian(quint32(adler), trailer);
    idat.append(reinterpret_cast<const char*>(trailer), 4);
    return idat;
}

QByteArray pngFile(int width, int height, const QByteArray& idat)
{
    QByteArray header(13, '\0');
    qToBigEndian(quint32(width), header.data());
    qToBigEndian(quint32(height), header.data() + 4);
    header[8] = 8;  // bits per channel
    header[9] = 2;  // RGB
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", {});
    return png;
}

}  // namespace

QByteArray encodePng(const QImage& source)
{
    // The capture is opaque: any alpha is dropped, as for an RGB file.
    const QImage image = source.format() == QImage::Format_RGB32 ? source
                                                                 : source.convertToFormat(QImage::Format_RGB32);
    if (image.isNull())
        return {};
    const size_t stride = 1 + 3 * size_t(image.width());
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(maxThreads)));
    std::vector<Strip> strips = planStrips(image.height(), stride, threads);
    std::vector<Worker> workers(std::min(threads, int(strips.size())));
    for (Worker& worker : workers) {
        if (deflateInit2(&worker.stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE) != Z_OK)
            return {};
        worker.started = true;
        worker.rows.reset(new uchar[stride * rowsPerChunk]);
    }
    deflateStrips(image, workers, strips);
    const QByteArray idat = zlibStream(strips, stride);
    return idat.isEmpty() ? QByteArray() : pngFile(image.width(), image.height(), idat);
}

bool writePng(const QImage& image, const QString& path)
{
    if (path.isEmpty())
        return false;
    const QByteArray png = encodePng(image);
    return !png.isEmpty() && sarnet_file::writePrivateFile(path, png);
}

}  // namespace ui_qt
