// Renders app_icon.svg into app_icon.ico at the sizes Windows and the desktops ask for and,
// when a folder is given, into the PNGs of the freedesktop icon theme below it
// (<folder>/<N>x<N>/apps/velkor-compression.png).
// Usage: velkor_render_icon <input.svg> <output.ico> [hicolor folder]
//
// Sizes up to 48 pixels are stored as 32-bit bitmaps (read everywhere), the larger ones as PNG.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <vector>

namespace {

// Draws one SVG at each wanted size and packs the pictures into a single ICO file: a 6-byte
// header, one 16-byte directory entry per picture, then the picture bytes in the same order. main
// renders every picture before it writes the directory, because an entry holds its picture's byte
// count and an offset that depends on the pictures before it. The put helpers write the low byte
// first on any host, as ICO and bitmap headers require. With a folder argument, the SVG is
// rendered again for a second list of sizes and saved as PNG files.
void put16(QByteArray& out, unsigned v) {
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}

void put32(QByteArray& out, unsigned v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

QImage render(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    svg.render(&painter, QRectF(0, 0, size, size));
    // Painting ends here so that no active painter refers to the image when it is returned.
    painter.end();
    return image;
}

// A BITMAPINFOHEADER, the pixels bottom-up in BGRA, then an all-clear AND mask.
QByteArray as_bitmap(const QImage& image) {
    const int w = image.width();
    const int h = image.height();
    // The mask has one bit per pixel and each row is padded to 32 bits: a width of 20 gives 4
    // bytes, a width of 40 gives 8.
    const int mask_row = ((w + 31) / 32) * 4;
    QByteArray out;
    put32(out, 40);
    put32(out, unsigned(w));
    // The height is doubled because the header counts the colour rows and the mask rows together:
    // a 16-pixel icon states 32.
    put32(out, unsigned(h * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    // For 16 pixels this is 16 * 16 * 4 + 4 * 16 = 1088 bytes.
    put32(out, unsigned(w * h * 4 + mask_row * h));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            out.append(char(qBlue(line[x])));
            out.append(char(qGreen(line[x])));
            out.append(char(qRed(line[x])));
            out.append(char(qAlpha(line[x])));
        }
    }
    // Clear mask bits leave transparency to the alpha bytes written above.
    out.append(QByteArray(mask_row * h, '\0'));
    return out;
}

QByteArray as_png(const QImage& image) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s input.svg output.ico [hicolor folder]\n", argv[0]);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};
    std::vector<QByteArray> images;
    for (int s : sizes) {
        const QImage image = render(svg, s);
        images.push_back(s <= 48 ? as_bitmap(image) : as_png(image));
    }

    QByteArray ico;
    put16(ico, 0);
    put16(ico, 1);  // an icon
    put16(ico, unsigned(images.size()));
    // The first picture starts right after the directory: with nine pictures, at 6 + 16 * 9 = 150.
    unsigned offset = 6 + 16 * unsigned(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int s = sizes[i];
        ico.append(char(s >= 256 ? 0 : s));  // 0 stands for 256
        ico.append(char(s >= 256 ? 0 : s));
        ico.append('\0');  // no palette
        ico.append('\0');
        put16(ico, 1);   // planes
        put16(ico, 32);  // bits per pixel
        put32(ico, unsigned(images[i].size()));
        put32(ico, offset);
        offset += unsigned(images[i].size());
    }
    for (const QByteArray& image : images) ico.append(image);

    QFile out(QString::fromLocal8Bit(argv[2]));
    // A short write counts as a failure too.
    if (!out.open(QIODevice::WriteOnly) || out.write(ico) != ico.size()) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }

    if (argc == 4) {
        for (int s : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const QString dir = QString::fromLocal8Bit(argv[3]) + QStringLiteral("/%1x%1/apps").arg(s);
            const QString png = dir + QStringLiteral("/velkor-compression.png");
            if (!QDir().mkpath(dir) || !render(svg, s).save(png, "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", png.toLocal8Bit().constData());
                return 1;
            }
        }
    }
    return 0;
}
