// Draws the launcher's pictures: the 800 x 600 window background and the two 12 x 12 close icons.
// Run at build time: PorticoArt <output folder>.

#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QString>
#include <QStringList>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
const QColor kAccent(0x3C, 0xCA, 0xF9);  // the light blue of a selected row's indicator

// The response plot across the middle of the window: x runs over 20 Hz .. 20 kHz on a
// logarithmic scale, y over +-12 dB.
constexpr double kPlotLeft = 48.0;
constexpr double kPlotRight = 752.0;
constexpr double kPlotTop = 170.0;
constexpr double kPlotBottom = 400.0;
constexpr double kMinHz = 20.0;
constexpr double kMaxHz = 20000.0;
constexpr double kRangeDb = 12.0;

double xOfHz(double hz) {
    const double t = std::log10(hz / kMinHz) / std::log10(kMaxHz / kMinHz);
    return kPlotLeft + t * (kPlotRight - kPlotLeft);
}

double yOfDb(double db) {
    const double mid = (kPlotTop + kPlotBottom) / 2.0;
    return mid - db / kRangeDb * (kPlotBottom - kPlotTop) / 2.0;
}

struct Band {
    double hz;
    double gainDb;
    double widthOctaves;
};

// A sum of bell-shaped bands on the octave scale: close enough to a parametric EQ's response.
double responseDb(const std::vector<Band>& bands, double hz) {
    double db = 0.0;
    for (const Band& b : bands) {
        const double octaves = std::log2(hz / b.hz) / b.widthOctaves;
        db += b.gainDb * std::exp(-octaves * octaves);
    }
    return db;
}

QPainterPath responsePath(const std::vector<Band>& bands) {
    QPainterPath path;
    constexpr int kSteps = 400;
    for (int i = 0; i <= kSteps; ++i) {
        const double hz = kMinHz * std::pow(kMaxHz / kMinHz, double(i) / kSteps);
        const QPointF p(xOfHz(hz), yOfDb(responseDb(bands, hz)));
        if (i == 0) {
            path.moveTo(p);
        } else {
            path.lineTo(p);
        }
    }
    return path;
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(alpha);
    return c;
}

void drawGlowingCurve(QPainter& p, const QPainterPath& path, const QColor& color, double width) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withAlpha(color, 0.08), width * 5.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    p.setPen(QPen(withAlpha(color, 0.22), width * 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
}

QFont pixelFont(int pixelSize, QFont::Weight weight, double letterSpacing) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QImage drawBackground() {
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);

    // Deep blue-black base with a cool glow behind the plot.
    QLinearGradient base(0, 0, kWidth, kHeight);
    base.setColorAt(0.0, QColor(0x10, 0x1D, 0x2E));
    base.setColorAt(0.55, QColor(0x08, 0x10, 0x1B));
    base.setColorAt(1.0, QColor(0x03, 0x06, 0x0B));
    p.fillRect(image.rect(), base);

    QRadialGradient glow(QPointF(300, 280), 430);
    glow.setColorAt(0.0, withAlpha(kAccent, 0.16));
    glow.setColorAt(0.6, withAlpha(kAccent, 0.04));
    glow.setColorAt(1.0, withAlpha(kAccent, 0.0));
    p.fillRect(image.rect(), glow);

    // Plot grid: decades and their halves, and a line every 6 dB.
    p.setPen(QPen(QColor(255, 255, 255, 18), 1.0));
    const double gridHz[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
    for (double hz : gridHz) {
        const double x = std::round(xOfHz(hz)) + 0.5;
        p.drawLine(QPointF(x, kPlotTop), QPointF(x, kPlotBottom));
    }
    for (double db = -12.0; db <= 12.0; db += 6.0) {
        const double y = std::round(yOfDb(db)) + 0.5;
        p.setPen(QPen(QColor(255, 255, 255, db == 0.0 ? 34 : 16), 1.0));
        p.drawLine(QPointF(kPlotLeft, y), QPointF(kPlotRight, y));
    }
    p.setFont(pixelFont(10, QFont::Normal, 0.5));
    p.setPen(QColor(255, 255, 255, 70));
    const struct {
        double hz;
        const char* text;
    } labels[] = {{20, "20"}, {100, "100"}, {1000, "1k"}, {10000, "10k"}, {20000, "20k"}};
    for (const auto& l : labels) {
        const QRectF box(xOfHz(l.hz) - 20, kPlotBottom + 6, 40, 14);
        p.drawText(box, Qt::AlignHCenter | Qt::AlignTop, QString::fromLatin1(l.text));
    }

    // Three responses: two quiet ones behind, the accented one in front with a soft fill.
    const std::vector<Band> quiet1 = {{60, 4.0, 1.2}, {900, -3.0, 1.5}, {7000, 5.0, 1.3}};
    const std::vector<Band> quiet2 = {{120, -5.0, 1.0}, {2500, 4.0, 1.1}, {14000, -4.0, 0.8}};
    const std::vector<Band> main = {
        {45, 7.0, 1.1}, {350, -4.5, 0.9}, {2200, 3.5, 1.4}, {9000, -2.5, 0.9}, {16000, 5.5, 0.7}};
    drawGlowingCurve(p, responsePath(quiet1), QColor(255, 255, 255, 90), 1.0);
    drawGlowingCurve(p, responsePath(quiet2), QColor(0x7A, 0x8C, 0xFF, 120), 1.0);

    QPainterPath fill = responsePath(main);
    fill.lineTo(kPlotRight, kPlotBottom);
    fill.lineTo(kPlotLeft, kPlotBottom);
    fill.closeSubpath();
    QLinearGradient fillGradient(0, kPlotTop, 0, kPlotBottom);
    fillGradient.setColorAt(0.0, withAlpha(kAccent, 0.20));
    fillGradient.setColorAt(1.0, withAlpha(kAccent, 0.0));
    p.fillPath(fill, fillGradient);
    drawGlowingCurve(p, responsePath(main), kAccent, 2.0);

    // Band handles on the accented curve.
    p.setPen(QPen(QColor(255, 255, 255, 220), 1.5));
    p.setBrush(QColor(0x08, 0x10, 0x1B));
    for (const Band& b : main) {
        p.drawEllipse(QPointF(xOfHz(b.hz), yOfDb(responseDb(main, b.hz))), 4.0, 4.0);
    }

    // Word mark, top left.
    p.setPen(Qt::white);
    p.setFont(pixelFont(40, QFont::Light, 10.0));
    p.drawText(QPointF(46, 86), QStringLiteral("PORTICO"));
    p.fillRect(QRectF(48, 100, 36, 2), kAccent);
    p.setPen(withAlpha(kAccent, 0.9));
    p.setFont(pixelFont(11, QFont::Normal, 2.5));
    p.drawText(QPointF(48, 124), QStringLiteral("MULTI-CHANNEL DSP AMPLIFIER TUNING"));

    // The model family, bottom left, opposite the selection panel.
    p.setPen(QColor(255, 255, 255, 80));
    p.setFont(pixelFont(11, QFont::Normal, 2.0));
    p.drawText(QPointF(48, 566), QString::fromUtf8("LV-8J  \u00B7  LV-12K  \u00B7  LV-16K"));

    // Darken the edges a little so the window reads as one surface.
    QRadialGradient vignette(QPointF(kWidth / 2.0, kHeight / 2.0), 560);
    vignette.setColorAt(0.65, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 110));
    p.fillRect(image.rect(), vignette);
    p.end();
    return image;
}

// A cross with a soft dark rim, so that it reads on the dark background as well as on a light
// button face.
QImage drawCloseIcon(const QColor& color) {
    QImage image(12, 12, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath cross;
    cross.moveTo(2.75, 2.75);
    cross.lineTo(9.25, 9.25);
    cross.moveTo(9.25, 2.75);
    cross.lineTo(2.75, 9.25);
    p.strokePath(cross, QPen(QColor(0x05, 0x0A, 0x12, 150), 3.4, Qt::SolidLine, Qt::RoundCap));
    p.strokePath(cross, QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.end();
    return image;
}

bool save(const QImage& image, const QDir& dir, const char* name) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Fonts need a GUI application; no screen is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: PorticoArt <output folder>\n");
        return 2;
    }
    QDir dir(args.at(1));
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(args.at(1)));
        return 1;
    }
    const bool ok = save(drawBackground(), dir, "back.png") &&
                    save(drawCloseIcon(Qt::white), dir, "close_white.png") &&
                    save(drawCloseIcon(QColor(0xF2, 0x3F, 0x43)), dir, "close-red.png");
    return ok ? 0 : 1;
}
